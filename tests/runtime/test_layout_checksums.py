"""Every module's unpickling functions take the layout checksum as a signed
32-bit number: beyond that range is an OverflowError, never a wrapped value."""

import importlib
import pickle

import pytest

# (module, unpickling function, its type)
UNPICKLERS = [
    ("Tarnis.Compiler.Riverine", "__ovx_unpickle_ControlFlow", "ControlFlow"),
    ("Tarnis.Compiler.Riverine", "__ovx_unpickle_Unknown", "Unknown"),
    ("harrow._harrowlink", "__ovx_unpickle_MSSQLRowIterator", "MSSQLRowIterator"),
    ("harrow._harrowlink", "__ovx_unpickle_MSSQLException", "MSSQLException"),
    ("harrow._harrowlink", "__ovx_unpickle_MSSQLDatabaseException", "MSSQLDatabaseException"),
    ("harrow._harrow", "__ovx_unpickle_output", "output"),
    ("harrow._harrow", "__ovx_unpickle_Connection", "Connection"),
    ("harrow._harrow", "__ovx_unpickle_Cursor", "Cursor"),
]


@pytest.mark.parametrize("module, function, type_name", UNPICKLERS, ids=[u[1] for u in UNPICKLERS])
def test_checksum_beyond_32_bits(module, function, type_name):
    m = importlib.import_module(module)
    unpickle, cls = getattr(m, function), getattr(m, type_name)
    for value in (2**32, 2**32 + 1, -2**31 - 1):
        with pytest.raises(OverflowError, match="^value too large to convert to int$"):
            unpickle(cls, value, None)
    with pytest.raises(TypeError, match="^an integer is required$"):
        unpickle(cls, "1", None)
    with pytest.raises(pickle.PickleError, match=r"^Incompatible checksums \(0x1 vs "):
        unpickle(cls, 1, None)
