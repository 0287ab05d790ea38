"""`DatafileLoader`: checks a data-file mapping against a schema and fills in its defaults."""
import copy
from collections.abc import Mapping

__all__ = ["DatafileLoader", "DatafileError"]


class DatafileError(ValueError):
    """The mapping does not fit the schema; the text names the key and what it wants."""


class DatafileLoader:
    def __init__(self, schema):
        self.schema = schema

    def load(self, mapping):
        """A new dict: the mapping's values, checked, with the schema's defaults added."""
        if not isinstance(mapping, Mapping):
            raise DatafileError("expected a mapping, not %s" % type(mapping).__name__)
        for key, value in mapping.items():
            field = self.schema.get(key) if isinstance(key, str) else None
            if field is None:
                raise DatafileError("unknown key %r; known keys: %s"
                                    % (key, ", ".join(sorted(self.schema))))
            if not field.check(value):
                raise DatafileError("%s must be %s, not %r" % (key, field.wanted, value))
        loaded = {key: copy.deepcopy(field.default) for key, field in self.schema.items()}
        loaded.update(copy.deepcopy(dict(mapping)))
        return loaded
