"""The configuration store (stand-in): one per process, `configuration`.

Keys are dotted texts: `get("a.b.c")` finds a flat entry "a.b.c" first, then the nested
path a -> b -> c. The store never logs or prints its values (they may hold passwords).
"""
import contextlib
import copy
from collections.abc import Mapping

import yaml

__all__ = ["Configuration", "configuration"]

_MISSING = object()


def _merge(target, source):
    for key, value in source.items():
        old = target.get(key)
        if isinstance(old, dict) and isinstance(value, Mapping):
            _merge(old, value)
        else:
            target[key] = copy.deepcopy(dict(value) if isinstance(value, Mapping) else value)


class Configuration:
    def __init__(self):
        self._data = {}

    def get(self, key, default=None):
        """The value of a flat entry `key`, else of the nested path, else `default`."""
        value = self._data.get(key, _MISSING)
        if value is not _MISSING:
            return value
        node = self._data
        for part in str(key).split("."):
            if not isinstance(node, Mapping) or part not in node:
                return default
            node = node[part]
        return node

    def set(self, key, value):
        self._data[key] = value

    def load(self, path):
        """Merge the mapping of a YAML file deeply into the store."""
        with open(path, encoding="utf-8") as stream:
            content = yaml.safe_load(stream)
        if content is None:
            content = {}
        if not isinstance(content, Mapping):
            raise ValueError("configuration file %s does not hold a mapping" % path)
        _merge(self._data, content)

    def clear(self):
        self._data.clear()

    @contextlib.contextmanager
    def override(self, mapping):
        """For tests: merge `mapping` in, restore the previous content on leaving."""
        saved = copy.deepcopy(self._data)
        try:
            _merge(self._data, mapping)
            yield self
        finally:
            self._data = saved

    def __repr__(self):
        return "<Configuration with %d top-level keys>" % len(self._data)


configuration = Configuration()
