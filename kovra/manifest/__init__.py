"""Manifest runner (stand-in)."""
