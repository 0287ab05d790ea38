"""The "rerun.results" file that the rerun plugin writes at the end of every run."""
import logging
import types

import pytest

from kovra.configuration import configuration
from kovra.results import Errored, Failed, Passed, Skipped
from kovra.tarpo.plugins import rerun

LOGGER = "kovra.tarpo.plugins.rerun"
HEADER = ("# rerun.results file that contains the information of each task and their\n"
          "# testcases.\n"
          "# Please Check the following link for more information:\n"
          "# %s\n")


def section(type_, id_, result):
    return types.SimpleNamespace(type=type_, id=id_, result=result)


def task(id_, sections, testscript="/s/%s.py"):
    t = types.SimpleNamespace(id=id_, sections=sections)
    if testscript:
        t.testscript = testscript % id_ if "%s" in testscript else testscript
    return t


@pytest.fixture
def runtime_in(tarpo_runtime):
    """runtime_in(directory): the runner's runtime whose run-information directory is
    `directory` (which may be missing on purpose)."""
    def make(directory):
        runtime = tarpo_runtime()
        runtime.calbo.calbo_dir = str(directory)
        return runtime
    return make


@pytest.fixture
def write(runtime_in):
    """write(tmp_path, tasks): the results file that the post-job hook writes for those tasks."""
    def run(tmp_path, tasks):
        job = types.SimpleNamespace(details=lambda: types.SimpleNamespace(tasks=tasks))
        rerun.RerunPlugin(runtime=runtime_in(tmp_path)).post_job(job)
        return (tmp_path / "rerun.results").read_text()
    return run


def header():
    return HEADER % rerun.DOCUMENTATION_DEFAULT


def test_results_file_with_retried_test_cases(tmp_path, caplog, write):
    caplog.set_level(logging.DEBUG, LOGGER)
    text = write(tmp_path, [
        task("Task-2", [section("CommonSetup", "common_setup", Passed),
                        section("Testcase", "tc_flaky", Failed),
                        section("Testcase", "tc_flaky.retry-1", Errored),
                        section("Testcase", "tc_flaky.retry-2", Passed),
                        section("Testcase", "tc_ok", Passed),
                        section("Testcase", "tc_flaky.retry-3", Failed),
                        section("CommonCleanup", "common_cleanup", Skipped)]),
        task("Task-10", [section("Testcase", "tc", Failed), section("Other", "x", Failed)],
             testscript=None),
        task("Task-3", []),
        task("Task-4", [section("Other", "x", Failed)]),
        task("Task-5", [section("CommonSetup", "common_setup", Errored)]),
    ])
    assert text == header() + """\
Task-10:
  testcases:
  - name: tc
    result: FAILED
  testscript: null
Task-2:
  commonCleanup:
    name: common_cleanup
    result: SKIPPED
  commonSetup:
    name: common_setup
    result: PASSED
  testcases:
  - name: tc_flaky
    result: PASSED
  - name: tc_ok
    result: PASSED
  - name: tc_flaky.retry-3
    result: FAILED
  testscript: /s/Task-2.py
Task-5:
  commonSetup:
    name: common_setup
    result: ERRORED
  testcases: []
  testscript: /s/Task-5.py
"""
    pad = " " * 43
    assert [r.getMessage() for r in caplog.records] == [
        "Overriding result FAILED for%stc_flaky with ERRORED in rerun.results" % pad,
        "Overriding result ERRORED for%stc_flaky with PASSED in rerun.results" % pad]
    assert {r.levelname for r in caplog.records} == {"DEBUG"}


def test_later_task_and_section_of_the_same_id_replace(tmp_path, write):
    text = write(tmp_path, [
        task("t", [section("Testcase", "old", Failed)]),
        task("t", [section("CommonSetup", "common_setup", Failed),
                   section("CommonSetup", "common_setup", Passed)]),
    ])
    assert text == header() + ("t:\n  commonSetup:\n    name: common_setup\n    result: PASSED\n"
                               "  testcases: []\n  testscript: /s/t.py\n")


@pytest.mark.parametrize("tasks", [[], [task("t", [])]])
def test_nothing_to_record(tmp_path, tasks, write):
    assert write(tmp_path, tasks) == header() + "{}\n"


def test_documentation_address_is_a_setting(tmp_path, write):
    with configuration.override({rerun.DOCUMENTATION_KEY: "https://docs.example/rerun"}):
        assert write(tmp_path, []) == HEADER % "https://docs.example/rerun" + "{}\n"
    assert "://" in rerun.DOCUMENTATION_DEFAULT and "localhost" not in rerun.DOCUMENTATION_DEFAULT


def test_non_ascii_ids_are_escaped(tmp_path, write):
    text = write(tmp_path, [task("t", [section("Testcase", "tc_é", Failed)])])
    assert text.isascii() and '"tc_\\xE9"' in text


@pytest.mark.parametrize("details", [
    lambda: None,
    lambda: types.SimpleNamespace(tasks=[types.SimpleNamespace(id="t")]),
])
def test_failure_leaves_the_header_only(tmp_path, details, runtime_in):
    job = types.SimpleNamespace(details=details)
    runtime = runtime_in(tmp_path)
    with pytest.raises(AttributeError):
        rerun.RerunPlugin(runtime=runtime).post_job(job)
    assert (tmp_path / "rerun.results").read_text() == header()


def test_missing_directory_fails_with_no_file(tmp_path, runtime_in):
    runtime = runtime_in(tmp_path / "gone")
    job = types.SimpleNamespace(details=lambda: types.SimpleNamespace(tasks=[]))
    with pytest.raises(FileNotFoundError):
        rerun.RerunPlugin(runtime=runtime).post_job(job)
