"""The manifest launcher: the job script, the JSON job description, the temporary
directory, the log records and the Ixia and Tcl environment."""
import importlib.util
import json
import logging
import os
import subprocess
import sys
import tempfile
import types

import pytest

from kovra.datastructures import NestedAttrDict

SUPERVISOR = "kovra.tarpo.manifest._korvel"
if importlib.util.find_spec(SUPERVISOR) is None:
    # The supervisor is not built: the launcher only needs a `run_job` to replace, and
    # nothing else sees the stand-in.
    sys.modules[SUPERVISOR] = types.ModuleType(SUPERVISOR)
    try:
        from kovra.tarpo.manifest import quarn, system
    finally:
        del sys.modules[SUPERVISOR]
else:
    from kovra.tarpo.manifest import quarn, system

LOGGER = "kovra.tarpo.manifest.quarn"


@pytest.fixture
def tmpdirs(tmp_path, monkeypatch):
    """The temporary directories of this test go under one directory of its own."""
    base = tmp_path / "tmp"
    base.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(base))
    return base


@pytest.fixture
def jobs(monkeypatch, tmpdirs):
    """Stands in for the supervisor: records each job script and returns `result`."""
    record = types.SimpleNamespace(calls=[], result=0, error=None)

    def run_job(jobfile, jobpath):
        with open(jobfile) as stream:
            record.calls.append(types.SimpleNamespace(
                jobfile=jobfile, jobpath=jobpath, text=stream.read(),
                mode=os.stat(jobfile).st_mode & 0o777))
        if record.error is not None:
            raise record.error
        return record.result
    monkeypatch.setattr(quarn._korvel, "run_job", run_job, raising=False)
    return record


def launch(manifest, profile=None, manifest_file="suite.yaml", cli_args=()):
    return quarn.main(profile or {}, manifest, manifest_file, list(cli_args))


def test_module_names_in_order():
    names = [name for name in vars(quarn) if not name.startswith("__")]
    assert names == ["os", "pathlib", "tempfile", "logging", "json", "OrderedDict",
                     "NestedAttrDict", "parse_cli_args", "generate_argument_string",
                     "normalize_arguments", "combine_cli_args_and_script_arguments", "_korvel",
                     "logger", "SCRIPT_DEFAULTS", "update_runtime_ixia", "main"]
    assert quarn.SCRIPT_DEFAULTS == {"command": "kovra run job"}
    assert quarn.logger is logging.getLogger(LOGGER)
    assert quarn.__doc__.startswith("Prepare and execute a manifest job.")


def test_system_offers_the_same_main():
    assert system.main is quarn.main
    assert [name for name in vars(system) if not name.startswith("__")] == ["main"]
    assert system.__doc__ is None


def test_script_with_empty_blocks_and_no_arguments(jobs):
    assert launch({}) == 0
    [call] = jobs.calls
    assert call.text == "#!/bin/bash\n\nset -e\n\n\n\n\n\nkovra run job suite.py \n\n"
    assert call.mode & 0o111 == 0


def test_full_script_text(jobs, monkeypatch):
    manifest = {
        "name": "nightly",
        "command": "kovra run job --no-mail",
        "arguments": {"testbed-file": "tb.yaml", "loglevel": "INFO"},
        "runtimes": {"lab": {"source": ["/opt/env.sh", "$HOME/more.sh"],
                             "environment": {"A": 5, "B": "$HOME/x", "C": True}}},
    }
    profile = {"runtime": "lab", "arguments": {"loglevel": "DEBUG"}}
    jobs.result = 7
    assert launch(manifest, profile, cli_args=["--extra", "v"]) == 7
    assert jobs.calls[0].text == (
        "#!/bin/bash\n\nset -e\n\n"
        "source /opt/env.sh\nsource $HOME/more.sh\n\n"
        'export A="5"\nexport B="$HOME/x"\nexport C="True"\n\n'
        "kovra run job --no-mail suite.py --testbed-file tb.yaml --loglevel DEBUG"
        " --suite-name nightly --extra v\n\n")


@pytest.mark.parametrize("runtimes, profile", [
    (None, {}),
    ({"other": {"source": ["x"]}}, {}),
    ({"system": {"source": ["x"]}}, {"runtime": "lab"}),
])
def test_runtime_not_defined_leaves_the_defaults(jobs, runtimes, profile):
    manifest = {} if runtimes is None else {"runtimes": runtimes}
    launch(manifest, profile)
    assert "set -e\n\n\n\n\n\nkovra" in jobs.calls[0].text


