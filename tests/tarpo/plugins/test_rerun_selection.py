"""The rerun plugin's options, its pre-job selection and its pre-task section filter."""
import argparse
import logging
import sys

import pytest
import yaml

from kovra.tarpo.job import Job
from kovra.tarpo.plugins import rerun
from kovra.tarpo.plugins.bases import BasePlugin
from kovra.utils.parser import Parser

LOGGER = "kovra.tarpo.plugins.rerun"
DEFAULT_CONDITIONS = ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]


def parser_for(legacy_cli):
    parser = Parser(prog="kovra run job")
    assert rerun.RerunPlugin.configure_parser(parser, legacy_cli=legacy_cli) is parser
    return parser


@pytest.fixture
def plugin_for(tarpo_runtime, jobfile):
    """plugin_for(directory, words=(), legacy_cli=False): the plugin on the runner's runtime of
    the options `words`, with a fresh job, its run-information directory `directory`."""
    def make(directory, words=(), legacy_cli=False):
        runtime = tarpo_runtime(*words, legacy_cli=legacy_cli)
        runtime.job = Job(runtime, jobfile)
        runtime.calbo.calbo_dir = str(directory)  # may be missing on purpose
        return rerun.RerunPlugin(runtime=runtime)
    return make


def write_report(tmp_path, report):
    path = tmp_path / "previous.results"
    path.write_text(yaml.safe_dump(report, sort_keys=False))
    return str(path)


def input_file(tmp_path):
    return (tmp_path / "rerun.input.yaml").read_text()


@pytest.fixture
def argv(monkeypatch):
    words = ["kovra"]
    monkeypatch.setattr(sys, "argv", words)
    return words


# ---------------------------------------------------------------- options

@pytest.mark.parametrize("legacy_cli, forms", [
    (False, ("--rerun-file", "--rerun-task", "--rerun-condition")),
    (True, ("-rerun_file", "-rerun_task", "-rerun_condition")),
])
def test_option_table(legacy_cli, forms):
    parser = parser_for(legacy_cli)
    [group] = [g for g in parser._action_groups if g.title == "Rerun"]
    actions = {a.dest: a for a in group._group_actions}
    assert list(actions) == ["rerun_file", "rerun_tasks", "rerun_condition"]
    file, task, condition = actions.values()
    assert [a.option_strings for a in actions.values()] == [[f] for f in forms]
    [exclusive] = parser._mutually_exclusive_groups
    assert exclusive._group_actions == [file, task]
    assert (file.nargs, file.metavar, file.default) == (None, "FILE", None)
    assert file.help == "rerun.results file that contains the information of tasks and testcases"
    assert (task.nargs, task.metavar, task.default) == ("+", "", [])
    assert isinstance(task, argparse._AppendAction)
    assert task.help == ("TASKID TESTSCRIPT [TESTCASES...] Details to identify a specific Task "
                         "to rerun. Can be used multiple times for multiple tasks.")
    assert (condition.nargs, condition.metavar, condition.default) == ("+", "", DEFAULT_CONDITIONS)
    assert condition.help == "Results type list for the condition of rerun plugin."

    other = parser_for(not legacy_cli)
    args = parser.parse_args([forms[1], "t1", "a.py", forms[1], "t2", "b.py", "tc",
                              forms[2], "failed", "passx errored"])
    assert args.rerun_tasks == [["t1", "a.py"], ["t2", "b.py", "tc"]]
    assert args.rerun_condition == ["FAILED", "PASSX ERRORED"]
    assert parser.parse_args([forms[0], "r.results"]).rerun_file == "r.results"
    assert other.parse_args([]).rerun_tasks == []


@pytest.mark.parametrize("legacy_cli, words", [
    (False, ["--rerun-file", "r.results", "--rerun-task", "t1", "a.py"]),
    (True, ["-rerun_task", "t1", "a.py", "-rerun_file", "r.results"]),
])
def test_file_and_task_options_together_are_refused(legacy_cli, words, capsys):
    with pytest.raises(SystemExit) as exited:
        parser_for(legacy_cli).parse_args(words)
    assert exited.value.code == 2
    assert "not allowed with argument" in capsys.readouterr().err


def test_hook_signatures_and_base():
    import inspect
    assert issubclass(rerun.RerunPlugin, BasePlugin)
    assert str(inspect.signature(rerun.RerunPlugin.pre_job)) == "(self, job)"
    assert str(inspect.signature(rerun.RerunPlugin.pre_task)) == "(self, task)"
    assert str(inspect.signature(rerun.RerunPlugin.post_job)) == "(self, job)"
    assert rerun.logger.name == LOGGER
    assert "result types" in rerun.RerunPlugin.__doc__


