"""Runs a scenario of a test file as the foreground job of a new pseudo-terminal.

The scenario runs under `tini -s`, which leads the terminal's session, reaps every orphan the
scenario's process groups leave (so a killed group really disappears) and gives the scenario a
process group of its own in the foreground. A relay that the scenario starts therefore has its
parent in the session but in another group, so its group is not orphaned and the terminal's
Ctrl-Z reaches it. The scenario writes its findings as JSON into "result.json" of its directory.
"""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def run_in_pty(test_file, scenario, directory, keys=(), timeout=60):
    """Runs `python3 test_file scenario directory` in a new terminal.

    `keys` are (text, count, key): once the terminal's output shows `text` `count` times after
    the previous key, `key` is typed (bytes) or sent as a signal (a number) to the process whose
    id the scenario wrote into "scenario.pid". Returns (result, output)."""
    env = dict(os.environ, PYTHONPATH=ROOT)
    pid, master = pty.fork()
    if pid == 0:
        try:
            os.execvpe("tini", ["tini", "-s", "--", sys.executable, test_file, scenario,
                                str(directory)], env)
        finally:
            os._exit(127)
    output, mark, keys = b"", 0, list(keys)
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal's last user is gone
                    break
                if not chunk:
                    break
                output += chunk
            while keys and output[mark:].count(keys[0][0].encode()) >= keys[0][1]:
                key = keys.pop(0)[2]
                if isinstance(key, bytes):
                    os.write(master, key)
                else:
                    with open(os.path.join(directory, "scenario.pid")) as stream:
                        os.kill(int(stream.read()), key)
                mark = len(output)
        else:
            processes = subprocess.run(["ps", "-s", str(pid), "-o", "pid,ppid,pgid,stat,wchan:20,args"],
                                       capture_output=True, text=True).stdout
            os.killpg(pid, signal.SIGKILL)
            raise AssertionError("scenario %s did not end; output:\n%s\nprocesses:\n%s"
                                 % (scenario, output.decode(errors="replace"), processes))
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(master)
    assert os.waitstatus_to_exitcode(status) == 0, output.decode(errors="replace")
    with open(os.path.join(directory, "result.json")) as stream:
        return json.load(stream), output.decode(errors="replace")


def group_exists(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    return True


def wait_for(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def scenario_main(namespace):
    """The program block of a test file: runs scenario_<argv[1]> on directory argv[2] and writes
    what it returns into result.json."""
    directory = sys.argv[2]
    result = namespace["scenario_" + sys.argv[1]](directory)
    with open(os.path.join(directory, "result.json"), "w") as stream:
        json.dump(result, stream)
