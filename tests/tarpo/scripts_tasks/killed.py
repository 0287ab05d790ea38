import os
import signal


def common_setup():
    os.kill(os.getpid(), signal.SIGKILL)
