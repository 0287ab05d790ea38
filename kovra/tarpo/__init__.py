"""Runner package (stand-in). The runner and test support rebind these three names."""
runtime = None
Task = None
run = None
