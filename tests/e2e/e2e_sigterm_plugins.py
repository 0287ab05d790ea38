"""A plugin that sends its runner SIGTERM in the stage named by KOVRA_E2E_SIGTERM_STAGE."""
import os
import signal

from kovra.tarpo.plugins.bases import BasePlugin

STAGE_ENV = "KOVRA_E2E_SIGTERM_STAGE"


def _terminate_if(stage):
    if os.environ.get(STAGE_ENV) == stage:
        os.kill(os.getpid(), signal.SIGTERM)


class SigtermPlugin(BasePlugin):
    """Listed first: its pre-job hook runs before the others', its post-job hook after them."""

    def pre_job(self):
        _terminate_if("pre_job")

    def post_job(self):
        _terminate_if("post_job")


class SigtermWhenMade(SigtermPlugin):
    """Sends it while the runner makes the plugins ("made")."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        _terminate_if("made")
