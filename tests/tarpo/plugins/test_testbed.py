"""The testbed plugin: its option, the pre-job load and the post-job graph."""
import inspect
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import types

import pytest
import yaml

from kovra.tarpo.job import Job
from kovra.tarpo.plugins import testbed as testbed_module
from kovra.topology import loader
from kovra.utils.parser import Parser

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
Plugin = testbed_module.TestbedPlugin
TESTBED = """\
testbed:
  name: lab
devices:
  r1: {os: iosxe, alias: edge}
"""


@pytest.fixture
def make_plugin(tarpo_runtime, jobfile):
    """make_plugin(value): the plugin on the runner's runtime whose testbed option is `value`
    (None: not given), its job made with the testbed "unset"; gives (plugin, runtime)."""
    def make(value):
        runtime = tarpo_runtime(jobfile, *([] if value is None else ["--testbed-file", value]))
        runtime.job = Job(runtime)
        runtime.job.testbed = "unset"
        return Plugin(runtime=runtime), runtime
    return make


@pytest.fixture
def records(caplog):
    """The plugin's log records as (level, message)."""
    caplog.set_level(logging.DEBUG, logger="kovra.tarpo.plugins.testbed")
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records
                    if r.name == "kovra.tarpo.plugins.testbed"]


@pytest.mark.parametrize("legacy_cli, words", [
    (True, ["-testbed_file", "tb.yaml"]),
    (False, ["-t", "tb.yaml"]),
    (False, ["--testbed-file", "tb.yaml"]),
])
def test_option_forms(legacy_cli, words):
    parser = Parser()
    group = Plugin.configure_parser(parser, legacy_cli)
    assert group.title == "Testbed"
    assert parser.parse_args(words).testbed_file == "tb.yaml"
    assert parser.parse_args([]).testbed_file is None
    other = ["--testbed-file", "x"] if legacy_cli else ["-testbed_file", "x"]
    with pytest.raises(SystemExit):
        parser.parse_args(other)
    help_text = parser.format_help()
    assert "Specify testbed file location" in help_text
    # no placeholder after the forms
    assert ("-testbed_file  " if legacy_cli else "-t , --testbed-file") in help_text


@pytest.mark.parametrize("value", [None, ""])
def test_no_testbed_option(tmp_path, records, value, make_plugin):
    plugin, runtime = make_plugin(value)
    plugin.pre_job(job=None)
    assert runtime.job.testbed is None and runtime.job.testbed_file is None
    assert os.listdir(runtime.directory) == [] and records() == []


@pytest.mark.parametrize("value, name", [
    ("source:lab", "lab"),
    ("source:", ""),
    ("source:lab-source:2", "lab-2"),
])
def test_named_loader(tmp_path, records, monkeypatch, value, name, make_plugin):
    asked = []
    monkeypatch.setattr(loader, "load", lambda source: asked.append(source) or "testbed")
    plugin, runtime = make_plugin(value)
    plugin.pre_job(job=None)
    assert asked == [name] and runtime.job.testbed == "testbed"
    assert runtime.job.testbed_file is None and os.listdir(runtime.directory) == []
    assert records() == [("DEBUG", "Verifying testbed file..."),
                         ("DEBUG", "Using testbed loader '%s'." % name)]


def test_loader_errors_pass_out(tmp_path, make_plugin):
    plugin, runtime = make_plugin("source:unknown")
    with pytest.raises(ValueError, match="no testbed loader named 'unknown'"):
        plugin.pre_job(job=None)
    assert runtime.job.testbed == "unset"


def test_relative_local_file_is_copied_and_kept_relative(tmp_path, monkeypatch, make_plugin):
    (tmp_path / "tb.yaml").write_text(TESTBED)
    monkeypatch.chdir(tmp_path)
    plugin, runtime = make_plugin("tb.yaml")
    copy = os.path.join(runtime.directory, "testbed.static.yaml")
    with open(copy, "w") as stream:
        stream.write("stale copy\n")
    plugin.pre_job(job=None)
    assert runtime.job.testbed_file == "tb.yaml"
    assert runtime.job.testbed.name == "lab" and list(runtime.job.testbed.devices) == ["r1"]
    with open(copy) as stream:
        assert stream.read() == TESTBED


def test_missing_file(tmp_path, make_plugin):
    plugin, runtime = make_plugin(str(tmp_path / "nope.yaml"))
    with pytest.raises(FileNotFoundError) as info:
        plugin.pre_job(job=None)
    assert str(info.value) == "the provided testbed file %s does not exist" % (tmp_path / "nope.yaml")
    assert runtime.job.testbed == "unset" and runtime.job.testbed_file is None
    assert os.listdir(runtime.directory) == []


def test_unreadable_file_as_an_unprivileged_user(tmp_path, make_plugin, forked):
    if os.getuid() != 0:
        pytest.skip("needs root to drop to another user")
    # pytest's own temporary directories are private to root
    public = tempfile.mkdtemp(prefix="kovra-testbed-")
    os.chmod(public, 0o755)
    try:
        path = os.path.join(public, "secret.yaml")
        with open(path, "w") as stream:
            stream.write(TESTBED)
        os.chmod(path, 0o600)
        plugin, runtime = make_plugin(path)

        def pre_job():
            try:
                plugin.pre_job(job=None)
                return "no error"
            except BaseException as error:
                return "%s: %s" % (type(error).__name__, error)
        outcome = forked(pre_job, as_nobody=True)
    finally:
        shutil.rmtree(public)
    assert outcome == "PermissionError: the provided testbed file %s is not readable" % path
    assert os.listdir(runtime.directory) == []


