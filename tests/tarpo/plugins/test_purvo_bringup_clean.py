"""Bring-up, clean orchestration, device clean, generated testbed and post hooks, driven with
the stand-in device libraries and real files in a temporary run directory."""
import contextlib
import logging
import os
import types

import pytest
import yaml

from kovra.bringup import BringUp
from kovra.clean.loader import PurvoFileLoader
from kovra.log import managed_handlers
from kovra.log.utils import banner
from kovra.purvo.engine import CleanError
from kovra.purvo import testbed_config as tbc
from kovra.tarpo.plugins import purvo
from kovra.topology import loader
from purvo_fixtures import make_task, write_yaml

LOGGER = "kovra.tarpo.plugins.purvo"
SKIP = "Skipping clean since no cleaners have been defined in the clean_file."

STATIC = {"testbed": {"name": "lab"},
          "devices": {"r1": {"os": "iosxe", "type": "router", "alias": "edge"},
                      "r2": {"os": "iosxr", "type": "router"}}}
LOGICAL = {"testbed": {"name": "lab"},
           "devices": {"r3": {"os": "linux", "type": "host", "logical": True}},
           "jit_clean": {"devices": {"r3": {"jit": "yes"}}}}
CLEAN = {"cleaners": {"Wipe": {"name": "wipe", "devices": ["edge", "r3"]}, "Reload": {"name": "reload"}},
         "devices": {"r1": {"image": "r1.bin"}}}


class Reporter:
    """The plugin's reporting context: records `start` and the client's `add_extra`."""

    def __init__(self, client=True):
        self.calls = []
        self.started = False
        self.client = types.SimpleNamespace(add_extra=lambda **kw: self.calls.append(("add_extra", kw))) \
            if client else None

    def start(self):
        self.calls.append(("start",))
        self.started = True

    def report(self, name):
        self.calls.append(("report", name))
        return contextlib.nullcontext()


