"""Isolation searches: the per-call engine, the native residual search, the batched forms, and the choice between them."""
