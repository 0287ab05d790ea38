"""`python3 -m kovra`: the kovra command program."""
import sys

from kovra.cli.main import main

sys.exit(main(sys.argv[1:]))