@pytest.fixture
def lab(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    return types.SimpleNamespace(
        src=src, static=write_yaml(src / "tb.yaml", STATIC), logical=write_yaml(src / "logical.yaml", LOGICAL),
        clean=write_yaml(src / "clean.yaml", CLEAN), plain_logical=write_yaml(src / "plain.yaml", STATIC))


@pytest.fixture
def plugin_for(tmp_path, lab, make_plugin):
    """plugin_for(words=(), testbed=True): the plugin of the options `words`, its job holding
    the lab's static testbed (or none)."""
    def make(words=(), testbed=True):
        tb = loader.load(lab.static) if testbed else None
        return make_plugin(tmp_path, list(words), testbed=tb,
                           testbed_file=lab.static if testbed else None)
    return make


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


@pytest.fixture
def loads(monkeypatch):
    """Records every clean-file loader call, then loads for real."""
    calls = []

    class Recording(PurvoFileLoader):
        def __init__(self, **kwargs):
            calls.append(("new", kwargs))
            super().__init__(**kwargs)

        def load(self, *files, **kwargs):
            calls.append(("load", files, kwargs))
            return super().load(*files, **kwargs)

    monkeypatch.setattr(purvo, "PurvoFileLoader", Recording)
    return calls


@pytest.fixture(autouse=True)
def tasklog(monkeypatch):
    def point(path):
        monkeypatch.setattr(managed_handlers.tasklog, "logfile", path)
    point("/runs/r1/JobLog.demo")
    return point


def run_pre_job(plugin, reporter=None):
    plugin.pre_job(job=plugin.runtime.job, reporter=reporter if reporter is not None else Reporter())


# ---------------------------------------------------------------- gating and log file

@pytest.mark.parametrize("scope, hook, acts, logfile", [
    ("job", "pre_job", True, "JobLog.j1"),
    ("task", "pre_job", False, None),
    ("task", "pre_task", True, "/runs/r1/TaskLog.Task-1"),
    ("job", "pre_task", False, None),
])
def test_scope_gating_and_logfile(tmp_path, lab, tasklog, scope, hook, acts, logfile, plugin_for):
    tasklog("/runs/r1/JobLog.j1" if hook == "pre_job" else "/runs/r1/TaskLog.Task-1")
    plugin = plugin_for(["--clean-scope", scope, "--clean-file", lab.clean])
    if hook == "pre_job":
        plugin.pre_job(plugin.runtime.job, Reporter())
    else:
        plugin.pre_task(make_task("Task-1"), Reporter())
    assert getattr(plugin, "logfile", None) == logfile
    assert hasattr(plugin, "clean_files") is acts


def test_a_run_without_job_log_still_cleans(tmp_path, lab, tasklog, plugin_for):
    tasklog(None)
    plugin = plugin_for(["--clean-file", lab.clean])
    run_pre_job(plugin)
    assert plugin.logfile is None and plugin.runtime.testbed.devices["r1"].clean == {"image": "r1.bin"}


def test_failing_preparation_leaves_logfile_and_runs_nothing(tmp_path, lab, tasklog, monkeypatch, plugin_for):
    tasklog("/r/JobLog.j")
    plugin = plugin_for(["--clean-file", str(lab.src / "missing.yaml")])
    plugin.logfile = "earlier"
    monkeypatch.setattr(purvo, "BringUp", None)
    with pytest.raises(FileNotFoundError):
        run_pre_job(plugin)
    assert plugin.logfile == "earlier"


# ---------------------------------------------------------------- just-in-time clean file

def jit_case(plugin_for, tmp_path, lab, loads, names, present, task=None, extra_words=()):
    rundir = tmp_path / "run"
    rundir.mkdir(exist_ok=True)
    for name in present:
        write_yaml(rundir / name, {"devices": {"r2": {"from": name}}})
    files = []
    for name in names:
        path = lab.src / name
        path.parent.mkdir(parents=True, exist_ok=True)
        files.append(write_yaml(path, {"cleaners": {"C": {}}, "devices": {}}))
    words = (["--clean-file"] + files if files else []) + ["--invoke-clean"] + list(extra_words)
    plugin = plugin_for(words)
    reporter = Reporter()
    if task is None:
        plugin.prepare_clean(job=plugin.runtime.job)
    else:
        plugin.prepare_clean(task=task)
    if names == ["none"]:
        plugin.clean_files = None
        plugin.clean_config = {"cleaners": {}, "devices": {}}
    del loads[:]
    plugin.do_bringup_clean_logic(task=task, reporter=reporter)
    new, load = loads
    return plugin, reporter, new[1]["jit_clean_file"], list(load[1]), files


def test_jit_file_of_the_run_directory_comes_first(tmp_path, lab, loads, plugin_for):
    plugin, reporter, jit, loaded, (a, b) = jit_case(plugin_for, tmp_path, lab, loads, ["a.yaml", "b.yaml"],
                                                     ["testbed.jit_clean.yaml"])
    run_jit = str(tmp_path / "run" / "testbed.jit_clean.yaml")
    assert jit == run_jit and loaded == [run_jit, a, b]
    assert plugin.clean_files == [run_jit, a, b] and plugin.clean_files is plugin.runtime.args.clean_files
    assert reporter.calls == [("start",), ("add_extra", {"clean_files": [run_jit, a, b]}),
                              ("report", "clean r1"), ("report", "clean r2")]


@pytest.mark.parametrize("names, present, kept, chosen", [
    (["x/clean.extra.yaml", "y.yaml"], [], ["y.yaml"], "x/clean.extra.yaml"),
    (["x/clean.extra.yaml", "y.yaml"], ["testbed.jit_clean.yaml"], ["RUN", "y.yaml"], "x/clean.extra.yaml"),
    (["y.yaml"], [], ["y.yaml"], "RUN"),
    (["x/clean.extra.yaml", "z/clean.extra.yaml", "my-clean.extra.yaml"], [],
     ["z/clean.extra.yaml", "my-clean.extra.yaml"], "x/clean.extra.yaml"),
])
def test_jit_file_table(tmp_path, lab, loads, names, present, kept, chosen, plugin_for):
    plugin, reporter, jit, loaded, files = jit_case(plugin_for, tmp_path, lab, loads, names, present)
    run_jit = str(tmp_path / "run" / "testbed.jit_clean.yaml")
    src = {name: path for name, path in zip(names, files)}
    expect = [run_jit if name == "RUN" else src[name] for name in kept]
    assert plugin.clean_files == expect and loaded == expect
    assert jit == (run_jit if chosen == "RUN" else src[chosen])


def test_null_clean_file_list_gets_the_jit_file(tmp_path, lab, loads, caplog, plugin_for):
    plugin, reporter, jit, loaded, _ = jit_case(plugin_for, tmp_path, lab, loads, ["none"], ["testbed.jit_clean.yaml"])
    run_jit = str(tmp_path / "run" / "testbed.jit_clean.yaml")
    assert plugin.clean_files == [run_jit] and loaded == [run_jit] and jit == run_jit
    assert SKIP not in messages(caplog)
    assert plugin.clean_config["devices"] == {"r2": {"from": "testbed.jit_clean.yaml"}}
    assert plugin.runtime.testbed.devices["r2"].clean == {"from": "testbed.jit_clean.yaml"}
    assert hasattr(plugin, "engine")


@pytest.mark.parametrize("present, taken", [
    (["testbed_T1.jit_clean.yaml"], "testbed_T1.jit_clean.yaml"),
    (["testbed.jit_clean.yaml", "testbed_T2.jit_clean.yaml"], None),
])
def test_task_scope_reads_only_its_own_jit_file(tmp_path, lab, loads, present, taken, plugin_for):
    task = make_task("T1")
    plugin, reporter, jit, loaded, (a,) = jit_case(plugin_for, tmp_path, lab, loads, ["a.yaml"], present, task=task,
                                                   extra_words=["--clean-scope", "task"])
    own = str(tmp_path / "run" / "testbed_T1.jit_clean.yaml")
    assert jit == own
    assert loaded == ([own, a] if taken else [a])


# ---------------------------------------------------------------- the sequence

@pytest.mark.parametrize("action, title", [
    ("override", "Bringup/Clean Information after applying clean templates"),
    ("merge", "Bringup/Clean Information after applying clean templates"),
    ("ignore", "Merged Clean Information"),
])
def test_template_banner(tmp_path, lab, caplog, action, title, plugin_for):
    caplog.set_level(logging.INFO, LOGGER)
    plugin = plugin_for(["--clean-file", lab.clean, "--clean-template-action", action])
    run_pre_job(plugin)
    infos = messages(caplog, "INFO")
    assert infos.count(banner(title)) == 1
    assert infos.index(banner("Bringup/Clean Information")) < infos.index(banner(title))


def test_without_invoke_clean(tmp_path, lab, caplog, monkeypatch, plugin_for):
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin = plugin_for(["--clean-file", lab.clean, "--clean-config-override", "devices__r2__k=v"])
    (tmp_path / "run" / "testbed.clean.extended.yaml").write_text("stale: true\n")
    reporter = Reporter()
    saved = []
    real_save = purvo.save_clean_config_to_file
    monkeypatch.setattr(purvo, "save_clean_config_to_file",
                        lambda config, d, file_name: saved.append(config) or real_save(config, d, file_name=file_name))
    run_pre_job(plugin, reporter)
    assert reporter.calls == [] and not hasattr(plugin, "engine")
    assert "Skipping clean since the -invoke_clean parameter was not specified." in messages(caplog, "DEBUG")
    assert saved[1] is plugin.clean_config and saved[0] is not plugin.clean_config
    with open(tmp_path / "run" / "testbed.clean.extended.yaml") as stream:
        assert yaml.safe_load(stream)["devices"] == {"r1": {"image": "r1.bin"}, "r2": {"k": "v"}}
    devices = plugin.runtime.testbed.devices
    assert devices["r1"].clean == {"image": "r1.bin"} and devices["r2"].clean == {"k": "v"}
    assert messages(caplog, "INFO").count("Config override applied: devices__r2__k=v. Old value: None") == 1


def test_invoke_clean_with_an_empty_clean_file_list(tmp_path, lab, caplog, monkeypatch, plugin_for):
    caplog.set_level(logging.INFO)
    plugin = plugin_for(["--invoke-clean"])
    plugin.runtime.args.clean_files = []
    reporter = Reporter()
    monkeypatch.setattr(PurvoFileLoader, "load",
                        lambda self, *files, **kw: {"cleaners": {"C": {"name": "c1"}}, "devices": {}})
    plugin.prepare_clean()
    plugin.do_bringup_clean_logic(reporter=reporter)
    assert reporter.calls == [("start",), ("report", "clean r1"), ("report", "clean r2")]
    assert plugin.engine.reporter is reporter and plugin.engine.debug is False
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER and "Cleaning" in r.getMessage()] == [
        "Cleaning r1 with c1", "Cleaning r2 with c1"]


