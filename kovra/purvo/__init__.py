"""Clean engine (stand-in)."""
