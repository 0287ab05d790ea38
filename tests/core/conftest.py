import os
import sys

HERE = os.path.dirname(__file__)
ROOT = os.path.dirname(os.path.dirname(HERE))
# The demo module is built outside the import root; its Python bases live here.
sys.path[:0] = [os.path.join(ROOT, "build", "test_modules"), HERE]