def test_job_scope_bringup_and_clean(tmp_path, lab, caplog, plugin_for):
    caplog.set_level(logging.DEBUG)
    plugin = plugin_for(["--clean-file", lab.clean, "--logical-testbed-file", lab.logical,
                                        "--invoke-clean"])
    deadline_calls, real = [], plugin.runtime.tasks.set_runtime_deadline_from_testbed
    plugin.runtime.tasks.set_runtime_deadline_from_testbed = \
        lambda: deadline_calls.append(True) or real()
    reporter = Reporter()
    run_pre_job(plugin, reporter)
    testbed = plugin.runtime.job.testbed
    assert testbed.name == "lab-dynamic" and set(testbed.devices) == {"r1", "r2", "r3"}
    assert deadline_calls == [True]
    run_jit = str(tmp_path / "run" / "testbed.jit_clean.yaml")
    with open(run_jit) as stream:
        assert yaml.safe_load(stream) == LOGICAL["jit_clean"]
    assert plugin.clean_files == [run_jit, lab.clean]
    assert testbed.devices["r3"].clean == {"jit": "yes"}
    cleaned = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Cleaning")]
    # cleaners in the clean file's order (the YAML writer sorted them)
    assert cleaned == ["Cleaning r1 with reload", "Cleaning r1 with wipe", "Cleaning r2 with reload",
                       "Cleaning r3 with reload", "Cleaning r3 with wipe"]
    assert plugin.bringup.launched and not plugin.bringup.torn_down
    assert "Just-in-time clean configuration detected." in messages(caplog, "INFO")


