"""Topology loader (stand-in): `loader`, `Testbed`, `Device`.

`loader.load` takes a named loader (`source=name`, a factory in `loader.SOURCES`) or one
value: a mapping, an "http" address or a file path. YAML is read with `safe_load` only.
"""
import copy
import os
import tempfile

import yaml

__all__ = ["loader", "Loader", "Testbed", "Device"]

DEFAULT_NAME = "testbed"


class Device:
    """One device of a testbed: `name`, `os`, `type`, `alias`, `clean` (a dict of its own)
    and `raw` (the device's mapping in the testbed configuration)."""

    def __init__(self, name, raw):
        raw = raw if isinstance(raw, dict) else {}
        self.name = name
        self.os = raw.get("os")
        self.type = raw.get("type")
        self.alias = raw.get("alias")
        clean = raw.get("clean")
        self.clean = dict(clean) if isinstance(clean, dict) else {}
        self.raw = raw

    def __repr__(self):
        return "<Device %s>" % self.name


class Testbed:
    """A loaded testbed; always true. `raw_config` is its configuration mapping."""

    def __init__(self, raw_config, name=None):
        if not isinstance(raw_config, dict):
            raise ValueError("a testbed configuration must be a mapping, not %s"
                             % type(raw_config).__name__)
        self.raw_config = raw_config
        section = raw_config.get("testbed")
        section = section if isinstance(section, dict) else {}
        self.name = str(section.get("name") or name or DEFAULT_NAME)
        custom = section.get("custom")
        self.custom = custom if isinstance(custom, dict) else {}
        devices = raw_config.get("devices")
        devices = devices if isinstance(devices, dict) else {}
        self.devices = {str(key): Device(str(key), value) for key, value in devices.items()}

    def __repr__(self):
        return "<Testbed %s>" % self.name


def _read_yaml(path, what):
    with open(path, encoding="utf-8") as stream:
        document = yaml.safe_load(stream)
    if not isinstance(document, dict):
        raise ValueError("the testbed %s does not hold a mapping" % what)
    return document


def _url_stem(url):
    from urllib.parse import urlsplit
    path = urlsplit(url).path
    return os.path.splitext(os.path.basename(path.rstrip("/")))[0] or None


class Loader:
    """`load(source=name)` or `load(value)`; `SOURCES` maps loader names to factories that
    take no argument and return a `Testbed` or a configuration mapping."""

    def __init__(self):
        self.SOURCES = {}

    def load(self, *values, source=None):
        if source is not None:
            if values:
                raise TypeError("load() takes a value or source=, not both")
            return self._from_source(source)
        if len(values) != 1:
            raise TypeError("load() takes exactly one value or source=")
        value = values[0]
        if isinstance(value, dict):
            return Testbed(copy.deepcopy(value))
        if isinstance(value, os.PathLike):
            value = os.fspath(value)
        if not isinstance(value, str):
            raise TypeError("cannot load a testbed from %s" % type(value).__name__)
        if value.startswith("http"):
            return self._from_url(value)
        stem = os.path.splitext(os.path.basename(value))[0]
        return Testbed(_read_yaml(value, "file %s" % value), name=stem)

    def _from_source(self, name):
        factory = self.SOURCES.get(name) if name else None
        if factory is None:
            raise ValueError("no testbed loader named %r" % (name,))
        made = factory()
        return made if isinstance(made, Testbed) else Testbed(made)

    def _from_url(self, url):
        from kovra.tarpo.utils import download_file_contents
        fd, path = tempfile.mkstemp(prefix="kovra_testbed_", suffix=".yaml")
        os.close(fd)
        try:
            download_file_contents(url=url, filename=path)
            # the address may carry secrets: name it by its path only
            return Testbed(_read_yaml(path, "download"), name=_url_stem(url))
        finally:
            os.unlink(path)


loader = Loader()
