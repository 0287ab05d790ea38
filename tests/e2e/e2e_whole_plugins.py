"""The stage probe of the whole-system runs, loaded through the configuration key
"tarpo.plugins" after every plugin of the runner's default list."""
import logging
import os
import time
import warnings

from e2e_rundir_plugins import plugins_with
from kovra.tarpo.plugins.bases import BasePlugin

logger = logging.getLogger(__name__)

FAIL_STAGE_ENV = "STAGE_PROBE_FAIL"
VIEWER_RECORD_ENV = "KOVRA_LOGVIEW_RECORD"
WARNING_TEXT = "stage probe warning"


def failure_text(stage):
    return "%s hook failed on purpose" % stage


class StageProbe(BasePlugin):
    """Listed last: its pre-stage hooks run after every other plugin's, its post-stage hooks
    before. Each hook logs one line with the run-directory state it sees; the hook of the
    stage named by STAGE_PROBE_FAIL then fails."""

    def _note(self, stage, name):
        directory = self.runtime.directory
        link = os.path.join(os.path.dirname(directory), self.runtime.job.name)
        logger.info("stage probe: %s %s link=%s taskresults=%s", stage, name,
                    os.path.islink(link) and os.path.samefile(link, directory),
                    os.path.isdir(os.path.join(directory, "taskresults")))
        if os.environ.get(FAIL_STAGE_ENV) == stage:
            raise RuntimeError(failure_text(stage))

    def pre_job(self, job):
        warnings.warn(WARNING_TEXT)
        self._note("pre_job", job.name)

    def pre_task(self, task):
        self._note("pre_task", task.taskid)

    def post_task(self, task):
        self._note("post_task", task.taskid)

    def post_job(self, job):
        self._note("post_job", job.name)
        # the live viewer, stopped by the next post-job hook, is not waited for: let it tell
        # its start first (the recording viewer makes its file, then writes one whole line)
        record = os.environ.get(VIEWER_RECORD_ENV)
        deadline = time.monotonic() + 30
        while record and not _holds_a_line(record) and time.monotonic() < deadline:
            time.sleep(0.02)


def _holds_a_line(path):
    try:
        with open(path, encoding="utf-8") as stream:
            return stream.read().endswith("\n")
    except FileNotFoundError:
        return False


def plugins_with_probe():
    """Every built plugin of the runner's default list, then the probe."""
    return plugins_with() + ["e2e_whole_plugins:StageProbe"]
