"""Import utilities (stand-in): `get_entry_points`."""

__all__ = ["get_entry_points"]


def get_entry_points(group):
    """The installed entry points of `group` (the stand-in installs none)."""
    # imported here: the runner that every task process is forked from stays small
    import importlib.metadata
    return importlib.metadata.entry_points(group=group)
