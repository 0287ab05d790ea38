"""Clean framework (stand-in): clean-file loader and clean functions."""
