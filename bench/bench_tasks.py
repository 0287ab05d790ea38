"""Cost of one trivial task, in sequence and in parallel, next to a bare fork-context Process
with a shared-namespace round trip measured in the same run.

    /usr/bin/python3 bench/bench_tasks.py [N]
"""
import argparse
import gc
import multiprocessing.managers
import os
import signal
import statistics
import sys
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "tests", "tarpo")]

from kovra.results import Passed  # noqa: E402
from kovra.tarpo import tasks  # noqa: E402
from tasks_support import build_runtime  # noqa: E402

GOAL = 2.0


class TrivialMain:
    def run(self, testable, reporter, **kwargs):
        return Passed


class TrivialReporter:
    def __init__(self, client=None, calbo_dir=None, task_id=None):
        pass


def _harness():
    module = types.ModuleType("bench_trivial_harness")
    module.QuvReporter, module.Main = TrivialReporter, TrivialMain
    sys.modules[module.__name__] = module
    return module.__name__


def _ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class BareProcess(tasks.multiprocessing.Process):
    """What a task needs at the least: a fork and its values through a shared namespace."""

    def __init__(self, ns):
        super().__init__()
        self.ns = ns

    def run(self):
        self.ns.finalized = False
        self.ns.result = Passed
        self.ns.finalized = True


# Both keep every process and namespace alive to the end of a measurement, as the task manager
# keeps its tasks: each live namespace proxy costs a forked child an incref and a decref
# round trip with the manager, so the two sides must hold the same number of them.

def bare(synchro, n, parallel):
    gc.collect()
    procs = []
    start = time.perf_counter()
    for _ in range(n):
        p = BareProcess(synchro.Namespace())
        p.start()
        procs.append(p)
        if not parallel:
            p.join()
            assert p.ns.result == Passed and p.ns.finalized
    for p in procs:
        p.join()
        assert p.ns.result == Passed and p.ns.finalized
    return (time.perf_counter() - start) / n


def task_run(synchro, harness, n, parallel):
    gc.collect()
    rt = build_runtime(synchro, None, ROOT)
    started = []
    start = time.perf_counter()
    for _ in range(n):
        t = rt.tasks.Task("trivial.py", test_harness=harness)
        t.start()
        if parallel:
            started.append(t)
        else:
            t.wait()
            assert t.result == Passed and t.error is None
    for t in started:
        t.wait()
        assert t.result == Passed and t.error is None
    return (time.perf_counter() - start) / n


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", nargs="?", type=int, default=40, help="tasks per measurement")
    parser.add_argument("--rounds", type=int, default=3,
                        help="measurements of each kind, interleaved (the median is shown)")
    args = parser.parse_args(argv)
    harness = _harness()
    synchro = multiprocessing.managers.SyncManager(ctx=tasks.multiprocessing)
    synchro.start(_ignore_sigint)
    try:
        # warm up both paths once
        bare(synchro, 5, False)
        task_run(synchro, harness, 5, False)
        print("%d trivial tasks per measurement, median of %d interleaved rounds, ms per task"
              % (args.n, args.rounds))
        print("%-12s %10s %10s %8s" % ("mode", "baseline", "task", "ratio"))
        worst = 0.0
        for parallel in (False, True):
            base, cost = [], []
            # interleaved, so that a busy moment of the machine hits both alike
            for _ in range(args.rounds):
                base.append(bare(synchro, args.n, parallel))
                cost.append(task_run(synchro, harness, args.n, parallel))
            ratio = statistics.median(cost) / statistics.median(base)
            worst = max(worst, ratio)
            print("%-12s %10.3f %10.3f %7.2fx" % ("parallel" if parallel else "sequence",
                                                  statistics.median(base) * 1e3,
                                                  statistics.median(cost) * 1e3, ratio))
        print("goal: within %.1fx of the baseline: %s" % (GOAL, "met" if worst <= GOAL
                                                          else "NOT met"))
    finally:
        synchro.shutdown()


if __name__ == "__main__":
    main()
