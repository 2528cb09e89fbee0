"""Entry points that run inside tovrel's own containers."""
