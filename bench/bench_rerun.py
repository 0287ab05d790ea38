"""The rerun plugin's pre-job hook on a previous run's results of 1,000 tasks with 20 test
cases each, next to a bare `yaml.safe_load` of the same file, both measured in this run. The
"rerun.input.yaml" write (a YAML dump of the whole report) is timed apart.

    /usr/bin/python3 bench/bench_rerun.py [--tasks 1000] [--testcases 20] [--rounds 3]
"""
import argparse
import os
import sys
import tempfile
import time
import types

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

from kovra.tarpo.plugins import rerun  # noqa: E402
from kovra.utils.parser import Parser  # noqa: E402


def results_file(directory, tasks, testcases):
    """A rerun.results as a run writes it: every fourth test case failed, every tenth task's
    common setup failed."""
    mapping = {}
    for t in range(tasks):
        mapping["Task-%d" % t] = {
            "commonSetup": {"name": "common_setup", "result": "FAILED" if t % 10 == 0 else "PASSED"},
            "commonCleanup": {"name": "common_cleanup", "result": "PASSED"},
            "testcases": [{"name": "tc_%02d" % c, "result": "FAILED" if c % 4 == 0 else "PASSED"}
                          for c in range(testcases)],
            "testscript": "/tests/scripts/script_%d.py" % t,
        }
    path = os.path.join(directory, "rerun.results")
    with open(path, "w") as stream:
        stream.write("# header\n" + yaml.dump(mapping))
    return path


class TimedYaml:
    """The plugin's `yaml` with its dump (the "rerun.input.yaml" write) timed."""

    def __init__(self):
        self.dump_seconds = 0.0

    def __getattr__(self, name):
        return getattr(yaml, name)

    def dump(self, *args, **kwargs):
        start = time.perf_counter()
        try:
            return yaml.dump(*args, **kwargs)
        finally:
            self.dump_seconds += time.perf_counter() - start


def bare_load(path):
    start = time.perf_counter()
    with open(path) as stream:
        yaml.safe_load(stream)
    return time.perf_counter() - start


def pre_job(path, directory):
    parser = Parser()
    rerun.RerunPlugin.configure_parser(parser, legacy_cli=False)
    args = parser.parse_args(["--rerun-file", path])
    job = types.SimpleNamespace(rerun_dict=None, rerun_condition=[])
    runtime = types.SimpleNamespace(args=args, job=job,
                                    calbo=types.SimpleNamespace(calbo_dir=directory))
    plugin = rerun.RerunPlugin(runtime=runtime)
    timed = TimedYaml()
    rerun.yaml = timed
    try:
        start = time.perf_counter()
        plugin.pre_job(job)
        total = time.perf_counter() - start
    finally:
        rerun.yaml = yaml
    return total - timed.dump_seconds, timed.dump_seconds, len(job.rerun_dict)


def main():
    options = argparse.ArgumentParser()
    options.add_argument("--tasks", type=int, default=1000)
    options.add_argument("--testcases", type=int, default=20)
    options.add_argument("--rounds", type=int, default=3)
    a = options.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        path = results_file(directory, a.tasks, a.testcases)
        bare, hook, write = [], [], []
        for _ in range(a.rounds):  # interleaved, best of each
            bare.append(bare_load(path))
            seconds, dumped, selected = pre_job(path, directory)
            hook.append(seconds)
            write.append(dumped)
        print("rerun pre_job, %d tasks x %d test cases (%d KiB), %d selected, best of %d:"
              % (a.tasks, a.testcases, os.path.getsize(path) // 1024, selected, a.rounds))
        print("  bare yaml.safe_load          %8.3f s   (baseline)" % min(bare))
        print("  pre_job load and selection   %8.3f s   %.2fx the baseline (goal <= 1.20x)"
              % (min(hook), min(hook) / min(bare)))
        print("  rerun.input.yaml write       %8.3f s   %.2fx the baseline (reported apart)"
              % (min(write), min(write) / min(bare)))


if __name__ == "__main__":
    main()
