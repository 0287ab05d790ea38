"""The command-line parser that every `configure_parser` fills (stand-in)."""
import argparse

__all__ = ["Parser", "SUPPRESS"]

SUPPRESS = argparse.SUPPRESS


class Parser(argparse.ArgumentParser):
    """`argparse.ArgumentParser` that never takes a word for an abbreviation.

    `allow_abbrev` is False by default and, unlike plain argparse 3.11, it also covers
    single-dash long options: "-job" is not taken for "-job_uid", so the legacy
    single-dash set and the double-dash set each reject the other's forms.
    """

    def __init__(self, *args, allow_abbrev=False, **kwargs):
        super().__init__(*args, allow_abbrev=allow_abbrev, **kwargs)

    def _get_option_tuples(self, option_string):
        result = super()._get_option_tuples(option_string)
        if self.allow_abbrev:
            return result
        if len(option_string) > 1 and option_string[1] not in self.prefix_chars:
            # single dash: keep only a one-character option glued to its value ("-v3"),
            # drop prefix matches of longer options
            return [match for match in result if len(match[1]) == 2]
        return result
