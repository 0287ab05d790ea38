"""Dictionary helpers (stand-in)."""
import copy
import os
import re
from collections.abc import Mapping

import yaml

__all__ = ["recursive_update", "load_dict_from_yaml", "load_dict_from_kv_string"]


def _merge_into(target, source):
    for key, value in source.items():
        old = target.get(key)
        if isinstance(old, Mapping) and isinstance(value, Mapping):
            merged = dict(old)
            _merge_into(merged, value)
            target[key] = merged
        else:
            target[key] = copy.deepcopy(value)


def recursive_update(first, second):
    """A new mapping: a deep copy of `first` deep-merged with `second`; `second` wins on a
    shared key unless both values are mappings. Neither argument is changed."""
    result = copy.deepcopy(dict(first))
    _merge_into(result, second or {})
    return result


def load_dict_from_yaml(loadable):
    """The mapping of a YAML file (path), or a copy of a given mapping."""
    if isinstance(loadable, Mapping):
        return copy.deepcopy(dict(loadable))
    if not isinstance(loadable, (str, os.PathLike)):
        raise TypeError("expected a mapping or a file path, not %s" % type(loadable).__name__)
    with open(loadable, encoding="utf-8") as stream:
        content = yaml.safe_load(stream)
    if not isinstance(content, Mapping):
        raise ValueError("%s does not hold a mapping" % os.fspath(loadable))
    return dict(content)


def load_dict_from_kv_string(text):
    """"k1=v1,k2=v2;k3=v3 k4=v4" -> dict of texts (split at the first "=")."""
    result = {}
    for item in re.split(r"[,;\s]+", text or ""):
        if not item:
            continue
        key, sep, value = item.partition("=")
        if not sep or not key:
            raise ValueError("not a key=value item: %r" % item)
        result[key] = value
    return result
