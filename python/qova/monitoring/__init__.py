"""Detection statistics and monitoring of samples by any model."""