# ---------------------------------------------------------------- the two error rules

@pytest.mark.parametrize("prepared, reloaded, error", [
    ({"devices": {}}, None, KeyError),                       # no cleaners
    (None, None, TypeError),                                 # no configuration at all
    ("file", {"cleaners": {}}, KeyError),                    # reloaded without devices
    ("file", {"cleaners": {}, "devices": None}, TypeError),  # a null devices section
])
def test_skip_rule(tmp_path, lab, caplog, monkeypatch, prepared, reloaded, error, plugin_for):
    plugin = plugin_for(["--clean-file", lab.clean, "--logical-testbed-file", lab.logical,
                                        "--invoke-clean"])
    reporter = Reporter()
    plugin.prepare_clean()
    if prepared != "file":
        plugin.clean_config = prepared
    if reloaded is not None:
        monkeypatch.setattr(PurvoFileLoader, "load", lambda self, *files, **kw: dict(reloaded))
    plugin.do_bringup_clean_logic(reporter=reporter)
    skipped = [r for r in caplog.records if r.getMessage() == SKIP]
    assert len(skipped) == 1 and skipped[0].levelname == "ERROR"
    assert skipped[0].exc_info[0] is error
    assert reporter.calls == [] and not hasattr(plugin, "engine")
    assert plugin.bringup.launched and not plugin.bringup.torn_down


def test_skip_rule_for_a_reporter_without_client(tmp_path, lab, caplog, plugin_for):
    plugin = plugin_for(["--clean-file", lab.clean, "--invoke-clean"])
    run_pre_job(plugin, Reporter(client=False))
    assert SKIP in messages(caplog, "ERROR") and not hasattr(plugin, "engine")


class Teardowns(BringUp):
    """A bring-up that counts its teardowns and may fail entering or leaving."""
    exits = []
    fail_enter = fail_exit = None

    def __enter__(self):
        if self.fail_enter:
            raise self.fail_enter
        return super().__enter__()

    def __exit__(self, *exc):
        Teardowns.exits.append(exc)
        if self.fail_exit:
            raise self.fail_exit
        return super().__exit__(*exc)


@pytest.fixture
def teardowns(monkeypatch):
    Teardowns.exits = []
    Teardowns.fail_enter = Teardowns.fail_exit = None
    monkeypatch.setattr(purvo, "BringUp", Teardowns)
    return Teardowns


@pytest.mark.parametrize("case", ["bringup", "cleaner", "cleaner-attribute", "generated"])
def test_teardown_rule(tmp_path, lab, teardowns, monkeypatch, caplog, case, plugin_for):
    clean = lab.clean
    expected = CleanError
    if case == "bringup":
        teardowns.fail_enter = KeyError("launch")
        expected = KeyError
    elif case == "cleaner":
        clean = write_yaml(lab.src / "failing.yaml", {"cleaners": {"F": {"name": "f", "fail": True}}, "devices": {}})
    elif case == "cleaner-attribute":
        monkeypatch.setattr(purvo.PurvoEngine, "clean_testbed", lambda *a, **k: None.missing)
        expected = AttributeError
    else:
        clean = write_yaml(lab.src / "gen.yaml", {"cleaners": {"G": {"generate_testbed_config": {"r1": {"os": 1}}}},
                                                  "devices": {}})
        monkeypatch.setattr(purvo.loader, "load", lambda config: (_ for _ in ()).throw(ValueError("bad"))
                            if "devices" in config and config["devices"]["r1"].get("os") == 1 else loader_load(config))
        expected = tbc.TestbedConfigError
    plugin = plugin_for(["--clean-file", clean, "--logical-testbed-file", lab.logical, "--invoke-clean"])
    with pytest.raises(expected):
        run_pre_job(plugin)
    assert teardowns.exits == [(None, None, None)]
    assert SKIP not in messages(caplog)
    assert plugin.bringup is not None


loader_load = loader.load


def test_failing_teardown_keeps_the_original_error_as_context(tmp_path, lab, teardowns, plugin_for):
    teardowns.fail_enter = RuntimeError("launch failed")
    teardowns.fail_exit = OSError("teardown failed")
    plugin = plugin_for(["--logical-testbed-file", lab.logical])
    with pytest.raises(OSError, match="teardown failed") as info:
        run_pre_job(plugin)
    assert isinstance(info.value.__context__, RuntimeError)
    assert str(info.value.__context__) == "launch failed"


