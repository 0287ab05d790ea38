"""Plugins the end-to-end runs load through the configuration key "tarpo.plugins"."""
import os

from kovra.tarpo.plugins.bases import BasePlugin

POST_JOB_MARKER = "post_job.ran"


class FailingPreJobPlugin(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("pre-job hook failed on purpose")

    def post_job(self, job):
        open(os.path.join(self.runtime.directory, POST_JOB_MARKER), "w").close()
