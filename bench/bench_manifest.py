"""Time from a SIGINT to `run_job` returning, for a manifest job that exits on SIGINT, in both
modes, next to the 0.1 s poll that bounds it (measured in the same run: one `time.sleep(0.1)`).

Non-interactive, the supervisor forwards SIGINT to the job's group and waits for the group in
polls of at most 0.1 s: the goal is one poll. Interactive, the relay notices the job's end in
its 0.1 s command wait and the supervisor the relay's end in its poll: the goal is two polls.
Both waits are joins on the end of the process they wait for, so they usually end well before.

Each run starts a supervisor under `tini -s` (a pseudo-terminal for the interactive mode), waits
until the job runs, notes the clock, sends SIGINT and takes the clock at which `run_job`
returned (both CLOCK_MONOTONIC, the same in every process).

    /usr/bin/python3 bench/bench_manifest.py [--runs 10]
"""
import argparse
import json
import os
import pty
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The marker is written by bash itself: a foreground child that exits normally while a SIGINT
# arrives makes bash take the SIGINT as handled by the child and go on.
JOB = ": > started\nsleep 30\n"


def supervise(directory):
    """The supervisor's side: runs the job, writes when run_job returned."""
    sys.path[:0] = [ROOT]
    from kovra.tarpo.manifest import _korvel
    job = os.path.join(directory, "job.sh")
    with open(job, "w") as stream:
        stream.write(JOB)
    with open(os.path.join(directory, "supervisor.pid"), "w") as stream:
        stream.write(str(os.getpid()))
    returncode = _korvel.run_job(job, directory)
    returned = time.monotonic()
    with open(os.path.join(directory, "result.json"), "w") as stream:
        json.dump({"returned": returned, "returncode": returncode}, stream)


def wait_for(path, timeout=30):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise RuntimeError("%s did not appear" % path)
        time.sleep(0.005)


def one_run(interactive):
    with tempfile.TemporaryDirectory() as directory:
        command = ["tini", "-s", "--", sys.executable, os.path.abspath(__file__), "--supervise",
                   directory]
        if interactive:
            pid, master = pty.fork()
            if pid == 0:
                try:
                    os.execvp("tini", command)
                finally:
                    os._exit(127)
        else:
            child = subprocess.Popen(command, stdin=subprocess.DEVNULL)
        wait_for(os.path.join(directory, "started"))
        with open(os.path.join(directory, "supervisor.pid")) as stream:
            supervisor = int(stream.read())
        sent = time.monotonic()
        os.kill(supervisor, signal.SIGINT)
        if interactive:
            while True:
                if select.select([master], [], [], 1)[0]:
                    try:
                        if not os.read(master, 4096):
                            break
                    except OSError:
                        break
            os.waitpid(pid, 0)
            os.close(master)
        else:
            child.wait()
        with open(os.path.join(directory, "result.json")) as stream:
            result = json.load(stream)
        assert result["returncode"] == -signal.SIGINT, result
        return result["returned"] - sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--supervise")
    args = parser.parse_args()
    if args.supervise:
        supervise(args.supervise)
        return
    started = time.monotonic()
    time.sleep(0.1)
    poll = time.monotonic() - started
    print("baseline: one 0.1 s poll (time.sleep(0.1)) took %.3f s" % poll)
    for interactive, goal in ((False, 1), (True, 2)):
        times = [one_run(interactive) for _ in range(args.runs)]
        median, worst = statistics.median(times), max(times)
        print("%-15s SIGINT to run_job returning: median %.3f s, max %.3f s over %d runs "
              "= %.2f / %.2f polls (goal: within %d)"
              % ("interactive" if interactive else "non-interactive", median, worst, args.runs,
                 median / poll, worst / poll, goal))


if __name__ == "__main__":
    main()
