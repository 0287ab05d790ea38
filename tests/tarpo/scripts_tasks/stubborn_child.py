import subprocess
import time


def common_setup(workdir):
    # A grandchild that ignores SIGTERM; it writes its pid once the trap is set.
    subprocess.Popen(["sh", "-c", 'trap "" TERM; echo $$ > "$1.tmp"; mv "$1.tmp" "$1"; exec sleep 60',
                      "sh", workdir + "/grandchild.pid"])
    time.sleep(60)