@pytest.mark.parametrize("section, blocks", [
    ({"source": ["a.sh"]}, "source a.sh\n\n\n\n"),
    ({"environment": {"X": "1"}}, '\n\nexport X="1"\n\n'),
])
def test_a_section_keeps_the_default_it_does_not_give(jobs, section, blocks):
    launch({"runtimes": {"system": section}})
    assert "set -e\n\n" + blocks + "kovra run job suite.py \n\n" in jobs.calls[0].text


@pytest.mark.parametrize("manifest_file, script, jobpath, jobscript", [
    ("suite.yaml", "suite.py", ".", "suite.sh"),
    ("dir/a.b.yaml", "a.b.py", "dir", "a.b.sh"),
    ("/abs/dir/x.yaml", "x.py", "/abs/dir", "x.sh"),
    ("my job.yaml", "'my job.py'", ".", "my job.sh"),
    ("it's.yaml", "'it'\"'\"'s.py'", ".", "it's.sh"),
])
def test_paths_from_the_manifest_file(jobs, tmpdirs, manifest_file, script, jobpath,
                                      jobscript):
    launch({}, manifest_file=manifest_file)
    [call] = jobs.calls
    assert call.text.endswith("kovra run job %s \n\n" % script)
    assert call.jobpath == jobpath
    assert os.path.basename(call.jobfile) == jobscript
    assert os.path.dirname(os.path.dirname(call.jobfile)) == str(tmpdirs)


@pytest.mark.parametrize("follow, script, where, jobscript", [
    (True, "y.py", "real", "y.sh"),
    (False, "x.py", "dir", "x.sh"),
    (None, "x.py", "dir", "x.sh"),
])
def test_follow_symlink_resolves_the_script_path(jobs, tmp_path, follow, script, where,
                                                 jobscript):
    (tmp_path / "real").mkdir()
    (tmp_path / "dir").mkdir()
    (tmp_path / "real" / "y.py").write_text("")
    (tmp_path / "dir" / "x.py").symlink_to(tmp_path / "real" / "y.py")
    manifest = {} if follow is None else {"follow_symlink": follow}
    launch(manifest, manifest_file=str(tmp_path / "dir" / "x.yaml"))
    [call] = jobs.calls
    assert call.text.endswith("kovra run job %s \n\n" % script)
    assert call.jobpath == str(tmp_path / where)
    assert os.path.basename(call.jobfile) == jobscript


def test_follow_symlink_of_a_missing_script_is_no_error(jobs, tmp_path):
    launch({"follow_symlink": True}, manifest_file="missing/x.yaml")
    assert jobs.calls[0].jobpath == os.path.join(os.getcwd(), "missing")


@pytest.mark.parametrize("cli_args, arguments", [
    ([], ""),
    (["--a", "1", "-b"], "--a 1 --b"),
    (["-a", "--"], "--a"),
    (["-a", "--", "x", "--", "y"], "--a x -- y"),
    (["--", "a b"], " 'a b'"),
    (["--", "a;rm x", "$HOME", "plain-word.txt"], " 'a;rm x' '$HOME' plain-word.txt"),
    (["--", ""], " ''"),
])
def test_command_line_tokens(jobs, cli_args, arguments):
    launch({}, cli_args=cli_args)
    assert jobs.calls[0].text.endswith("kovra run job suite.py %s\n\n" % arguments)


def test_tokens_after_the_separator_reach_the_command_as_they_were(monkeypatch, tmp_path,
                                                                   tmpdirs):
    """The job script run by bash: each token arrives as one word, none runs as code."""
    def run_job(jobfile, jobpath):
        return subprocess.run(["bash", jobfile], cwd=jobpath, capture_output=True,
                              text=True, timeout=60).stdout
    monkeypatch.setattr(quarn._korvel, "run_job", run_job, raising=False)
    (tmp_path / "x").write_text("keep")
    tokens = ["a b", "a;rm x", "$(rm x)", "it's", "`rm x`", ""]
    out = launch({"command": "printf '<%s>\\n'"}, manifest_file=str(tmp_path / "my job.yaml"),
                 cli_args=["--"] + tokens)
    assert out.splitlines() == ["<%s>" % word for word in ["my job.py"] + tokens]
    assert (tmp_path / "x").read_text() == "keep"


