"""Test stand-in for the outer compiler's error reporting: warnings are recorded, not shown."""

issued_warnings = []
# Every error and warning in the order issued: ("error", pos, message) or ("warning", pos, message, level).
issued = []
issued_errors = []


class InternalError(Exception):
    pass


class CompileError(Exception):
    def __init__(self, position=None, message=""):
        self.position = position
        self.message_only = message
        super().__init__(message)


class AbortError(Exception):
    pass


class _CrashFields:
    """What a compiler crash carries: the five values it was made with."""

    def __init__(self, pos, context, message, cause, stacktrace=None):
        self.pos, self.context, self.message, self.cause, self.stacktrace = pos, context, message, cause, stacktrace
        Exception.__init__(self, f"Compiler crash in {context}{message}")


class CompilerCrash(_CrashFields, CompileError):
    """A crash of a pass; a compile error, so enclosing walks pass it on unchanged."""


class CompilerCrashOutsideCompileError(_CrashFields, Exception):
    """The same crash not derived from CompileError (each enclosing walk wraps it again)."""


def warning(position, message, level=0):
    issued_warnings.append((position, message, level))
    issued.append(("warning", position, message, level))


def error(position, message):
    """Reports an error and returns it as a CompileError for the caller to raise.  While errors are held
    (hold_errors), the report goes to the innermost hold instead of the lists above."""
    err = CompileError(position, message)
    if _held:
        _held[-1].append(err)
        return err
    issued_errors.append((position, message))
    issued.append(("error", position, message))
    return err


class _HeldErrors(list):
    """The errors reported while held; true once one was reported."""


_held = []


def hold_errors():
    held = _HeldErrors()
    _held.append(held)
    return held


def release_errors(ignore=False):
    held = _held.pop()
    if not ignore:
        for err in held:
            issued_errors.append((err.position, err.message_only))
            issued.append(("error", err.position, err.message_only))


class CannotSpecialize(Exception):
    """A fused type that the given specific types do not determine."""


def get_errors_count():
    return len(issued_errors)