# ---------------------------------------------------------------- conditions

@pytest.mark.parametrize("words, conditions", [
    ([], DEFAULT_CONDITIONS),
    (["--rerun-condition", "failed", "errored"], ["FAILED", "ERRORED"]),
    (["--rerun-condition", "failed errored"], ["FAILED", "ERRORED"]),
    (["--rerun-condition", "passx"], ["PASSX"]),
])
def test_conditions(tmp_path, argv, words, conditions, plugin_for):
    plugin = plugin_for(tmp_path, words)
    job = plugin.runtime.job
    plugin.pre_job(job)
    assert plugin.condition == conditions and job.rerun_condition is plugin.condition
    assert job.rerun_dict is None and plugin.dict == {}
    assert not (tmp_path / "rerun.input.yaml").exists() and argv == ["kovra"]


def test_conditions_skip_what_is_not_text(tmp_path, argv, plugin_for):
    plugin = plugin_for(tmp_path)
    plugin.runtime.args.rerun_condition = ["FAILED", None, 3, "ERRORED ABORTED"]
    plugin.pre_job(plugin.runtime.job)
    assert plugin.condition == ["FAILED", "ERRORED", "ABORTED"]


@pytest.mark.parametrize("words", [["--rerun-condition", "passed"],
                                   ["--rerun-condition", "failed", "passed"]])
def test_passed_is_refused(tmp_path, argv, words, plugin_for):
    plugin = plugin_for(tmp_path, words + ["--rerun-file", write_report(tmp_path, {})])
    job = plugin.runtime.job
    with pytest.raises(ValueError) as raised:
        plugin.pre_job(job)
    assert str(raised.value) == '"PASSED" is not an allowed result type for Rerun Plugin.'
    assert job.rerun_condition == [] and job.rerun_dict is None
    assert not hasattr(plugin, "file") and not hasattr(plugin, "dict")
    assert not (tmp_path / "rerun.input.yaml").exists()


# ---------------------------------------------------------------- selection from a report

PASSED_SETUP = {"name": "common_setup", "result": "PASSED"}
SELECTION_TABLE = [
    # (task entry, rerun dict entry or None)
    ({"testscript": "a.py"}, {"testscript": "a.py"}),
    ({"testscript": "a.py", "testcases": None, "commonSetup": None}, {"testscript": "a.py"}),
    ({"testscript": "a.py", "commonSetup": {"name": "common_setup", "result": "FAILED"},
      "testcases": [{"name": "tc1", "result": "PASSED"}]}, {"testscript": "a.py"}),
    ({"testscript": "a.py", "commonSetup": {"result": "ERRORED"}}, {"testscript": "a.py"}),
    ({"testscript": "a.py", "commonSetup": PASSED_SETUP,
      "testcases": [{"name": "tc1", "result": "PASSED"}, {"name": "tc2", "result": "FAILED"},
                    {"name": "tc3"}, {"result": "FAILED"}]},
     {"sections": ["tc2", "tc3", "common_setup", "common_cleanup"], "testscript": "a.py"}),
    ({"testscript": "a.py", "testcases": [{"name": "tc1", "result": "BLOCKED"}],
      "commonCleanup": {"name": "common_cleanup", "result": "FAILED"}},
     {"sections": ["tc1", "common_setup", "common_cleanup"], "testscript": "a.py"}),
    ({"testscript": "a.py", "testcases": []}, None),
    ({"testscript": "a.py", "commonSetup": PASSED_SETUP,
      "testcases": [{"name": "tc1", "result": "PASSED"}]}, None),
    ({"testscript": "a.py", "commonSetup": PASSED_SETUP}, None),
    # conditions are exact, upper-case texts
    ({"testscript": "a.py", "testcases": [{"name": "tc1", "result": "failed"}]}, None),
    ({"testscript": "a.py", "commonCleanup": {"result": "FAILED"}}, {"testscript": "a.py"}),
]


@pytest.mark.parametrize("entry, selected", SELECTION_TABLE)
def test_selection_from_a_report(tmp_path, argv, entry, selected, plugin_for):
    report = {"Task-1": entry, "order": ["Task-1"], "SomePlugin": {"x": 1},
              "Task-2": {"testscript": "b.py", "testcases": [{"name": "t", "result": "PASSED"}]}}
    plugin = plugin_for(tmp_path, ["--rerun-file", write_report(tmp_path, report)])
    plugin.pre_job(plugin.runtime.job)
    expected = {} if selected is None else {"Task-1": selected}
    assert plugin.dict == expected
    assert plugin.runtime.job.rerun_dict == (expected or None)
    assert yaml.safe_load(input_file(tmp_path)) == report