def test_interrupt_passes_without_teardown(tmp_path, lab, teardowns, plugin_for):
    teardowns.fail_enter = KeyboardInterrupt()
    plugin = plugin_for(["--logical-testbed-file", lab.logical])
    with pytest.raises(KeyboardInterrupt):
        run_pre_job(plugin)
    assert teardowns.exits == []


# ---------------------------------------------------------------- device clean

class Engine:
    def __init__(self):
        self.calls = []

    def clean(self, devices, task=None, lcl_logger=None):
        self.calls.append(("clean", [[d.name for d in g] for g in devices], task, lcl_logger))

    def clean_testbed(self, testbed, task=None, lcl_logger=None):
        self.calls.append(("clean_testbed", testbed, task, lcl_logger))


@pytest.mark.parametrize("words, groups", [
    (["--clean-devices", "[[r1,", "r9],", "r2]"], [["r1"], ["r2"]]),
    (["--clean-devices", "[[r9,", "r8],", "r2,", "r2]"], [[], ["r2"], ["r2"]]),
    (["--clean-devices", "r2", "r1"], [["r2"], ["r1"]]),
])
def test_device_groups_from_the_option(tmp_path, lab, words, groups, plugin_for):
    plugin = plugin_for(words)
    plugin.prepare_clean()
    plugin.engine = Engine()
    task = make_task("T1")
    plugin.do_clean(task=task)
    assert plugin.engine.calls == [("clean", groups, task, purvo.logger)]


@pytest.mark.parametrize("selection, text", [(None, None), ([], ""), (["  "], "  ")])
def test_whole_testbed_or_nothing(tmp_path, lab, monkeypatch, selection, text, plugin_for):
    seen = []
    real = purvo.validate_clean_devices
    monkeypatch.setattr(purvo, "validate_clean_devices", lambda t: seen.append(t) or real(t))
    plugin = plugin_for()
    plugin.prepare_clean()
    plugin.clean_devices = selection
    plugin.engine = Engine()
    plugin.do_clean()
    if selection is None:
        assert plugin.engine.calls == [("clean_testbed", plugin.runtime.testbed, None, purvo.logger)] and seen == []
    else:
        assert plugin.engine.calls == [] and seen == [text]


def test_no_testbed_no_clean(tmp_path, lab, caplog, plugin_for):
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin = plugin_for(testbed=False)
    plugin.engine = Engine()
    plugin.do_clean()
    assert messages(caplog) == ["Skipping clean since no testbed was found."] and plugin.engine.calls == []


# ---------------------------------------------------------------- bring-up

class Recorded(BringUp):
    made = []

    def __init__(self, **kwargs):
        Recorded.made.append(kwargs)
        super().__init__(**kwargs)


def test_bringup_keywords_in_order_with_override_and_masked_log(tmp_path, lab, monkeypatch, caplog, plugin_for):
    caplog.set_level(logging.DEBUG, LOGGER)
    Recorded.made = []
    monkeypatch.setattr(purvo, "BringUp", Recorded)
    plugin = plugin_for(["--logical-testbed-file", lab.logical, "--skip-teardown"])
    plugin.runtime.args.liveview_callback_token = "tok-123"
    plugin.runtime.args.nested = {"db": {"Password": "pw-1", "host": "h"}, "list": [{"api_SECRET": "s-1"}]}
    plugin.prepare_clean()
    plugin.clean_config["bringup"] = {"FirstWorker": {"a": 1}, "SecondWorker": {"b": 2}}
    task = make_task("T1", bringup_override_kwargs={"skip_teardown": "no", "extra": {"password": "x"}})
    plugin.do_bringup_if_required(task)
    made, = Recorded.made
    # the override keywords' own order first, then the core keywords in theirs
    assert list(made) == ["skip_teardown", "extra", "taskid", "tarpo", "bringup_clean_config", "clean_config",
                          "testbed_file", "logical_testbed_file", "calbo_dir", "debug", "cli_args"]
    assert made["skip_teardown"] is True and made["taskid"] == "T1" and made["tarpo"] is True
    assert made["bringup_clean_config"] == {"a": 1} and made["testbed_file"] == lab.static
    assert made["cli_args"].liveview_callback_token == "tok-123"
    assert made["cli_args"].nested["db"]["Password"] == "pw-1" and made["extra"] == {"password": "x"}
    line, = [m for m in messages(caplog, "DEBUG") if m.startswith("BringUp kwargs: ")]
    for secret in ("tok-123", "pw-1", "s-1", "'password': 'x'"):
        assert secret not in line
    assert "liveview_callback_token='***'" in line and "'Password': '***'" in line
    assert "'api_SECRET': '***'" in line and "'host': 'h'" in line and "'password': '***'" in line
    assert plugin.runtime.args.liveview_callback_token == "tok-123"


