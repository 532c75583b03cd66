"""Text given as a `str` subclass whose encode() returns something other than bytes.

Every path that encodes a caller's text must refuse such a result with TypeError
instead of reading the object as bytes, and leave the connection usable.
"""

import pytest

import harrow._harrowlink as L
from conftest import TEST_PASSWORD, TEST_USER

H = pytest.importorskip("harrow._harrow")


def hostile(result):
    class Hostile(str):
        def encode(self, *args, **kwargs):
            return result
    return Hostile


RESULTS = [None, 1, "SELECT 1", bytearray(b"SELECT 1"), memoryview(b"SELECT 1"), [b"SELECT 1"]]


def link_conn(tds):
    return L.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD)


PATHS = {
    "substitute_params positional": lambda Q, c, db: L.substitute_params(Q("SELECT %s"), (1,)),
    "substitute_params named": lambda Q, c, db: L.substitute_params(Q("SELECT %(a)s"), {"a": 1}),
    "substitute_params latin-1": lambda Q, c, db: L.substitute_params(Q("SELECT %s"), (1,), False, "latin-1"),
    "execute_query with params": lambda Q, c, db: c.execute_query(Q("SELECT %s"), (1,)),
    "execute_query": lambda Q, c, db: c.execute_query(Q("SELECT 1")),
    "execute_scalar with params": lambda Q, c, db: c.execute_scalar(Q("SELECT %s"), (1,)),
    "executemany": lambda Q, c, db: c.executemany(Q("SELECT %s"), [(1,), (2,)], 2),
    "cursor.execute": lambda Q, c, db: db.cursor().execute(Q("SELECT %s"), (1,)),
    "cursor.executemany": lambda Q, c, db: db.cursor().executemany(Q("SELECT %s"), [(1,), (2,)]),
    "select_db": lambda Q, c, db: c.select_db(Q("master")),
    "init_procedure": lambda Q, c, db: c.init_procedure(Q("p")),
}


@pytest.mark.parametrize("result", RESULTS, ids=lambda r: type(r).__name__)
@pytest.mark.parametrize("path", PATHS)
def test_encode_result_must_be_bytes(tds, path, result):
    c = link_conn(tds)
    db = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        sent = len(tds.batches)
        with pytest.raises(TypeError, match="bytes"):
            PATHS[path](hostile(result), c, db)
        assert len(tds.batches) == sent
        assert c.execute_scalar("SELECT 2") == 2
        cur = db.cursor()
        cur.execute("SELECT %s", (3,))
        assert cur.fetchall() == [(3,)]
    finally:
        c.close()
        db.close()


@pytest.mark.parametrize("result", RESULTS, ids=lambda r: type(r).__name__)
def test_encryption_level_encode_result_must_be_bytes(tds, result):
    with pytest.raises(TypeError, match="bytes"):
        L.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, encryption=hostile(result)("off"))
    assert tds.logins == []
