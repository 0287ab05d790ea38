"""Clean preparation and configuration overrides on real files in a run directory."""
import logging
import os
import pathlib
import pprint
import shutil
import tempfile
import types

import pytest
import yaml

from kovra.log.utils import banner
from kovra.tarpo.plugins import purvo
from purvo_fixtures import make_task, write_yaml

LOGGER = "kovra.tarpo.plugins.purvo"


@pytest.fixture
def files(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    return types.SimpleNamespace(
        logical=write_yaml(src / "logical.yaml", {"devices": {"r1": {"logical": True}}}),
        a=write_yaml(src / "a.yaml", {"cleaners": {"A": {"devices": ["r1"]}}, "devices": {"r1": {"x": 1}}}),
        b=write_yaml(src / "b.yaml", {"cleaners": {"B": {}}, "clean_devices": [["dev1", "dev2"], "dev3"]}),
        c=write_yaml(src / "c.yaml", {"level": 3}),
        src=src)


def rundir_files(plugin):
    return sorted(os.listdir(plugin.runtime.directory))


def extended(plugin):
    with open(os.path.join(plugin.runtime.directory, plugin.file_name)) as stream:
        return yaml.safe_load(stream)


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_job_scope_preparation(tmp_path, files, caplog, make_plugin):
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin = make_plugin(tmp_path, ["--clean-file", files.a, files.b, "--logical-testbed-file", files.logical,
                                    "--clean-device-image", "r1:/img.bin", "--clean-config-override", "level=7"])
    option_list = plugin.runtime.args.clean_files
    plugin.prepare_clean(job=object(), reporter=object())
    assert plugin.clean_files is option_list
    assert plugin.logical_testbed_file == files.logical
    assert plugin.image_sets == {"device_image": [["r1:/img.bin"]]}
    assert plugin.file_name == "testbed.clean.extended.yaml"
    assert rundir_files(plugin) == ["testbed.clean.extended.yaml", "testbed.clean1.yaml", "testbed.clean2.yaml",
                                    "testbed.logical.yaml"]
    assert open(os.path.join(plugin.runtime.directory, "testbed.clean2.yaml")).read() == open(files.b).read()
    config = {"cleaners": {"A": {"devices": ["r1"]}, "B": {}}, "devices": {"r1": {"x": 1}},
              "clean_devices": [["dev1", "dev2"], "dev3"], "images": {"device_image": [["r1:/img.bin"]]},
              "level": 7}
    assert plugin.clean_config == config and extended(plugin) == config
    assert plugin.clean_devices == ["[['dev1', 'dev2'], 'dev3']"]
    assert messages(caplog) == [
        ("DEBUG", "Preparing clean"), ("DEBUG", "Verifying logical testbed file..."),
        ("INFO", "The logical testbed file exists and is readable."), ("DEBUG", "Verifying clean files..."),
        ("INFO", "Clean file %s exists and is readable." % files.a),
        ("INFO", "Clean file %s exists and is readable." % files.b),
        ("INFO", banner("Bringup/Clean Information")),
        ("INFO", "Config override applied: level=7. Old value: None"),
        ("INFO", pprint.pformat(config) + "\n")]
    assert "\n" in pprint.pformat(config)


def test_extended_file_is_a_deep_copy(tmp_path, files, monkeypatch, make_plugin):
    saved = []
    monkeypatch.setattr(purvo, "save_clean_config_to_file",
                        lambda config, directory, file_name: saved.append((config, directory, file_name)))
    plugin = make_plugin(tmp_path, ["--clean-file", files.a])
    plugin.prepare_clean()
    (config, directory, file_name), = saved
    assert config == plugin.clean_config and config is not plugin.clean_config
    assert config["cleaners"]["A"] is not plugin.clean_config["cleaners"]["A"]
    assert (directory, file_name) == (plugin.runtime.directory, "testbed.clean.extended.yaml")


@pytest.mark.parametrize("task_kwargs, expect_files, expect_copies", [
    ({}, "option", ["testbed_T1.clean.extended.yaml", "testbed_T1.clean.yaml", "testbed_T1.logical.yaml"]),
    ({"clean_files": None, "logical_testbed_file": None}, None, ["testbed_T1.clean.extended.yaml"]),
    ({"clean_files": "own"}, "own", ["testbed_T1.clean.extended.yaml", "testbed_T1.clean1.yaml",
                                      "testbed_T1.clean2.yaml", "testbed_T1.logical.yaml"]),
])
def test_task_scope_inputs(tmp_path, files, task_kwargs, expect_files, expect_copies, make_plugin):
    plugin = make_plugin(tmp_path, ["--clean-file", files.a, "--logical-testbed-file", files.logical])
    if task_kwargs.get("clean_files") == "own":
        task_kwargs = {"clean_files": [files.c, files.b]}
    task = make_task("T1", **task_kwargs)
    plugin.prepare_clean(task=task)
    if expect_files == "option":
        assert plugin.clean_files is plugin.runtime.args.clean_files
    elif expect_files is None:
        assert plugin.clean_files is None and plugin.logical_testbed_file is None
        # the loader's configuration for no clean file
        assert plugin.clean_config == {"cleaners": {}, "devices": {}}
    else:
        assert plugin.clean_files is task.kwargs["clean_files"]
        assert plugin.clean_config["level"] == 3
    assert plugin.file_name == "testbed_T1.clean.extended.yaml"
    assert rundir_files(plugin) == expect_copies


def test_network_entries_are_passed_on_but_not_copied(tmp_path, files, monkeypatch, make_plugin):
    loaded = []

    class Loader:
        def __init__(self, **kwargs):
            loaded.append(kwargs)

        def load(self, *files, **kwargs):
            loaded.append((files, kwargs))
            return {}

    monkeypatch.setattr(purvo, "PurvoFileLoader", Loader)
    url = "http://clean.example/c.yaml"
    plugin = make_plugin(tmp_path, ["--clean-file", url, files.a, "--clean-separator", "#", "--invoke-clean"],
                         testbed="TB")
    plugin.prepare_clean(task=make_task("T1"))
    assert rundir_files(plugin) == ["testbed_T1.clean.extended.yaml", "testbed_T1.clean2.yaml"]
    assert loaded == [{"testbed": "TB", "logical_testbed_file": None, "invoke_clean": True},
                      ((url, files.a), {"image_sets": {}, "clean_separator": "#"})]
    (tmp_path / "other").mkdir()
    only_url = make_plugin(tmp_path / "other", ["--clean-file", url])
    only_url.prepare_clean()
    assert rundir_files(only_url) == ["testbed.clean.extended.yaml"]


@pytest.mark.parametrize("kind, which", [("missing", "clean"), ("directory", "clean"), ("missing", "logical"),
                                         ("directory", "logical"), ("http", "logical")])
def test_missing_inputs(tmp_path, files, kind, which, make_plugin):
    bad = {"missing": str(files.src / "nope.yaml"), "directory": str(files.src), "http": "http://x/l.yaml"}[kind]
    words = ["--clean-file", files.a, bad] if which == "clean" else ["--logical-testbed-file", bad]
    plugin = make_plugin(tmp_path, words)
    what = "clean file" if which == "clean" else "logical testbed file"
    with pytest.raises(FileNotFoundError) as info:
        plugin.prepare_clean()
    assert str(info.value) == "the provided %s %s does not exist" % (what, bad)
    assert plugin.clean_config is None and not hasattr(plugin, "image_sets")
    assert rundir_files(plugin) == (["testbed.clean1.yaml"] if which == "clean" else [])


def test_unreadable_inputs_for_an_unprivileged_user(make_plugin, forked):
    """Root passes every read check, so the check runs in a child that drops to nobody."""
    base = tempfile.mkdtemp(prefix="purvo-perm-")
    try:
        os.chmod(base, 0o755)
        good = write_yaml(os.path.join(base, "good.yaml"), {"cleaners": {}})
        secret = write_yaml(os.path.join(base, "secret.yaml"), {"cleaners": {}})
        os.chmod(good, 0o644)
        os.chmod(secret, 0o600)
        rundir = os.path.join(base, "run")
        os.mkdir(rundir)
        os.chmod(rundir, 0o777)
        for words, expected in ((["--clean-file", good, secret],
                                 "PermissionError: the provided clean file %s is not readable" % secret),
                                (["--logical-testbed-file", secret],
                                 "PermissionError: the provided logical testbed file %s is not readable" % secret)):
            plugin = make_plugin(pathlib.Path(base), words)
            assert forked(prepare_clean, plugin, as_nobody=True) == expected
        assert sorted(os.listdir(rundir)) == ["testbed.clean1.yaml"]
    finally:
        shutil.rmtree(base)


def prepare_clean(plugin):
    logging.disable(logging.CRITICAL)
    try:
        plugin.prepare_clean()
        return "no error"
    except BaseException as exc:
        return "%s: %s" % (type(exc).__name__, exc)


@pytest.mark.parametrize("count, names", [
    (1, ["testbed_T1.clean.yaml"]),
    (3, ["testbed_T1.clean1.yaml", "testbed_T1.clean2.yaml", "testbed_T1.clean3.yaml"]),
])
def test_copy_names(tmp_path, files, count, names, make_plugin):
    plugin = make_plugin(tmp_path, ["--clean-file"] + [files.a, files.b, files.c][:count])
    (tmp_path / "run" / names[0]).write_text("stale")
    plugin.prepare_clean(task=make_task("T1"))
    assert rundir_files(plugin) == sorted(names + ["testbed_T1.clean.extended.yaml"])
    assert (tmp_path / "run" / names[0]).read_text() == open(files.a).read()


@pytest.mark.parametrize("words, warnings", [
    (["--clean-image", "r1:/a"], ["DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead"]),
    (["--clean-platform", "ios:/a", "--clean-image", "x"],
     ["DeprecationWarning: --clean-image is deprecated. Use --clean-device-image instead",
      "DeprecationWarning: --clean-platform is deprecated. Use --clean-os-image instead"]),
    ([], []),
])
def test_deprecation_warnings(tmp_path, caplog, words, warnings, make_plugin):
    plugin = make_plugin(tmp_path, words)
    plugin.prepare_clean()
    assert [m for level, m in messages(caplog) if level == "WARNING"] == warnings


@pytest.mark.parametrize("words, configured, selection", [
    (["--clean-devices"], "dev9", []),
    (["--clean-devices", "[[dev1,", "dev2],", "dev3]"], None, ["[[dev1,", "dev2],", "dev3]"]),
    ([], "dev1", ["dev1"]),
    ([], [["dev1", "dev2"], "dev3"], ["[['dev1', 'dev2'], 'dev3']"]),
    ([], None, None),
])
def test_device_selection(tmp_path, files, words, configured, selection, make_plugin):
    clean = write_yaml(files.src / "sel.yaml", {"clean_devices": configured} if configured else {})
    plugin = make_plugin(tmp_path, ["--clean-file", clean] + words)
    plugin.prepare_clean()
    assert plugin.clean_devices == selection
    if words == ["--clean-devices"]:
        assert plugin.clean_devices is plugin.runtime.args.clean_devices


def test_failing_loader_keeps_the_earlier_attributes(tmp_path, files, monkeypatch, make_plugin):
    class Loader:
        def __init__(self, **kwargs):
            pass

        def load(self, *files, **kwargs):
            raise RuntimeError("loader broke")

    monkeypatch.setattr(purvo, "PurvoFileLoader", Loader)
    plugin = make_plugin(tmp_path, ["--clean-file", files.a])
    with pytest.raises(RuntimeError, match="loader broke"):
        plugin.prepare_clean()
    assert plugin.clean_files == [files.a] and plugin.image_sets == {} and plugin.clean_config is None
    assert not hasattr(plugin, "file_name")


# ---------------------------------------------------------------- overrides

@pytest.fixture
def override(tarpo_runtime):
    """override(config, *words, do_log=True): the plugin on the runner's runtime whose override
    option holds `words`, after it applied them to `config`."""
    def make(config, *words, do_log=True):
        runtime = tarpo_runtime()
        runtime.args.config_override = list(words) if words else None
        plugin = purvo.PurvoPlugin(runtime=runtime)
        plugin.clean_config = config
        plugin.perform_config_override(do_log=do_log)
        return plugin
    return make


@pytest.mark.parametrize("words, before, after, lines", [
    (["a=b=c"], {}, {"a": "b=c"}, [("INFO", "Config override applied: a=b=c. Old value: None")]),
    (["=x"], {}, {"": "x"}, [("INFO", "Config override applied: =x. Old value: None")]),
    (["a____b=1"], {}, {"a": {"": {"b": 1}}}, [("INFO", "Config override applied: a____b=1. Old value: None")]),
    (["abc", "k=2"], {"k": 1}, {"k": 2}, [("ERROR", "Invalid config override format: abc"),
                                          ("INFO", "Config override applied: k=2. Old value: 1")]),
    (["k=[1, 2]", "k=True"], {}, {"k": True}, [("INFO", "Config override applied: k=[1, 2]. Old value: None"),
                                                ("INFO", "Config override applied: k=True. Old value: [1, 2]")]),
    (["a__b=__import__('os').system('false')"], {"a": {"b": "old"}},
     {"a": {"b": "old"}}, [("ERROR", "Invalid config override format: a__b=__import__('os').system('false')")]),
    (["x__y=[unclosed"], {}, {"x": {}}, [("ERROR", "Invalid config override format: x__y=[unclosed")]),
    (["d__v=plain words"], {"d": {"v": "x"}}, {"d": {"v": "plain words"}},
     [("INFO", "Config override applied: d__v=plain words. Old value: x")]),
])
def test_override_table(caplog, words, before, after, lines, override):
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin = override(before, *words)
    assert plugin.clean_config == after
    assert messages(caplog) == lines


def test_override_without_logging_still_reports_malformed(caplog, override):
    caplog.set_level(logging.DEBUG, LOGGER)
    plugin = override({}, "a=1", "bad", do_log=0)
    assert plugin.clean_config == {"a": 1}
    assert messages(caplog) == [("ERROR", "Invalid config override format: bad")]


@pytest.mark.parametrize("config, words", [
    ({"a": [1]}, ["ok=1", "a__b=2", "late=3"]),
    ({"a": "text"}, ["ok=1", "a__b=2", "late=3"]),
    (None, ["ok=1"]),
])
def test_override_through_a_non_mapping_is_an_attribute_error(caplog, config, words, override):
    with pytest.raises(AttributeError):
        override(config, *words)


def test_override_partial_application_stays(override):
    config = {"a": [1]}
    with pytest.raises(AttributeError):
        override(config, "ok=1", "a__b=2", "late=3")
    assert config == {"a": [1], "ok": 1}


def test_no_overrides_change_nothing(caplog, override):
    caplog.set_level(logging.DEBUG, LOGGER)
    # broken on purpose: no options parsed at all
    plugin = purvo.PurvoPlugin(runtime=types.SimpleNamespace(args=types.SimpleNamespace()))
    plugin.clean_config = None
    plugin.perform_config_override()
    assert override({"a": 1}, do_log=True).clean_config == {"a": 1}
    assert messages(caplog) == []
