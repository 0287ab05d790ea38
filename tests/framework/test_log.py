import logging
import os
import warnings

import pytest

from kovra import log
from kovra.log import FORMAT, TaskLogHandler, managed_handlers
from kovra.log.utils import banner
from kovra.log.warnings import enable_deprecation_warnings, enable_warnings_to_log


@pytest.fixture
def logger(request):
    lg = logging.getLogger("kovra.tarpo.test_log." + request.node.name)
    lg.propagate = False
    lg.setLevel(logging.DEBUG)
    yield lg
    for h in list(lg.handlers):
        lg.removeHandler(h)


def test_format():
    assert FORMAT == "%(asctime)s %(levelname)s %(name)s: %(message)s"


def test_task_log_handler_shared_by_fork_and_parent(tmp_path, logger):
    path = str(tmp_path / "JobLog.job")
    handler = TaskLogHandler(path)
    logger.addHandler(handler)
    logger.info("parent before")

    def child():
        for i in range(300):
            logger.info("child line %d %s", i, "x" * 200)

    pid = os.fork()
    if pid == 0:
        try:
            child()
        finally:
            os._exit(0)
    for i in range(300):
        logger.info("parent line %d %s", i, "y" * 200)
    os.waitpid(pid, 0)
    logger.info("parent after")
    handler.close()
    lines = open(path).read().splitlines()
    assert len(lines) == 602
    assert lines[0].endswith("INFO %s: parent before" % logger.name)
    assert lines[-1].endswith("parent after")
    assert sum("child line" in l for l in lines) == 300
    assert sum("parent line" in l for l in lines) == 300
    for line in lines:      # one whole record per line, never mixed
        assert line.endswith("x" * 200) or line.endswith("y" * 200) or "parent " in line
    assert oct(os.stat(path).st_mode & 0o777) == "0o644"
    assert handler.fd is None


def test_task_log_handler_appends_to_existing_file(tmp_path, logger):
    path = tmp_path / "log"
    path.write_text("old\n")
    handler = TaskLogHandler(str(path))
    logger.addHandler(handler)
    logger.warning("new")
    handler.close()
    assert path.read_text().splitlines()[0] == "old"
    assert path.read_text().splitlines()[1].endswith("WARNING %s: new" % logger.name)


def test_managed_tasklog_change_file_forked_mode_and_close(tmp_path, logger):
    tasklog = log.ManagedTaskLogHandler()
    assert tasklog.logfile is None
    logger.addHandler(tasklog)
    logger.info("dropped")                               # no file yet
    joblog = str(tmp_path / "JobLog.j")
    tasklog.changeFile(joblog)
    assert tasklog.logfile == joblog
    logger.info("to job log")
    tasklog.close()
    assert tasklog.logfile == joblog and tasklog.fd is None
    logger.info("dropped after close")
    tasklog.changeFile(joblog)
    logger.info("again")
    tasklog.close()
    lines = open(joblog).read().splitlines()
    assert [l.rsplit(": ", 1)[1] for l in lines] == ["to job log", "again"]


def log_in_child(logger, message):
    logger.info(message)
    return os.getpid()


def test_managed_handlers_forked_mode(tmp_path, logger, forked):
    tasklog = managed_handlers.tasklog
    assert isinstance(managed_handlers.screen, logging.StreamHandler)
    saved = (tasklog.logfile, tasklog.forked)
    logger.addHandler(tasklog)
    path = str(tmp_path / "TaskLog.Task-1")
    try:
        tasklog.changeFile(path)
        tasklog.enableForked()
        tasklog.enableForked()                         # hook registered once
        pid = forked(log_in_child, logger, "in forked child")
        logger.info("in parent")
        child_file = "%s.%d" % (path, pid)
        assert open(child_file).read().rstrip().endswith("in forked child")
        tasklog.disableForked()
        pid2 = forked(log_in_child, logger, "child, not forked mode")
        assert not os.path.exists("%s.%d" % (path, pid2))
        lines = open(path).read().splitlines()
        assert [l.rsplit(": ", 1)[1] for l in lines] == ["in parent", "child, not forked mode"]
    finally:
        tasklog.disableForked()
        tasklog.close()
        tasklog.logfile, tasklog.forked = saved


def test_banner():
    assert banner("Clean Information") == (
        "=====================\n  Clean Information\n=====================")
    assert not banner("x").endswith("\n")
    assert len(banner("abc").splitlines()[0]) == 7


def test_warning_switches():
    records = []

    class Collect(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Collect()
    pylog = logging.getLogger("py.warnings")
    pylog.addHandler(handler)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            enable_deprecation_warnings()
            enable_warnings_to_log()
            warnings.warn("old thing", DeprecationWarning)
    finally:
        logging.captureWarnings(False)
        pylog.removeHandler(handler)
    assert any("old thing" in r.getMessage() for r in records)


def test_deprecation_warnings_show_except_the_junit_xml_notice():
    from junit_xml import TestSuite

    def shown(call):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("ignore")
            enable_deprecation_warnings()
            call()
        return [str(w.message) for w in caught]

    suite = TestSuite("s", [])
    assert shown(lambda: TestSuite.to_xml_string([suite])) == []
    assert shown(lambda: warnings.warn("old thing", DeprecationWarning)) == ["old thing"]
    # the same text from anywhere else still shows
    notice = "Testsuite.to_xml_string is deprecated. It will be removed in version 2.0.0."
    assert shown(lambda: warnings.warn(notice, DeprecationWarning)) == [notice]
