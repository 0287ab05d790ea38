"""Warning switches (stand-in)."""
import logging
import warnings

__all__ = ["enable_deprecation_warnings", "enable_warnings_to_log"]


def enable_deprecation_warnings():
    warnings.simplefilter("default", DeprecationWarning)


def enable_warnings_to_log():
    """Warnings become records of the "py.warnings" logger (hence of the root logger)."""
    logging.captureWarnings(True)
