import ctypes
import hashlib
import json
import os
import select
import signal
import socket
import stat
import subprocess
import xml.etree.ElementTree as ET

import pytest

import kovra.reporter as reporter
from kovra.reporter import Explorer, ReportClient, ReportError, ReportServer
from kovra.reporter.utils import get_git_info, source_hash
from kovra.results import Errored, Failed, Passed, Skipped


@pytest.fixture
def server(tmp_path, monkeypatch):
    monkeypatch.setattr(reporter, "SELECT_TIMEOUT", 0.05)
    srv = ReportServer(str(tmp_path))
    srv.start_server()
    yield srv
    srv.stop_server()


@pytest.fixture
def client(server):
    c = ReportClient(server._socketpath)
    c.connect()
    yield c
    c.close()


def raw_call(path, payload):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.connect(path)
        sock.sendall(payload)
        return sock.makefile("rb").readline()


def test_round_trip_through_forked_client(server, client, tmp_path, forked):
    client.enable_forked()
    client.start_testsuite(name="myjob", id="job-1")
    logpath = tmp_path / "TaskLog.Task-1"
    chunks = {"s1": b"first line\n", "s2": b"second\nsection\n", "s3": b"third\n"}
    results = {"s1": Passed, "s2": Failed.clone(reason="bad", data={"value": 3}), "s3": Skipped}

    def child():
        client.start_task(id="Task-1", name="Task-1", testscript="/x/s.py", logfile=str(logpath))
        with open(logpath, "ab") as log:
            for sid, chunk in chunks.items():
                begin = log.tell()
                client.start_section(id=sid, type="Testcase", name=sid, logfile=str(logpath))
                log.write(chunk)
                log.flush()
                client.stop_section(id=sid, result=results[sid],
                                    logs={"file": logpath.name, "begin": begin, "size": len(chunk)})
        client.stop_task(result=Failed)
    forked(child)
    client.stop_testsuite(name="myjob", num_tasks=1)

    view = Explorer(client)
    assert view.name == "myjob"
    assert view.starttime <= view.stoptime and view.starttime.tzinfo is not None
    assert view.runtime == (view.stoptime - view.starttime).total_seconds()
    assert (view.summary.passed, view.summary["failed"], view.summary.skipped) == (1, 1, 1)
    assert view.summary.total == 3
    assert view.summary.success_rate == pytest.approx(100 / 3)
    [task] = view.tasks
    assert (task.id, task.result, task.testscript) == ("Task-1", Failed, "/x/s.py")
    data = logpath.read_bytes()
    for section in task.sections:
        assert section.result == results[section.id]
        assert section.fullid == "Task-1." + section.id
        begin, size = section.logs["begin"], section.logs["size"]
        assert data[begin:begin + size] == chunks[section.id]
    assert task.sections[1].result.reason == "bad"
    assert task.sections[1].result.data == {"value": 3}

    client.generate_report()
    client.generate_xml()
    saved = json.loads((tmp_path / "results.json").read_text())
    assert saved["tasks"][0]["fields"]["id"] == "Task-1"
    root = ET.parse(tmp_path / "ResultsSummary.xml").getroot()
    counts = {child.tag: child.text for child in root}
    assert counts["passed"] == counts["failed"] == counts["skipped"] == "1"
    assert counts["total"] == "3" and counts["never_ran"] == "0"
    assert ET.parse(tmp_path / "ResultsDetails.xml").getroot().find(".//task").get("id") == "Task-1"

    client.close()
    after = Explorer(client)     # the final snapshot, kept by close
    assert [s.id for s in after.tasks[0].sections] == ["s1", "s2", "s3"]
    assert after.summary.total == 3


def test_result_files_hold_every_task_and_nested_section(client, tmp_path):
    client.start_testsuite(name="job <&>", id="job-1")
    client.start_task(id="Task-1", name="one", testscript="/x/a.py", logfile="/x/TaskLog.1")
    client.start_section(id="case", type="Testcase", name="case")
    client.start_section(id="step", type="TestSection", name="step")
    client.stop_section(id="step", result=Failed)
    client.stop_section(id="case", result=Failed)
    client.stop_task(result=Failed)
    client.start_task(id="Task-2", name="two", testscript="/x/b.py", logfile="/x/TaskLog.2")
    client.stop_task()
    client.finalize_task(id="Task-3", result=Errored)
    client.stop_testsuite(name="job <&>")
    client.generate_xml()

    details = ET.parse(tmp_path / "ResultsDetails.xml").getroot()
    [suite] = details
    assert (suite.tag, suite.get("name"), suite.get("id")) == ("testsuite", "job <&>", "job-1")
    assert suite.get("starttime") and suite.get("stoptime")
    tasks = list(suite)
    assert [(t.get("id"), t.get("name"), t.get("testscript"), t.get("logfile"), t.get("result"))
            for t in tasks] == [("Task-1", "one", "/x/a.py", "/x/TaskLog.1", "failed"),
                                ("Task-2", "two", "/x/b.py", "/x/TaskLog.2", "passed"),
                                ("Task-3", "Task-3", "", "", "errored")]
    [case] = tasks[0]
    [step] = case
    assert [(e.get("id"), e.get("type"), e.get("result")) for e in (case, step)] == [
        ("case", "Testcase", "failed"), ("step", "TestSection", "failed")]
    summary = {e.tag: e.text for e in ET.parse(tmp_path / "ResultsSummary.xml").getroot()}
    # a task counts once per top-level section, a task without any once
    assert (summary["passed"], summary["failed"], summary["errored"], summary["total"]) == (
        "1", "1", "1", "3")
    assert list(summary) == list(reporter.SUMMARY_KEYS)


