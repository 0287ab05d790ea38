"""The CI-build run information: its option, directories, archive file and clean-up."""
import argparse
import gc
import inspect
import os
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

from kovra.tarpo.calbo.base import Calbo
from kovra.tarpo.calbo.zeltik import ZeltikCalbo
from kovra.configuration import configuration
from kovra.tarpo.main import CALBO_CLASS_CFG
from kovra.utils.parser import Parser

SYSTEM_TEMP = tempfile.gettempdir()
ZELTIK = {CALBO_CLASS_CFG: "kovra.tarpo.calbo.zeltik:ZeltikCalbo"}
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


@pytest.fixture
def tmpdir_base(tmp_path, monkeypatch):
    """The system's directory for temporary files, private to the test."""
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(base))
    return base


@pytest.fixture
def runtime_with(tarpo_runtime, monkeypatch):
    """runtime_with(**options): the runner's runtime of a run whose information this class keeps,
    its four options set to `options` (the others not given); the run information that it made
    for itself is removed again."""
    def make(**options):
        # what the runtime makes for itself stays out of the test's temporary directory
        with configuration.override(ZELTIK), monkeypatch.context() as outside:
            outside.setattr(tempfile, "tempdir", SYSTEM_TEMP)
            runtime = tarpo_runtime()
        runtime.calbo.cleanup()
        values = dict(archive_dir=None, calbo_dir=None, archive_file=None, no_archive=False)
        values.update(options)
        vars(runtime.args).update(values)
        return runtime
    return make


@pytest.mark.parametrize("legacy_cli, form, other", [
    (True, "-archive_file", "--archive-file"),
    (False, "--archive-file", "-archive_file"),
])
def test_option_joins_the_base_group(legacy_cli, form, other):
    parser = Parser()
    group = ZeltikCalbo.configure_parser(parser, legacy_cli)
    assert group.title == "Run Information"
    assert [a.dest for a in group._group_actions] == ["archive_dir", "calbo_dir", "no_archive",
                                                       "archive_file"]
    assert parser.parse_args([form, "out/run.zip"]).archive_file == "out/run.zip"
    assert parser.parse_args([]).archive_file is None
    with pytest.raises(SystemExit):
        parser.parse_args([other, "x"])
    help_text = parser.format_help()
    assert "  %s  " % form in help_text and "specific path/file to store archive as" in help_text


def test_private_temporary_directory_and_default_layout(tmpdir_base, runtime_with):
    calbo = ZeltikCalbo(runtime_with())
    name = calbo.tempdir.name
    assert os.path.dirname(name) == str(tmpdir_base)
    assert os.path.basename(name).startswith("tarpo_")
    assert stat.S_IMODE(os.stat(name).st_mode) == 0o700
    assert calbo.archive_dir == os.path.join(name, "archive")
    assert calbo.calbo_dir == os.path.join(name, "calbo")
    assert calbo.archive_file == os.path.join(name, "archive", "calbo.zip")   # the base's value
    assert isinstance(calbo, Calbo)
    calbo.cleanup()
    assert os.listdir(tmpdir_base) == []


@pytest.mark.parametrize("argument, option, expected", [
    (None, None, "default"),
    ("", None, "default"),
    ("", "", "default"),
    (None, "opt", "opt"),
    ("", "opt", "opt"),
    ("arg", "opt", "arg"),
    ("arg", None, "arg"),
])
@pytest.mark.parametrize("field", ["archive_dir", "calbo_dir", "archive_file"])
def test_argument_then_option_then_default(tmpdir_base, tmp_path, field, argument, option,
                                           expected, runtime_with):
    def place(value):
        return str(tmp_path / value) if value else value
    calbo = ZeltikCalbo(runtime_with(**{field: place(option)}), **{field: place(argument)})
    name = calbo.tempdir.name
    defaults = {"archive_dir": os.path.join(name, "archive"),
                "calbo_dir": os.path.join(name, "calbo"),
                "archive_file": os.path.join(calbo.archive_dir,
                                             os.path.basename(calbo.calbo_dir) + ".zip")}
    assert getattr(calbo, field) == (defaults[field] if expected == "default"
                                     else str(tmp_path / expected))
    calbo.cleanup()


