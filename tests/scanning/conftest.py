"""Fixtures of the source scanner tests: a compile context, a scope and token streams of source texts."""

import io
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from Tarnis.Compiler import Scanning  # noqa: E402


class Options:
    """The compile options the scanner reads: only an optional compile_time_env mapping."""

    def __init__(self, compile_time_env=None):
        if compile_time_env is not None:
            self.compile_time_env = compile_time_env


class Context:
    """The outer compiler's compile context, as far as the scanner reads it."""

    def __init__(self, future_directives=(), language_level=3, compile_time_env=None):
        self.options = Options(compile_time_env)
        self.future_directives = set(future_directives)
        self.language_level = language_level
        self.interned = {}

    def intern_ustring(self, text):
        return self.interned.setdefault(text, text)


class Scope:
    def __init__(self, included_files=None):
        self.included_files = [] if included_files is None else included_files


@pytest.fixture
def context():
    return Context()


@pytest.fixture
def reports():
    """The stand-in error module's lists of reports, emptied for the test."""
    from Tarnis.Compiler import Vostrane
    for name in ("issued", "issued_errors", "issued_warnings"):
        getattr(Vostrane, name).clear()
    return Vostrane


def make_scanner(source, name="test.py", context=None, **kwargs):
    """An OrvelScanner over source; name's extension picks the language (.py or the compiler's own)."""
    descriptor = Scanning.StringSourceDescriptor(name, source)
    descriptor.set_file_type_from_name(name)
    return Scanning.OrvelScanner(io.StringIO(source), descriptor, scope=Scope(),
                                 context=context if context is not None else Context(), **kwargs)


def tokens(scanner, limit=100000):
    """(kind, text) of the current token and every following one up to and including EOF."""
    out = []
    while True:
        out.append((scanner.sy, scanner.systring))
        if scanner.sy == "EOF" or len(out) >= limit:
            return out
        scanner.next()


def scan(source, **kwargs):
    return tokens(make_scanner(source, **kwargs))


def kinds(source, **kwargs):
    return [k for k, _ in scan(source, **kwargs)]
