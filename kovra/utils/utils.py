"""Small utilities (stand-in): `get_time`, `smart_convert`."""
import ast
import datetime

__all__ = ["get_time", "smart_convert"]


def get_time():
    """The current naive local time."""
    return datetime.datetime.now()


def _has_call(text):
    try:
        tree = ast.parse(text.strip(), mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return False
    return any(isinstance(node, ast.Call) for node in ast.walk(tree))


def smart_convert(text):
    """A typed value for a literal text (numbers, True/False/None, quoted texts, lists,
    dicts, tuples) through `ast.literal_eval`; other text comes back unchanged.

    Never evaluates code: text that looks like a literal but does not parse, and text
    that is a call expression such as "__import__('os')", raise ValueError.
    """
    if not isinstance(text, str):
        return text
    try:
        return ast.literal_eval(text)
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError) as exc:
        stripped = text.strip()
        if stripped[:1] in ("[", "{", "(", "'", '"'):
            raise ValueError("malformed literal %r: %s" % (text, exc.__class__.__name__)) \
                from None
        if _has_call(stripped):
            raise ValueError("refusing to convert %r: code is not accepted, "
                             "only literals or plain text" % (text,)) from None
        return text
