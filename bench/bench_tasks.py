"""Cost of trivial tasks in whole jobs (`kovra run job`, one passing test case per task, no
mail) next to `pytest --forked` and `pytest -n P --forked` on the same scripts, in paired,
interleaved rounds; prints each goal with "met" or "not met" beside it, judged on the median
of the rounds.

    /usr/bin/python3 bench/bench_tasks.py [--rounds 5] [--tasks 2000] [--parallel 16]
                                          [--big 10000]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from importlib import metadata

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON = "/usr/bin/python3"
NOFILE = 1024
SHORT = 100

# One script for both runners: a harness test case that pytest collects as a test class.
TRIVIAL = """\
from kovra.zelnic import Testcase


class TestTrivial(Testcase):
    def test_ok(self):
        pass
"""

# Each task's cost from the job file's side: construction to the end of its wait. With more
# than one at a time, tasks are started in a window and waited for oldest first.
JOB = """\
import json
import time

SCRIPTS = {scripts!r}


def main(runtime):
    times, running = [], []
    start = time.perf_counter()
    for number in range({count}):
        began = time.perf_counter()
        task = runtime.tasks.Task(SCRIPTS[number % len(SCRIPTS)])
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
        json.dump({{"times": times, "total": total, "errors": errors,
                    "returned": time.perf_counter()}}, stream)
"""


def _limit_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(NOFILE, hard), hard))


class Bench:
    def __init__(self, workdir, tasks):
        self.workdir = workdir
        self.scripts = []
        for number in range(tasks):
            path = os.path.join(workdir, "test_trivial_%05d.py" % number)
            with open(path, "w") as stream:
                stream.write(TRIVIAL)
            self.scripts.append(path)
        self.config = os.path.join(workdir, "kovra.yaml")
        with open(self.config, "w") as stream:
            stream.write("{}\n")
        self.ini = os.path.join(workdir, "pytest.ini")
        with open(self.ini, "w") as stream:
            stream.write("[pytest]\n")
        self.env = dict(os.environ, PYTHONPATH=ROOT)
        self.runs = 0

    def job(self, count, window):
        """One whole job; its per-task times, time inside main, failed tasks, and the time
        from main's return to the runner's exit."""
        self.runs += 1
        name = "job%d" % self.runs
        out = os.path.join(self.workdir, name + ".json")
        path = os.path.join(self.workdir, name + ".py")
        with open(path, "w") as stream:
            stream.write(JOB.format(count=count, window=window, scripts=self.scripts, out=out))
        completed = subprocess.run(
            [PYTHON, "-m", "kovra", "run", "job", path, "--no-mail",
             "--kovra-configuration", self.config,
             "--calbo-dir", os.path.join(self.workdir, name + ".run")],
            cwd=self.workdir, env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=_limit_files)
        ended = time.perf_counter()
        with open(out) as stream:
            result = json.load(stream)
        result["status"] = completed.returncode
        result["end"] = ended - result["returned"]
        return result

    def pytest(self, count, plugins, options=()):
        """Seconds of a whole `pytest` run of the first `count` scripts, with only
        `plugins` of the installed ones loaded."""
        others = [entry.name for entry in metadata.entry_points(group="pytest11")
                  if entry.name not in plugins]
        words = [PYTHON, "-m", "pytest", "-q", "-c", self.ini, "--rootdir", self.workdir,
                 "-p", "no:cacheprovider", *options]
        for name in others:
            words += ["-p", "no:" + name]
        began = time.perf_counter()
        subprocess.run(words + self.scripts[:count], cwd=self.workdir, env=self.env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.perf_counter() - began

    def forked(self, count):
        """Seconds per test of `pytest --forked`: runs of `count` tests and of one, so that
        pytest's own start and end are left out."""
        whole = self.pytest(count, {"pytest_forked"}, ["--forked"])
        return (whole - self.pytest(1, {"pytest_forked"}, ["--forked"])) / (count - 1)

    def distributed(self, count, width):
        """Seconds per test of `pytest -n width --forked`, less a run of one test per
        worker."""
        options = ["-n", str(width), "--forked"]
        plugins = {"pytest_forked", "xdist", "xdist.looponfail"}
        whole = self.pytest(count, plugins, options)
        return (whole - self.pytest(width, plugins, options)) / (count - width)


