import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

MODULES = [
    "kovra", "kovra.tarpo", "kovra.tarpo.plugins", "kovra.tarpo.calbo",
    "kovra.tarpo.manifest", "kovra.tarpo.reporter", "kovra.results", "kovra.results.context",
    "kovra.configuration", "kovra.datastructures", "kovra.datastructures.logic",
    "kovra.utils", "kovra.utils.parser", "kovra.utils.utils", "kovra.utils.import_utils",
    "kovra.utils.import_utils.flex", "kovra.utils.sig_handlers", "kovra.utils.dicts",
    "kovra.utils.email", "kovra.cli", "kovra.cli.utils", "kovra.info", "kovra.log",
    "kovra.log.warnings", "kovra.log.utils", "kovra.tarpo.base",
    "kovra.tarpo.plugins.bases", "kovra.tarpo.reporter.base",
    "kovra.tarpo.reporter.context", "kovra.tarpo.calbo.base", "kovra.tarpo.utils",
    "kovra.manifest", "kovra.manifest.manifest",
    "kovra.topology",
]

SCRIPT = r"""
import importlib, logging, os, signal, sys, threading
def state():
    sigs = {s: signal.getsignal(s) for s in signal.valid_signals()
            if s not in (signal.SIGKILL, signal.SIGSTOP)}
    return sorted(os.listdir("/proc/self/fd")), sigs
import multiprocessing, multiprocessing.process
before_fds, before_sigs = state()
for name in sys.argv[1:]:
    importlib.import_module(name)
after_fds, after_sigs = state()
loggers = [l for l in logging.Logger.manager.loggerDict.values()
           if isinstance(l, logging.Logger) and l.handlers]
assert before_fds == after_fds, (before_fds, after_fds)
assert before_sigs == after_sigs
assert threading.active_count() == 1
assert not logging.getLogger().handlers and not loggers, loggers
assert not multiprocessing.active_children()
assert not os.path.exists("runinfo") and not os.path.exists("archive")
print("light")
"""


def test_imports_are_light(tmp_path):
    env = dict(os.environ, PYTHONPATH=ROOT)
    out = subprocess.run([sys.executable, "-c", SCRIPT] + MODULES, cwd=str(tmp_path), env=env,
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "light"
    assert os.listdir(tmp_path) == []
