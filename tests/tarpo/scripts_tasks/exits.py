import sys


def common_setup():
    sys.exit(3)
