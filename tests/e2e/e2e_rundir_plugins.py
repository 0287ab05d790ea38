"""Probe plugins of the log, viewer and run-directory runs, loaded through the configuration
key "tarpo.plugins" beside the system's own."""
import atexit
import importlib.util
import logging
import os

from kovra.tarpo.plugins.bases import BasePlugin

EXIT_LINE = "last line, printed by an exit handler registered after the viewer's"


class PropagateProbe(BasePlugin):
    """Listed before the log plugins, so its post-task hook runs after theirs."""

    def post_task(self, task):
        path = os.path.join(self.runtime.directory, "propagate." + task.taskid)
        with open(path, "w") as stream:
            stream.write(str(logging.getLogger("kovra.tarpo").propagate))


class ExitLinePlugin(BasePlugin):
    """Listed before the viewer plugin: its post-job hook runs after the viewer's, so its exit
    handler runs before the takeover."""

    def post_job(self):
        atexit.register(print, EXIT_LINE)


class TempdirProbe(BasePlugin):
    """At exit, after the runner's clean-up, tells whether the CI-build temporary directory is
    still there (its exit handler runs before the directory's own)."""

    def post_job(self):
        name = self.runtime.calbo.tempdir.name
        out = os.environ["TEMPDIR_PROBE"]

        def probe():
            with open(out, "w") as stream:
                stream.write("%s %s" % (name, os.path.isdir(name)))
        atexit.register(probe)


def plugins_with(*probes):
    """The probes, then every plugin of the runner's default list that is built."""
    from kovra.tarpo.main import DEFAULT_PLUGINS
    built = [entry for entry in DEFAULT_PLUGINS
             if importlib.util.find_spec(entry.partition(":")[0]) is not None]
    return ["e2e_rundir_plugins:" + probe for probe in probes] + built


def assert_no_process_at_all(session, timeout=5):
    """Under a reaper not even a zombie of the run's session may be left."""
    import time

    import psutil

    def members():
        found = []
        for proc in psutil.process_iter():
            try:
                if os.getsid(proc.pid) == session:
                    found.append(proc.pid)
            except OSError:
                pass
        return found
    deadline = time.monotonic() + timeout
    while members() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not members(), "processes left behind: %s" % members()