def test_undecodable_bytes_reach_the_job_script_as_they_came(monkeypatch, tmp_path, tmpdirs):
    scripts = []
    monkeypatch.setattr(quarn._korvel, "run_job",
                        lambda jobfile, jobpath: scripts.append(open(jobfile, "rb").read()),
                        raising=False)
    manifest = {"runtimes": {"system": {"environment": {"V": "v\udcff"}}}}
    launch(manifest, manifest_file=os.fsdecode(bytes(tmp_path) + b"/j\xff.yaml"),
           cli_args=["--", "t\udcff"])
    assert b'export V="v\xff"\n' in scripts[0]
    assert scripts[0].endswith(b"kovra run job 'j\xff.py'  't\xff'\n\n")


def test_manifest_and_profile_tokens_stay_as_written(jobs):
    manifest = {"arguments": ["--m", "$HOME"]}
    profile = {"arguments": "--p '$USER'"}
    launch(manifest, profile, cli_args=["--c", "1", "--", "$PATH"])
    assert jobs.calls[0].text.endswith(
        "kovra run job suite.py --c 1 --m $HOME --p $USER '$PATH'\n\n")


def test_profile_wins_over_manifest_and_command_line_over_both(jobs):
    manifest = {"arguments": {"a": "m", "b": "m", "c": "m"}}
    profile = {"arguments": {"b": "p", "c": "p"}}
    launch(manifest, profile, cli_args=["--c", "cli"])
    assert jobs.calls[0].text.endswith("suite.py --a m --b p --c cli\n\n")


@pytest.mark.parametrize("name, arguments", [
    ("nightly", "--x 1 --suite-name nightly"),
    ("", "--x 1"),
    (None, "--x 1"),
])
def test_suite_name(jobs, name, arguments):
    manifest = {"arguments": {"x": 1}}
    if name is not None:
        manifest["name"] = name
    launch(manifest)
    assert jobs.calls[0].text.endswith("suite.py %s\n\n" % arguments)


def test_command_line_can_override_the_suite_name(jobs):
    launch({"name": "nightly"}, cli_args=["--suite-name", "mine"])
    assert jobs.calls[0].text.endswith("suite.py --suite-name mine\n\n")


def test_script_defaults_are_read_at_each_call(jobs, monkeypatch):
    monkeypatch.setitem(quarn.SCRIPT_DEFAULTS, "command", "other run")
    launch({})
    assert jobs.calls[0].text.endswith("other run suite.py \n\n")


