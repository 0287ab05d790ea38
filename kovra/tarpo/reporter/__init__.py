"""Reporter bases (stand-in): `report_func`."""
import functools


def report_func(name, suppress=None, type_=None):
    """Decorator: a plugin method called with a true `reporter` keyword runs inside
    `reporter.report(name, suppress=bool(suppress)[, type_=type_])`."""
    def decorator(func):
        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            reporter = kwargs.get("reporter")
            if not reporter:
                return func(*args, **kwargs)
            options = {"suppress": bool(suppress)}
            if type_ is not None:
                options["type_"] = type_
            with reporter.report(name, **options):
                return func(*args, **kwargs)
        return wrapper
    return decorator
