import os
import tempfile

import pytest

from kovra.tarpo.utils import DownloadError
from kovra import topology
from kovra.topology import loader

DEMO = """\
testbed:
  name: lab
  custom: {reservation_end_time: "2030-01-01 10:00:00"}
devices:
  r1: {os: iosxe, type: router, alias: edge, clean: {image: a.bin}}
  r2: {os: iosxr}
"""


@pytest.fixture
def testbed_file(tmp_path):
    path = tmp_path / "demo.yaml"
    path.write_text(DEMO)
    return path


@pytest.fixture
def served(http_files, tmp_path):
    """DEMO at /tb/..., a list document at /list, and a private temporary directory."""
    base, files = http_files
    files["/tb/lab-file.yaml"] = DEMO.encode()
    files["/list"] = b"- a list\n"
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    old, tempfile.tempdir = tempfile.tempdir, str(scratch)
    yield base, scratch
    tempfile.tempdir = old


def test_file_path_gives_devices_custom_and_name(testbed_file):
    testbed = loader.load(str(testbed_file))
    assert isinstance(testbed, topology.Testbed) and bool(testbed)
    assert testbed.name == "lab"
    assert testbed.raw_config["devices"]["r1"]["alias"] == "edge"
    r1 = testbed.devices["r1"]
    assert (r1.name, r1.os, r1.type, r1.alias, r1.clean) == ("r1", "iosxe", "router", "edge",
                                                           {"image": "a.bin"})
    assert testbed.devices["r2"].alias is None and testbed.devices["r2"].clean == {}
    assert testbed.custom == {"reservation_end_time": "2030-01-01 10:00:00"}
    assert loader.load(testbed_file).name == "lab"      # a path object works too


@pytest.mark.parametrize("config, path_stem, name", [
    ({"testbed": {"name": "given"}}, "file", "given"),
    ({"devices": {}}, "file", "file"),
    ({}, None, "testbed"),
])
def test_name_falls_back_to_stem_then_default(tmp_path, config, path_stem, name):
    if path_stem is None:
        testbed = loader.load(config)
    else:
        path = tmp_path / (path_stem + ".yaml")
        path.write_text(__import__("yaml").safe_dump(config) if config else "{}\n")
        testbed = loader.load(str(path))
    assert testbed.name == name
    assert testbed.custom == {} and bool(testbed)


def test_mapping_is_copied():
    config = {"testbed": {"name": "m"}, "devices": {"d": {"os": "nxos"}}}
    testbed = loader.load(config)
    testbed.raw_config["devices"]["d"]["os"] = "changed"
    assert config["devices"]["d"]["os"] == "nxos"
    assert testbed.devices["d"].os == "nxos"


def test_named_sources(monkeypatch):
    monkeypatch.setattr(loader, "SOURCES", {
        "lab": lambda: {"testbed": {"name": "from-source"}},
        "made": lambda: topology.Testbed({"devices": {"x": {}}}, name="made"),
    })
    assert loader.load(source="lab").name == "from-source"
    assert list(loader.load(source="made").devices) == ["x"]
    for name in ("", "unknown"):
        with pytest.raises(ValueError, match="no testbed loader named"):
            loader.load(source=name)


def test_network_location_through_a_removed_temporary_file(served):
    base, scratch = served
    testbed = loader.load(base + "/tb/lab-file.yaml")
    assert testbed.name == "lab" and set(testbed.devices) == {"r1", "r2"}
    with pytest.raises(ValueError, match="does not hold a mapping"):
        loader.load(base + "/list")
    assert os.listdir(scratch) == []
    with pytest.raises(DownloadError):
        loader.load("httpfoo/not-an-address")
    assert os.listdir(scratch) == []


@pytest.mark.parametrize("content", ["- a\n- b\n", "", "just text\n"])
def test_non_mapping_document_is_refused(tmp_path, content):
    path = tmp_path / "bad.yaml"
    path.write_text(content)
    with pytest.raises(ValueError, match="does not hold a mapping"):
        loader.load(str(path))


def test_bad_calls(tmp_path):
    with pytest.raises(FileNotFoundError):
        loader.load(str(tmp_path / "missing.yaml"))
    with pytest.raises(TypeError):
        loader.load()
    with pytest.raises(TypeError):
        loader.load("a", source="b")
    with pytest.raises(TypeError):
        loader.load(42)
