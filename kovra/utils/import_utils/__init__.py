"""Import utilities (stand-in): `get_entry_points`."""
import importlib.metadata

__all__ = ["get_entry_points"]


def get_entry_points(group):
    """The installed entry points of `group` (the stand-in installs none)."""
    return importlib.metadata.entry_points(group=group)
