"""The manifest runner stand-in: the argument functions and `kovra run manifest`."""
import os
import signal
import subprocess
import sys
import textwrap
import types

import pytest

from kovra.manifest import manifest as runner

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.mark.parametrize("arguments, expected", [
    (None, ({}, [])),
    ({"a": 1, "b": "x y"}, ({"a": 1, "b": "x y"}, [])),
    (["--x", 3, "$HOME"], ({}, ["--x", "3", "$HOME"])),
    (("-v",), ({}, ["-v"])),
    ("--x 'a b' $HOME", ({}, ["--x", "a b", "$HOME"])),
])
def test_normalize_arguments(arguments, expected):
    assert runner.normalize_arguments(arguments) == expected


def test_normalize_arguments_copies_a_mapping_and_refuses_other_shapes():
    given = {"a": 1}
    named, _ = runner.normalize_arguments(given)
    named["b"] = 2
    assert given == {"a": 1}
    with pytest.raises(TypeError, match="arguments must be a mapping, a list or a text"):
        runner.normalize_arguments(5)


@pytest.mark.parametrize("tokens, expected", [
    ([], {}),
    (["-a"], {"a": True}),
    (["--suite-name", "s", "-v", "--n=3"], {"suite-name": "s", "v": True, "n": "3"}),
    (["--x", "1", "--x", "2", "--x=3"], {"x": ["1", "2", "3"]}),
    (["--flag", "--other", "v"], {"flag": True, "other": "v"}),
    (["--empty="], {"empty": ""}),
])
def test_parse_cli_args(tokens, expected):
    assert runner.parse_cli_args(tokens) == expected


def test_parse_cli_args_refuses_a_stray_value():
    with pytest.raises(ValueError, match="unexpected argument 'stray'"):
        runner.parse_cli_args(["--a", "1", "stray"])


def test_combine_lets_the_command_line_win_and_changes_nothing_given():
    script = {"a": 1, "b": 2}
    assert runner.combine_cli_args_and_script_arguments({"b": 3, "c": True}, script) == \
        {"a": 1, "b": 3, "c": True}
    assert script == {"a": 1, "b": 2}


@pytest.mark.parametrize("arguments, text", [
    ({}, ""),
    ({"suite-name": "demo", "v": True, "off": False, "none": None}, "--suite-name demo --v"),
    ({"x": ["1", "a b"]}, "--x 1 --x 'a b'"),
    ({"cmd": "a;rm x", "n": 5}, "--cmd 'a;rm x' --n 5"),
])
def test_generate_argument_string(arguments, text):
    assert runner.generate_argument_string(arguments) == text


@pytest.mark.parametrize("name", ["a;b", "-x", "", "a b"])
def test_generate_argument_string_refuses_a_name_with_shell_text(name):
    with pytest.raises(ValueError, match="invalid argument name"):
        runner.generate_argument_string({name: "v"})


def test_load_manifest_wants_a_mapping(tmp_path):
    good = tmp_path / "good.yaml"
    good.write_text("name: demo\nprofiles: {default: {runtime: system}}\n")
    assert runner.load_manifest(good)["profiles"] == {"default": {"runtime": "system"}}
    bad = tmp_path / "bad.yaml"
    bad.write_text("- a list\n")
    with pytest.raises(ValueError, match="a manifest must be a mapping"):
        runner.load_manifest(bad)


@pytest.fixture
def launcher(monkeypatch):
    """A launcher that records its calls and returns `result`."""
    fake = types.SimpleNamespace(calls=[], result=0)

    def main(profile, manifest, manifest_file, cli_args):
        fake.calls.append((profile, manifest, manifest_file, cli_args))
        return fake.result
    fake.main = main
    import kovra.tarpo.manifest as package
    monkeypatch.setitem(sys.modules, "kovra.tarpo.manifest.quarn", fake)
    monkeypatch.setattr(package, "quarn", fake, raising=False)
    return fake


MANIFEST = "name: demo\nprofiles:\n  default: {runtime: system}\n  ci: {runtime: ci}\n"


