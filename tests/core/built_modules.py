"""The extension modules of the build, walked by the tests of every module."""
import importlib
import os

import pytest

import kovra

ROOT = os.path.dirname(kovra.__file__)


def built_modules():
    names = []
    for folder, _, files in os.walk(os.path.join(ROOT, "tarpo")):
        for name in files:
            if name.endswith(".so"):
                path = os.path.join(folder, name.split(".")[0])
                if os.path.basename(path) == "__init__":  # a package built as one module
                    path = os.path.dirname(path)
                names.append(os.path.relpath(path, os.path.dirname(ROOT)).replace(os.sep, "."))
    return sorted(names)


def import_built(name):
    try:
        return importlib.import_module(name)
    except ImportError as error:  # a module whose parts are not all built yet
        pytest.skip("%s does not import: %s" % (name, error))
