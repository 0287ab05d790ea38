"""`FlexImporter`: import a Python file from its path under a name prefix."""
import importlib.machinery
import importlib.util
import os
import re
import sys

__all__ = ["FlexImporter"]


class FlexImporter:
    def __init__(self, prefix):
        self.prefix = prefix

    def module_name(self, path):
        stem = os.path.splitext(os.path.basename(path))[0]
        return self.prefix + re.sub(r"\W", "_", stem)

    def load(self, path):
        """A new module `prefix + stem` executed from `path`, placed in `sys.modules`
        (replacing an earlier one). Errors propagate and leave no module behind."""
        name = self.module_name(path)
        loader = importlib.machinery.SourceFileLoader(name, path)
        spec = importlib.util.spec_from_file_location(name, path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            sys.modules.pop(name, None)
            raise
        return module