def paired(first, second, swap):
    """Runs both, in swapped order on alternate rounds."""
    if swap:
        b = second()
        return first(), b
    return first(), second()


def ms(seconds):
    return "%.2f ms" % (seconds * 1e3)


class Goals:
    def __init__(self):
        self.failed = 0

    def ratio(self, title, values, goal, unit="x"):
        middle = statistics.median(values)
        met = middle <= goal
        self.failed += not met
        print("  %-62s %6.2f%s (min %.2f%s, max %.2f%s)  goal: at most %g%s  %s"
              % (title, middle, unit, min(values), unit, max(values), unit, goal, unit,
                 "met" if met else "not met"))

    def holds(self, title, held):
        self.failed += not held
        print("  %-62s %s" % (title, "met" if held else "not met"))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5, help="paired rounds")
    parser.add_argument("--tasks", type=int, default=2000, help="tasks of the long jobs")
    parser.add_argument("--parallel", type=int, default=16, help="tasks at a time")
    parser.add_argument("--big", type=int, default=10000, help="tasks of the one big job")
    args = parser.parse_args(argv)
    rows = []
    with tempfile.TemporaryDirectory(prefix="bench-tasks-") as workdir:
        bench = Bench(workdir, args.tasks)
        for number in range(args.rounds):
            swap = number % 2 == 1
            row = {}
            row["short"], row["short forked"] = paired(
                lambda: bench.job(SHORT, 1), lambda: bench.forked(SHORT), swap)
            row["sequence"], row["sequence forked"] = paired(
                lambda: bench.job(args.tasks, 1), lambda: bench.forked(args.tasks), swap)
            row["parallel"], row["parallel xdist"] = paired(
                lambda: bench.job(args.tasks, args.parallel),
                lambda: bench.distributed(args.tasks, args.parallel), swap)
            rows.append(row)
            print("round %d: %d in sequence %s a task (pytest --forked %s), %d in "
                  "sequence %s (%s), %d at a time %s (pytest -n %d --forked %s)"
                  % (number + 1, SHORT, ms(row["short"]["total"] / SHORT),
                     ms(row["short forked"]), args.tasks,
                     ms(row["sequence"]["total"] / args.tasks), ms(row["sequence forked"]),
                     args.parallel, ms(row["parallel"]["total"] / args.tasks),
                     args.parallel, ms(row["parallel xdist"])), flush=True)
        big = bench.job(args.big, args.parallel) if args.big else None

    def per_task(row, name, count):
        return row[name]["total"] / count

    goals = Goals()
    print("goals, over %d rounds (median of the per-round ratios; %d cores)"
          % (args.rounds, os.cpu_count()))
    for name, count in (("short", SHORT), ("sequence", args.tasks)):
        goals.ratio("%d in sequence vs pytest --forked" % count,
                    [per_task(r, name, count) / r[name + " forked"] for r in rows], 1.3)
    goals.ratio("%d, %d at a time vs pytest -n %d --forked" % (args.tasks, args.parallel,
                                                                args.parallel),
                [per_task(r, "parallel", args.tasks) / r["parallel xdist"] for r in rows], 1.1)
    goals.ratio("%d in sequence: last hundred vs first hundred (medians)" % args.tasks,
                [statistics.median(r["sequence"]["times"][-100:])
                 / statistics.median(r["sequence"]["times"][:100]) for r in rows], 1.2)
    goals.ratio("run's end after main returns, %d tasks in sequence, a task" % args.tasks,
                [r["sequence"]["end"] / args.tasks * 1e3 for r in rows], 0.5, unit=" ms")
    if big is not None:
        goals.ratio("run's end after main returns, %d tasks, a task (one run)" % args.big,
                    [big["end"] / args.big * 1e3], 0.5, unit=" ms")
        goals.holds("%d tasks, %d at a time, complete under ulimit -n %d (%d failed, status %d)"
                    % (args.big, args.parallel, NOFILE, big["errors"], big["status"]),
                    big["status"] == 0 and big["errors"] == 0 and len(big["times"]) == args.big)
    failed = sum(r[name]["errors"] + (r[name]["status"] != 0) for r in rows
                 for name in ("short", "sequence", "parallel"))
    if failed:
        print("%d jobs or tasks did not pass" % failed)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
