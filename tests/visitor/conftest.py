"""Fixtures of the visitor tests: the module, small trees and restoring switched stand-ins."""

import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))

from Tarnis.Compiler import Pellorin, Vostrane


@pytest.fixture(scope="session")
def V():
    from Tarnis.Compiler import Visitor

    return Visitor


@pytest.fixture
def intercept_off(monkeypatch):
    monkeypatch.setattr(Pellorin, "debug_no_exception_intercept", True)


@pytest.fixture
def crash_outside_compile_error(monkeypatch):
    monkeypatch.setattr(Vostrane, "CompilerCrash", Vostrane.CompilerCrashOutsideCompileError)
