"""Snapshots of the report service: a task or plugin entry is encoded once and anew after it
changes; the final snapshot of a closed client gives every view its own values."""
import json

import pytest

import kovra.reporter as reporter
from kovra.reporter import Explorer, ReportClient
from kovra.results import Errored, Failed, Passed


@pytest.fixture
def client(tarpo_runtime, monkeypatch):
    """The report client of a runtime whose reporter started its server."""
    monkeypatch.setattr(reporter, "SELECT_TIMEOUT", 0.05)
    runtime = tarpo_runtime()
    runtime.reporter.start()
    yield runtime.reporter.client
    runtime.reporter.client.close()
    runtime.reporter.server.stop_server()


def finished_task(client, taskid):
    client.start_task(id=taskid, name=taskid)
    client.start_section(id="tc", type="Testcase")
    client.stop_section(id="tc", result=Passed)
    client.stop_task(result=Passed)


def task_entry(client, taskid):
    return next(t for t in client.snapshot()["tasks"] if t["fields"]["id"] == taskid)


CHANGES = {
    "finalized": lambda c: c.finalize_task(id="T1", result=Failed, detail="forced"),
    "reopened section": lambda c: (c.start_task(id="T1"), c.start_section(id="late"),
                                   c.stop_section(id="late", result=Failed)),
    "detail and extra": lambda c: (c.start_task(id="T1"), c.add_detail(detail="forced"),
                                   c.add_extra(note="x"), c.stop_task(result=Failed)),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_a_change_after_a_snapshot_shows_in_the_next(client, change):
    finished_task(client, "T1")
    finished_task(client, "T2")
    before = client.snapshot()
    assert task_entry(client, "T1")["result"] == Passed
    CHANGES[change](client)
    after = {t["fields"]["id"]: t for t in client.snapshot()["tasks"] if t["result"] == Failed}
    assert "T1" in after and "T2" not in after
    assert task_entry(client, "T2") == next(t for t in before["tasks"]
                                           if t["fields"]["id"] == "T2")


def test_a_lost_connection_after_a_snapshot_shows_errored(client):
    other = ReportClient(client.socketpath)
    other.connect()
    other.start_task(id="T1")
    assert task_entry(client, "T1")["open"] is True
    other._sock.close()     # the server takes a hang-up before a request that came after it
    other._sock = None
    entry = task_entry(client, "T1")
    assert (entry["open"], entry["result"]) == (False, Errored)


def test_report_file_and_plugin_entries_match_the_snapshot(client):
    client.start_plugin(id="p", name="p")
    client.stop_plugin(result=Errored.clone(reason="Caught error in Plugin"))
    finished_task(client, "T1")
    with open(client.generate_report()) as stream:
        saved = json.load(stream)
    assert saved == json.loads(json.dumps(reporter._encode(client.snapshot())))
    assert client.plugin_entries() == client.snapshot()["plugins"]
    assert client.plugin_entries()[0]["result"].reason == "Caught error in Plugin"


def test_views_after_close_do_not_share_values(client):
    finished_task(client, "T1")
    client.add_testsuite_extra(kept={"a": 1})
    client.close()
    first = Explorer(client)
    first.tasks[0].extra["changed"] = True
    client.snapshot()["suite"]["extra"]["kept"]["a"] = 2
    assert Explorer(client).tasks[0].extra == {}
    assert client.snapshot()["suite"]["extra"] == {"kept": {"a": 1}}
    assert client.plugin_entries() == []
