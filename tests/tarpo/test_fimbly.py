"""Test support: the runtime preparation, the package-level reset, and the file and
result checks."""
import argparse
import getpass
import multiprocessing
import multiprocessing.managers
import multiprocessing.util
import os
import pathlib
import shutil
import subprocess
import tempfile
import sys
import types
import xml.etree.ElementTree as ET

import pytest

import kovra.tarpo
from kovra.datastructures import OrderableDict
from kovra.tarpo import fimbly

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOBODY = 65534

DEFAULTS = [
    ("archive_dir", None), ("archive_name", None), ("branch", None), ("product", None),
    ("component", None), ("feature", None), ("owner", None), ("suite_name", None),
    ("test_suite", None), ("label", None), ("clean_devices", None), ("clean_files", None),
    ("clean_scope", "job"), ("html_logs", False), ("image", None), ("invoke_clean", False),
    ("source_id", None), ("job_uid", None), ("jobfile", None),
    ("logical_testbed_file", None), ("loglevel", 20), ("mailhtml", False), ("meta", None),
    ("no_archive", False), ("no_archive_subdir", False), ("no_upload", False),
    ("no_upload_zimba", False), ("no_upload_palundo", False), ("no_xml_report", False),
    ("nomail", False), ("release", None),
    ("rerun_condition", ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]),
    ("rerun_file", None), ("rerun_tasks", []), ("calbo_dir", None), ("subject", None),
    ("submitter", getpass.getuser()), ("testbed_file", None), ("to_addrs", None),
    ("grelt", False),
]


def test_import_settings_and_module_names():
    assert multiprocessing.util.abstract_sockets_supported is False
    assert fimbly.multiprocessing is not multiprocessing
    assert fimbly.multiprocessing.get_start_method() == "fork"
    assert fimbly.mp is multiprocessing
    names = [name for name in vars(fimbly) if not name.startswith("__")]
    assert names == ["getpass", "mp", "multiprocessing", "os", "shutil", "subprocess", "glob",
                     "zipfile", "datetime", "ET", "re", "sys", "mock", "OrderableDict",
                     "file_contains_str", "file_contains_regex", "empty_dir", "copytree",
                     "get_results_summary", "reset_global_tarpo", "init_runtime"]
    assert fimbly.ET is ET and fimbly.OrderableDict is OrderableDict
    assert fimbly.datetime.__name__ == "datetime" and isinstance(fimbly.datetime, type)


# ---------------------------------------------------------------- runtime preparation

@pytest.fixture
def managers():
    """Shuts down every manager that init_runtime starts in the test."""
    started = []
    yield started
    for runtime in started:
        runtime.synchro.shutdown()


def prepare(managers, runtime=None, **kwargs):
    # init_runtime fills the object it is given: a bare one shows all it sets
    runtime = runtime or types.SimpleNamespace(args=argparse.Namespace())
    fimbly.init_runtime(runtime, **kwargs)
    managers.append(runtime)
    return runtime


def test_defaults_are_set_over_the_40_destinations_only(managers):
    args = argparse.Namespace(nomail=True, loglevel=10, grelt_include_logs=True)
    # init_runtime fills the object it is given, here one with three options set
    runtime = prepare(managers, types.SimpleNamespace(args=args))
    assert runtime.args is args
    assert list(vars(args).items()) == [("nomail", False), ("loglevel", 20),
                                        ("grelt_include_logs", True)] + \
        [item for item in DEFAULTS if item[0] not in ("nomail", "loglevel")]
    assert dict(DEFAULTS).items() <= vars(args).items()


def test_jobfile_argument_and_fresh_lists(managers):
    first = prepare(managers, jobfile="job.py")
    second = prepare(managers)
    assert (first.args.jobfile, second.args.jobfile) == ("job.py", None)
    first.args.rerun_condition.append("PASSED")
    first.args.rerun_tasks.append("Task-1")
    assert second.args.rerun_condition == ["FAILED", "ABORTED", "BLOCKED", "SKIPPED", "ERRORED"]
    assert second.args.rerun_tasks == []


def test_synchro_is_a_fork_context_manager_shared_with_a_forked_child(managers):
    runtime = prepare(managers)
    assert isinstance(runtime.synchro, multiprocessing.managers.SyncManager)
    assert runtime.synchro._ctx.get_start_method() == "fork"
    namespace = runtime.synchro.Namespace()

    def child():
        namespace.result = "from the child"
    process = fimbly.multiprocessing.Process(target=child)
    process.start()
    process.join(30)
    assert process.exitcode == 0 and namespace.result == "from the child"


