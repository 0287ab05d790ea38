import enum
import logging

import pytest

from kovra.tarpo.plugins.bases import BasePlugin, PluginManager


class Stage(enum.Enum):
    pre_job = "pre_job"
    post_job = "post_job"
    pre_task = "pre_task"
    post_task = "post_task"


class FakeContext:
    def __init__(self, events, plugin, obj):
        self.events, self.plugin, self.obj = events, plugin, obj
        self.started = False

    def start(self):
        self.started = True
        self.events.append(("start", self.plugin.name))

    def stop(self):
        self.events.append(("stop", self.plugin.name, len(self.plugin.get_errors())))


class FakeReporter:
    def __init__(self):
        self.events = []
        self.contexts = []

    def plugin(self, plugin, obj):
        ctx = FakeContext(self.events, plugin, obj)
        self.contexts.append(ctx)
        return ctx


@pytest.fixture
def runtime_of(tarpo_runtime):
    """runtime_of(reporter, job=None): the runner's runtime holding that reporter (None: a run
    without one, on purpose) and job."""
    def make(reporter=None, job=None):
        rt = tarpo_runtime()
        rt.reporter, rt.job = reporter, job
        return rt
    return make


class Recorder(BasePlugin):
    calls = None

    def pre_job(self, job):
        self.calls.append((self.name, "pre_job", job))

    def post_job(self, job, reporter):
        self.calls.append((self.name, "post_job", job, reporter.started))


class Reporting(BasePlugin):
    calls = None

    def pre_job(self, reporter):
        reporter.start()
        self.calls.append((self.name, "pre_job", reporter.started))

    def pre_task(self, task, job, reporter):
        self.calls.append((self.name, "pre_task", task, job))


class Failing(BasePlugin):
    calls = None

    def pre_job(self):
        self.calls.append((self.name, "pre_job"))
        raise RuntimeError("hook broke")

    def post_job(self, **kwargs):
        self.calls.append((self.name, "post_job", kwargs))


@pytest.fixture
def manager_of(runtime_of):
    """manager_of(reporter, job="JOB"): a plugin manager of three plugins on that runtime, and
    the list of the calls they record."""
    def make(reporter, job="JOB"):
        calls = []
        plugins = []
        for cls in (Recorder, Reporting, Failing):
            cls.calls = calls
            plugins.append(cls(runtime=None))
        rt = runtime_of(reporter, job)
        for p in plugins:
            p.runtime = rt
        return PluginManager(rt, plugins), calls
    return make


def test_base_plugin_defaults():
    p = Recorder(None)
    assert (p.uid, p.name, p.context_type, p.errors) == ("Recorder", "Recorder", "Plugin", [])
    assert not hasattr(p, "logfile") and not hasattr(p, "configure_parser")
    q = Recorder(runtime="rt", uid="U", name="N", extra=1)
    assert (q.runtime, q.uid, q.name) == ("rt", "U", "N")
    q.errors.append("e")
    copy = q.get_errors()
    copy.append("x")
    assert q.errors == ["e"]
    Dyn = type("Dyn", (BasePlugin,), {"pre_job": lambda self, job: None})
    assert Dyn(runtime=1).name == "Dyn"


def test_named_arguments_only_and_unstarted_contexts(caplog, manager_of):
    reporter = FakeReporter()
    manager, calls = manager_of(reporter)
    with caplog.at_level(logging.ERROR, logger="kovra.tarpo.plugins.bases"):
        manager.run("JOB", stage=Stage.pre_job)
    assert calls == [("Recorder", "pre_job", "JOB"), ("Reporting", "pre_job", True),
                     ("Failing", "pre_job")]
    # a context for the hook that takes one, and for the failed hook to show its error
    assert [(c.plugin.name, c.started) for c in reporter.contexts] == [("Reporting", True),
                                                                        ("Failing", True)]
    assert all(c.obj == "JOB" for c in reporter.contexts)
    # only started contexts are stopped; the failed one was started so the error is reported
    assert reporter.events == [("start", "Reporting"), ("stop", "Reporting", 0),
                               ("start", "Failing"), ("stop", "Failing", 1)]
    assert "Caught error in plugin Failing during pre_job" in caplog.text
    assert "RuntimeError: hook broke" in caplog.text
    failing = manager.plugins[2]
    assert "RuntimeError: hook broke" in failing.get_errors()[0]
    assert manager.has_errors(stage=Stage.pre_job)
    assert manager.has_errors(stage="pre_job")
    assert not manager.has_errors(stage=Stage.post_job)
    assert not manager.has_errors(stage=Stage.pre_task)


