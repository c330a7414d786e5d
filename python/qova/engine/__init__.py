"""The native engine's Python side: which model functions it is bound to, and what it decides per sample."""
