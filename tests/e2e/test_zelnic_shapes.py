"""Test scripts of every shape, each run as a real task of one `kovra run job`: which
sections ran, and the result of each."""
import os

# Section bodies: each marks that it ran, then passes, fails, errors or passes expectedly.
BODIES = {
    "pass": "",
    "fail": "    assert False, 'setup failed'\n",
    "error": "    raise RuntimeError('no device')\n",
    "passx": "    section.passx('known issue')\n",
}

# name: (common setup, test cases (name, body), common cleanup, task keywords)
SHAPES = {
    "none": (None, [("tc_a", "pass"), ("tc_b", "pass")], False, ""),
    "setup_passing": ("pass", [("tc_a", "pass"), ("tc_b", "pass")], False, ""),
    "setup_failing": ("fail", [("tc_a", "pass"), ("tc_b", "pass")], False, ""),
    "setup_erroring": ("error", [("tc_a", "pass")], False, ""),
    "setup_passx": ("passx", [("tc_a", "pass"), ("tc_b", "pass")], False, ""),
    "cleanup_only": (None, [("tc_a", "pass"), ("tc_b", "pass")], True, ""),
    "both": ("pass", [("tc_a", "pass")], True, ""),
    "both_setup_failing": ("fail", [("tc_a", "pass")], True, ""),
    "first_failing": (None, [("tc_a", "fail"), ("tc_b", "pass"), ("tc_c", "pass")], False, ""),
    # the common setup would fail and block, but the selection leaves it out
    "selection": ("fail", [("tc_a", "pass"), ("tc_b", "pass")], True,
                  "uids=lambda *ids: bool({'tc_b', 'common_cleanup'} & set(ids))"),
}

# name: [(section id, result, ran)] as the report has them
EXPECTED = {
    "none": [("tc_a", "passed", True), ("tc_b", "passed", True)],
    "setup_passing": [("common_setup", "passed", True), ("tc_a", "passed", True),
                      ("tc_b", "passed", True)],
    "setup_failing": [("common_setup", "failed", True), ("tc_a", "blocked", False),
                      ("tc_b", "blocked", False)],
    "setup_erroring": [("common_setup", "errored", True), ("tc_a", "blocked", False)],
    "setup_passx": [("common_setup", "passx", True), ("tc_a", "passed", True),
                    ("tc_b", "passed", True)],
    "cleanup_only": [("tc_a", "passed", True), ("tc_b", "passed", True),
                     ("common_cleanup", "passed", True)],
    "both": [("common_setup", "passed", True), ("tc_a", "passed", True),
             ("common_cleanup", "passed", True)],
    "both_setup_failing": [("common_setup", "failed", True), ("tc_a", "blocked", False),
                           ("common_cleanup", "passed", True)],
    "first_failing": [("tc_a", "failed", True), ("tc_b", "passed", True),
                      ("tc_c", "passed", True)],
    "selection": [("tc_b", "passed", True), ("common_cleanup", "passed", True)],
}

TASK_RESULT = {"none": "passed", "setup_passing": "passed", "setup_failing": "blocked",
               "setup_erroring": "errored", "setup_passx": "passx", "cleanup_only": "passed",
               "both": "passed", "both_setup_failing": "blocked", "first_failing": "failed",
               "selection": "passed"}


def script_text(setup, testcases, cleanup):
    lines = ["import logging", "from kovra.zelnic import Testcase",
             "log = logging.getLogger(__name__)", ""]
    if setup:
        lines += ["def common_setup(section):", "    log.info('ran: common_setup')",
                  BODIES[setup]]
    for name, body in testcases:
        lines += ["class %s(Testcase):" % name, "    def test_it(self, section):",
                  "        log.info('ran: %s')" % name,
                  "    " + BODIES[body].replace("\n", "\n    "), ""]
    if cleanup:
        lines += ["def common_cleanup(section):", "    log.info('ran: common_cleanup')", ""]
    return "\n".join(lines) + "\n"


def result_name(value):
    return value["__result__"] if isinstance(value, dict) else value


def test_script_shapes_through_real_tasks(kovra, write):
    calls = []
    for name, (setup, testcases, cleanup, keywords) in SHAPES.items():
        path = write(name + ".py", script_text(setup, testcases, cleanup))
        calls.append("    runtime.tasks.run(%r, taskid=%r%s)"
                     % (path, name, ", " + keywords if keywords else ""))
    job = write("shapes_job.py", "def main(runtime):\n" + "\n".join(calls) + "\n")
    run = kovra(job, "--no-mail")
    assert run.returncode == 1, run.stderr  # some shapes fail

    tasks = {task["fields"]["id"]: task for task in run.report()["tasks"]}
    assert list(tasks) == list(SHAPES)
    for name, expected in EXPECTED.items():
        with open(os.path.join(run.rundir, "TaskLog." + name)) as stream:
            ran = {line.rsplit("ran: ", 1)[1] for line in stream.read().splitlines()
                   if "ran: " in line}
        got = [(s["fields"]["id"], result_name(s["result"]), s["fields"]["id"] in ran)
               for s in tasks[name]["sections"]]
        assert (name, got) == (name, expected)
        assert (name, result_name(tasks[name]["result"])) == (name, TASK_RESULT[name])
        # nothing ran that the report does not show
        assert ran <= {s["fields"]["id"] for s in tasks[name]["sections"]}, name
