import functools
import logging
import os
import re
import textwrap

import pytest

import kovra.reporter as reporter
from kovra.log import managed_handlers
from kovra.reporter import Explorer, ReportClient, ReportServer
from kovra.results import Blocked, Errored, Failed, Passed, Passx, Skipped
from kovra.zelnic import LOAD_FAILED, Main, QuvReporter, _parameters, _signature_parameters
from kovra.zelnic.datafile.loader import DatafileError, DatafileLoader
from kovra.zelnic.datafile.schema import retry_datafile_schema
from kovra.zelnic.retry import RETRY_PATTERN


@pytest.fixture
def client(tmp_path, monkeypatch):
    monkeypatch.setattr(reporter, "SELECT_TIMEOUT", 0.05)
    root = logging.getLogger()
    level = root.level
    root.setLevel(logging.INFO)
    srv = ReportServer(str(tmp_path))
    srv.start_server()
    c = ReportClient(srv._socketpath)
    c.connect()
    yield c
    c.close()
    srv.stop_server()
    root.setLevel(level)
    managed_handlers.tasklog.close()


def run_script(tmp_path, client, source, name="script.py", **params):
    script = tmp_path / name
    script.write_text(textwrap.dedent(source))
    quv = QuvReporter(client=client, calbo_dir=str(tmp_path), task_id="Task-1")
    result = Main().run(testable=str(script), reporter=quv, **params)
    [task] = Explorer(client).tasks
    return result, task


def test_sections_results_and_log_slices(tmp_path, client):
    result, task = run_script(tmp_path, client, """
        import logging
        from kovra.zelnic import Testcase
        log = logging.getLogger(__name__)

        def common_setup(section, testbed, uid):
            log.info("setup on %s for %s", testbed, uid)

        class tc_ping(Testcase):
            def setup(self, section):
                log.info("tc setup")
            def test_reach(self, section, speed):
                log.info("reach at %s", speed)
            def test_loss(self, section):
                assert 1 == 2, "packet lost"
            def test_crash(self):
                raise RuntimeError("device went away")
            def cleanup(self, section):
                section.add_extra(swversion="1.2")

        class tc_other(Testcase):
            uid = "second"
            def test_later(self, section):
                section.skipped("not today")

        def common_cleanup(section):
            log.info("cleanup")
        """, testbed="tb1", uid="Task-1-uid", speed=10)
    assert result == Errored
    assert (task.id, task.result) == ("Task-1", Errored)
    assert task.testscript == str(tmp_path / "script.py")
    assert task.logfile == str(tmp_path / "TaskLog.Task-1")
    assert [(s.id, s.type, s.result) for s in task.sections] == [
        ("common_setup", "CommonSetup", Passed), ("tc_ping", "Testcase", Errored),
        ("second", "Testcase", Skipped), ("common_cleanup", "CommonCleanup", Passed)]
    nested = task.sections[1].sections
    assert [(s.id, s.type, s.result) for s in nested] == [
        ("setup", "SetupSection", Passed), ("test_reach", "TestSection", Passed),
        ("test_loss", "TestSection", Failed), ("test_crash", "TestSection", Errored),
        ("cleanup", "CleanupSection", Passed)]
    assert nested[2].result.reason == "AssertionError: packet lost"
    assert nested[4].extra == {"swversion": "1.2"}

    data = (tmp_path / "TaskLog.Task-1").read_bytes()
    everything = task.sections + [s for top in task.sections for s in top.sections]
    for section in everything:
        assert section.logs["file"] == "TaskLog.Task-1"
        begin, size = section.logs["begin"], section.logs["size"]
        lines = data[begin:begin + size].decode().splitlines()
        assert lines[0].endswith("Starting section %s" % section.id)
        assert lines[-1].endswith("The result of section %s is => %s"
                                  % (section.id, str(section.result).upper()))
    assert task.sections[0].logs["begin"] == 0
    last = task.sections[-1].logs
    assert last["begin"] + last["size"] == len(data)

    def text(section):
        return data[section.logs["begin"]:section.logs["begin"] + section.logs["size"]].decode()
    assert "setup on tb1 for Task-1-uid" in text(task.sections[0])
    assert "reach at 10" in text(nested[1])
    assert "Traceback" in text(nested[3]) and "RuntimeError: device went away" in text(nested[3])
    assert "Traceback" not in text(nested[1])
    assert Explorer(client).summary.total == 4


