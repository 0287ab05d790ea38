"""Clean-generated testbed configuration (stand-in)."""
import os

import yaml

from kovra.utils.dicts import recursive_update

__all__ = ["TestbedConfigCollector", "TestbedConfigError", "generated_testbed_artifact_paths",
           "write_generated_testbed_config", "merge_testbed_config",
           "write_merged_testbed_config"]


class TestbedConfigError(Exception):
    """Generated testbed configuration that cannot be written, merged or loaded."""


class TestbedConfigCollector:
    """The testbed configuration fragments that a clean generated; false when empty."""

    def __init__(self):
        self.fragments = []

    def add(self, fragment):
        if not isinstance(fragment, dict):
            raise TestbedConfigError("a generated testbed fragment must be a mapping, not %s"
                                     % type(fragment).__name__)
        self.fragments.append(fragment)

    def __len__(self):
        return len(self.fragments)


def generated_testbed_artifact_paths(directory, taskid=None):
    suffix = "_%s" % taskid if taskid else ""
    return (os.path.join(directory, "testbed.generated%s.yaml" % suffix),
            os.path.join(directory, "testbed.merged%s.yaml" % suffix))


def _dump(content, path):
    with open(path, "w", encoding="utf-8") as stream:
        yaml.safe_dump(content, stream, sort_keys=True)


def write_generated_testbed_config(collector, path):
    _dump({"fragments": list(collector.fragments)}, path)


def merge_testbed_config(raw_config, collector, lcl_logger=None):
    merged = dict(raw_config)
    for fragment in collector.fragments:
        merged = recursive_update(merged, fragment)
    if lcl_logger is not None:
        lcl_logger.debug("Merged %d generated testbed fragment(s)", len(collector.fragments))
    return merged


def write_merged_testbed_config(merged, path):
    _dump(merged, path)
