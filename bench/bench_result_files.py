"""Cost of the result files of a big run: "grelt.xml" with the section logs and the HTML log
page, for 1,000 and 10,000 sections of 64 KiB each, next to baselines measured in the same run
(the same slices read in plain Python and handed straight to junit-xml or to the template).

Each measurement runs in a forked child; its peak memory is the child's peak resident size
above its size right before the call, shown next to the slices' and the output's sizes.

    /usr/bin/python3 bench/bench_result_files.py [--sections 1000 10000]
"""
import argparse
import datetime
import gc
import os
import resource
import shutil
import sys
import tempfile
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT]

import jinja2  # noqa: E402
import junit_xml  # noqa: E402

from kovra.datastructures import NestedAttrDict  # noqa: E402
from kovra.reporter import SectionEntry, TaskEntry  # noqa: E402
from kovra.results import Failed, Passed  # noqa: E402
from kovra.tarpo.plugins import grelt, pewtra  # noqa: E402

SLICE = 64 * 1024
PER_TASK = 100
PAGE_GOAL = 3.0      # page peak within 3x of slices plus page
LINEAR_GOAL = 1.5    # time per section at 10x the sections within 1.5x of the small run's
MiB = 1024 * 1024


def slice_text(n):
    """64 KiB of log lines with CRLF ends, different for every section."""
    line = ("2026-03-04 10:00:00,123 INFO kovra.zelnic.scripts.demo: section %06d line "
            "%%04d interface GigabitEthernet0/0/%%d is up, mtu 1500\r\n" % n)
    out, i = [], 0
    size = 0
    while size < SLICE:
        text = (line % (i, i % 48)).encode()
        out.append(text)
        size += len(text)
        i += 1
    return b"".join(out)[:SLICE]