@pytest.mark.parametrize("pair, error, message", [
    (({}, [], []), ValueError, "too many values to unpack (expected 2)"),
    (({},), ValueError, "not enough values to unpack (expected 2, got 1)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_normalize_arguments_must_give_a_pair(jobs, monkeypatch, pair, error, message):
    monkeypatch.setattr(quarn, "normalize_arguments", lambda arguments: pair)
    with pytest.raises(error) as raised:
        launch({})
    assert str(raised.value) == message
    assert jobs.calls == []


@pytest.mark.parametrize("section, error", [
    ({"environment": ["A"]}, AttributeError),
    ({"environment": 5}, AttributeError),
    ({"source": 5}, TypeError),
])
def test_a_section_of_the_wrong_shape_fails_unchanged(jobs, section, error):
    with pytest.raises(error):
        launch({"runtimes": {"system": section}})
    assert jobs.calls == []


JSON_MANIFEST = {
    "name": "nightly",
    "runtimes": {"system": {"source": ["a.sh", "b.sh"],
                            "environment": {"N": 5, "T": "caf\u00e9", "F": 1.5}}},
    "arguments": {"x": "1"},
}


def test_json_description_byte_for_byte(jobs, tmp_path, tmpdirs, caplog):
    target = tmp_path / "job.json"
    target.write_text("old content that is longer than the new one" * 20)
    manifest = dict(JSON_MANIFEST, SAVE_JOB_JSON=str(target))
    caplog.set_level(logging.DEBUG, LOGGER)
    text = launch(manifest, manifest_file="dir/s.yaml", cli_args=["--", "a b"])
    expected = ('{"set_env": "set -e", "environment_sources": "source a.sh\\nsource b.sh", '
                '"environment_vars": {"N": 5, "T": "caf\\u00e9", "F": 1.5}, '
                '"command": "kovra run job s.py --x 1 --suite-name nightly \'a b\'", '
                '"job_path": "dir"}')
    assert text == expected
    assert target.read_bytes() == expected.encode()
    assert jobs.calls == [] and os.listdir(tmpdirs) == []
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert messages == ["Saving the json file in the path %s" % target,
                        "Showing the json file contents \n"]


def test_empty_save_job_json_is_script_mode(jobs):
    assert launch({"SAVE_JOB_JSON": ""}) == 0
    assert len(jobs.calls) == 1


def test_log_records_in_order(jobs, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    manifest = {"type": "easypy", "runtimes": {"system": {"environment": {"A": "1"}}}}
    launch(manifest, {"arguments": {"p": "v"}}, manifest_file="dir/s.yaml",
           cli_args=["--", "t u"])
    [call] = jobs.calls
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert records == [
        ("DEBUG", "Script: s.py"),
        ("DEBUG", "Path: dir"),
        ("DEBUG", "Type: easypy"),
        ("DEBUG", "Runtime: {'source': [], 'environment': {'A': '1'}}"),
        ("DEBUG", "Arguments: {'p': 'v'}"),
        ("DEBUG", "CLI arguments: --p v 't u'"),
        ("DEBUG", "Profile: {'arguments': {'p': 'v'}}"),
        ("INFO", "Executing: kovra run job s.py --p v 't u'"),
        ("DEBUG", "Saving job file %s" % call.jobfile),
        ("DEBUG", call.text),
        ("DEBUG", "Executing job %s" % call.jobfile),
    ]


def test_temporary_directory_is_gone_after_the_job(jobs, tmpdirs):
    launch({})
    assert os.path.dirname(jobs.calls[0].jobfile) != str(tmpdirs)
    assert os.listdir(tmpdirs) == []


def test_temporary_directory_is_gone_when_run_job_raises(jobs, tmpdirs):
    jobs.error = RuntimeError("Non-interactive manifest signal relay did not start.")
    with pytest.raises(RuntimeError) as raised:
        launch({})
    assert raised.value is jobs.error
    assert len(jobs.calls) == 1 and os.listdir(tmpdirs) == []


@pytest.mark.parametrize("name", ["a;evil", "A B", "1A", "", "A-B", "caf\u00e9", 5])
@pytest.mark.parametrize("json_mode", [False, True])
def test_environment_name_that_is_no_shell_identifier_is_refused(jobs, tmp_path, tmpdirs, name,
                                                                  json_mode):
    target = tmp_path / "job.json"
    manifest = {"runtimes": {"system": {"environment": {"GOOD": "1", name: "x"}}}}
    if json_mode:
        manifest["SAVE_JOB_JSON"] = str(target)
    with pytest.raises(ValueError) as raised:
        launch(manifest)
    assert str(raised.value) == "Environment variable name %r is not a shell identifier" % name
    assert jobs.calls == [] and os.listdir(tmpdirs) == [] and not target.exists()


# ---------------------------------------------------------------- Ixia and Tcl

@pytest.fixture
def libraries(tmp_path, monkeypatch):
    """Writes the `tcl_vrl` and `ixia_tcl` packages (None: absent) and puts them first on
    the import path; both are forgotten after the test."""
    root = tmp_path / "site"
    root.mkdir()

    def install(tcl_versions=None, ixia_versions=None):
        for name, versions in (("tcl_vrl", tcl_versions), ("ixia_tcl", ixia_versions)):
            if versions is None:
                continue
            package = root / name
            package.mkdir()
            (package / "__init__.py").write_text("versions = %r\n" % (versions,))
            for version in versions:
                (package / version / "lib").mkdir(parents=True)
        return root
    monkeypatch.syspath_prepend(str(root))
    for name in ("tcl_vrl", "ixia_tcl"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    yield install
    for name in ("tcl_vrl", "ixia_tcl"):
        sys.modules.pop(name, None)


def section(environment=None, hltapi_version=None):
    ixia = {} if hltapi_version is None else {"hltapi_version": hltapi_version}
    return NestedAttrDict({"source": [], "environment": dict(environment or {}), "ixia": ixia})


@pytest.mark.parametrize("tcl, ixia, environment, version, expected", [
    # neither package
    (None, None, {"K": "v"}, "9.1", {"K": "v"}),
    # Tcl only, no version asked for
    (["8.6"], ["9.10"], {}, None,
     {"AUTOTEST": "{t}/8.6", "TCLLIBPATH": "{t}/8.6/lib", "ITCL_LIBRARY": "{t}/8.6/lib/itcl3.4"}),
    # an earlier TCLLIBPATH keeps its place and is extended
    (["8.6"], None, {"TCLLIBPATH": "/x/lib", "K": "v"}, None,
     {"TCLLIBPATH": "/x/lib {t}/8.6/lib", "K": "v", "AUTOTEST": "{t}/8.6",
      "ITCL_LIBRARY": "{t}/8.6/lib/itcl3.4"}),
    # both: Tcl library first, then Ixia
    (["8.6"], ["9.00", "9.10"], {}, "9.10",
     {"AUTOTEST": "{t}/8.6", "TCLLIBPATH": "{t}/8.6/lib {i}/9.10/lib",
      "ITCL_LIBRARY": "{t}/8.6/lib/itcl3.4", "IXIA_HOME": "{i}/9.10", "IXIA_VERSION": "9.10",
      "IXIA_HLTAPI_LIBRARY": "{i}/9.10/lib"}),
    # Ixia only; a number matches by its text and is kept as the number
    (None, ["8.40", "9.10"], {}, 9.1,
     {"IXIA_HOME": "{i}/9.10", "IXIA_VERSION": 9.1, "IXIA_HLTAPI_LIBRARY": "{i}/9.10/lib",
      "TCLLIBPATH": "{i}/9.10/lib"}),
    # IXIA_VERSION already given stays; the others are replaced
    (None, ["9.10"], {"IXIA_VERSION": "mine", "IXIA_HOME": "/old"}, "9.10",
     {"IXIA_VERSION": "mine", "IXIA_HOME": "{i}/9.10", "IXIA_HLTAPI_LIBRARY": "{i}/9.10/lib",
      "TCLLIBPATH": "{i}/9.10/lib"}),
    # Ixia asked for but not installed
    (["8.6"], None, {}, "9.10",
     {"AUTOTEST": "{t}/8.6", "TCLLIBPATH": "{t}/8.6/lib", "ITCL_LIBRARY": "{t}/8.6/lib/itcl3.4"}),
])
def test_ixia_and_tcl_environment(libraries, caplog, tcl, ixia, environment, version, expected):
    root = libraries(tcl, ixia)
    runtime = section(environment, version)
    caplog.set_level(logging.DEBUG, LOGGER)
    assert quarn.update_runtime_ixia(runtime) is runtime
    paths = {"t": root / "tcl_vrl", "i": root / "ixia_tcl"}
    expected = {key: value.format(**paths) if isinstance(value, str) else value
                for key, value in expected.items()}
    assert list(runtime.environment.items()) == list(expected.items())
    messages = [r.getMessage() for r in caplog.records]
    assert messages == (["Using IXIA path %s" % expected["IXIA_HOME"]]
                        if "IXIA_HLTAPI_LIBRARY" in expected else [])


@pytest.mark.parametrize("tcl, ixia, version, message", [
    (["8.5", "8.6"], None, None, "Multiple TCL-VRL versions found"),
    ([], None, None, "Multiple TCL-VRL versions found"),
    (None, ["9.10", "9.10.1"], "9.10", "Multiple matches for ixia HLTAPI version 9.10: "
                                       "['9.10', '9.10.1']"),
    (None, ["8.40", "9.00"], "9.1", "No matches for ixia HLTAPI version 9.1. "
                                    "Available versions: ['8.40', '9.00']"),
])
def test_ixia_and_tcl_errors(libraries, tcl, ixia, version, message):
    libraries(tcl, ixia)
    runtime = section({}, version)
    with pytest.raises(ValueError) as raised:
        quarn.update_runtime_ixia(runtime)
    assert raised.value.args == (message,)
    assert "IXIA_HOME" not in runtime.environment


def test_tcl_variables_stay_when_the_ixia_version_is_not_found(libraries):
    libraries(["8.6"], ["8.40"])
    runtime = section({}, "9.1")
    with pytest.raises(ValueError, match="No matches"):
        quarn.update_runtime_ixia(runtime)
    assert list(runtime.environment) == ["AUTOTEST", "TCLLIBPATH", "ITCL_LIBRARY"]


def test_an_import_error_other_than_a_missing_package_propagates(libraries, tmp_path):
    root = libraries()
    (root / "tcl_vrl.py").write_text("raise RuntimeError('broken package')\n")
    with pytest.raises(RuntimeError, match="broken package"):
        quarn.update_runtime_ixia(section())


@pytest.mark.parametrize("ixia, written", [({"hltapi_version": "9.10"}, True), (None, False),
                                           ({}, False)])
def test_launcher_sets_up_ixia_only_when_the_section_asks(jobs, libraries, ixia, written):
    root = libraries(["8.6"], ["9.10"])
    runtime = {"environment": {"A": "1"}}
    if ixia is not None:
        runtime["ixia"] = ixia
    launch({"runtimes": {"system": runtime}})
    text = jobs.calls[0].text
    assert ('export AUTOTEST="%s/tcl_vrl/8.6"' % root in text) == written
    assert ('export IXIA_HOME="%s/ixia_tcl/9.10"' % root in text) == written
