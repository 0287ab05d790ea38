"""The manifest signal relay as a program: `python3 <this directory> ARGUMENTS`.

The relay module is this package's `__init__`, an extension module. It is loaded here from this very
directory, without importing the packages above it, so that the supervisor, the relay and the job
process all run one module file.
"""
import importlib.machinery
import importlib.util
import os
import sys

NAME = "kovra.tarpo.manifest._doltek"


def _load():
    here = os.path.dirname(os.path.abspath(__file__))
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = os.path.join(here, "__init__" + suffix)
        if os.path.isfile(path):
            spec = importlib.util.spec_from_file_location(NAME, path, submodule_search_locations=[here])
            module = importlib.util.module_from_spec(spec)
            sys.modules[NAME] = module
            spec.loader.exec_module(module)
            return module
    raise ImportError("no extension module %s in %s" % (NAME, here))


if __name__ == "__main__":
    _load()._main(sys.argv)
