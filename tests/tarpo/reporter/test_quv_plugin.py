import multiprocessing
import types

import pytest

from kovra.configuration import configuration
from kovra.reporter import ReportError
from kovra.results import Errored, Failed, Passed, Passx, Skipped
from kovra.results import context as result_context
from kovra.tarpo.plugins.bases import BasePlugin, PluginManager
from kovra.tarpo.plugins.stages import PluginStage
from kovra.tarpo.reporter import quv
from kovra.tarpo.reporter.context import ContextReporter
from quv_support import Plugin, PluginSection, make_job, state

JOB = types.SimpleNamespace(uid="demo_job.1234")
TASK = types.SimpleNamespace(taskid="Task-1", uid=result_context.TestableId("demo_job.1234.Task-1"))


def plugin_entries(reporter):
    return state(reporter)["plugins"]


def result_of(node):
    r = node["result"]
    return r, r.reason, r.data


class FailingHook(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("hook broke")


class ReportingHook(BasePlugin):
    def pre_job(self, job, reporter):
        reporter.start()
        with reporter.report("step one"):
            pass


def test_failing_hook_is_reported_errored(started, tasklog):
    manager = PluginManager(started.runtime, [FailingHook(started.runtime), ReportingHook(started.runtime)])
    manager.run(JOB, stage=PluginStage.pre_job)
    failed, good = plugin_entries(started)
    assert failed["fields"] == {"id": "FailingHook", "name": "FailingHook", "type": "Plugin",
                                "job_id": "demo_job.1234", "logfile": tasklog}
    result, reason, data = result_of(failed)
    assert result == Errored and reason == "Caught error in Plugin"
    assert len(data) == 1 and "RuntimeError: hook broke" in data[0]
    assert not failed["open"]
    assert good["result"] == Passed and [s["fields"]["id"] for s in good["sections"]] == ["step one"]
    assert started.client.named("stop_plugin")[1] == {}


@pytest.mark.parametrize("obj, expected", [
    (JOB, {"job_id": "demo_job.1234"}),
    (TASK, {"task_id": "Task-1", "job_id": "demo_job.1234.Task-1"}),
    (types.SimpleNamespace(taskid="", uid=None), {}),
    (object(), {}),
])
def test_start_fields(started, tasklog, obj, expected):
    context = started.plugin(Plugin(uid=17, name=("a", "name")), obj)
    context.start()
    [fields] = started.client.named("start_plugin")
    assert fields == {"id": "17", "name": ("a", "name"), "type": "Plugin", **expected, "logfile": tasklog}
    assert list(fields) == ["id", "name", "type", *expected, "logfile"]
    assert context.started is True
    context.stop()
    assert started.client.named("stop_plugin") == [{}] and context.started is False


def test_plugin_logfile_is_sent_at_start_and_stop(started, tasklog):
    context = started.plugin(Plugin(logfile="/logs/clean.log", errors=["e1", "e2"]), JOB)
    context.start()
    context.stop()
    assert started.client.named("start_plugin")[0]["logfile"] == "/logs/clean.log"
    [stop] = started.client.named("stop_plugin")
    assert list(stop) == ["logfile", "result"] and stop["logfile"] == "/logs/clean.log"
    [entry] = plugin_entries(started)
    assert result_of(entry) == (Errored, "Caught error in Plugin", ["e1", "e2"])


def test_without_a_client_nothing_is_sent(runtime):
    reporter = quv.QuvReporter(runtime=runtime)
    asked = []
    plugin = Plugin()
    plugin.get_errors = lambda: asked.append(1) or ["e"]
    context = reporter.plugin(plugin, JOB)
    context.start()
    assert context.started is True
    context.stop()
    assert context.started is False and asked == [1]


def test_a_failing_client_call_leaves_started_unchanged(started):
    context = started.plugin(Plugin(), JOB)
    started.client.fail["start_plugin"] = RuntimeError("down")
    with pytest.raises(RuntimeError):
        context.start()
    assert context.started is False


def test_report_makes_a_block(runtime):
    reporter = quv.QuvReporter(runtime=runtime)
    with configuration.override({"reporter": {"plugin": {"passx_on_fail": True}}}):
        context = reporter.plugin(Plugin(), JOB)
    block = context.report("clean dev1", "ignored", 2, suppress=True)
    assert isinstance(block, quv.QuvPluginContext) and not isinstance(block, ContextReporter)
    assert vars(block) == {"name": "clean dev1", "client": None, "suppress": True,
                           "type": "PluginSection", "result": None, "passx_on_fail": True}
    assert context.report("x", type_="Clean").type == "Clean"
    with pytest.raises(TypeError, match="client"):
        context.report("x", client="other")
    with pytest.raises(TypeError):
        context.report("x", unknown=1)
    # not configured: the store's value for a missing key
    assert reporter.plugin(Plugin(), JOB).passx_on_fail is None


def test_report_func_is_the_runner_decorator(started, tasklog):
    class Decorated(BasePlugin):
        def pre_job(self, job, reporter):
            reporter.start()
            self.step(reporter=reporter)

        @quv.QuvPluginReporter.report_func("decorated step", suppress=True, type_="Step")
        def step(self, reporter):
            raise ValueError("inside")

    PluginManager(started.runtime, [Decorated(started.runtime)]).run(JOB, stage=PluginStage.pre_job)
    [entry] = plugin_entries(started)
    [section] = entry["sections"]
    assert section["fields"]["type"] == "Step" and section["result"] == Errored
    assert section["result"].reason == "ValueError: inside"
    assert entry["result"] == Errored   # rolled up from the section; the error was suppressed


def test_nested_plugin_sections(started, tasklog):
    context = started.plugin(Plugin(), JOB)
    context.start()
    outer = PluginSection(7, name="outer", description="", logfile="/logs/outer.log")
    inner = PluginSection("7.1", name="", description="the inner one", result=None)
    leaf = PluginSection("7.2", result=Failed.clone("bad"))
    s_outer = context.child(outer)
    s_inner, s_leaf = s_outer.child(inner), s_outer.child(leaf)
    assert s_inner is not s_leaf and s_inner.parent is s_outer and s_outer.client is started.client
    s_outer.start()
    s_inner.start()
    s_inner.stop()
    s_leaf.start()
    s_leaf.stop(ValueError, ValueError("x"), None)
    s_outer.stop()
    context.stop()
    starts, stops = started.client.named("start_section"), started.client.named("stop_section")
    xref = {"file": "/plugins/demo.py", "line": 42}
    assert starts[0] == {"id": "7", "xref": xref, "type": "PluginSection", "name": "outer",
                         "logfile": "/logs/outer.log"}
    assert s_outer.logfile == "/logs/outer.log"
    # the nested reporters find the outer one's log through their parent
    assert starts[1] == {"id": "7.1", "xref": xref, "type": "PluginSection",
                         "description": "the inner one", "logfile": "/logs/outer.log"}
    assert stops[0] == {"id": "7.1", "result": None, "description": "the inner one"}
    assert stops[1]["result"] == Failed and list(stops[2]) == ["id", "name"]
    [entry] = plugin_entries(started)
    [node] = entry["sections"]
    assert [s["fields"]["id"] for s in node["sections"]] == ["7.1", "7.2"]
    assert [s["result"] for s in node["sections"]] == [Passed, Failed]
    assert node["result"] == Failed and entry["result"] == Failed


class BrokenResult(PluginSection):
    @property
    def result(self):
        raise RuntimeError("result store down")


def test_section_member_errors_reach_the_caller(started):
    context = started.plugin(Plugin(), JOB)
    section = context.child(BrokenResult("s"))
    section.start()
    # a failing result member is an error, not an absent result
    with pytest.raises(RuntimeError, match="result store down"):
        section.stop()
    assert started.client.named("stop_section") == []
    # the id is read first
    with pytest.raises(AttributeError, match="uid"):
        context.child(object()).start()


def test_section_without_a_log_anywhere(started):
    section = quv.QuvPluginSectionReporter(PluginSection("s"), parent=started.plugin(Plugin(), JOB))
    section.start()
    assert "logfile" not in started.client.named("start_section")[0]
    with pytest.raises(AttributeError):
        section.child(object()).start()    # a section object must carry uid and source


def _nothing(block, client):
    pass


def _inner_failed(block, client):
    client.start_section(id="check", type="Step")
    client.stop_section(id="check", result=Failed)


def _failed(block, client):
    block.failed("bad link")


def _skipped(block, client):
    block.skipped("not here")


def _failed_then_skipped(block, client):
    block.failed("first")
    block.skipped("last")


def _errored_number(block, client):
    block.errored("e", data=5)


def _errored_mapping(block, client):
    block.errored("e", data={"k": [1]})


def _raises(block, client):
    block.failed("replaced")
    raise ValueError("boom")


def _raises_empty(block, client):
    raise KeyError()


def _raises_undecodable(block, client):
    # a name read from a device or file system may hold undecodable bytes
    raise ValueError(b"caf\xe9".decode("utf-8", "surrogateescape"))


LEAVING = (_raises, _raises_empty, _raises_undecodable)


# body, passx_on_fail, the result sent (None: a stop without arguments), reason, data,
# the section's final result on the server
BLOCKS = [
    (_nothing, False, Passed, None, None, Passed),
    (_nothing, True, Passed, None, None, Passed),
    (_inner_failed, False, None, None, None, Failed),
    (_inner_failed, True, None, None, None, Failed),
    (_failed, False, Failed, "bad link", None, Failed),
    (_failed, True, Passx, None, None, Passx),
    (_skipped, True, Skipped, "not here", None, Skipped),
    (_failed_then_skipped, False, Skipped, "last", None, Skipped),
    (_errored_number, False, Errored, "e", {"value": 5}, Errored),
    (_errored_mapping, False, Errored, "e", {"k": [1]}, Errored),
    (_raises, False, Errored, "ValueError: boom", None, Errored),
    (_raises, True, Passx, None, None, Passx),
    (_raises_empty, False, Errored, "KeyError: ", None, Errored),
    (_raises_undecodable, False, Errored, "ValueError: caf\udce9", None, Errored),
]


@pytest.mark.parametrize("suppress", [False, True])
@pytest.mark.parametrize("body, passx, sent, reason, data, final", BLOCKS,
                         ids=[b[0].__name__ + ("-passx" if b[1] else "") for b in BLOCKS])
def test_context_block_outcomes(started, tasklog, body, passx, sent, reason, data, final, suppress):
    client = started.client
    client.start_plugin(id="p", name="p", type="Plugin")
    block = quv.QuvPluginContext("clean dev1", client, suppress=suppress, passx_on_fail=passx)
    raised = None
    try:
        with block as entered:
            assert entered is block
            body(block, client)
    except Exception as exc:
        raised = exc
    assert client.named("start_section")[0] == {"id": "clean dev1", "type": "PluginSection",
                                                "logfile": tasklog}
    stop = client.named("stop_section")[-1]
    if sent is None:
        assert stop == {}
    else:
        assert list(stop) == ["result"] and stop["result"] == sent
        assert (stop["result"].reason, stop["result"].data) == (reason, data)
        assert block.result is stop["result"]
    leaves = body in LEAVING
    assert (raised is not None) == (leaves and not suppress)
    [section] = plugin_entries(started)[0]["sections"]
    assert section["result"] == final and not section["open"]


def test_errors_in_the_block_exit_replace_the_block_error(started):
    block = quv.QuvPluginContext("b", started.client)
    with pytest.raises(ReportError) as info:
        with block:
            started.client.stop_section()        # the block's own section is already gone
            raise ValueError("inner")
    assert block.result.reason == "ValueError: inner"
    assert isinstance(info.value.__context__, ValueError)


def _forked_task(reporter, taskid):
    # what a task process does: the harness opens the task, a plugin reports inside it
    client = reporter.client
    client.start_task(id=taskid, name=taskid)
    task = types.SimpleNamespace(taskid=taskid, uid=result_context.TestableId("demo_job.1234." + taskid))
    context = reporter.plugin(Plugin(uid="demo.Clean"), task)
    context.start()
    with context.report("clean " + taskid, suppress=True):
        raise RuntimeError("device down")
    section = context.child(PluginSection("step-" + taskid, name="step"))
    section.start()
    section.stop()
    context.stop()
    with quv.QuvPluginContext("check " + taskid, client):
        pass
    client.stop_task()


def test_forked_children_report_through_the_inherited_client(started, tmp_path):
    job_context = started.child()
    job_context.start(make_job(tmp_path))
    fork = multiprocessing.get_context("fork")
    children = [fork.Process(target=_forked_task, args=(started, "Task-%d" % n)) for n in (1, 2)]
    for child in children:
        child.start()
    for child in children:
        child.join(30)
    assert [c.exitcode for c in children] == [0, 0]
    job_context.stop()
    report = state(started)
    by_task = {p["fields"]["task_id"]: p for p in report["plugins"]}
    for taskid in ("Task-1", "Task-2"):
        entry = by_task[taskid]
        assert entry["fields"]["job_id"] == "demo_job.1234." + taskid
        assert [s["fields"]["id"] for s in entry["sections"]] == ["clean " + taskid, "step-" + taskid]
        assert entry["sections"][0]["result"].reason == "RuntimeError: device down"
    tasks = {t["fields"]["id"]: t for t in report["tasks"]}
    for taskid in ("Task-1", "Task-2"):
        assert [s["fields"]["id"] for s in tasks[taskid]["sections"]] == ["check " + taskid]
        assert tasks[taskid]["sections"][0]["result"] == Passed and not tasks[taskid]["open"]
    assert not report["suite"]["open"]
    # the main process's own connection still works after the children left
    assert started.details().name == "demo_job"
