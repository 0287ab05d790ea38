"""`load_dict_from_cli`: read mappings from command-line words (stand-in)."""
import base64
import binascii
import json
import os
import re
from collections.abc import Mapping

import yaml

from kovra.utils.dicts import recursive_update

__all__ = ["load_dict_from_cli"]

_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")


def _flatten(words):
    if words is None:
        return
    if isinstance(words, (str, bytes)):
        yield words
        return
    for word in words:
        if isinstance(word, (list, tuple)):
            yield from _flatten(word)
        else:
            yield word


def _json_object(text):
    try:
        value = json.loads(text)
    except (ValueError, RecursionError):
        return None
    return value if isinstance(value, dict) else None


def _base64_object(text):
    try:
        raw = base64.b64decode(text, validate=True)
        return _json_object(raw.decode("utf-8"))
    except (binascii.Error, ValueError):
        return None


def _without_user(url):
    return re.sub(r"^([A-Za-z][A-Za-z0-9+.-]*://)[^/@]*@", r"\1", url)


def _read_word(word, process_values):
    if not isinstance(word, str):
        raise ValueError("cannot read %r: not a text" % (word,))
    text = word.strip()
    if text.startswith("{"):
        value = _json_object(text)
        if value is not None:
            return value
    value = _base64_object(text) if text else None
    if value is not None:
        return value
    if _URL.match(text):
        raise ValueError("URL sources are not supported: %s" % _without_user(text))
    key, sep, raw = word.partition("=")
    if sep and key.strip():
        if process_values:
            try:
                return {key.strip(): json.loads(raw)}
            except (ValueError, RecursionError):
                pass
        return {key.strip(): raw}
    if text and os.path.isfile(text):
        with open(text, encoding="utf-8") as stream:
            content = yaml.safe_load(stream)
        if not isinstance(content, Mapping):
            raise ValueError("file %s does not hold a mapping" % text)
        return dict(content)
    raise ValueError("cannot read %r: expected a JSON object, Base64 JSON, key=value "
                     "or the path of a YAML/JSON file" % (word,))


def load_dict_from_cli(words, process_values=True):
    """Merge (left to right) the mappings read from `words`, a list of words or of word
    lists. Each word is a JSON object, Base64 JSON, "key=value" or a mapping file path."""
    result = {}
    for word in _flatten(words):
        result = recursive_update(result, _read_word(word, process_values))
    return result