def test_selection_keeps_the_report_order_and_the_conditions_given(tmp_path, argv, plugin_for):
    report = {"z": {"testscript": "z.py", "testcases": [{"name": "tc", "result": "ERRORED"}]},
              "a": {"testscript": "a.py", "testcases": [{"name": "tc", "result": "FAILED"}]},
              "m": {"testscript": "m.py", "testcases": [{"name": "tc", "result": "PASSX"}]}}
    path = write_report(tmp_path, report)
    plugin = plugin_for(tmp_path, ["--rerun-file", path, "--rerun-condition", "passx", "errored"])
    plugin.pre_job(plugin.runtime.job)
    assert list(plugin.dict) == ["z", "m"]


def test_missing_testscript_fails_after_the_input_file(tmp_path, argv, plugin_for):
    report = {"ok": {"testscript": "a.py"}, "Task-9": {"testcases": []}}
    argv += ["--uids", "x"]
    plugin = plugin_for(tmp_path, ["--rerun-file", write_report(tmp_path, report)])
    with pytest.raises(KeyError) as raised:
        plugin.pre_job(plugin.runtime.job)
    assert raised.value.args == ("Task-9 does not contain 'testscript'.",)
    assert yaml.safe_load(input_file(tmp_path)) == report
    assert plugin.runtime.job.rerun_condition == DEFAULT_CONDITIONS
    assert plugin.runtime.job.rerun_dict is None and argv == ["kovra", "--uids", "x"]


@pytest.mark.parametrize("content", ["", "{}\n", "- a\n"])
def test_empty_report_runs_everything(tmp_path, argv, content, caplog, plugin_for):
    path = tmp_path / "previous.results"
    path.write_text(content)
    plugin = plugin_for(tmp_path, ["--rerun-file", str(path)])
    caplog.set_level(logging.DEBUG, LOGGER)
    if content.startswith("-"):
        # a document that is no mapping of task ids is refused by name
        with pytest.raises(TypeError, match="The rerun report is not a mapping but a list"):
            plugin.pre_job(plugin.runtime.job)
        return
    plugin.pre_job(plugin.runtime.job)
    assert input_file(tmp_path) == "{}\n"
    assert plugin.runtime.job.rerun_dict is None
    assert [r.getMessage() for r in caplog.records] == ["Rerun info: {}"]


@pytest.mark.parametrize("value, reader", [
    ("http://host/rerun.results", "get_http_rerun_report"),
    ("https://host/rerun.results", "get_http_rerun_report"),
    ("httpfiles/rerun.results", "get_http_rerun_report"),
    ("HTTP://host/rerun.results", "get_file_rerun_report"),
    ("runinfo/rerun.results", "get_file_rerun_report"),
])
def test_the_value_chooses_the_reader(tmp_path, argv, value, reader, plugin_for):
    calls = []

    class Recording(rerun.RerunPlugin):
        def get_http_rerun_report(self, url):
            calls.append(("get_http_rerun_report", url))
            return None

        def get_file_rerun_report(self, filename):
            calls.append(("get_file_rerun_report", filename))
            return {"t": {"testscript": "a.py"}}

    plugin = plugin_for(tmp_path, ["--rerun-file", value])
    plugin.__class__ = Recording
    plugin.pre_job(plugin.runtime.job)
    assert calls == [(reader, value)]
    assert plugin.dict == ({} if "http" in reader else {"t": {"testscript": "a.py"}})


def test_unwritable_input_file_fails_the_hook(tmp_path, argv, plugin_for):
    plugin = plugin_for(tmp_path / "missing", ["--rerun-file", write_report(tmp_path, {})])
    with pytest.raises(FileNotFoundError):
        plugin.pre_job(plugin.runtime.job)
    assert plugin.runtime.job.rerun_dict is None


# ---------------------------------------------------------------- --rerun-task

MISSING = ("Missing arguments for --rerun-task. Must be TASKID TESTSCRIPT [OPTIONAL SECTIONS...]"
           " - instead found:")


