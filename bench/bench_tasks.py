"""Cost of a trivial task in whole jobs (`kovra run job`, one passing test case per task, no
mail): 100 and 2,000 tasks in sequence, 2,000 with 16 at a time, next to a bare fork-context
`Process` round trip and a `pytest --forked` test of the same trivial case, all measured in
this run.

    /usr/bin/python3 bench/bench_tasks.py [--tasks 2000] [--parallel 16]
"""
import argparse
import json
import multiprocessing
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
NOFILE = 1024

TRIVIAL = """\
from kovra.zelnic import Testcase


class tc_trivial(Testcase):
    def test_ok(self):
        pass
"""

PYTEST_TRIVIAL = """\
import pytest


@pytest.mark.parametrize("number", range({count}))
def test_ok(number):
    pass
"""

# Each task's cost from the job file's side: construction to the end of its wait. With more
# than one at a time, tasks are started in a window and waited for oldest first.
JOB = """\
import json
import time


def main(runtime):
    times, running = [], []
    start = time.perf_counter()
    for _ in range({count}):
        began = time.perf_counter()
        task = runtime.tasks.Task({script!r})
        task.start()
        running.append((began, task))
        if len(running) >= {window}:
            began, oldest = running.pop(0)
            oldest.wait()
            times.append(time.perf_counter() - began)
    for began, task in running:
        task.wait()
        times.append(time.perf_counter() - began)
    total = time.perf_counter() - start
    errors = len(runtime.tasks.errors)
    with open({out!r}, "w") as stream:
        json.dump({{"times": times, "total": total, "errors": errors}}, stream)
"""


def _noop():
    pass


def bare_round_trip(count=200):
    """Seconds per start-and-join of a fork-context Process, with no proxy alive."""
    ctx = multiprocessing.get_context("fork")
    for _ in range(10):
        p = ctx.Process(target=_noop)
        p.start()
        p.join()
    began = time.perf_counter()
    for _ in range(count):
        p = ctx.Process(target=_noop)
        p.start()
        p.join()
        p.close()
    return (time.perf_counter() - began) / count


def pytest_forked(workdir, count=100):
    """Seconds per test of `pytest --forked` on the trivial case: the difference of runs of
    `count` tests and of one, so that pytest's own start is left out."""
    def run(tests):
        path = os.path.join(workdir, "test_trivial_%d.py" % tests)
        with open(path, "w") as stream:
            stream.write(PYTEST_TRIVIAL.format(count=tests))
        began = time.perf_counter()
        subprocess.run([PYTHON, "-m", "pytest", "-q", "--forked", "-p", "no:cacheprovider",
                        path], cwd=workdir, check=True, stdout=subprocess.DEVNULL)
        return time.perf_counter() - began
    run(1)  # warm the file cache
    return (run(count) - run(1)) / (count - 1)


def _limit_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(NOFILE, hard), hard))


def job(workdir, script, count, window, name):
    """Runs one job; returns its per-task times, total time and number of failed tasks."""
    out = os.path.join(workdir, name + ".json")
    path = os.path.join(workdir, name + ".py")
    with open(path, "w") as stream:
        stream.write(JOB.format(count=count, window=window, script=script, out=out))
    config = os.path.join(workdir, "kovra.yaml")
    with open(config, "w") as stream:
        stream.write("{}\n")
    began = time.perf_counter()
    subprocess.run([PYTHON, "-m", "kovra", "run", "job", path, "--no-mail",
                    "--kovra-configuration", config,
                    "--calbo-dir", os.path.join(workdir, name + ".run")],
                   cwd=workdir, env=dict(os.environ, PYTHONPATH=ROOT), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   preexec_fn=_limit_files)
    whole = time.perf_counter() - began
    with open(out) as stream:
        result = json.load(stream)
    # the runner's start, the e-mail, the summary and the end of the run
    result["outside"] = whole - result["total"]
    return result


def ms(seconds):
    return "%8.2f ms" % (seconds * 1e3)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=2000, help="tasks of the long jobs")
    parser.add_argument("--parallel", type=int, default=16, help="tasks at a time")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="bench-tasks-") as workdir:
        script = os.path.join(workdir, "trivial.py")
        with open(script, "w") as stream:
            stream.write(TRIVIAL)
        bare = bare_round_trip()
        forked = pytest_forked(workdir)
        short = job(workdir, script, 100, 1, "short")
        long = job(workdir, script, args.tasks, 1, "sequence")
        wide = job(workdir, script, args.tasks, args.parallel, "parallel")

    # medians: a busy moment of the machine should not pass for growth
    first = statistics.median(long["times"][:100])
    last = statistics.median(long["times"][-100:])
    per_task = short["total"] / 100
    in_sequence = long["total"] / args.tasks
    at_once = wide["total"] / args.tasks
    print("baselines, measured in this run")
    print("  bare fork-context Process round trip (no proxy alive) %s" % ms(bare))
    print("  pytest --forked, one trivial test                       %s" % ms(forked))
    print("jobs of trivial tasks (ulimit -n %d), cost per task" % NOFILE)
    print("  100 in sequence                                         %s  (%.1fx bare, %.2fx "
          "pytest --forked; goal: at most 1x pytest --forked)"
          % (ms(per_task), per_task / bare, per_task / forked))
    print("  %d in sequence, first hundred (median)                %s" % (args.tasks, ms(first)))
    print("  %d in sequence, last hundred (median)                 %s  (%.2fx the first; "
          "goal: at most 1.2x)" % (args.tasks, ms(last), last / first))
    print("  %d in sequence, whole job                             %s" % (args.tasks,
                                                                         ms(in_sequence)))
    print("  %d, %d at a time, whole job                           %s  (%.1fx faster than in "
          "sequence; goal: at least 3x on %d cores)"
          % (args.tasks, args.parallel, ms(at_once), in_sequence / at_once, os.cpu_count()))
    print("outside main: runner start, summary, e-mail text and end of run, whole job")
    print("  100 tasks                                               %s" % ms(short["outside"]))
    print("  %d tasks                                              %s  (%.1fx for %dx the tasks)"
          % (args.tasks, ms(long["outside"]), long["outside"] / short["outside"],
             args.tasks // 100))
    failed = short["errors"] + long["errors"] + wide["errors"]
    if failed:
        print("%d tasks did not pass" % failed)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
