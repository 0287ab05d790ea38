"""`logic_str`: the argparse type of `--task-uids`.

Grammar: a quoted pattern, or `And(...)`, `Or(...)`, `Not(x)` over such terms. The text is
parsed with `ast.parse` and checked node by node; it is never evaluated.
"""
import argparse
import ast
import re

__all__ = ["logic_str", "Logic"]

_OPERATORS = {"And": all, "Or": any}


class Logic:
    """A callable `f(taskid) -> bool`; `str(f)` is the normalised expression."""

    def __init__(self, op, terms):
        self.op = op          # "And", "Or", "Not" or "Pattern"
        self.terms = terms    # sub-expressions, or [pattern text]

    def __call__(self, taskid):
        if self.op == "Pattern":
            return re.fullmatch(self.terms[0], str(taskid)) is not None
        if self.op == "Not":
            return not self.terms[0](taskid)
        return _OPERATORS[self.op](term(taskid) for term in self.terms)

    def __str__(self):
        if self.op == "Pattern":
            return repr(self.terms[0])
        return "%s(%s)" % (self.op, ", ".join(str(t) for t in self.terms))

    __repr__ = __str__


def _build(node, text):
    def refuse(why):
        raise argparse.ArgumentTypeError(
            "invalid logic expression %r: %s (allowed: quoted patterns and "
            "And(...), Or(...), Not(...))" % (text, why))

    if isinstance(node, ast.Constant):
        if not isinstance(node.value, str):
            refuse("%r is not a quoted pattern" % (node.value,))
        try:
            re.compile(node.value)
        except re.error as exc:
            refuse("bad pattern %r: %s" % (node.value, exc))
        return Logic("Pattern", [node.value])
    if isinstance(node, ast.Call):
        func = node.func
        if not isinstance(func, ast.Name) or func.id not in ("And", "Or", "Not"):
            refuse("only And, Or and Not may be called")
        if node.keywords:
            refuse("%s takes no keyword arguments" % func.id)
        if func.id == "Not" and len(node.args) != 1:
            refuse("Not takes exactly one term")
        if not node.args:
            refuse("%s needs at least one term" % func.id)
        return Logic(func.id, [_build(arg, text) for arg in node.args])
    refuse("%s is not allowed" % type(node).__name__)


def logic_str(text):
    """Parse a logic expression over task-id patterns into a `Logic` callable."""
    if not isinstance(text, str):
        raise argparse.ArgumentTypeError("logic expression must be text, not %r" % (text,))
    try:
        tree = ast.parse(text.strip(), mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError) as exc:
        raise argparse.ArgumentTypeError(
            "invalid logic expression %r: %s" % (text, exc.__class__.__name__)) from None
    try:
        return _build(tree.body, text)
    except RecursionError:
        raise argparse.ArgumentTypeError(
            "invalid logic expression %r: nested too deeply" % (text,)) from None
