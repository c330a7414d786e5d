"""The front ends that evaluate batches: evaluate and sweep."""
