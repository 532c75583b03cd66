"""Test stand-in for the outer compiler's error reporting: warnings are recorded, not shown."""

issued_warnings = []


def warning(position, message, level=0):
    issued_warnings.append((position, message, level))
