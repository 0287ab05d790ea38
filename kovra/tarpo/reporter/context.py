"""`ContextReporter`: a reporting context that reads what it lacks from its parent."""

__all__ = ["ContextReporter"]


class ContextReporter:
    def __init__(self, *args, parent=None, **kwargs):
        self.parent = parent

    def __getattr__(self, name):
        # only called for attributes the instance and its class do not have
        if name.startswith("__") and name.endswith("__"):
            raise AttributeError(name)
        try:
            parent = self.__dict__["parent"]
        except KeyError:
            raise AttributeError(name) from None
        return getattr(parent, name)
