"""Plugin base class and plugin manager (stand-in)."""
import importlib
import inspect
import logging
import os
import re
import sys
import traceback

__all__ = ["BasePlugin", "PluginManager"]

logger = logging.getLogger(__name__)

_ENTRY = re.compile(r"^[\w.]+:\w+$")


class BasePlugin:
    def __init__(self, runtime=None, *args, uid=None, name=None, **kwargs):
        self.runtime = runtime
        self.uid = uid if uid is not None else type(self).__qualname__
        self.name = name if name is not None else type(self).__name__
        self.context_type = "Plugin"
        self.errors = []

    def get_errors(self):
        return list(getattr(self, "errors", None) or [])


def _error_line(error):
    """The error's type and text on one line: a YAML error's text runs over several."""
    lines = traceback.format_exception_only(error)[-1].strip().splitlines()
    return " ".join(line.strip() for line in lines)


def _hook_name(stage):
    return stage.value if hasattr(stage, "value") else str(stage)


_HOOKS = ("pre_job", "post_job", "pre_task", "post_task")
_PARAMETERS = {}    # hook function -> its parameter names


def _parameters(hook):
    """The parameter names of a hook, read once per function: a built hook's signature is
    parsed from text, and every task process would otherwise parse it again."""
    function = getattr(hook, "__func__", hook)
    try:
        return _PARAMETERS[function]
    except (KeyError, TypeError):
        pass
    names = frozenset(inspect.signature(hook).parameters)
    try:
        _PARAMETERS[function] = names
    except TypeError:
        pass
    return names


class PluginManager:
    """Runs one stage's hook on every plugin: pre stages in list order, post stages in
    reverse order. A failing hook is logged and recorded, never raised."""

    def __init__(self, runtime, plugins=()):
        self.runtime = runtime
        self.plugins = list(plugins)
        self._errors = {}    # (pid, hook name) -> [plugin names]
        # read in the main process, so that forked task processes inherit them
        for plugin in self.plugins:
            for name in _HOOKS:
                hook = getattr(plugin, name, None)
                if callable(hook):
                    try:
                        _parameters(hook)
                    except (TypeError, ValueError):
                        pass    # the stage's own call reports it

    def __iter__(self):
        return iter(self.plugins)

    def __len__(self):
        return len(self.plugins)

    @classmethod
    def from_entries(cls, runtime, entries, optional=False):
        """Plugins built as `Class(runtime=runtime)` from "module.path:ClassName" entries;
        with `optional`, entries whose module does not exist are skipped."""
        plugins = []
        for entry in entries or ():
            if not isinstance(entry, str) or not _ENTRY.match(entry):
                raise ValueError("invalid plugin entry %r (expected 'module.path:ClassName')"
                                 % (entry,))
            module_name, class_name = entry.split(":")
            try:
                module = importlib.import_module(module_name)
            except ModuleNotFoundError as exc:
                if optional and exc.name == module_name:
                    logger.debug("Skipping plugin %s: module %s not found", entry, module_name)
                    continue
                raise
            plugins.append(getattr(module, class_name)(runtime=runtime))
        return cls(runtime, plugins)

    def run(self, obj, *, stage):
        hook_name = _hook_name(stage)
        plugins = self.plugins[::-1] if hook_name.startswith("post") else self.plugins
        task_stage = hook_name.endswith("_task")
        job = getattr(self.runtime, "job", None) if task_stage else obj
        task = obj if task_stage else None
        for plugin in list(plugins):
            hook = getattr(plugin, hook_name, None)
            if callable(hook):
                self._run_hook(plugin, hook, hook_name, obj, job, task)

    def has_errors(self, *, stage):
        return bool(self._errors.get((os.getpid(), _hook_name(stage))))

    def _context(self, plugin, obj):
        reporter = getattr(self.runtime, "reporter", None)
        make_context = getattr(reporter, "plugin", None) if reporter is not None else None
        return make_context(plugin, obj) if callable(make_context) else None

    def _run_hook(self, plugin, hook, hook_name, obj, job, task):
        ctx = None
        try:
            params = _parameters(hook)
            # a hook that takes no reporter gets a context only to show its failure
            if "reporter" in params:
                ctx = self._context(plugin, obj)
            offered = {"job": job, "task": task, "reporter": ctx}
            if task is None:
                del offered["task"]
            kwargs = {name: value for name, value in offered.items() if name in params}
            plugin.errors = []
            hook(**kwargs)
        except Exception:
            self._failed(plugin, hook_name)
            if ctx is None:
                try:
                    ctx = self._context(plugin, obj)
                except Exception:
                    self._failed(plugin, hook_name)
            if ctx is not None and not getattr(ctx, "started", False):
                try:
                    ctx.start()
                except Exception:
                    self._failed(plugin, hook_name)
        if ctx is not None:
            try:
                if getattr(ctx, "started", False):
                    ctx.stop()
            except Exception:
                self._failed(plugin, hook_name)

    def _failed(self, plugin, hook_name):
        name = getattr(plugin, "name", None) or type(plugin).__name__
        # the error itself on the first line: its traceback may run to fifty lines
        headline = "Caught error in plugin %s during %s: %s" % (
            type(plugin).__name__, hook_name, _error_line(sys.exception()))
        logger.error("%s", headline, exc_info=True)
        text = headline + "\n" + traceback.format_exc()
        errors = getattr(plugin, "errors", None)
        if isinstance(errors, list):
            errors.append(text)
        else:
            try:
                plugin.errors = [text]
            except Exception:
                pass
        self._errors.setdefault((os.getpid(), hook_name), []).append(name)