@pytest.mark.parametrize("words, profile, tokens", [
    (["M"], {"runtime": "system"}, []),
    (["--profile", "ci", "M", "-a", "--", "x", "--", "y"], {"runtime": "ci"},
     ["-a", "--", "x", "--", "y"]),
    (["--profile=ci", "M", "--"], {"runtime": "ci"}, ["--"]),
    (["M", "--profile", "ci"], {"runtime": "system"}, ["--profile", "ci"]),
    (["--", "M", "x"], {"runtime": "system"}, ["x"]),
])
def test_run_manifest_hands_profile_manifest_and_tokens_on(tmp_path, launcher, words, profile,
                                                           tokens):
    path = tmp_path / "m.yaml"
    path.write_text(MANIFEST)
    words = [str(path) if word == "M" else word for word in words]
    assert runner.run_manifest(words) == 0
    [(given_profile, manifest, manifest_file, cli_args)] = launcher.calls
    assert (given_profile, manifest_file, cli_args) == (profile, str(path), tokens)
    assert manifest["name"] == "demo"


def test_run_manifest_without_profiles_gives_an_empty_profile(tmp_path, launcher):
    path = tmp_path / "m.yaml"
    path.write_text("name: demo\n")
    launcher.result = 3
    assert runner.run_manifest([str(path)]) == 3
    assert launcher.calls[0][0] == {}


def test_run_manifest_prints_the_json_text(tmp_path, launcher, capsys):
    path = tmp_path / "m.yaml"
    path.write_text(MANIFEST)
    launcher.result = '{"set_env": "set -e"}'
    assert runner.run_manifest([str(path)]) == 0
    assert capsys.readouterr().out == '{"set_env": "set -e"}\n'


@pytest.mark.parametrize("words, message", [
    ([], "the following arguments are required: MANIFEST"),
    (["--profile"], "argument --profile: expected one argument"),
    (["--bogus", "M"], "unrecognized arguments: --bogus"),
    (["--profile", "nightly", "M"], "the manifest has no profile 'nightly'"),
    (["missing.yaml"], "cannot load the manifest missing.yaml"),
])
def test_run_manifest_usage_errors(tmp_path, launcher, capsys, words, message):
    path = tmp_path / "m.yaml"
    path.write_text(MANIFEST)
    words = [str(path) if word == "M" else word for word in words]
    with pytest.raises(SystemExit) as exit_:
        runner.run_manifest(words)
    assert exit_.value.code == 2
    assert "kovra run manifest: error: " + message in capsys.readouterr().err
    assert launcher.calls == []


def test_run_manifest_reports_what_the_launcher_refused(tmp_path, launcher, capsys):
    path = tmp_path / "m.yaml"
    path.write_text(MANIFEST)

    def refuse(*args):
        raise ValueError("Environment variable name 'a;evil' is not a shell identifier")
    launcher.main = refuse
    with pytest.raises(SystemExit) as exit_:
        runner.run_manifest([str(path)])
    assert exit_.value.code == 2
    assert "kovra run manifest: error: Environment variable name 'a;evil' is not a shell " \
        "identifier" in capsys.readouterr().err


# A job ended by a signal ends the manifest run by the same signal.
BY_SIGNAL = textwrap.dedent("""
    import sys, types
    sys.modules["kovra.tarpo.manifest.quarn"] = types.SimpleNamespace(
        main=lambda *args: -int(sys.argv[2]))
    import kovra.tarpo.manifest
    kovra.tarpo.manifest.quarn = sys.modules["kovra.tarpo.manifest.quarn"]
    from kovra.manifest.manifest import run_manifest
    sys.exit(run_manifest([sys.argv[1]]))
""")


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_run_manifest_ends_by_the_job_s_signal(tmp_path, signum):
    path = tmp_path / "m.yaml"
    path.write_text(MANIFEST)
    done = subprocess.run([sys.executable, "-c", BY_SIGNAL, str(path), str(int(signum))],
                          env=dict(os.environ, PYTHONPATH=REPO), capture_output=True,
                          timeout=60)
    assert done.returncode == -signum, done.stderr
