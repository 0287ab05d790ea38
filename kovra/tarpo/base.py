"""`Component`: base of `Job`, `TaskManager` and `MailBot` (stand-in)."""
import logging

__all__ = ["Component"]

logger = logging.getLogger(__name__)


class Component:
    def __init__(self, runtime=None, *args, **kwargs):
        self.runtime = runtime

    def register_message(self, text, body=None):
        """Log one warning, "text" or "text: body"; nothing is kept."""
        if body:
            logger.warning("%s: %s", text, body)
        else:
            logger.warning("%s", text)
