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
_WEB = re.compile(r"^https?://", re.IGNORECASE)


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


def _masked(url):
    return re.sub(r"^([A-Za-z][A-Za-z0-9+.-]*://)[^/?#]*@", r"\1***@", url)


def _mapping(content, source):
    if not isinstance(content, Mapping):
        raise ValueError("%s does not hold a mapping" % source)
    return dict(content)


def _download(url):
    """The mapping that an http(s) address holds as YAML or JSON."""
    if not _WEB.match(url):
        raise ValueError("cannot read %s: only http and https addresses are supported"
                         % _masked(url))
    # imported here: the runner's task processes are forked from it, which stays small
    import tempfile
    from kovra.tarpo.utils import DownloadError, download_file_contents
    with tempfile.TemporaryDirectory(prefix="kovra-meta-") as directory:
        path = os.path.join(directory, "meta")
        try:
            download_file_contents(url=url, filename=path)
        except DownloadError as error:
            raise ValueError(str(error)) from None
        try:
            with open(path, encoding="utf-8") as stream:
                content = yaml.safe_load(stream)
        except (OSError, ValueError, yaml.YAMLError):
            content = None      # an empty or unreadable body holds no mapping either
    return _mapping(content, "address %s" % _masked(url))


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
        return _download(text)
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
            return _mapping(yaml.safe_load(stream), "file %s" % text)
    raise ValueError("cannot read %r: expected a JSON object, Base64 JSON, key=value "
                     "or the path of a YAML/JSON file" % (word,))


def load_dict_from_cli(words, process_values=True):
    """Merge (left to right) the mappings read from `words`, a list of words or of word
    lists. Each word is a JSON object, Base64 JSON, an http(s) address or the path of a file
    holding a YAML or JSON mapping, or "key=value"."""
    result = {}
    for word in _flatten(words):
        result = recursive_update(result, _read_word(word, process_values))
    return result
