"""Data structures (stand-in): `MetaClassFactory`, `OrderableDict`, `NestedAttrDict`."""
from collections import OrderedDict

__all__ = ["MetaClassFactory", "OrderableDict", "NestedAttrDict"]


class MetaClassFactory(type):
    """Metaclass of `Job` and `MailBot`; adds nothing."""


class OrderableDict(OrderedDict):
    """An ordered mapping into which an item can be inserted at a position."""

    def insert(self, key, value, index):
        """Put `key` at `index` (0 is first; past the end appends), moving it if present."""
        self.pop(key, None)
        size = len(self)
        if index < 0:
            index = max(size + index, 0)
        self[key] = value
        # Only the keys behind the new one move, so inserting first costs as little as
        # appending does.
        if index == 0:
            self.move_to_end(key, last=False)
        elif index < size:
            for later in list(self)[index:size]:
                self.move_to_end(later)


def _wrap(value):
    if isinstance(value, NestedAttrDict):
        return value
    if isinstance(value, dict):
        return NestedAttrDict(value)
    if isinstance(value, list):
        return [_wrap(item) for item in value]
    return value


class NestedAttrDict(dict):
    """A dict whose items are also attributes; nested dicts (also in lists) become
    `NestedAttrDict`s when stored, so reading the same key always gives the same object.
    Keys that are also dict method names are read with `[]`."""

    def __init__(self, mapping=None, **kwargs):
        super().__init__()
        self.update(mapping, **kwargs)

    def update(self, mapping=None, **kwargs):
        """Shallow: a given key replaces the old value whole."""
        items = dict(mapping or {}, **kwargs)
        for key, value in items.items():
            self[key] = value

    def __setitem__(self, key, value):
        super().__setitem__(key, _wrap(value))

    def setdefault(self, key, default=None):
        if key not in self:
            self[key] = default
        return self[key]

    def copy(self):
        return NestedAttrDict(self)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name) from None