def write_logs(directory, sections):
    """One task log per 100 sections; returns [(file name, begin, size), ...]."""
    positions = []
    for first in range(0, sections, PER_TASK):
        name = "TaskLog.Task-%d" % (first // PER_TASK + 1)
        with open(os.path.join(directory, name), "wb") as stream:
            for n in range(first, min(first + PER_TASK, sections)):
                data = slice_text(n)
                positions.append((name, stream.tell(), len(data)))
                stream.write(data)
    return positions


def build_summary(directory, positions, sections):
    """A job summary whose every test case carries one slice, at the top level for the
    JUnit data and in its one nested section for the page."""
    tasks = []
    for first in range(0, sections, PER_TASK):
        cases = []
        for n in range(first, min(first + PER_TASK, sections)):
            name, begin, size = positions[n]
            logs = {"file": name, "begin": begin, "size": size}
            inner = SectionEntry(id="test", name="test", type="TestSection",
                                 result=Failed if n % 10 == 0 else Passed, runtime=0.1,
                                 fullid="Task.tc%d.test" % n, extra={}, sections=[],
                                 logfile=os.path.join(directory, name), logs=logs)
            cases.append(SectionEntry(id="tc%d" % n, name="tc%d" % n, type="Testcase",
                                      result=inner.result, runtime=0.1,
                                      fullid="Task.tc%d" % n, extra={"swversion": "1.0"},
                                      sections=[inner], logfile=inner.logfile, logs=logs))
        task_id = "Task-%d" % (first // PER_TASK + 1)
        tasks.append(TaskEntry(id=task_id, name=task_id, result=Passed, logfile=None,
                               extra={}, details=[], sections=cases))
    failed = sum(1 for t in tasks for c in t.sections if c.result == Failed)
    counts = NestedAttrDict(passed=sections - failed, passx=0, failed=failed, aborted=0,
                            blocked=0, skipped=0, errored=0, total=sections,
                            success_rate=100.0 * (sections - failed) / sections)
    return types.SimpleNamespace(name="bench_job", tasks=tasks, summary=counts,
                                 starttime=datetime.datetime(2026, 3, 4, 10),
                                 stoptime=datetime.datetime(2026, 3, 4, 11), runtime=3600.0)


def plain_slice(directory, logs):
    """What a plain Python reader does for one slice."""
    with open(os.path.join(directory, logs["file"]), "rb") as stream:
        stream.seek(logs["begin"])
        data = stream.read(logs["size"])
    return data.replace(b"\r\n", b"\n").replace(b"\r", b"\n").decode("utf-8", "replace")


# ---------------------------------------------------------------- the measured calls

class Job:
    def __init__(self, ts):
        self.name = "bench_job"
        self._ts = ts

    def details(self):
        return self._ts


def plugin_runtime(directory, **args):
    return types.SimpleNamespace(args=types.SimpleNamespace(**args), directory=directory,
                                 calbo=types.SimpleNamespace(calbo_dir=directory))


def xml_plugin(directory, ts):
    plugin = grelt.GreltPlugin(runtime=plugin_runtime(directory, grelt=True,
                                                      grelt_include_logs=True))
    plugin.post_job(Job(ts))
    return os.path.getsize(os.path.join(directory, "grelt.xml"))


def xml_baseline(directory, ts):
    suites = []
    for i, task in enumerate(ts.tasks, 1):
        cases = []
        for j, section in enumerate(task.sections, 1):
            case = junit_xml.TestCase("%03d_%s" % (j, section.name), classname=None,
                                      elapsed_sec=section.runtime,
                                      stdout=plain_slice(directory, section.logs),
                                      stderr="# FIXME: fill this with the STDERR of the test run")
            if str(section.result) == "failed":
                case.add_failure_info(message="Test failed", output="")
            cases.append(case)
        suites.append(junit_xml.TestSuite("%d_%s" % (i, task.name), cases))
    text = junit_xml.TestSuite.to_xml_string(suites, encoding="UTF-8")
    with open(os.path.join(directory, "baseline.xml"), "w") as stream:
        stream.write(text)
    return len(text)


def page_plugin(directory, ts):
    pewtra.PewtraPlugin(runtime=plugin_runtime(directory, html_logs=None)).post_job(Job(ts))
    return os.path.getsize(os.path.join(directory, "TaskLog.bench_job.html"))


def page_baseline(directory, ts):
    logs = {}
    for task in ts.tasks:
        for case in task.sections:
            for section in case.sections:
                data = plain_slice(directory, section.logs)
                logs[section.fullid] = {"data": data, "height": (data.count("\n") + 2) * 14}
    env = jinja2.Environment(loader=jinja2.PackageLoader("kovra.tarpo", "templates"))
    env.filters["runtime_formatter"] = pewtra.convert_seconds_to_hhmmss
    text = env.get_template("log_view_template.html").render(
        {"testsuite": ts, "logs": logs, "date": "2026-03-04", "overall_result": "FAILED",
         "total_pass": 0, "total_fail": 0})
    with open(os.path.join(directory, "baseline.html"), "w") as stream:
        stream.write(text)
    return len(text)


def measure(call, directory, sections, positions):
    """Runs `call` in a forked child; returns (seconds, peak bytes above the start, output
    size)."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            ts = build_summary(directory, positions, sections)
            gc.collect()
            start_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
            started = time.perf_counter()
            size = call(directory, ts)
            elapsed = time.perf_counter() - started
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
            os.write(write, ("%r %d %d" % (elapsed, peak - start_rss, size)).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as stream:
        answer = stream.read()
    os.waitpid(pid, 0)
    if not answer:
        raise SystemExit("measurement %s failed" % call.__name__)
    elapsed, peak, size = answer.split()
    return float(elapsed), int(peak), int(size)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sections", type=int, nargs="+", default=[1000, 10000])
    options = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="bench-result-files-")
    try:
        started = time.perf_counter()
        positions = write_logs(directory, max(options.sections))
        print("logs: %d sections of %d KiB written in %.1f s (%.0f MiB)" % (
            len(positions), SLICE // 1024, time.perf_counter() - started,
            len(positions) * SLICE / MiB))
        per_section = {}
        failures = []
        for sections in sorted(options.sections):
            slices = sections * SLICE
            for label, plugin, baseline in (("grelt.xml", xml_plugin, xml_baseline),
                                            ("page", page_plugin, page_baseline)):
                seconds, peak, size = measure(plugin, directory, sections, positions)
                b_seconds, b_peak, _ = measure(baseline, directory, sections, positions)
                ratio = peak / (slices + size)
                per_section.setdefault(label, []).append((sections, seconds / sections))
                print("%-9s %6d sections, logs %5.0f MiB: %6.2f s (baseline %6.2f s, %.2fx); "
                      "peak %6.0f MiB (baseline %6.0f MiB) = %.2fx of slices + output "
                      "(%.0f MiB)" % (label, sections, slices / MiB, seconds, b_seconds,
                                      seconds / b_seconds, peak / MiB, b_peak / MiB, ratio,
                                      (slices + size) / MiB))
                if label == "page" and ratio > PAGE_GOAL:
                    failures.append("page peak %.2fx of slices + page (goal %.1fx)"
                                    % (ratio, PAGE_GOAL))
        for label, points in per_section.items():
            if len(points) > 1:
                (n0, t0), (n1, t1) = points[0], points[-1]
                growth = t1 / t0
                print("%-9s time per section at %d vs %d sections: %.2fx (goal: linear, "
                      "within %.1fx)" % (label, n1, n0, growth, LINEAR_GOAL))
                if growth > LINEAR_GOAL:
                    failures.append("%s time grows faster than linear (%.2fx)" % (label, growth))
        if failures:
            print("goals missed: " + "; ".join(failures))
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
