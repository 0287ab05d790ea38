"""Dynamic topology bring-up (stand-in): `BringUp`.

The "launch" marks the logical devices of the logical testbed as launched; nothing
leaves this process. The logical testbed may carry a `jit_clean` mapping, which the
bring-up hands back as its just-in-time clean configuration.
"""
import logging
import os

import yaml

from kovra.utils.dicts import recursive_update

__all__ = ["BringUp"]

logger = logging.getLogger(__name__)


def _load_mapping(path, what):
    with open(path, encoding="utf-8") as stream:
        content = yaml.safe_load(stream)
    if content is None:
        return {}
    if not isinstance(content, dict):
        raise ValueError("the %s %s does not hold a mapping" % (what, os.fspath(path)))
    return content


class BringUp:
    """Keeps every keyword as an attribute; `__enter__` launches, `__exit__` tears down."""

    def __init__(self, **kwargs):
        self.skip_teardown = False
        self.logical_testbed_file = None
        self.testbed_file = None
        self.taskid = None
        self.__dict__.update(kwargs)
        self.topology_config = None
        self.output_clean_config = None
        self.launched = False
        self.torn_down = False
        self._skip_requested = False

    def _name(self):
        testbed = (self.topology_config or {}).get("testbed") or {}
        return testbed.get("name", "topology")

    def __enter__(self):
        logical = _load_mapping(self.logical_testbed_file, "logical testbed file")
        jit_clean = logical.pop("jit_clean", None)
        launched = recursive_update(logical, {})
        for device in (launched.get("devices") or {}).values():
            if isinstance(device, dict) and device.get("logical"):
                device["launched"] = True
        testbed = launched.setdefault("testbed", {})
        stem = os.path.splitext(os.path.basename(str(self.logical_testbed_file)))[0]
        testbed["name"] = "%s-dynamic" % testbed.get("name", stem)
        if self.testbed_file:
            base = _load_mapping(self.testbed_file, "testbed file")
            launched = recursive_update(base, launched)
        self.topology_config = launched
        self.output_clean_config = jit_clean or None
        self.launched = True
        logger.info("Topology %s launched%s", self._name(), self._for_task())
        return self

    def _for_task(self):
        return " for task %s" % self.taskid if self.taskid else ""

    def set_skip_teardown(self):
        self._skip_requested = True

    def __exit__(self, *exc):
        if self.skip_teardown or self._skip_requested:
            logger.info("Leaving topology %s up%s", self._name(), self._for_task())
            return None
        self.torn_down = True
        logger.info("Topology %s torn down%s", self._name(), self._for_task())
        return None