@pytest.mark.parametrize("legacy_cli", [False, True])
@pytest.mark.parametrize("values, selected, warned", [
    ([["t1"]], {}, [["t1"]]),
    ([["t1", "a.py"]], {"t1": {"testscript": "a.py"}}, []),
    ([["t1", "a.py", "tc_a", "tc_b"]],
     {"t1": {"testscript": "a.py", "sections": ["tc_a", "tc_b", "common_setup", "common_cleanup"]}},
     []),
    ([["t1", "a.py", "tc"], ["lone"], ["t2", "b.py"], ["t1", "c.py"]],
     {"t1": {"testscript": "c.py"}, "t2": {"testscript": "b.py"}}, [["lone"]]),
])
def test_rerun_task_values(tmp_path, argv, caplog, legacy_cli, values, selected, warned, plugin_for):
    form = "-rerun_task" if legacy_cli else "--rerun-task"
    words = [w for value in values for w in [form] + value]
    plugin = plugin_for(tmp_path, words, legacy_cli)
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin.pre_job(plugin.runtime.job)
    assert plugin.dict == selected and list(plugin.dict) == list(selected)
    assert plugin.runtime.job.rerun_dict == (selected or None)
    expected = [m for w in warned for m in (MISSING, " ".join(w), "These arguments will not be parsed.")]
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == \
        [("WARNING", m) for m in expected]
    assert not (tmp_path / "rerun.input.yaml").exists()


# ---------------------------------------------------------------- argument list

@pytest.mark.parametrize("words, kept", [
    (["--uids", "v1", "-uids", "v2", "--uids", "v3"], ["--uids", "v3"]),
    (["job.py", "--uids"], ["job.py"]),
    (["--uids=v1", "-uids", "v2", "x"], ["--uids=v1", "x"]),
    (["a", "b"], ["a", "b"]),
])
def test_uids_options_leave_the_argument_list(tmp_path, argv, words, kept, plugin_for):
    argv += words
    plugin = plugin_for(tmp_path, ["--rerun-task", "t1", "a.py"])
    plugin.pre_job(plugin.runtime.job)
    assert argv == ["kovra"] + kept


def test_argument_list_untouched_without_a_selection(tmp_path, argv, plugin_for):
    argv += ["--uids", "v1"]
    plugin = plugin_for(tmp_path, ["--rerun-task", "t1"])
    plugin.pre_job(plugin.runtime.job)
    assert argv == ["kovra", "--uids", "v1"] and plugin.runtime.job.rerun_dict is None


# ---------------------------------------------------------------- Matcher

def test_matcher():
    m = rerun.Matcher(["tc_a", "common_setup", "common_cleanup", "tc_a"])
    assert m.args == {"tc_a", "common_setup", "common_cleanup"}
    assert m("tc_a") and m("other", "tc_a") and m("common_setup")
    assert not m("tc_b") and not m()
    assert m("tc_a") is True and m() is False
    assert str(m) == "Matcher(%s)" % (m.args,) and str(m).startswith("Matcher({'")
    assert str(rerun.Matcher(("x", "x"))) == "Matcher({'x'})"
    assert type(m).__mro__ == (rerun.Matcher, object)
    with pytest.raises(TypeError):
        m(uid="tc_a")


# ---------------------------------------------------------------- pre_task

class FakeTask:
    def __init__(self, taskid, testscript, **kwargs):
        self.taskid, self.testscript, self.kwargs = taskid, testscript, kwargs


@pytest.mark.parametrize("selection, task, uids", [
    ({"t1": {"testscript": "/s/a.py", "sections": ["tc", "common_setup", "common_cleanup"]}},
     FakeTask("t1", "/s/a.py", uids="mine", groups=["g"], other=1),
     {"tc", "common_setup", "common_cleanup"}),
    # the first key that fits
    ({"t1": {"testscript": "/s/b.py", "sections": ["x"]},
      "t2": {"testscript": "/s/a.py", "sections": ["y"]}}, FakeTask("t2", "/s/a.py"), {"y"}),
    ({"t1": {"testscript": "/s/a.py"}}, FakeTask("t1", "/s/a.py", other=1), None),
    ({"t1": {"testscript": "a.py", "sections": ["tc"]}}, FakeTask("t1", "/s/a.py"), None),
    ({"t1": {"testscript": "/s/a.py", "sections": ["tc"]}}, FakeTask("t2", "/s/a.py"), None),
    ({}, FakeTask("t1", "/s/a.py", uids="mine"), None),
])
def test_pre_task(tmp_path, selection, task, uids, plugin_for):
    plugin = plugin_for(tmp_path)
    plugin.dict = selection
    before = dict(task.kwargs)
    plugin.pre_task(task)
    if uids is None:
        assert task.kwargs == before
        return
    matcher = task.kwargs.pop("uids")
    assert isinstance(matcher, rerun.Matcher) and matcher.args == uids
    assert task.kwargs.pop("groups") is None
    before.pop("uids", None), before.pop("groups", None)
    assert task.kwargs == before
