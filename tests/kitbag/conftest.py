# Shared fixtures of the Kitbag tests: the module itself and the recorded Vostrane warnings.
import pytest

from Tarnis import Kitbag


@pytest.fixture
def kb():
    Kitbag.clear_function_caches()
    yield Kitbag
    Kitbag.clear_function_caches()


@pytest.fixture
def vostrane_warnings():
    from Tarnis.Compiler import Vostrane

    Vostrane.issued_warnings.clear()
    yield Vostrane.issued_warnings
    Vostrane.issued_warnings.clear()
