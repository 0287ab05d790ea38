"""Framework version (stand-in)."""
__version__ = "0.0.0"
