"""Result values (stand-in of the framework's `kovra.results`).

A value has `name` (lower case), `reason` and `data`; `str` gives the name, equality and
hash go by name only, `a + b` is the worse of the two (the left one on a tie) and the
integer 0 is neutral, so `sum(results)` works and a sum over nothing stays 0.
"""

__all__ = ["Result", "Passed", "Passx", "Failed", "Errored", "Aborted", "Blocked",
           "Skipped", "ResultCounter", "from_name"]

# from best to worst: the roll-up keeps the worse one
NAMES = ("skipped", "passed", "passx", "failed", "blocked", "aborted", "errored")
_RANK = {name: rank for rank, name in enumerate(NAMES)}


class Result:
    """One result value; the module-level values are singletons, `clone` makes copies."""

    def __init__(self, name, reason=None, data=None):
        if name not in _RANK:
            raise ValueError("unknown result name: %r" % (name,))
        self.name = name
        self.reason = reason
        self.data = data

    def clone(self, reason=None, data=None):
        """A new value of the same kind carrying `reason` and `data`."""
        return Result(self.name, reason, data)

    def __str__(self):
        return self.name

    def __repr__(self):
        kind = self.name.capitalize()
        return kind if self.reason is None else "%s(reason=%r)" % (kind, self.reason)

    def __bool__(self):
        return True

    def __eq__(self, other):
        if isinstance(other, Result):
            return self.name == other.name
        return NotImplemented

    def __hash__(self):
        return hash(self.name)

    def __add__(self, other):
        if isinstance(other, Result):
            return other if _RANK[other.name] > _RANK[self.name] else self
        if isinstance(other, int) and not isinstance(other, bool) and other == 0:
            return self
        return NotImplemented

    def __radd__(self, other):
        # only reached when the left operand is not a result: `0 + r`
        if isinstance(other, int) and not isinstance(other, bool) and other == 0:
            return self
        return NotImplemented

    def __reduce__(self):
        return (_restore, (self.name, self.reason, self.data))


Passed = Result("passed")
Passx = Result("passx")
Failed = Result("failed")
Errored = Result("errored")
Aborted = Result("aborted")
Blocked = Result("blocked")
Skipped = Result("skipped")

_BY_NAME = {r.name: r for r in (Passed, Passx, Failed, Errored, Aborted, Blocked, Skipped)}


def _restore(name, reason=None, data=None):
    """Unpickling: the module value itself when nothing is attached, else a clone of it."""
    base = _BY_NAME[name]
    if reason is None and data is None:
        return base
    return base.clone(reason, data)


def from_name(text):
    """The result value named `text`, in any letter case; ValueError otherwise."""
    if isinstance(text, Result):
        return _BY_NAME[text.name]
    try:
        return _BY_NAME[text.lower()]
    except (AttributeError, KeyError):
        raise ValueError("unknown result name: %r" % (text,)) from None


class ResultCounter(dict):
    """Counts by result name, plus `total` and `success_rate` (a float, percent)."""

    def __init__(self):
        super().__init__({name: 0 for name in NAMES})
        self._recompute()

    def _recompute(self):
        total = sum(dict.get(self, name, 0) or 0 for name in NAMES)
        dict.__setitem__(self, "total", total)
        good = (dict.get(self, "passed", 0) or 0) + (dict.get(self, "passx", 0) or 0)
        dict.__setitem__(self, "success_rate", 100.0 * good / total if total else 0.0)

    def update(self, mapping=(), **kwargs):
        """Replace the counts given (known or new names), then recompute the totals."""
        super().update(mapping, **kwargs)
        self._recompute()

    @staticmethod
    def _key(key):
        return key.name if isinstance(key, Result) else key

    def __getitem__(self, key):
        return super().__getitem__(self._key(key))

    def get(self, key, default=None):
        return super().get(self._key(key), default)

    @property
    def total(self):
        return self["total"]

    @property
    def success_rate(self):
        return self["success_rate"]
