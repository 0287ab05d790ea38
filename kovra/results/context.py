"""`TestableId`: the id of a testable (a task), a text equal to that id."""


class TestableId(str):
    """A `str` subclass equal to the id it was built from."""

    __slots__ = ()

    def __repr__(self):
        return "TestableId(%s)" % str.__repr__(self)
