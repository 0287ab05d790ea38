"""The manifest supervisor takes a hang-up as SIGTERM: forwarded, counted with SIGTERM, and
its handler given back."""
import os
import signal
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_korvel import (CLEAN, FORCED, LOOP, SIGTERM_DEBUG, clean_end,  # noqa: E402
                         supervise)


@pytest.mark.parametrize("second, returncode, expected", [
    # forwarded as SIGTERM; the job's own status comes back
    (None, 7, [("DEBUG", SIGTERM_DEBUG)]),
    # a SIGTERM after it is the second of its kind: SIGKILL
    (signal.SIGTERM, -signal.SIGKILL, [("DEBUG", SIGTERM_DEBUG), ("WARNING", FORCED % "SIGTERM")]),
    # and so is a second hang-up
    (signal.SIGHUP, -signal.SIGKILL, [("DEBUG", SIGTERM_DEBUG), ("WARNING", FORCED % "SIGTERM")]),
])
def test_sighup_is_taken_as_sigterm(tmp_path, second, returncode, expected):
    trap = "trap 'exit 7' TERM\n" if second is None else "trap 'touch got-term' TERM\n"
    steps = [("started", signal.SIGHUP)] + ([("got-term", second)] if second else [])
    result = supervise(tmp_path, trap + "touch started\n" + LOOP, steps=steps)
    assert result["returncode"] == returncode
    fill = {"DEBUG": result["pid"], "WARNING": result["pgid"]}
    assert result["records"] == [[level, text % fill[level]] for level, text in expected]
    assert clean_end(result) == CLEAN