def test_directory_named_as_the_testbed_fails_at_the_copy(tmp_path, make_plugin):
    (tmp_path / "dir.yaml").mkdir()
    plugin, runtime = make_plugin(str(tmp_path / "dir.yaml"))
    with pytest.raises(IsADirectoryError):
        plugin.pre_job(job=None)
    assert runtime.job.testbed == "unset"


@pytest.fixture
def web(http_files):
    base, files = http_files
    files["/lab.yaml"] = TESTBED.encode()
    return base + "/lab.yaml"


def test_network_location_is_dumped(tmp_path, web, make_plugin):
    plugin, runtime = make_plugin(web)
    plugin.pre_job(job=None)
    assert runtime.job.testbed_file == web and runtime.job.testbed.name == "lab"
    with open(os.path.join(runtime.directory, "testbed.static.yaml")) as stream:
        text = stream.read()
    assert text == yaml.dump(yaml.safe_load(TESTBED))
    assert yaml.safe_load(text) == runtime.job.testbed.raw_config


def test_network_location_keeps_an_existing_copy(tmp_path, web, make_plugin):
    plugin, runtime = make_plugin(web)
    copy = os.path.join(runtime.directory, "testbed.static.yaml")
    with open(copy, "w") as stream:
        stream.write("earlier copy\n")
    plugin.pre_job(job=None)
    assert runtime.job.testbed.name == "lab"
    with open(copy) as stream:
        assert stream.read() == "earlier copy\n"


def test_a_name_beginning_with_http_is_a_network_location(tmp_path, monkeypatch, make_plugin):
    (tmp_path / "httpbed.yaml").write_text(TESTBED)
    monkeypatch.chdir(tmp_path)
    loaded = []
    monkeypatch.setattr(loader, "load", lambda value: loaded.append(value) or
                        types.SimpleNamespace(raw_config={"from": value}))
    plugin, runtime = make_plugin("httpbed.yaml")
    plugin.pre_job(job=None)
    assert loaded == ["httpbed.yaml"]
    with open(os.path.join(runtime.directory, "testbed.static.yaml")) as stream:
        assert yaml.safe_load(stream) == {"from": "httpbed.yaml"}


class Grapher:
    made = []
    fail = False

    def __init__(self, testbed, **kwargs):
        Grapher.made.append((testbed, kwargs))

    def topo_grapher(self):
        if Grapher.fail:
            raise RuntimeError("cannot draw")


@pytest.fixture
def grapher(monkeypatch):
    Grapher.made, Grapher.fail = [], False
    monkeypatch.setattr(testbed_module, "TopologyGrapher", Grapher)
    monkeypatch.setattr(testbed_module, "grapher_available", True)
    return Grapher


WARNING = ("WARNING", "The grapher has failed, if any files are created, they are corrupted")


@pytest.mark.parametrize("testbed, fail, drawn, logged", [
    ("tb", False, True, []),
    ("tb", True, True, [WARNING]),
    (None, False, False, []),
])
def test_post_job_graph(tmp_path, records, grapher, testbed, fail, drawn, logged, make_plugin):
    plugin, runtime = make_plugin(None)
    runtime.job.testbed = testbed
    grapher.fail = fail
    assert plugin.post_job(job=None) is None
    expected = [("tb", {"save_dir": runtime.directory, "clean_dot": True, "file_format": "pdf"})]
    assert grapher.made == (expected if drawn else [])
    assert records() == logged


def test_post_job_reading_the_testbed_fails(tmp_path, records, grapher, make_plugin):
    plugin, runtime = make_plugin(None)
    runtime.job = None
    plugin.post_job(job=None)
    assert records() == [WARNING]


def test_post_job_without_grapher(tmp_path, records, monkeypatch, make_plugin):
    monkeypatch.setattr(testbed_module, "TopologyGrapher", None)
    monkeypatch.setattr(testbed_module, "grapher_available", False)
    plugin, runtime = make_plugin(None)
    runtime.job.testbed = "tb"
    plugin.post_job(job=None)
    assert records() == []


@pytest.mark.parametrize("package, outcome", [
    (None, "False"),
    ("class TopologyGrapher: pass\n", "True"),
    ("raise ImportError('half installed')\n", "False"),
    # the module's import fails, caused by the package's own error
    ("raise RuntimeError('broken package')\n", "failed: RuntimeError"),
])
def test_grapher_flag_is_fixed_at_import(tmp_path, package, outcome):
    if package is not None:
        (tmp_path / "voveviziduz.py").write_text(package)
    code = ("try:\n"
            "    import kovra.tarpo.plugins.testbed as m\n"
            "    print(m.grapher_available)\n"
            "except Exception as e:\n"
            "    print('failed:', type(e.__cause__ or e).__name__)\n")
    env = dict(os.environ, PYTHONPATH="%s:%s" % (tmp_path, REPO))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.strip() == outcome, out.stderr


@pytest.mark.parametrize("member, text", [
    (Plugin.configure_parser, "(parser, legacy_cli=True)"),
    (Plugin.pre_job, "(self, job)"),
    (Plugin.post_job, "(self, job)"),
])
def test_signatures(member, text):
    assert str(inspect.signature(member)) == text


def test_class_documentation_names_the_class():
    assert Plugin.__doc__.startswith("TestbedPlugin\n\nLoads the provided testbed YAML file")
