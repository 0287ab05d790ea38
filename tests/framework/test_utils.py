import datetime
import signal
import sys

import pytest

from kovra.utils import dicts, sig_handlers
from kovra.utils.import_utils import get_entry_points
from kovra.utils.import_utils.flex import FlexImporter
from kovra.utils.parser import SUPPRESS, Parser
from kovra.utils.utils import get_time, smart_convert


def _parser(legacy):
    p = Parser(prog="kovra run job")
    g = p.add_argument_group("Job Information")
    g.add_argument("-job_uid" if legacy else "--job-uid", dest="job_uid", metavar="",
                   help="job uid (default %(default)s)")
    g.add_argument("-testbed_file" if legacy else "--testbed-file", dest="testbed_file")
    g.add_argument("-task_uids" if legacy else "--task-uids", dest="task_uids",
                   default=SUPPRESS)
    g.add_argument("-q", action="store_true")
    return p


def test_parser_each_set_rejects_the_other(capsys):
    legacy, modern = _parser(True), _parser(False)
    assert legacy.parse_args(["-job_uid", "J"]).job_uid == "J"
    assert legacy.parse_args(["-job_uid=J"]).job_uid == "J"
    assert modern.parse_args(["--job-uid", "J"]).job_uid == "J"
    for parser, words in ((legacy, ["--job-uid", "J"]), (modern, ["-job_uid", "J"]),
                          (legacy, ["-job", "J"]),          # no abbreviation, single dash
                          (legacy, ["-testbed", "t"]),
                          (modern, ["--job", "J"]),         # no abbreviation, double dash
                          (legacy, ["-qjob_uid"])):
        with pytest.raises(SystemExit) as info:
            parser.parse_args(words)
        assert info.value.code == 2
    assert "usage: kovra run job" in capsys.readouterr().err
    assert not hasattr(modern.parse_args([]), "task_uids")
    assert modern.parse_args(["-q"]).q is True


def test_parser_groups_and_error(capsys):
    p = Parser(prog="x")
    ex = p.add_mutually_exclusive_group()
    ex.add_argument("--a", action="store_true")
    ex.add_argument("--b", action="store_true")
    p.add_argument("--m", action="append", nargs="+", default=None)
    assert p.parse_args(["--m", "1", "2", "--m", "3"]).m == [["1", "2"], ["3"]]
    with pytest.raises(SystemExit):
        p.parse_args(["--a", "--b"])
    with pytest.raises(SystemExit) as info:
        p.error("Did you forget to provide a jobfile?")
    assert info.value.code == 2
    err = capsys.readouterr().err
    assert "usage: x" in err and "Did you forget to provide a jobfile?" in err
    assert "job uid (default None)" in _parser(False).format_help()


def test_get_time():
    t = get_time()
    assert isinstance(t, datetime.datetime) and t.tzinfo is None


@pytest.mark.parametrize("text,value", [
    ("1", 1), ("-2.5", -2.5), ("True", True), ("None", None), ("'x'", "x"),
    ("[1, 'a']", [1, "a"]), ("{'a': [1]}", {"a": [1]}), ("(1, 2)", (1, 2)),
    ("iosxe", "iosxe"), ("router1.lab", "router1.lab"), ("a-b", "a-b"), ("", ""),
    ("1.2.3", "1.2.3"),
])
def test_smart_convert(text, value):
    assert smart_convert(text) == value


@pytest.mark.parametrize("text", [
    "__import__('os')", "__import__('os').system('id')", "open('/etc/passwd')",
    "[__import__('os')]", "{'a': open('x')}", "[1, 2", "'unclosed", "(1,",
])
def test_smart_convert_refuses_code_and_bad_literals(text):
    with pytest.raises(ValueError) as info:
        smart_convert(text)
    assert repr(text) in str(info.value)


def test_flex_importer(tmp_path):
    job = tmp_path / "my-job.py"
    job.write_text("X = 1\ndef main(runtime):\n    return runtime\n")
    imp = FlexImporter("kovra.tarpo.jobs.")
    mod = imp.load(str(job))
    assert mod.__name__ == "kovra.tarpo.jobs.my_job"
    assert sys.modules["kovra.tarpo.jobs.my_job"] is mod and mod.main(5) == 5
    job.write_text("X = 2\n")
    mod2 = imp.load(str(job))                      # no caching, replaces
    assert mod2 is not mod and mod2.X == 2 and sys.modules[mod2.__name__] is mod2
    bad = tmp_path / "bad.job"
    bad.write_text("raise RuntimeError('boom')\n")
    with pytest.raises(RuntimeError, match="boom"):
        imp.load(str(bad))
    assert "kovra.tarpo.jobs.bad" not in sys.modules
    with pytest.raises(FileNotFoundError):
        imp.load(str(tmp_path / "missing.py"))
    assert "kovra.tarpo.jobs.missing" not in sys.modules
    del sys.modules[mod2.__name__]


def test_restore_sigint_handler():
    old = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        sig_handlers.restore_sigint_handler()
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    finally:
        signal.signal(signal.SIGINT, old)


def test_get_entry_points_empty_group():
    assert list(get_entry_points("ruzovoz.worker")) == []


def test_recursive_update():
    first = {"a": {"x": 1, "y": [1]}, "b": 1}
    second = {"a": {"y": [2], "z": 3}, "b": {"new": 1}}
    out = dicts.recursive_update(first, second)
    assert out == {"a": {"x": 1, "y": [2], "z": 3}, "b": {"new": 1}}
    assert first == {"a": {"x": 1, "y": [1]}, "b": 1}
    out["a"]["y"].append(9)
    assert second["a"]["y"] == [2]


def test_load_dict_from_yaml(tmp_path):
    p = tmp_path / "r.yaml"
    p.write_text("retries: 2\n")
    assert dicts.load_dict_from_yaml(loadable=str(p)) == {"retries": 2}
    m = {"a": {"b": 1}}
    c = dicts.load_dict_from_yaml(loadable=m)
    assert c == m and c["a"] is not m["a"]
    (tmp_path / "l.yaml").write_text("- 1\n")
    with pytest.raises(ValueError):
        dicts.load_dict_from_yaml(loadable=str(tmp_path / "l.yaml"))
    with pytest.raises(FileNotFoundError):
        dicts.load_dict_from_yaml(loadable=str(tmp_path / "none.yaml"))


def test_load_dict_from_kv_string():
    assert dicts.load_dict_from_kv_string("a=1,b=x=y; c=3  d=,,") == {
        "a": "1", "b": "x=y", "c": "3", "d": ""}
    assert dicts.load_dict_from_kv_string("") == {}
    for bad in ("novalue", "=x", "a=1,b"):
        with pytest.raises(ValueError):
            dicts.load_dict_from_kv_string(bad)
