import subprocess
import sys
import time

# A child whose process name is not valid UTF-8 and that ignores SIGTERM; it writes its pid
# once both are set.
CHILD = r"""
import ctypes, os, signal, sys, time
ctypes.CDLL(None).prctl(15, b"sl\xffep", 0, 0, 0)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(sys.argv[1] + ".tmp", "w") as stream:
    stream.write(str(os.getpid()))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
time.sleep(60)
"""


def common_setup(workdir):
    subprocess.Popen([sys.executable, "-c", CHILD, workdir + "/child.pid"])
    time.sleep(60)
