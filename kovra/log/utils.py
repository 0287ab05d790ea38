"""Log text helpers (stand-in)."""

__all__ = ["banner"]


def banner(title):
    """The title, indented by two, between two lines of "=" len(title) + 4 wide; no
    trailing newline."""
    title = str(title)
    line = "=" * (len(title) + 4)
    return "%s\n  %s\n%s" % (line, title, line)
