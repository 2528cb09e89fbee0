"""Making arbitrary info and metadata dicts carriable by tovrel."""

import numbers


def sanitize_metadata(value):
    """A copy of ``value`` that tovrel metadata can carry.

    Dicts (with their keys made ``str``), lists and tuples are copied member by member; None,
    bool, int, float, str and bytes stay as they are; numpy arrays and numpy scalars become
    Python lists and numbers (``tolist()``); anything else becomes its ``str()``. Pass an
    environment's info dict through it when it holds values that serving refuses. An int
    beyond a float's range (``10**400``) stays an int, which serving still refuses: put it in
    the dict as ``str(value)`` yourself."""
    if value is None or isinstance(value, (bool, str, bytes, numbers.Integral, numbers.Real)):
        return value
    if isinstance(value, dict):
        return {str(key): sanitize_metadata(member) for key, member in value.items()}
    if isinstance(value, (list, tuple)):
        return [sanitize_metadata(member) for member in value]
    tolist = getattr(type(value), "tolist", None)
    if callable(tolist):
        try:
            listed = value.tolist()
        except Exception:  # noqa: BLE001 - an object whose tolist fails is shown by its text
            return str(value)
        if listed is not value:
            return sanitize_metadata(listed)
    return str(value)