def test_client_of_another_process_needs_forked_mode(client, forked):
    def child():
        with pytest.raises(ReportError, match="forked mode"):
            client.start_task(id="T")
    forked(child)
    assert Explorer(client).tasks == []


@pytest.mark.parametrize("finalize_first", [False, True])
def test_dead_connection_closes_errored_and_finalize_replaces(server, client, finalize_first):
    other = ReportClient(server._socketpath)
    other.connect()
    other.start_task(id="Task-1", name="Task-1")
    other.start_section(id="tc", type="Testcase")
    other.start_section(id="inner", type="TestSection")
    forced = Errored.clone(reason="Task 'Task-1' has exceeded its max runtime")
    if finalize_first:
        client.finalize_task(id="Task-1", result=forced, detail="killed")
    other._sock.close()          # the task process dies without closing anything
    other._sock = None
    if not finalize_first:
        [task] = Explorer(client).tasks
        assert task.result.reason == reporter.LOST_REASON
        assert task.sections[0].sections[0].result.reason == reporter.LOST_REASON
        client.finalize_task(id="Task-1", result=forced, detail="killed")
    [task] = Explorer(client).tasks
    assert task.result == Errored and task.result.reason == forced.reason
    assert task.details == ["killed"]
    assert task.sections[0].result == Errored


def test_finalize_unknown_task_adds_it(client):
    client.finalize_task(id="Task-9", result=Errored.clone(reason="gone"), detail="gone")
    [task] = Explorer(client).tasks
    assert (task.id, task.result.reason, task.sections) == ("Task-9", "gone", [])
    assert Explorer(client).summary.errored == 1


def test_get_section_and_stop_section(client):
    assert client.get_section() == {}
    client.start_section(id="block", type="PluginSection", logfile="/l")
    assert client.get_section() == {"id": "block", "type": "PluginSection", "logfile": "/l",
                                    "result": None}
    client.start_section(id="inner", type="PluginSection")
    client.stop_section(result=Failed.clone(reason="x"))     # no id: the current one
    current = client.get_section()
    assert current["id"] == "block" and current["result"] == Failed
    client.start_section(id="a", type="S")
    client.start_section(id="b", type="S")
    client.stop_section(id="block")          # closes b and a first
    assert client.get_section() == {}
    with pytest.raises(ReportError, match="no open section"):
        client.stop_section()
    [block] = client.snapshot()["suite"]["sections"]
    assert block["result"] == Failed
    assert [s["fields"]["id"] for s in block["sections"]] == ["inner", "a"]
    assert block["sections"][1]["result"] == Passed


def test_stop_open_contexts_closes_every_connection(server, client):
    other = ReportClient(server._socketpath)
    other.connect()
    client.start_testsuite(name="job")
    with pytest.raises(ReportError, match="already started"):
        client.start_testsuite(name="again")
    client.start_plugin(id="p", name="P", type="Plugin")
    client.start_section(id="ps", type="PluginSection")
    client.add_extra(clean_files=["a.yaml"])
    other.start_task(id="Task-1")
    other.start_section(id="tc", type="Testcase")
    client.stop_open_contexts()
    state = client.snapshot()
    assert not state["suite"]["open"] and state["suite"]["stoptime"] is not None
    [plugin] = state["plugins"]
    assert not plugin["open"] and plugin["sections"][0]["extra"] == {"clean_files": ["a.yaml"]}
    assert not state["tasks"][0]["open"] and not state["tasks"][0]["sections"][0]["open"]
    with pytest.raises(ReportError, match="no open test suite"):
        client.stop_testsuite(name="job")
    with pytest.raises(ReportError, match="no open plugin"):
        client.stop_plugin()
    other.start_section(id="after", type="S")    # the other connection is still usable
    other.close()