@pytest.mark.parametrize("body, expected, reason", [
    ("pass", Passed, None),
    ("assert False, 'nope'", Failed, "AssertionError: nope"),
    ("raise KeyError('k')", Errored, "KeyError: 'k'"),
    ("section.passx('known bug')", Passx, "known bug"),
    ("section.skipped('later')", Skipped, "later"),
    ("section.blocked()", Blocked, None),
    ("try:\n    section.failed('caught')\nexcept Exception:\n    pass", Failed, "caught"),
])
def test_outcome_of_a_test_section(tmp_path, client, body, expected, reason):
    result, task = run_script(tmp_path, client, textwrap.dedent("""
        from kovra.zelnic import Testcase
        class tc(Testcase):
            def test_it(self, section):
        """) + textwrap.indent(body, " " * 8))
    [tc] = task.sections
    [section] = tc.sections
    assert section.result == expected and section.result.reason == reason
    assert tc.result == expected and result == expected


def test_required_parameter_nothing_provides(tmp_path, client):
    result, task = run_script(tmp_path, client, """
        def common_setup(section, device):
            pass
        """)
    assert result == Errored
    assert "device" in task.sections[0].result.reason


def test_failed_common_setup_blocks_test_cases(tmp_path, client):
    result, task = run_script(tmp_path, client, """
        import logging
        from kovra.zelnic import Testcase
        def common_setup():
            raise ValueError("no device")
        class tc(Testcase):
            def test_it(self):
                logging.getLogger(__name__).info("test ran")
        def common_cleanup():
            logging.getLogger(__name__).info("cleanup ran")
        """)
    assert [(s.id, s.result) for s in task.sections] == [
        ("common_setup", Errored), ("tc", Blocked), ("common_cleanup", Passed)]
    assert task.sections[1].sections == []
    log = (tmp_path / "TaskLog.Task-1").read_text()
    assert "test ran" not in log and "cleanup ran" in log


@pytest.mark.parametrize("source", [
    "def broken(:\n",
    "import kovra.no_such_module\n",
    "raise RuntimeError('at import')\n",
])
def test_script_that_cannot_be_imported(tmp_path, client, source):
    result, task = run_script(tmp_path, client, source)
    assert result == Errored and result.reason == LOAD_FAILED
    assert task.result.reason == LOAD_FAILED and task.sections == []
    log = (tmp_path / "TaskLog.Task-1").read_text()
    assert LOAD_FAILED in log and "Traceback" in log


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
def test_interrupts_and_exit_requests_pass(tmp_path, client, error):
    with pytest.raises(error):
        run_script(tmp_path, client, """
            def common_setup():
                raise %s()
            """ % error.__name__)


def test_task_log_handler_already_in_place_stays(tmp_path, client):
    handler = managed_handlers.tasklog
    handler.changeFile(str(tmp_path / "TaskLog.Task-1"))
    root = logging.getLogger()
    root.addHandler(handler)
    try:
        run_script(tmp_path, client, "def common_setup(): pass\n")
        assert handler in root.handlers
        assert handler.logfile == str(tmp_path / "TaskLog.Task-1")
    finally:
        root.removeHandler(handler)
    assert os.path.getsize(tmp_path / "TaskLog.Task-1") > 0


