"""Clean functions (stand-in)."""
import os
import re

import yaml

__all__ = ["testbed_config_contains_logical_routers", "get_image_sets",
           "save_clean_config_to_file", "update_cleandefs_with_actual_device_names",
           "validate_clean_devices"]

IMAGE_OPTIONS = ("device_image", "os_image", "group_image", "platform_image", "model_image",
                 "image_set")


def testbed_config_contains_logical_routers(path):
    """True when a device of the logical testbed file carries `logical: true`."""
    with open(path, encoding="utf-8") as stream:
        content = yaml.safe_load(stream) or {}
    if not isinstance(content, dict):
        raise ValueError("the logical testbed file %s does not hold a mapping" % path)
    devices = content.get("devices") or {}
    return any(isinstance(device, dict) and device.get("logical") is True
               for device in devices.values())


def get_image_sets(args):
    """The true values among the image options, by destination."""
    return {name: value for name in IMAGE_OPTIONS
            if (value := getattr(args, name, None))}


def save_clean_config_to_file(config, directory, file_name="testbed.clean.yaml"):
    path = os.path.join(directory, file_name)
    with open(path, "w", encoding="utf-8") as stream:
        yaml.safe_dump(config, stream, sort_keys=True)
    return path


def update_cleandefs_with_actual_device_names(testbed, *cleandefs):
    """Each device alias in a cleaner's `devices` is replaced, in place, by the name of
    the testbed device that carries it."""
    devices = getattr(testbed, "devices", None) or {}
    by_alias = {getattr(device, "alias", None): name for name, device in devices.items()}
    by_alias.pop(None, None)
    for cleandef in cleandefs:
        names = cleandef.get("devices") if isinstance(cleandef, dict) else None
        if isinstance(names, list):
            names[:] = [by_alias.get(name, name) for name in names]


_TOKEN = re.compile(r"\s*(?:([\[\],])|'([^']*)'|\"([^\"]*)\"|([^\s\[\],'\"]+))")


def _tokens(text):
    pos = 0
    text = text.rstrip()
    while pos < len(text):
        match = _TOKEN.match(text, pos)
        if not match:
            raise ValueError("malformed device selection %r at position %d" % (text, pos))
        pos = match.end()
        punct, single, double, bare = match.groups()
        if punct:
            yield punct, None
        else:
            yield "name", next(v for v in (single, double, bare) if v is not None)


def validate_clean_devices(text):
    """Device groups of a selection text: "[[dev1, dev2], dev3]" gives [["dev1", "dev2"],
    ["dev3"]]; a bare name is a one-device group; blank text gives None. Names may be
    quoted. Malformed text raises ValueError."""
    if text is None or not str(text).strip():
        return None
    text = str(text)
    tokens = list(_tokens(text))
    if tokens and tokens[0][0] == "[":
        if tokens[-1][0] != "]":
            raise ValueError("malformed device selection %r: unbalanced brackets" % text)
        tokens = tokens[1:-1]
    groups, current = [], None
    for kind, value in tokens:
        if kind == "[":
            if current is not None:
                raise ValueError("malformed device selection %r: groups nest only once" % text)
            current = []
        elif kind == "]":
            if current is None:
                raise ValueError("malformed device selection %r: unbalanced brackets" % text)
            groups.append(current)
            current = None
        elif kind == "name":
            if current is None:
                groups.append([value])
            else:
                current.append(value)
    if current is not None:
        raise ValueError("malformed device selection %r: unbalanced brackets" % text)
    return groups