@pytest.mark.parametrize("payload, error", [
    (b"not json\n", "Expecting value"),
    (b"[1, 2]\n", "malformed request"),
    (b'{"op": "start_section", "args": [1]}\n', "'args' must be an object"),
    (b'{"op": "__init__", "args": {}}\n', "unknown report operation"),
    (b'{"op": "finalize_task", "args": {"id": "T"}}\n', "result"),
    (b'{"op": "add_detail", "args": {"detail": {"__result__": "great"}}}\n', "unknown result"),
])
def test_bad_requests_get_an_error_answer(server, payload, error):
    answer = json.loads(raw_call(server._socketpath, payload))
    assert answer["ok"] is False and error in answer["error"]


def test_overlong_line_closes_the_connection(tmp_path, monkeypatch):
    monkeypatch.setattr(reporter, "MAX_LINE", 1024)
    srv = ReportServer(str(tmp_path))
    srv.start_server()
    try:
        assert raw_call(srv._socketpath, b"x" * 4096) == b""
        assert json.loads(raw_call(srv._socketpath, b'{"op": "get_section"}\n'))["ok"]
    finally:
        srv.stop_server()


@pytest.mark.parametrize("depth", [0, 120])
def test_socket_is_private_and_removed(tmp_path, depth):
    rundir = tmp_path / ("d" * depth) if depth else tmp_path
    rundir.mkdir(exist_ok=True)
    srv = ReportServer(str(rundir))
    srv.start_server()
    try:
        path = srv._socketpath
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        if depth:
            assert os.path.dirname(path) != str(rundir)
            assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
        else:
            assert path == str(rundir / "report.sock")
        os.kill(srv._pid, signal.SIGINT)         # a terminal Ctrl-C does not end the server
        c = ReportClient(path)
        c.connect()
        c.add_testsuite_extra(request_id=None)
        c.close()
    finally:
        srv.stop_server()                        # reaped even when the test failed
    assert not os.path.exists(path)
    if depth:
        assert not os.path.exists(os.path.dirname(path))


def test_server_leaves_when_its_parent_is_gone(tmp_path, monkeypatch, forked):
    monkeypatch.setattr(reporter, "SELECT_TIMEOUT", 0.05)
    libc = ctypes.CDLL(None, use_errno=True)

    def start_server():
        srv = ReportServer(str(tmp_path))
        srv.start_server()
        return srv._pid

    def reaper():
        # become the orphaned server's parent, so it can be waited for and reaped
        assert libc.prctl(36, 1, 0, 0, 0) == 0      # PR_SET_CHILD_SUBREAPER
        pid = forked(start_server)     # the server's parent ends once it has started it
        pidfd = os.pidfd_open(pid)
        ready, _, _ = select.select([pidfd], [], [], 10)
        assert ready, "report server still alive after its parent ended"
        os.waitpid(pid, 0)
    forked(reaper)


def test_source_hash_and_git_info(tmp_path):
    repo = tmp_path / "repo"
    (repo / "jobs").mkdir(parents=True)
    job = repo / "jobs" / "job.py"
    job.write_text("def main(): pass\n")
    assert source_hash(str(job)) == hashlib.sha256(job.read_bytes()).hexdigest()
    assert get_git_info(str(job), "h") is None          # not a repository

    def git(*args):
        subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True)
    git("init", "-q", "-b", "main")
    git("remote", "add", "origin", "https://user:secret@git.example.invalid/team/repo.git")
    git("add", ".")
    git("-c", "user.name=t", "-c", "user.email=t@e", "commit", "-q", "-m", "job")
    info = get_git_info(str(job), "h")
    assert info["branch"] == "main" and info["path"] == "jobs/job.py" and info["hash"] == "h"
    assert len(info["commit"]) == 40
    assert info["remote"] == "https://git.example.invalid/team/repo.git"


def test_stop_server_kills_a_server_that_does_not_answer(tmp_path, monkeypatch):
    monkeypatch.setattr(reporter, "STOP_TIMEOUT", 0.2)
    srv = ReportServer(str(tmp_path))
    srv.start_server()
    pid = srv._pid
    os.kill(pid, signal.SIGSTOP)
    srv.stop_server()
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)             # killed and reaped
    assert not os.path.exists(tmp_path / "report.sock")


def test_second_server_in_the_same_directory_leaves_the_first_alone(server, client, tmp_path):
    with pytest.raises(ReportError, match="cannot bind the report socket"):
        ReportServer(str(tmp_path)).start_server()
    client.start_task(id="T")            # the first server's socket is still there
    assert os.path.exists(server._socketpath)