@pytest.mark.parametrize("bringup_entry", ["absent", {}, None, "text"])
def test_missing_bringup_configuration(tmp_path, lab, monkeypatch, caplog, bringup_entry, plugin_for):
    caplog.set_level(logging.DEBUG, LOGGER)
    Recorded.made = []
    monkeypatch.setattr(purvo, "BringUp", Recorded)
    plugin = plugin_for(["--logical-testbed-file", lab.logical], testbed=False)
    plugin.prepare_clean()
    if bringup_entry != "absent":
        plugin.clean_config["bringup"] = bringup_entry
    plugin.do_bringup_if_required()
    assert "Could not find bringup configuration." in messages(caplog, "DEBUG")
    assert Recorded.made[0]["bringup_clean_config"] == {} and Recorded.made[0]["taskid"] is None


@pytest.mark.parametrize("logical, line", [
    (None, "Skipping dynamic bringup since no logical testbed has been specified."),
    ("plain", "Skipping dynamic bringup since the logical testbed contains no logical devices."),
])
def test_no_bringup(tmp_path, lab, caplog, logical, line, plugin_for):
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin = plugin_for(["--logical-testbed-file", lab.plain_logical] if logical else [])
    plugin.prepare_clean()
    caplog.clear()
    plugin.do_bringup_if_required()
    assert messages(caplog) == [line] and plugin.bringup is None
    plugin.undo_bringup_if_required()


@pytest.mark.parametrize("jit", [None, {}])
def test_no_jit_config_leaves_an_earlier_file(tmp_path, lab, caplog, jit, plugin_for):
    caplog.set_level(logging.INFO, LOGGER)
    logical = write_yaml(lab.src / "nojit.yaml", dict(LOGICAL, jit_clean=jit))
    plugin = plugin_for(["--logical-testbed-file", logical])
    plugin.prepare_clean()
    earlier = tmp_path / "run" / "testbed.jit_clean.yaml"
    earlier.write_text("devices: {}\n")
    plugin.do_bringup_if_required()
    assert plugin.bringup.launched and earlier.read_text() == "devices: {}\n"
    assert "Just-in-time clean configuration detected." not in messages(caplog)


def test_bringup_is_set_before_a_failing_enter(tmp_path, lab, teardowns, plugin_for):
    teardowns.fail_enter = RuntimeError("no lab")
    plugin = plugin_for(["--logical-testbed-file", lab.logical])
    plugin.prepare_clean()
    before = plugin.runtime.job.testbed
    with pytest.raises(RuntimeError):
        plugin.do_bringup_if_required()
    assert isinstance(plugin.bringup, Teardowns) and plugin.runtime.job.testbed is before


def test_jit_save_failing_does_not_fail_the_bringup(tmp_path, lab, caplog, plugin_for):
    plugin = plugin_for(["--logical-testbed-file", lab.logical])
    plugin.prepare_clean()
    plugin.runtime.directory = str(tmp_path / "gone")
    plugin.do_bringup_if_required()
    line, = [r for r in caplog.records if r.levelname == "ERROR"]
    assert line.getMessage().startswith("Just-in-time clean configuration could not be saved : [Errno 2]")
    assert line.getMessage().endswith(".") and line.exc_info[0] is FileNotFoundError
    assert plugin.bringup.launched and plugin.runtime.job.testbed.name == "lab-dynamic"


def test_jit_config_that_yaml_cannot_write(tmp_path, lab, caplog, monkeypatch, plugin_for):
    plugin = plugin_for(["--logical-testbed-file", lab.logical])
    plugin.prepare_clean()
    monkeypatch.setattr(BringUp, "__enter__", lambda self: setattr(self, "output_clean_config", {"x": object()})
                        or setattr(self, "topology_config", STATIC))
    plugin.do_bringup_if_required()
    assert messages(caplog, "ERROR")[0].startswith("Just-in-time clean configuration could not be saved : ")


def test_undo_twice_exits_twice(tmp_path, lab, teardowns, plugin_for):
    plugin = plugin_for(["--logical-testbed-file", lab.logical])
    plugin.prepare_clean()
    plugin.do_bringup_if_required()
    plugin.undo_bringup_if_required()
    plugin.undo_bringup_if_required()
    assert len(teardowns.exits) == 2 and plugin.bringup.torn_down


# ---------------------------------------------------------------- generated testbed

GENERATING = {"cleaners": {"G": {"name": "g", "generate_testbed_config": {"r1": {"os": "new-os"}}}},
              "devices": {}}


