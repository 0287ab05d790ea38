"""A normal run logs no ERROR record and no deprecation warning of its own making; a clean
file that defines no cleaners still says so."""
import os
import re

from e2e_support import REPO

EXAMPLES = os.path.join(REPO, "examples")
SKIP = "ERROR kovra.tarpo.plugins.purvo: Skipping clean since no cleaners have been defined " \
       "in the clean_file."


def errors(text):
    return [line for line in text.splitlines() if re.match(r"\S+ \S+ ERROR ", line)]


def read(run, name):
    with open(os.path.join(run.rundir, name), errors="replace") as stream:
        return stream.read()


def test_demo_run_as_make_runs_it(kovra):
    run = kovra(os.path.join(EXAMPLES, "demo_job.py"), "--testbed-file",
                os.path.join(EXAMPLES, "testbed.yaml"), "--grelt", "--html-logs", "--no-mail")
    assert run.returncode == 1, run.stderr  # a task fails and one errors, on purpose
    joblog = read(run, "JobLog.demo_job")
    assert "Starting task execution: erroring" in joblog
    assert errors(joblog) == [] and "DeprecationWarning" not in joblog
    assert "DeprecationWarning" not in run.stderr and "Skipping clean" not in run.stderr
    assert "<testsuites" in read(run, "grelt.xml")
    # the demo scripts' own errors stay in their task logs
    assert errors(read(run, "TaskLog.failing")) and errors(read(run, "TaskLog.erroring"))


def test_clean_file_without_cleaners_still_skips_the_clean(kovra, write):
    clean = write("clean.yaml", "devices:\n  r1: {}\n")
    job = write("job.py", "def main():\n    pass\n")
    run = kovra(job, "--testbed-file", os.path.join(EXAMPLES, "testbed.yaml"),
                "--clean-file", clean, "--no-mail")
    assert run.returncode == 0, run.stderr
    assert SKIP in run.stderr and "KeyError: 'cleaners'" in run.stderr