def test_each_call_starts_a_manager_of_its_own(managers):
    runtime = prepare(managers)
    first = runtime.synchro
    prepare(managers, runtime)
    managers[0] = types.SimpleNamespace(synchro=first)  # the fixture shuts both down
    assert runtime.synchro is not first
    assert first._process.is_alive() and runtime.synchro._process.is_alive()


def test_mail_report_is_a_mock_with_real_contents(managers):
    report = prepare(managers).mail_report
    assert isinstance(report, fimbly.mock.Mock) and not isinstance(report, fimbly.mock.MagicMock)
    assert type(report.contents) is OrderableDict and len(report.contents) == 0
    report.contents.insert("first", "body", 0)
    assert list(report.contents.items()) == [("first", "body")]
    assert isinstance(report.subject, fimbly.mock.Mock)
    assert isinstance(report.anything(1, 2), fimbly.mock.Mock)


def test_a_runtime_without_args_is_left_unchanged():
    runtime = types.SimpleNamespace()  # broken on purpose: no args to fill
    with pytest.raises(AttributeError):
        fimbly.init_runtime(runtime)
    assert vars(runtime) == {}


@pytest.fixture
def package_names(monkeypatch):
    """kovra.tarpo's three names come back after the test."""
    for name in ("runtime", "Task", "run"):
        monkeypatch.setattr(kovra.tarpo, name, getattr(kovra.tarpo, name))


def test_reset_global_tarpo_binds_a_new_runtime_each_time(package_names):
    import kovra.tarpo.main
    fimbly.reset_global_tarpo()
    first = kovra.tarpo.runtime
    fimbly.reset_global_tarpo()
    runtime = kovra.tarpo.runtime
    assert isinstance(runtime, kovra.tarpo.main.TarpoRuntime) and runtime is not first
    assert kovra.tarpo.Task == runtime.tasks.Task and kovra.tarpo.Task.__self__ is runtime.tasks
    assert kovra.tarpo.run == runtime.tasks.run and kovra.tarpo.run.__self__ is runtime.tasks
    assert runtime.tasks.runtime is runtime


def test_reset_global_tarpo_before_the_runner_is_loaded(package_names, monkeypatch):
    monkeypatch.delitem(sys.modules, "kovra.tarpo.main")
    before = (kovra.tarpo.runtime, kovra.tarpo.Task, kovra.tarpo.run)
    with pytest.raises(KeyError):
        fimbly.reset_global_tarpo()
    assert (kovra.tarpo.runtime, kovra.tarpo.Task, kovra.tarpo.run) == before


# ---------------------------------------------------------------- file checks

@pytest.fixture
def text_file(tmp_path):
    def write(content, newline=None):
        path = tmp_path / "file.txt"
        with open(path, "w", newline=newline) as stream:
            stream.write(content)
        return str(path)
    return write


@pytest.mark.parametrize("content, text, found", [
    ("a line\n", "a", True),
    ("a line\n", "A", False),
    ("a line\n", "", True),
    ("", "", True),
    ("line one\r\nline two\r\n", "\r\n", False),
    ("line one\r\nline two\r\n", "one\nline", True),
])
def test_file_contains_str(text_file, content, text, found):
    assert fimbly.file_contains_str(text_file(content, newline=""), text) is found


@pytest.mark.parametrize("content, regex, n_times, found", [
    ("1 22 333", r"\d+", "unlimited", True),
    ("1 22 333", r"\d+", 3, True),
    ("1 22 333", r"\d+", 2, False),
    ("1 22 333", r"\d+", 3.0, True),
    ("1 22 333", r"\d+", "3", False),
    ("1 22 333", "x", "unlimited", False),
    ("1 22 333", "x", 0, True),
    ("ab", "z*", 3, True),
    ("first\nsecond", "^second", "unlimited", False),
    ("first\nsecond", "first.second", "unlimited", False),
])
def test_file_contains_regex(text_file, content, regex, n_times, found):
    assert fimbly.file_contains_regex(text_file(content), regex, n_times) is found


