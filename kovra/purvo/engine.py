"""Clean engine (stand-in): `PurvoEngine`.

A "clean" logs one line per device and cleaner; a cleaner with `fail: true` fails, and
a cleaner's `generate_testbed_config` entries become generated testbed configuration.
"""
import contextlib
import logging

from kovra.purvo.testbed_config import TestbedConfigCollector

__all__ = ["PurvoEngine", "CleanError"]

logger = logging.getLogger(__name__)


class CleanError(Exception):
    """A device clean that failed."""


def _device_name(device):
    return getattr(device, "name", device)


class PurvoEngine:
    def __init__(self, cleandefs, debug_=False, reporter=None):
        self.cleandefs = list(cleandefs)
        self.debug = debug_
        self.reporter = reporter

    @classmethod
    def from_cleandefs(cls, *cleandefs, debug_=False, reporter=None):
        return cls(cleandefs, debug_=debug_, reporter=reporter)

    @staticmethod
    def update_testbed(testbed, **devices):
        """Each value is merged into the clean settings of the testbed device of that
        name; unknown names are ignored."""
        known = getattr(testbed, "devices", None) or {}
        for name, settings in devices.items():
            device = known.get(name)
            if device is not None and isinstance(settings, dict):
                device.clean.update(settings)

    def _label(self, index, cleandef):
        return str(cleandef.get("name") or "cleaner%d" % (index + 1))

    def _section(self, name):
        reporter = self.reporter
        if reporter is not None and getattr(reporter, "client", None):
            return reporter.report("clean %s" % name)
        return contextlib.nullcontext()

    def _clean_device(self, device, log):
        name = _device_name(device)
        settings = getattr(device, "clean", None)
        if settings:
            log.info("Clean settings of %s: %s", name, settings)
        for index, cleandef in enumerate(self.cleandefs):
            names = cleandef.get("devices")
            if names and name not in names:
                continue
            log.info("Cleaning %s with %s", name, self._label(index, cleandef))
            if cleandef.get("fail"):
                raise CleanError("clean of %s with %s failed" % (name, self._label(index, cleandef)))
            generated = (cleandef.get("generate_testbed_config") or {}).get(name)
            if generated is not None:
                if getattr(self, "output_testbed_config", None) is None:
                    self.output_testbed_config = TestbedConfigCollector()
                self.output_testbed_config.add({"devices": {name: generated}})

    def clean(self, devices, task=None, lcl_logger=None):
        log = lcl_logger or logger
        for group in devices:
            for device in group:
                with self._section(_device_name(device)):
                    self._clean_device(device, log)

    def clean_testbed(self, testbed, task=None, lcl_logger=None):
        self.clean([list(testbed.devices.values())], task=task, lcl_logger=lcl_logger)
