"""The run-directory plugins: the job-name link and the "taskresults" directory."""
import inspect
import logging
import os
import types

import pytest

from kovra.tarpo.plugins.calbo import CalboSymlinkPlugin, TaskResultsPlugin

JOB = types.SimpleNamespace(name="nightly")


@pytest.fixture
def make(tarpo_runtime):
    """make(cls, calbo_dir): the plugin on the runner's runtime whose run-information
    directory is `calbo_dir` (which the test makes, or leaves missing)."""
    def plugin(cls, calbo_dir):
        runtime = tarpo_runtime()
        runtime.calbo.calbo_dir = calbo_dir
        return cls(runtime=runtime)
    return plugin


@pytest.fixture
def records(caplog):
    """The plugins' log records as (level, message)."""
    caplog.set_level(logging.DEBUG, logger="kovra.tarpo.plugins.calbo")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records
                    if r.name == "kovra.tarpo.plugins.calbo"]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("given, made, link", [
    ("{abs}/runs/nightly.1", "runs/nightly.1", "runs/nightly"),
    ("{abs}/runs/nightly.1/", "runs/nightly.1", "runs/nightly"),
    ("nightly.1", "nightly.1", "nightly"),
    ("runs/nightly.1", "runs/nightly.1", "runs/nightly"),
    ("runs/deep/nightly.1", "runs/deep/nightly.1", "runs/deep/nightly"),
    ("runs/nightly.1/", "runs/nightly.1", "runs/nightly"),
    ("runs//nightly.1//", "runs/nightly.1", "runs/nightly"),
    ("./runs/nightly.1", "runs/nightly.1", "runs/nightly"),
])
def test_link_resolves_to_the_run_directory(workdir, records, given, made, link, make):
    os.makedirs(workdir / made)
    calbo_dir = given.format(abs=workdir)
    plugin = make(CalboSymlinkPlugin, calbo_dir)
    plugin.pre_job(JOB)
    assert os.path.abspath(plugin.calbo_symlink) == str(workdir / link)
    assert os.path.islink(workdir / link)
    assert os.path.samefile(workdir / link, workdir / made)
    if os.path.isabs(calbo_dir):
        assert os.readlink(workdir / link) == calbo_dir   # absolute stays as given
    else:
        assert not os.path.isabs(os.readlink(workdir / link))
    assert not os.path.lexists(workdir / made / "nightly")   # never a link inside the directory
    plugin.post_job()
    assert not os.path.lexists(workdir / link)
    assert os.path.isdir(workdir / made) and records() == []


def test_link_resolves_from_another_working_directory(workdir, monkeypatch, make):
    os.makedirs(workdir / "runs" / "nightly.1")
    make(CalboSymlinkPlugin, "runs/nightly.1").pre_job(JOB)
    monkeypatch.chdir("/")
    assert os.path.samefile(workdir / "runs" / "nightly", workdir / "runs" / "nightly.1")


@pytest.mark.parametrize("old_target", ["elsewhere", "missing-dangling"])
def test_old_link_is_replaced(workdir, records, old_target, make):
    (workdir / "nightly.2").mkdir()
    (workdir / "elsewhere").mkdir()
    os.symlink(str(workdir / old_target), str(workdir / "nightly"))
    make(CalboSymlinkPlugin, str(workdir / "nightly.2")).pre_job(JOB)
    assert os.readlink(workdir / "nightly") == str(workdir / "nightly.2")
    assert records() == []


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_entry_named_like_the_job_is_left_alone(workdir, records, kind, make):
    (workdir / "nightly.3").mkdir()
    if kind == "file":
        (workdir / "nightly").write_text("keep me")
    else:
        (workdir / "nightly").mkdir()
    plugin = make(CalboSymlinkPlugin, str(workdir / "nightly.3"))
    plugin.pre_job(JOB)
    logged = records()
    assert [level for level, _ in logged] == ["DEBUG"] * 3
    assert logged[0][1] == "Caught error creating calbo symlink:"
    assert "FileExistsError: [Errno 17] File exists" in logged[1][1]   # the traceback text
    assert logged[2][1] == "Not a big deal..."
    plugin.post_job()
    assert not os.path.islink(workdir / "nightly") and os.path.exists(workdir / "nightly")
    if kind == "file":
        assert (workdir / "nightly").read_text() == "keep me"
    assert len(records()) == 3


def test_unreadable_run_directory_fails_the_hook(workdir, tarpo_runtime):
    runtime = tarpo_runtime()
    runtime.calbo = None  # broken on purpose: no run information to read
    plugin = CalboSymlinkPlugin(runtime=runtime)
    with pytest.raises(AttributeError):
        plugin.pre_job(JOB)


def test_post_job_cases(workdir, records, make):
    (workdir / "nightly.4").mkdir()
    plugin = make(CalboSymlinkPlugin, str(workdir / "nightly.4"))
    plugin.post_job()                     # never set: logged, not raised
    logged = records()
    assert logged[0] == ("DEBUG", "Caught error removing calbo symlink:")
    assert "AttributeError" in logged[1][1] and logged[2] == ("DEBUG", "Not a big deal...")
    plugin.pre_job(JOB)
    os.unlink(workdir / "nightly")
    plugin.post_job()                     # already gone: nothing happens
    os.symlink("/somebody/else", str(workdir / "nightly"))
    plugin.post_job()                     # replaced by another link: that one goes
    assert not os.path.lexists(workdir / "nightly") and len(records()) == 3


def test_taskresults_made_and_removed_with_its_content(tmp_path, make):
    plugin = make(TaskResultsPlugin, str(tmp_path))
    plugin.pre_job(JOB)
    scratch = tmp_path / "taskresults"
    assert scratch.is_dir()
    plugin.pre_job(JOB)                   # already there
    (scratch / "sub").mkdir()
    (scratch / "sub" / "f").write_text("x")
    (scratch / "g").write_text("y")
    plugin.post_job(JOB)
    assert not os.path.lexists(scratch)
    plugin.post_job(JOB)                  # missing: nothing happens


def test_taskresults_link_goes_and_its_target_survives(tmp_path, make):
    outside = tmp_path / "outside"
    (outside / "keep").mkdir(parents=True)
    (outside / "keep" / "data").write_text("precious")
    run = tmp_path / "run"
    run.mkdir()
    os.symlink(str(outside), str(run / "taskresults"))
    make(TaskResultsPlugin, str(run)).post_job(JOB)
    assert not os.path.lexists(run / "taskresults")
    assert (outside / "keep" / "data").read_text() == "precious"


def test_taskresults_regular_file_and_failures(tmp_path, make):
    (tmp_path / "taskresults").write_text("a file")
    plugin = make(TaskResultsPlugin, str(tmp_path))
    plugin.post_job(JOB)
    assert (tmp_path / "taskresults").read_text() == "a file"
    with pytest.raises(FileExistsError):
        plugin.pre_job(JOB)


@pytest.mark.parametrize("member, text", [
    (CalboSymlinkPlugin.pre_job, "(self, job)"),
    (CalboSymlinkPlugin.post_job, "(self)"),
    (TaskResultsPlugin.pre_job, "(self, job)"),
    (TaskResultsPlugin.post_job, "(self, job)"),
])
def test_hook_signatures(member, text):
    assert str(inspect.signature(member)) == text