def test_without_a_client_nothing_is_sent(tmp_path, client):
    script = tmp_path / "script.py"
    script.write_text("def common_setup(): assert False\n")
    quv = QuvReporter(calbo_dir=str(tmp_path), task_id="Task-2")
    assert Main().run(testable=str(script), reporter=quv) == Failed
    assert Explorer(client).tasks == []
    assert (tmp_path / "TaskLog.Task-2").exists()


def test_selection_by_uids_runs_and_reports_only_the_chosen_sections(tmp_path, client):
    calls = []

    def uids(*ids):
        calls.append(ids)
        return ids[0] in ("tc_b", "common_setup")
    result, task = run_script(tmp_path, client, """
        from kovra.zelnic import Testcase
        def common_setup(): pass
        class tc_a(Testcase):
            def test_it(self): assert False
        class tc_b(Testcase):
            def test_it(self): pass
        def common_cleanup(): assert False
        """, uids=uids, groups=["ignored"])
    assert [(s.id, s.result) for s in task.sections] == [("common_setup", Passed),
                                                         ("tc_b", Passed)]
    assert result == Passed
    assert calls == [("common_setup",), ("tc_a",), ("tc_b",), ("common_cleanup",)]


COUNTER_SCRIPT = """
    from kovra.zelnic import Testcase
    COUNTER = {counter!r}
    def attempt():
        with open(COUNTER, "a") as stream:
            stream.write("x")
        with open(COUNTER) as stream:
            return len(stream.read())
    class tc_flaky(Testcase):
        def test_it(self, section):
            n = attempt()
            {body}
    class tc_other(Testcase):
        def test_it(self): pass
    """


@pytest.fixture
def retry_data(tarpo_runtime):
    """retry_data(**options): the runner's runtime holding the retry data of those options."""
    def make(**options):
        runtime = tarpo_runtime()
        runtime.retry_data = DatafileLoader(retry_datafile_schema).load(
            dict({"retry_wait": 0}, **options))
        return runtime
    return make


@pytest.mark.parametrize("body, options, ids, results, task_result", [
    # fails twice, then passes: attempts right after the test case, the last one counts
    ("assert n > 2", {}, ["tc_flaky", "tc_flaky.retry-1", "tc_flaky.retry-2", "tc_other"],
     [Failed, Failed, Passed, Passed], Passed),
    # never passes: the first attempt and `retries` repeats
    ("assert False", {"retries": 2},
     ["tc_flaky", "tc_flaky.retry-1", "tc_flaky.retry-2", "tc_other"],
     [Failed, Failed, Failed, Passed], Failed),
    ("assert False", {"retries": 0}, ["tc_flaky", "tc_other"], [Failed, Passed], Failed),
    # errored is retried by default, a skipped or passx result is not
    ("assert n > 1 or {}['missing']", {},
     ["tc_flaky", "tc_flaky.retry-1", "tc_other"], [Errored, Passed, Passed], Passed),
    ("section.skipped()", {}, ["tc_flaky", "tc_other"], [Skipped, Passed], Passed),
    ("assert n > 1", {"section_results": ["errored"]}, ["tc_flaky", "tc_other"],
     [Failed, Passed], Failed),
    # sections by id or type, case-insensitive
    ("assert n > 1", {"sections": ["TC_FLAKY"]}, ["tc_flaky", "tc_flaky.retry-1", "tc_other"],
     [Failed, Passed, Passed], Passed),
    ("assert n > 1", {"sections": ["testcase"], "section_results": ["FAILED"]},
     ["tc_flaky", "tc_flaky.retry-1", "tc_other"], [Failed, Passed, Passed], Passed),
    ("assert n > 1", {"sections": ["tc_other"]}, ["tc_flaky", "tc_other"],
     [Failed, Passed], Failed),
])
def test_retry_by_runtime_retry_data(tmp_path, client, retry_data, body, options, ids, results,
                                     task_result):
    counter = str(tmp_path / "counter")
    result, task = run_script(tmp_path, client, COUNTER_SCRIPT.format(counter=counter,
                                                                      body=body),
                              runtime=retry_data(**options))
    assert [s.id for s in task.sections] == ids
    assert [s.result for s in task.sections] == results
    assert all(s.type == "Testcase" for s in task.sections)
    assert result == task_result


