"""Test stand-in for the outer compiler's error reporting: warnings are recorded, not shown."""

issued_warnings = []
# Every error and warning in the order issued: ("error", pos, message) or ("warning", pos, message, level).
issued = []
issued_errors = []


class InternalError(Exception):
    pass


def warning(position, message, level=0):
    issued_warnings.append((position, message, level))
    issued.append(("warning", position, message, level))


def error(position, message):
    issued_errors.append((position, message))
    issued.append(("error", position, message))