@pytest.mark.parametrize("scope, suffix", [("job", ""), ("task", "_T1")])
def test_generated_testbed_published_on_success(tmp_path, lab, scope, suffix, plugin_for):
    clean = write_yaml(lab.src / "gen.yaml", GENERATING)
    plugin = plugin_for(["--clean-file", clean, "--invoke-clean", "--clean-scope", scope])
    task = make_task("T1") if scope == "task" else None
    if task:
        plugin.pre_task(task, Reporter())
    else:
        run_pre_job(plugin)
    merged = str(tmp_path / "run" / ("testbed.merged%s.yaml" % suffix))
    assert plugin.runtime.job.testbed_file == merged
    assert plugin.runtime.job.testbed.devices["r1"].os == "new-os"
    with open(merged) as stream:
        assert yaml.safe_load(stream)["devices"]["r1"] == {"os": "new-os", "type": "router", "alias": "edge"}
    assert os.path.exists(tmp_path / "run" / ("testbed.generated%s.yaml" % suffix))


def test_generated_testbed_not_published_when_the_loader_rejects_it(tmp_path, lab, monkeypatch, plugin_for):
    clean = write_yaml(lab.src / "gen.yaml", GENERATING)
    plugin = plugin_for(["--clean-file", clean, "--invoke-clean"])
    before = plugin.runtime.job.testbed
    monkeypatch.setattr(purvo.loader, "load", lambda config: (_ for _ in ()).throw(ValueError("rejected")))
    with pytest.raises(tbc.TestbedConfigError) as info:
        run_pre_job(plugin)
    assert str(info.value) == "Unable to apply clean-generated testbed config: rejected"
    assert isinstance(info.value.__cause__, ValueError)
    assert plugin.runtime.job.testbed is before and plugin.runtime.job.testbed_file == lab.static
    assert sorted(os.listdir(tmp_path / "run"))[:2] == ["testbed.clean.extended.yaml", "testbed.clean.yaml"]
    assert {"testbed.generated.yaml", "testbed.merged.yaml"} <= set(os.listdir(tmp_path / "run"))


@pytest.mark.parametrize("generated", ["missing", None, "empty", "other"])
def test_nothing_generated(tmp_path, lab, generated, plugin_for):
    plugin = plugin_for()
    plugin.engine = types.SimpleNamespace()
    if generated != "missing":
        plugin.engine.output_testbed_config = {None: None, "empty": tbc.TestbedConfigCollector(), "other": {"x": 1}}[
            generated] if generated else None
    before = plugin.runtime.job.testbed
    plugin.apply_generated_testbed_config()
    assert plugin.runtime.job.testbed is before and os.listdir(tmp_path / "run") == []


def test_generated_without_testbed(tmp_path, lab, plugin_for):
    plugin = plugin_for(testbed=False)
    collector = tbc.TestbedConfigCollector()
    collector.add({"devices": {"r1": {}}})
    plugin.engine = types.SimpleNamespace(output_testbed_config=collector)
    with pytest.raises(tbc.TestbedConfigError, match="^Unable to apply clean-generated testbed config: "):
        plugin.apply_generated_testbed_config(task=make_task("T9"))
    assert os.listdir(tmp_path / "run") == ["testbed.generated_T9.yaml"]
    assert plugin.runtime.job.testbed is None


# ---------------------------------------------------------------- post hooks

class Grapher:
    made = []
    fail = None

    def __init__(self, testbed, **kwargs):
        Grapher.made.append((testbed, kwargs))

    def topo_grapher(self):
        if Grapher.fail:
            raise Grapher.fail


@pytest.fixture
def grapher(monkeypatch):
    Grapher.made, Grapher.fail = [], None
    monkeypatch.setattr(purvo, "grapher_available", True)
    monkeypatch.setattr(purvo, "TopologyGrapher", Grapher, raising=False)
    return Grapher


def brought_up(plugin_for, lab, words=()):
    plugin = plugin_for(["--logical-testbed-file", lab.logical] + list(words))
    plugin.prepare_clean()
    plugin.do_bringup_if_required(make_task("T1") if "task" in words else None)
    return plugin


@pytest.mark.parametrize("rate, option, skipped", [
    (100, True, False), (100.0, True, False), ("100", True, True), ("missing", True, True), (87.5, True, True),
    (87.5, False, False),
])
def test_post_job_success_rate(tmp_path, lab, teardowns, caplog, grapher, rate, option, skipped, plugin_for):
    plugin = brought_up(plugin_for, lab, ["--skip-teardown-on-failure"] if option else [])
    results = {} if rate == "missing" else {"success_rate": rate}
    plugin.post_job(types.SimpleNamespace(results=results))
    warnings = messages(caplog, "WARNING")
    shown = "0" if rate == "missing" else str(rate)
    assert warnings == (["Skipping teardown due to failure(s) in the job. Success rate: " + shown] if skipped else [])
    assert teardowns.exits == [(None, None, None)]
    assert plugin.bringup.torn_down is not skipped
    assert grapher.made == [(plugin.runtime.job.testbed, {"task_id": "", "view_graph": False,
                                                           "save_dir": plugin.runtime.directory, "clean_dot": True,
                                                           "file_format": "pdf"})]