def test_both_directories_given_still_make_and_remove_the_temporary_directory(
        tmpdir_base, tmp_path, runtime_with):
    calbo = ZeltikCalbo(runtime_with(), archive_dir=str(tmp_path / "a"),
                        calbo_dir=str(tmp_path / "c"))
    assert os.listdir(calbo.tempdir.name) == []
    calbo.cleanup()
    assert os.listdir(tmpdir_base) == [] and os.path.isdir(tmp_path / "c")


def test_an_option_is_read_only_when_its_argument_is_not_given(tmpdir_base, tmp_path,
                                                              runtime_with):
    runtime = runtime_with()
    runtime.args = argparse.Namespace(no_archive=False)  # broken on purpose: none of the three options
    calbo = ZeltikCalbo(runtime, archive_file=str(tmp_path / "a.zip"),
                        archive_dir=str(tmp_path / "a"), calbo_dir=str(tmp_path / "c"))
    assert (calbo.archive_file, calbo.calbo_dir) == (str(tmp_path / "a.zip"), str(tmp_path / "c"))
    calbo.cleanup()
    with pytest.raises(AttributeError, match="archive_dir"):
        ZeltikCalbo(runtime, calbo_dir=str(tmp_path / "c"))


def test_further_keywords_reach_the_base(tmpdir_base, monkeypatch, runtime_with):
    seen = {}
    original = Calbo.__init__

    def spy(self, runtime=None, archive_dir=None, calbo_dir=None, **kwargs):
        seen.update(kwargs)
        original(self, runtime=runtime, archive_dir=archive_dir, calbo_dir=calbo_dir)
    monkeypatch.setattr(Calbo, "__init__", spy)
    ZeltikCalbo(runtime_with(), extra="value").cleanup()
    assert seen == {"extra": "value"}


@pytest.mark.parametrize("no_archive, kept", [(False, False), (True, True)])
def test_cleanup(tmpdir_base, no_archive, kept, runtime_with):
    calbo = ZeltikCalbo(runtime_with(no_archive=no_archive))
    with open(os.path.join(calbo.calbo_dir, "JobLog.job"), "w") as stream:
        stream.write("log\n")
    assert calbo.cleanup() is None
    assert os.path.isdir(calbo.calbo_dir) == kept
    name = calbo.tempdir.name
    del calbo
    gc.collect()
    assert not os.path.exists(name)     # the holder goes, and the directory with it


@pytest.mark.parametrize("no_archive", [False, True])
def test_directory_goes_when_the_process_ends(tmp_path, no_archive):
    base = tmp_path / "tmp"
    base.mkdir()
    # Forked children end by an ordinary interpreter exit, by dropping the object, and as
    # task processes do; none of them removes the directory.
    code = textwrap.dedent("""
        import gc, multiprocessing, os, sys
        from kovra.configuration import configuration
        from kovra.tarpo import main
        with configuration.override(%r):
            parser = main.make_parser(False)
            rt = main.build_runtime(parser.parse_args(["--no-archive"] if %r else []), parser)
        calbo = rt.calbo
        for how in ("exit", "drop"):
            pid = os.fork()
            if pid == 0:
                if how == "drop":
                    del calbo
                    gc.collect()
                    os._exit(0)
                sys.exit(0)
            os.waitpid(pid, 0)
            assert os.path.isdir(calbo.calbo_dir), how
        child = multiprocessing.get_context("fork").Process(target=sys.exit)
        child.start()
        child.join()
        assert os.path.isdir(calbo.calbo_dir)
        calbo.cleanup()
        rt.synchro.shutdown()
        print(os.path.isdir(calbo.calbo_dir))
        """ % (ZELTIK, no_archive))
    env = dict(os.environ, PYTHONPATH=REPO, TMPDIR=str(base))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == str(no_archive)
    assert os.listdir(base) == []


@pytest.mark.parametrize("member, text", [
    (ZeltikCalbo.__init__,
     "(self, runtime, archive_file=None, archive_dir=None, calbo_dir=None, **kwargs)"),
    (ZeltikCalbo.configure_parser, "(parser, legacy_cli=True)"),
    (ZeltikCalbo.cleanup, "(self)"),
])
def test_signatures(member, text):
    assert str(inspect.signature(member)) == text
