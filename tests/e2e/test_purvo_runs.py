"""The clean and bring-up plugin in whole `kovra run job` runs."""
import os
import subprocess

import pytest
import yaml

from e2e_support import REPO

DEMO_JOB = os.path.join(REPO, "examples", "demo_job.py")
TESTBED = os.path.join(REPO, "examples", "testbed.yaml")
LOGICAL = os.path.join(REPO, "examples", "logical_testbed.yaml")
CLEAN = os.path.join(REPO, "examples", "clean.yaml")


@pytest.mark.parametrize("words, forms", [
    ([], ("  --clean-file FILE [FILE ...]", "  --logical-testbed-file \n", "  --skip-teardown-on-failure")),
    (["--legacy-cli"], ("  -clean_file FILE [FILE ...]", "  -logical_testbed_file \n", "  -skip_teardown_on_failure")),
])
def test_help_lists_the_clean_and_bringup_groups(kovra_bin, words, forms):
    done = subprocess.run([kovra_bin, "run", "job"] + words + ["--help"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    clean = done.stdout.split("\nClean:\n")[1].split("\nBringup:\n")
    assert forms[0] in clean[0]
    assert forms[1] in clean[1] and forms[2] in clean[1]
    assert "-clean_image " not in done.stdout and "--clean-image " not in done.stdout


def run_logs(run):
    """Everything the run logged, each record once: its job and task logs."""
    texts = []
    for name in sorted(os.listdir(run.rundir)):
        if name.startswith(("JobLog.", "TaskLog.")) and not name.endswith(".html"):
            with open(os.path.join(run.rundir, name), errors="replace") as stream:
                texts.append(stream.read())
    return "\n".join(texts)


def test_demo_run_with_clean_in_job_scope(kovra):
    run = kovra(DEMO_JOB, "--testbed-file", TESTBED, "--logical-testbed-file", LOGICAL, "--clean-file", CLEAN,
                "--invoke-clean")
    assert run.returncode == 1, run.stderr  # the demo job fails and errors on purpose
    files = set(os.listdir(run.rundir))
    assert {"testbed.logical.yaml", "testbed.clean.yaml", "testbed.clean.extended.yaml", "testbed.jit_clean.yaml",
            "testbed.generated.yaml", "testbed.merged.yaml"} <= files
    with open(os.path.join(run.rundir, "testbed.jit_clean.yaml")) as stream:
        assert yaml.safe_load(stream) == {"devices": {"r3": {"image": "/images/probe-jit.bin"}}}
    with open(os.path.join(run.rundir, "testbed.merged.yaml")) as stream:
        merged = yaml.safe_load(stream)
    assert merged["testbed"]["name"] == "demo-dynamic"
    assert merged["devices"]["r3"]["custom"] == {"cleaned_by": "config-reset"}
    with open(os.path.join(run.rundir, "testbed.clean.extended.yaml")) as stream:
        assert yaml.safe_load(stream)["devices"]["r3"] == {"image": "/images/probe-jit.bin"}
    with open(os.path.join(run.rundir, "JobLog.demo_job")) as stream:
        logs = stream.read()
    for line in ("Cleaning r1 with image-loader", "Cleaning r2 with image-loader", "Cleaning r3 with config-reset"):
        assert logs.count(line) == 1, line
    assert "Cleaning r3 with image-loader" not in logs
    launched = logs.index("Topology demo-dynamic launched")
    assert launched < logs.index("Cleaning r3 with config-reset") < logs.index("Starting task execution: passing")
    # a task process's closing line reaches no log once the log plugins ran its post-task hooks
    assert logs.index("Starting task execution: erroring") < logs.index("Topology demo-dynamic torn down")
    assert logs.count("torn down") == 1


TASK_SCRIPT = """\
import logging
import os
import time

log = logging.getLogger(__name__)


def common_setup(section, testbed, me, other):
    custom = dict((name, device.raw.get("custom")) for name, device in sorted(testbed.devices.items()))
    log.info("task %s runs on %s with %s", me, testbed.name, custom)
    open(os.path.join({workdir!r}, me + ".up"), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join({workdir!r}, other + ".up")):
        assert time.monotonic() < deadline, "the other task never ran"
        time.sleep(0.02)
"""

TASK_JOB = """\
def main(runtime):
    tasks = [runtime.tasks.Task({script!r}, taskid=me, me=me, other=other, logical_testbed_file=logical)
             for me, other, logical in (("A", "B", {logical_a!r}), ("B", "A", {logical_b!r}))]
    for task in tasks:
        task.start()
    for task in tasks:
        task.wait(max_runtime=120)
"""


def logical_testbed(write, name, image):
    return write("logical_%s.yaml" % name, yaml.safe_dump({
        "testbed": {"name": "lab-" + name},
        "devices": {"h" + name: {"os": "linux", "type": "host", "logical": True}},
        "jit_clean": {"devices": {"h" + name: {"image": image}}}}))


def test_task_scope_tasks_at_once_each_with_its_own_topology(kovra, write, workdir):
    script = write("task_script.py", TASK_SCRIPT.format(workdir=workdir))
    job = write("two_labs.py", TASK_JOB.format(script=script, logical_a=logical_testbed(write, "a", "/img/a.bin"),
                                               logical_b=logical_testbed(write, "b", "/img/b.bin")))
    clean = write("clean.yaml", yaml.safe_dump({
        "cleaners": {"Wipe": {"name": "wipe"},
                     "Tag": {"name": "tag", "generate_testbed_config": {"ha": {"custom": {"tag": "a"}},
                                                                        "hb": {"custom": {"tag": "b"}}}}},
        "devices": {}}))
    run = kovra(job, "--clean-scope", "task", "--clean-file", clean, "--invoke-clean")
    assert run.returncode == 0, run.stderr
    assert sorted(run.task_results()) == [("A", "passed"), ("B", "passed")], run.stderr
    files = set(os.listdir(run.rundir))
    for me, other in (("A", "B"), ("B", "A")):
        assert {"testbed_%s.logical.yaml" % me, "testbed_%s.clean.yaml" % me, "testbed_%s.jit_clean.yaml" % me,
                "testbed_%s.clean.extended.yaml" % me, "testbed.generated_%s.yaml" % me,
                "testbed.merged_%s.yaml" % me} <= files
        lab, image = "h" + me.lower(), "/img/%s.bin" % me.lower()
        with open(os.path.join(run.rundir, "testbed_%s.clean.extended.yaml" % me)) as stream:
            assert yaml.safe_load(stream)["devices"] == {lab: {"image": image}}
        with open(os.path.join(run.rundir, "testbed.merged_%s.yaml" % me)) as stream:
            merged = yaml.safe_load(stream)
        assert list(merged["devices"]) == [lab] and merged["devices"][lab]["custom"] == {"tag": me.lower()}
    assert not {"testbed.jit_clean.yaml", "testbed.clean.extended.yaml"} & files
    logs = run_logs(run)
    for me in ("A", "B"):
        lab = "lab-%s-dynamic" % me.lower()
        device = "h" + me.lower()
        # cleaned with its own just-in-time configuration, then run on its own merged testbed
        assert logs.count("Clean settings of %s: {'image': '/img/%s.bin'}" % (device, me.lower())) == 1
        assert logs.count("Cleaning %s with wipe" % device) == 1
        assert "task %s runs on %s with {'%s': {'tag': '%s'}}" % (me, lab, device, me.lower()) in logs
        assert logs.count("Topology %s launched for task %s" % (lab, me)) == 1
        assert logs.count("Topology %s torn down for task %s" % (lab, me)) == 1
