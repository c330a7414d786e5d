"""Rendering: text, JSON and plots."""