def test_post_stage_reverse_order_and_errors_reset(manager_of):
    reporter = FakeReporter()
    manager, calls = manager_of(reporter)
    manager.run("JOB", stage=Stage.pre_job)
    del calls[:]
    manager.run("JOB", stage=Stage.post_job)
    # Failing first (reverse order), gets nothing for **kwargs; Reporting has no post_job
    assert calls == [("Failing", "post_job", {}), ("Recorder", "post_job", "JOB", False)]
    assert manager.plugins[2].get_errors() == []        # emptied before the hook
    assert not manager.has_errors(stage=Stage.post_job)
    assert manager.has_errors(stage=Stage.pre_job)


def test_task_stage_arguments_and_no_reporter(manager_of):
    manager, calls = manager_of(None, job="THEJOB")
    manager.run("TASK", stage=Stage.pre_task)
    assert calls == [("Reporting", "pre_task", "TASK", "THEJOB")]
    manager.run("JOB", stage=Stage.pre_job)               # no reporter: reporter is None
    assert ("Reporting", "pre_job", True) not in calls
    assert manager.has_errors(stage=Stage.pre_job)       # Reporting got None, Failing raised


def test_errors_are_per_process(forked, manager_of):
    manager, calls = manager_of(FakeReporter())
    manager.run("JOB", stage=Stage.pre_job)

    def child():
        failing = manager.plugins[2]
        failing.pre_task = lambda task: (_ for _ in ()).throw(ValueError("x"))
        manager.run("TASK", stage=Stage.pre_task)
        return "%d%d" % (manager.has_errors(stage=Stage.pre_job),
                         manager.has_errors(stage=Stage.pre_task))
    assert forked(child) == "01"
    assert manager.has_errors(stage=Stage.pre_job)
    assert not manager.has_errors(stage=Stage.pre_task)


def test_unreadable_signature_and_failing_context_stop(runtime_of):
    class Odd(BasePlugin):
        def pre_job(self, job):
            pass
    odd = Odd()
    odd.pre_job = lambda job: None
    odd.pre_job.__signature__ = "not a signature"

    class BadStop(FakeReporter):
        def plugin(self, plugin, obj):
            ctx = super().plugin(plugin, obj)
            ctx.started = True
            ctx.stop = lambda: (_ for _ in ()).throw(OSError("stop failed"))
            return ctx

    m = PluginManager(runtime_of(None), [odd])
    m.run("JOB", stage=Stage.pre_job)
    assert m.has_errors(stage=Stage.pre_job)

    ok = Reporting()
    Reporting.calls = []
    m2 = PluginManager(runtime_of(BadStop()), [ok])
    m2.run("JOB", stage=Stage.pre_job)
    assert Reporting.calls == [("Reporting", "pre_job", True)]
    assert m2.has_errors(stage=Stage.pre_job)
    assert "OSError: stop failed" in ok.get_errors()[0]


def test_interrupts_pass(runtime_of):
    class Stop(BasePlugin):
        def pre_job(self):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        PluginManager(runtime_of(FakeReporter()), [Stop()]).run("J", stage=Stage.pre_job)


def test_from_entries(tmp_path, monkeypatch, runtime_of):
    (tmp_path / "fw_plugin_mod.py").write_text(
        "from kovra.tarpo.plugins.bases import BasePlugin\n"
        "class MyPlugin(BasePlugin):\n    pass\n")
    (tmp_path / "fw_plugin_broken.py").write_text("import fw_no_such_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    rt = runtime_of()
    m = PluginManager.from_entries(rt, ["fw_plugin_mod:MyPlugin",
                                        "kovra.tarpo.plugins.fw_missing:X"], optional=True)
    assert [type(p).__name__ for p in m.plugins] == ["MyPlugin"]
    assert m.plugins[0].runtime is rt and m.runtime is rt
    with pytest.raises(ModuleNotFoundError):
        PluginManager.from_entries(rt, ["kovra.tarpo.plugins.fw_missing:X"])
    with pytest.raises(ModuleNotFoundError):
        PluginManager.from_entries(rt, ["fw_plugin_broken:X"], optional=True)
    with pytest.raises(AttributeError):
        PluginManager.from_entries(rt, ["fw_plugin_mod:Nope"], optional=True)
    for bad in ("fw_plugin_mod.MyPlugin", "os; rm:X", "a:b:c"):
        with pytest.raises(ValueError):
            PluginManager.from_entries(rt, [bad])
