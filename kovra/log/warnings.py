"""Warning switches (stand-in)."""
import logging
import warnings

__all__ = ["enable_deprecation_warnings", "enable_warnings_to_log"]


# The JUnit-XML call that the result-file plugin must make; its warning tells users nothing.
_JUNIT_XML_NOTICE = dict(message=r"Testsuite\.to_xml_string is deprecated",
                         category=DeprecationWarning, module=r"junit_xml\Z")


def enable_deprecation_warnings():
    warnings.simplefilter("default", DeprecationWarning)
    warnings.filterwarnings("ignore", **_JUNIT_XML_NOTICE)


def enable_warnings_to_log():
    """Warnings become records of the "py.warnings" logger (hence of the root logger)."""
    logging.captureWarnings(True)