def test_file_contains_regex_default_and_keywords(text_file):
    path = text_file("1 22 333")
    assert fimbly.file_contains_regex(_file=path, _regex=r"\d+") is True
    assert fimbly.file_contains_regex(path, 22, n_times=1) is True  # the pattern's text form


@pytest.mark.parametrize("call, error", [
    (lambda p: fimbly.file_contains_str(p + ".missing", "a"), FileNotFoundError),
    (lambda p: fimbly.file_contains_regex(p + ".missing", "a"), FileNotFoundError),
    (lambda p: fimbly.file_contains_str(os.path.dirname(p), "a"), IsADirectoryError),
    (lambda p: fimbly.file_contains_str(p, 5), TypeError),
    (lambda p: fimbly.file_contains_regex(p, "("), __import__("re").error),
    (lambda p: fimbly.file_contains_str(p), TypeError),
    (lambda p: fimbly.file_contains_regex(p, "a", 1, 2), TypeError),
    (lambda p: fimbly.file_contains_regex(p, "a", count=1), TypeError),
])
def test_file_check_errors(text_file, call, error):
    with pytest.raises(error):
        call(text_file("abc"))


def test_empty_dir_removes_files_and_links_to_files_only(tmp_path):
    target = tmp_path / "dir"
    target.mkdir()
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    (target / "one").write_text("1")
    (target / "two").write_text("2")
    (target / "sub").mkdir()
    (target / "sub" / "inner").write_text("i")
    (target / "to_file").symlink_to(outside)
    (target / "dangling").symlink_to(tmp_path / "nowhere")
    (target / "to_dir").symlink_to(tmp_path)
    assert fimbly.empty_dir(str(target)) is None
    assert sorted(os.listdir(target)) == ["dangling", "sub", "to_dir"]
    assert outside.read_text() == "keep" and (target / "sub" / "inner").exists()


EMPTY_DIR = """
import sys
from kovra.tarpo.fimbly import empty_dir
print("result", empty_dir(sys.argv[1]))
"""


@pytest.fixture
def open_dir():
    """A directory that another user may read (the test's own tmp_path is private)."""
    directory = tempfile.mkdtemp(prefix="fimbly-")
    os.chmod(directory, 0o755)
    yield pathlib.Path(directory)
    shutil.rmtree(directory)


def test_empty_dir_prints_the_entries_it_cannot_remove(open_dir):
    target = open_dir / "locked"
    target.mkdir()
    for name in ("a", "b"):
        (target / name).write_text(name)
    (target / "sub").mkdir()
    target.chmod(0o555)

    def as_nobody():
        if os.getuid() == 0:
            os.setgid(NOBODY)
            os.setgroups([])
            os.setuid(NOBODY)
    try:
        done = subprocess.run([sys.executable, "-c", EMPTY_DIR, str(target)],
                              env=dict(os.environ, PYTHONPATH=REPO), capture_output=True,
                              text=True, timeout=60, preexec_fn=as_nobody, cwd="/")
    finally:
        target.chmod(0o755)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert sorted(lines[:-1]) == ["[Errno 13] Permission denied: '%s'" % (target / name)
                                  for name in ("a", "b")]
    assert lines[-1] == "result None"
    assert sorted(os.listdir(target)) == ["a", "b", "sub"]


@pytest.mark.parametrize("path, error", [("missing", FileNotFoundError),
                                         ("file", NotADirectoryError)])
def test_empty_dir_of_no_directory(tmp_path, path, error):
    (tmp_path / "file").write_text("")
    with pytest.raises(error):
        fimbly.empty_dir(str(tmp_path / path))


def tree(root):
    """{relative path: content} of the regular files under `root`, "/" for directories."""
    found = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs:
            found[os.path.relpath(os.path.join(directory, name), root)] = "/"
        for name in files:
            with open(os.path.join(directory, name)) as stream:
                found[os.path.relpath(os.path.join(directory, name), root)] = stream.read()
    return found