# no runtime, the runner's runtime without retry data, and with empty retry data
@pytest.mark.parametrize("shape", ["none", "without", "empty"])
def test_no_retry_without_retry_data(tmp_path, client, tarpo_runtime, shape):
    runtime = None if shape == "none" else tarpo_runtime()
    if shape == "empty":
        runtime.retry_data = None
    assert (shape == "without") is (runtime is not None and not hasattr(runtime, "retry_data"))
    result, task = run_script(tmp_path, client, COUNTER_SCRIPT.format(
        counter=str(tmp_path / "counter"), body="assert False"), runtime=runtime)
    assert [s.id for s in task.sections] == ["tc_flaky", "tc_other"] and result == Failed


def test_retry_ids_match_the_retry_pattern():
    assert re.sub(RETRY_PATTERN, "", "tc.retry-1") == "tc"
    assert re.sub(RETRY_PATTERN, "", "tc.retry-12.retry-3") == "tc"
    for unchanged in ("tc", "tc_retry-1", "tc.retry-", "tc.retry-x"):
        assert re.sub(RETRY_PATTERN, "", unchanged) == unchanged


@pytest.mark.parametrize("given, loaded", [
    ({}, {"retries": 3, "retry_wait": 10, "sections": ["Testcase"],
          "section_results": ["failed", "errored"]}),
    ({"retries": 5, "retry_wait": 0, "sections": ["TestCase", "SubSection"],
      "section_results": ["failed"]},
     {"retries": 5, "retry_wait": 0, "sections": ["TestCase", "SubSection"],
      "section_results": ["failed"]}),
])
def test_datafile_loader_fills_in_defaults(given, loaded):
    loader = DatafileLoader(retry_datafile_schema)
    got = loader.load(given)
    assert got == loaded and got is not given
    got["sections"].append("changed")
    assert loader.load({})["sections"] == ["Testcase"]


@pytest.mark.parametrize("given, named", [
    ({"retry_wait": ["1.5"]}, "retry_wait"),
    ({"retries": -1}, "retries"),
    ({"retries": True}, "retries"),
    ({"retries": "3"}, "retries"),
    ({"sections": "Testcase"}, "sections"),
    ({"section_results": [1]}, "section_results"),
    ({"": ["x"]}, "''"),
    ({"tries": 3}, "'tries'"),
    (["retries"], "mapping"),
])
def test_datafile_loader_refuses(given, named):
    with pytest.raises(DatafileError, match=re.escape(named)) as caught:
        DatafileLoader(retry_datafile_schema).load(given)
    assert isinstance(caught.value, ValueError)


class _Shapes:
    def method(self, section, speed=1, *rest, only, also=2, **more):
        pass

    @staticmethod
    def static(section):
        pass

    @classmethod
    def klass(cls, section, /, speed=3):
        pass

    def starred(*args, only, also=2):
        pass


def _decorated(func):
    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        return func(*args, **kwargs)
    return wrapper


@pytest.mark.parametrize("func", [
    lambda: None,
    lambda section, /, speed, *, only=1: None,
    lambda a, b=1, /, c=2, *args, d, e=3, **kwargs: None,
    _Shapes().method,
    _Shapes.method,
    _Shapes.static,
    _Shapes.klass,
    _Shapes().starred,
    _decorated(lambda section, speed=2: None),
    len,
], ids=["none", "posonly-kwonly", "every-kind", "bound", "unbound", "static", "class", "starred",
        "wrapped", "builtin"])
def test_parameters_read_from_code_match_the_signature(func):
    assert _parameters(func) == _signature_parameters(func)
