import os
import signal
import subprocess
import time


def common_setup(workdir):
    # The child starts first, so that it does not inherit the ignored SIGTERM.
    child = subprocess.Popen(["sleep", "60"])
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    with open(workdir + "/pids.tmp", "w") as stream:
        stream.write("%d %d\n" % (os.getpid(), child.pid))
    os.rename(workdir + "/pids.tmp", workdir + "/pids")
    time.sleep(60)
