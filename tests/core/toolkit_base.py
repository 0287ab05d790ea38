"""Python bases the toolkit demo module builds on."""


class Meta(type):
    prepared = []

    @classmethod
    def __prepare__(mcs, name, bases, **kw):
        mcs.prepared.append(name)
        return {}


class Base:
    def __init__(self, runtime, *args, **kwargs):
        self.runtime = runtime


current = "first"