def test_post_job_rate_below_without_bringup(tmp_path, lab, caplog, plugin_for):
    plugin = plugin_for(["--skip-teardown-on-failure"])
    plugin.post_job(types.SimpleNamespace(results={"success_rate": 50}))
    assert messages(caplog, "WARNING") == ["Skipping teardown due to failure(s) in the job. Success rate: 50"]


def test_post_job_grapher_failures(tmp_path, lab, grapher, caplog, teardowns, plugin_for):
    grapher.fail = RuntimeError("dot broke")
    plugin = brought_up(plugin_for, lab)
    plugin.post_job(types.SimpleNamespace(results={}))
    assert messages(caplog) == ["The grapher has failed, if any files named %s were created, they are corrupted"
                                % os.path.join(plugin.runtime.directory, "lab-dynamic")]
    caplog.clear()
    plugin.runtime.job.testbed = types.SimpleNamespace()  # no name: composing the warning fails
    plugin.post_job(types.SimpleNamespace(results={}))
    record, = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == "!!! UNABLE TO MAP NETWORK TOPOLOGY !!!" and record.exc_info[0] is AttributeError
    assert isinstance(record.exc_info[1].__context__, RuntimeError)
    assert len(teardowns.exits) == 2


@pytest.mark.parametrize("testbed", [None, False])
def test_no_graph_without_testbed_or_grapher(tmp_path, lab, grapher, monkeypatch, caplog, testbed, plugin_for):
    plugin = plugin_for()
    if testbed is None:
        plugin.runtime.job.testbed = None
    else:
        monkeypatch.setattr(purvo, "grapher_available", False)
    plugin.post_job(types.SimpleNamespace(results={}))
    assert grapher.made == [] and messages(caplog) == []


def test_task_scope_post_job_does_nothing(tmp_path, lab, plugin_for):
    plugin = plugin_for(["--clean-scope", "task"])
    plugin.post_job(types.SimpleNamespace())  # results are not even read


class Manager:
    def __init__(self, fail=False):
        self.messages = []
        self.fail = fail

    def register_message(self, *args):
        self.messages.append(args)
        if self.fail:
            raise LookupError("register broke")


def task_with(manager, taskid="T1"):
    task = make_task(taskid)
    task.manager = manager
    return task


def test_post_task_graph_and_teardown_failures(tmp_path, lab, grapher, teardowns, caplog, plugin_for):
    plugin = brought_up(plugin_for, lab, ["--clean-scope", "task"])
    grapher.fail = RuntimeError("dot broke")
    manager = Manager()
    plugin.post_task(task_with(manager))
    assert manager.messages == [] and grapher.made[0][1]["task_id"] == "T1"
    assert len(teardowns.exits) == 1

    broken = types.SimpleNamespace(kwargs={}, manager=manager)  # no taskid
    teardowns.fail_exit = OSError("teardown broke")
    with pytest.raises(OSError, match="teardown broke"):
        plugin.post_task(broken)
    assert manager.messages == [("!!! UNABLE TO MAP NETWORK TOPOLOGY - EXCEPTION 'types.SimpleNamespace' object "
                                 "has no attribute 'taskid' !!!",), ("!!! Bringup Teardown Failed !!!", "")]


def test_post_task_register_failure_replaces_the_teardown_error(tmp_path, lab, teardowns, plugin_for):
    plugin = brought_up(plugin_for, lab, ["--clean-scope", "task"])
    teardowns.fail_exit = OSError("teardown broke")
    with pytest.raises(LookupError) as info:
        plugin.post_task(task_with(Manager(fail=True)))
    assert isinstance(info.value.__context__, OSError)


@pytest.mark.parametrize("internal, fails", [(True, False), (True, True), (False, False)])
def test_post_task_usage_data(tmp_path, lab, monkeypatch, caplog, internal, fails, plugin_for):
    caplog.set_level(logging.DEBUG, LOGGER)
    seen = []

    def usage(plugin, task):
        seen.append((plugin, task))
        if fails:
            raise ValueError("usage down")
    monkeypatch.setattr(purvo, "INTERNAL", internal)
    monkeypatch.setattr(purvo, "add_clean_usage_data", usage, raising=False)
    plugin = plugin_for()
    task = task_with(Manager())
    plugin.post_task(task)
    assert seen == ([(plugin, task)] if internal else [])
    assert messages(caplog) == (["Encountered an unexpected error while adding clean telemetry data: usage down"]
                                if fails else [])
