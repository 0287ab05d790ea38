"""Fixtures of the reporter tests: the runner's runtime and a report client that records every
call on its way to the real report server."""
import pytest

from kovra.log import managed_handlers
from kovra.tarpo.reporter import quv

from quv_support import RecordingClient


@pytest.fixture
def make_runtime(tarpo_runtime, tmp_path):
    """make_runtime(argv=(), legacy_cli=False): the runner's runtime of the options `argv`, its
    archive directory under tmp_path."""
    def make(argv=(), legacy_cli=False):
        archive = "-archive_dir" if legacy_cli else "--archive-dir"
        return tarpo_runtime(*argv, archive, str(tmp_path / "archive"), legacy_cli=legacy_cli)
    return make


@pytest.fixture
def runtime(make_runtime):
    return make_runtime()


@pytest.fixture
def recording(monkeypatch):
    monkeypatch.setattr(quv, "ReportClient", RecordingClient)


@pytest.fixture
def started(runtime, recording):
    """A started reporter on the real report server; stopped at the end if a test did not."""
    reporter = quv.QuvReporter(runtime=runtime)
    runtime.reporter = reporter
    reporter.start()
    yield reporter
    server = reporter.server
    if server._pid is not None:
        if reporter.client._sock is not None:
            reporter.client.close()
        server.stop_server()


@pytest.fixture
def tasklog(tmp_path):
    """Points the process's task-log handler at a file, as the log plugins do."""
    handler = managed_handlers.tasklog
    before = handler.logfile
    path = str(tmp_path / "TaskLog.job")
    handler.changeFile(path)
    yield path
    handler.close()
    handler.logfile = before