def test_copytree_merges_into_an_existing_tree(tmp_path, monkeypatch):
    src, dst = tmp_path / "src", tmp_path / "dst"
    (src / "a" / "b").mkdir(parents=True)
    (src / "top").write_text("new top")
    (src / "a" / "mid").write_text("mid")
    (src / "a" / "b" / "deep").write_text("deep")
    os.chmod(src / "top", 0o640)
    os.utime(src / "top", (1_000_000, 1_000_000))
    (dst / "a").mkdir(parents=True)
    (dst / "top").write_text("old top")
    (dst / "extra").write_text("extra")
    (dst / "a" / "extra2").write_text("extra2")
    calls = []
    original = fimbly.copytree

    def recorded(*args):
        calls.append(args)
        return original(*args)
    monkeypatch.setattr(fimbly, "copytree", recorded)
    ignore = object()
    assert original(str(src), str(dst), "links?", ignore) is None
    assert tree(dst) == {"a": "/", "a/b": "/", "top": "new top", "extra": "extra",
                         "a/mid": "mid", "a/extra2": "extra2", "a/b/deep": "deep"}
    stat = os.stat(dst / "top")
    assert (stat.st_mode & 0o777, stat.st_mtime) == (0o640, 1_000_000)
    # each level goes through the module's name, with symlinks and ignore passed on
    assert sorted(calls, key=str) == [(str(src / "a"), str(dst / "a"), "links?", ignore),
                                      (str(src / "a" / "b"), str(dst / "a" / "b"), "links?",
                                       ignore)]


def test_copytree_makes_missing_parents_and_follows_links(tmp_path):
    src = tmp_path / "src"
    (tmp_path / "real").mkdir()
    (tmp_path / "real" / "f").write_text("through the link")
    src.mkdir()
    (src / "linked").symlink_to(tmp_path / "real")
    (src / "file_link").symlink_to(tmp_path / "real" / "f")
    dst = tmp_path / "no" / "such" / "dst"
    fimbly.copytree(str(src), str(dst))
    assert tree(dst) == {"linked": "/", "linked/f": "through the link",
                         "file_link": "through the link"}
    assert not os.path.islink(dst / "linked") and not os.path.islink(dst / "file_link")


def test_copytree_stops_at_a_dangling_link(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "dangling").symlink_to(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError):
        fimbly.copytree(str(src), str(tmp_path / "dst"))


# ---------------------------------------------------------------- results summary

ZERO = {"passed": 0, "aborted": 0, "passx": 0, "failed": 0, "blocked": 0, "skipped": 0,
        "errored": 0, "unknown": 0, "never_ran": 0}


@pytest.mark.parametrize("xml, counters", [
    ("<r><passed>3</passed><failed> 1 </failed><other>9</other></r>",
     {"passed": 3, "failed": 1}),
    ("<r><passed>1</passed><passed>4</passed></r>", {"passed": 4}),
    ("<r><summary><passed>3</passed><failed>1</failed></summary></r>", {}),
    ("<passed a='1'><Passed>2</Passed><never_ran>+7</never_ran></passed>", {"never_ran": 7}),
    ("<r xmlns='urn:x'><passed>3</passed></r>", {}),
    ("<r><errored>-2</errored><unknown>\n5\n</unknown></r>", {"errored": -2, "unknown": 5}),
])
def test_get_results_summary_of_small_files(tmp_path, xml, counters):
    path = tmp_path / "summary.xml"
    path.write_text(xml)
    result = fimbly.get_results_summary(str(path))
    assert list(result) == list(ZERO)
    assert result == dict(ZERO, **counters)


@pytest.mark.parametrize("xml, error", [
    ("<r><passed/></r>", TypeError),
    ("<r><passed>three</passed></r>", ValueError),
    ("<r><passed>3</r>", ET.ParseError),
])
def test_get_results_summary_errors(tmp_path, xml, error):
    path = tmp_path / "summary.xml"
    path.write_text(xml)
    with pytest.raises(error):
        fimbly.get_results_summary(str(path))


SUMMARY_OF_MISSING = """
import sys
from kovra.tarpo.fimbly import get_results_summary
try:
    get_results_summary(sys.argv[1])
except BaseException as error:
    print(type(error).__name__, error.args)
"""


@pytest.mark.parametrize("options, printed", [
    ([], "AssertionError ()"),
    (["-O"], "FileNotFoundError (2, 'No such file or directory')"),
])
def test_get_results_summary_of_a_missing_file(tmp_path, options, printed):
    done = subprocess.run([sys.executable] + options + ["-c", SUMMARY_OF_MISSING,
                                                        str(tmp_path / "missing.xml")],
                          env=dict(os.environ, PYTHONPATH=REPO), capture_output=True,
                          text=True, timeout=60)
    assert done.stdout.strip() == printed, done.stderr
