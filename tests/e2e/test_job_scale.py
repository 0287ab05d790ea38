"""A job of many trivial tasks holds nothing for a task that has ended."""
import json
import os

TRIVIAL = """\
from kovra.zelnic import Testcase


class tc_trivial(Testcase):
    def test_ok(self):
        pass
"""

# Runs the tasks one after another and writes the runner's open descriptors after some.
COUNTING_JOB = """\
import json
import os


def main(runtime):
    counts = {{}}
    for number in range(1, {last} + 1):
        runtime.tasks.run({script!r})
        if number in {marks!r}:
            counts[number] = len(os.listdir("/proc/self/fd"))
    with open({out!r}, "w") as stream:
        json.dump(counts, stream)
"""


def test_open_descriptors_stay_flat_as_tasks_end(kovra, write, workdir):
    out = os.path.join(workdir, "counts.json")
    script = write("trivial.py", TRIVIAL)
    job = write("counting_job.py", COUNTING_JOB.format(last=200, marks=(10, 200),
                                                       script=script, out=out))
    run = kovra(job)
    assert run.returncode == 0, run.stderr
    with open(out) as stream:
        counts = json.load(stream)
    assert counts["200"] == counts["10"], counts
    assert "Total Tasks    : 200 " in run.body and "    Result       : PASSED" in run.body
