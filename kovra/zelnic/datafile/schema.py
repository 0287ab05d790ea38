"""Schemas of the harness's data files: per key a check, the text naming what it wants, and
the default."""
__all__ = ["Field", "retry_datafile_schema"]


class Field:
    def __init__(self, check, wanted, default):
        self.check = check
        self.wanted = wanted
        self.default = default


def _count(value):
    return type(value) is int and value >= 0


def _texts(value):
    return isinstance(value, list) and all(isinstance(item, str) for item in value)


retry_datafile_schema = {
    "retries": Field(_count, "a whole number of at least 0", 3),
    "retry_wait": Field(_count, "a whole number of seconds of at least 0", 10),
    "sections": Field(_texts, "a list of texts", ["Testcase"]),
    "section_results": Field(_texts, "a list of texts", ["failed", "errored"]),
}
