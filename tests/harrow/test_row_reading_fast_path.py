"""Reading a row through the interface: its fast path (the row format and row2dict kept while nothing they
come from changes, the row read without making an iterator) against what getrow does written out in the
interpreter's language, with seeded changes to the modules, their classes and the link's types made between
rows and while a row is read."""

import random
import types
import uuid

import pytest

import harrow._harrowlink as L
from conftest import TEST_PASSWORD, TEST_USER
from reference.tdsserver import RowCount
from reference.tdsserver import tokens as tk
from reference.tdsserver.server import rows_in_chunks
from reference.overtaking import colliding
from reference.tdsserver.types import Column, TypeSpec

H = pytest.importorskip("harrow._harrow")

NROWS = 400
COLUMNS = [Column("id", TypeSpec("int"), nullable=False), Column("name", TypeSpec("nvarchar", 20))]


def outcome(read):
    """The row read, or the error's type and text."""
    try:
        row = read()
        return type(row), row
    except Exception as e:  # noqa: BLE001 - compared, not handled
        return type(e), str(e)


def model_row(conn, as_dict):
    """getrow as its steps read: the format from the module object, the connection's iterator, row2dict."""
    fmt = getattr(H._harrowlink, "ROW_FORMAT_DICT" if as_dict else "ROW_FORMAT_TUPLE")
    row = next(conn.get_iterator(fmt))
    return H.row2dict(row) if as_dict else row


class PropertyModule(types.ModuleType):
    """A module class whose ROW_FORMAT_TUPLE is a property (reading it may change things mid-read)."""

    during_read = None

    @property
    def ROW_FORMAT_TUPLE(self):
        if PropertyModule.during_read:
            PropertyModule.during_read()
        return vars(self)["ROW_FORMAT_DICT"]


tuple_property = PropertyModule.__dict__["ROW_FORMAT_TUPLE"]


class DictPropertyModule(types.ModuleType):
    """The same for ROW_FORMAT_DICT."""

    @property
    def ROW_FORMAT_DICT(self):
        if PropertyModule.during_read:
            PropertyModule.during_read()
        return vars(self)["ROW_FORMAT_DICT"]


class PlainSubclass(types.ModuleType):
    pass


def delegating_get_iterator(self, fmt):
    return H._own_get_iterator(self, fmt)


def tagged_row2dict(row):
    return ("tagged", H.__dict__["_own_row2dict"](row))


class Changes:
    """Every change is undone by undo()."""

    def __init__(self, monkeypatch, rng):
        self.mp, self.rng = monkeypatch, rng
        self.link_class = type(L)

    def apply(self):
        choice = self.rng.randrange(11)
        mp = self.mp
        if choice == 0:
            mp.setitem(vars(L), "ROW_FORMAT_TUPLE", self.rng.choice([2, 1]))
        elif choice == 1:
            mp.setitem(vars(L), "ROW_FORMAT_DICT", self.rng.choice([1, 2]))
        elif choice == 2:
            L.__class__ = self.rng.choice([PropertyModule, DictPropertyModule, PlainSubclass, types.ModuleType])
        elif choice == 3:  # the class the module already has changes
            if type(L) is PlainSubclass:
                PlainSubclass.ROW_FORMAT_TUPLE = property(lambda self: L.ROW_FORMAT_DICT)
            else:
                PlainSubclass.__dict__.get("ROW_FORMAT_TUPLE") and delattr(PlainSubclass, "ROW_FORMAT_TUPLE")
        elif choice == 4:
            mp.setattr(H, "row2dict", self.rng.choice([tagged_row2dict, H._own_row2dict]))
        elif choice == 5:
            stand_in = types.ModuleType("stand_in")
            vars(stand_in).update({k: v for k, v in vars(L).items() if not k.startswith("__")})
            stand_in.ROW_FORMAT_TUPLE, stand_in.ROW_FORMAT_DICT = 2, 1
            mp.setattr(H, "_harrowlink", self.rng.choice([stand_in, L]))
        elif choice == 6:  # the connection type's get_iterator replaced by one that only delegates
            mp.setattr(L.MSSQLConnection, "get_iterator", self.rng.choice([delegating_get_iterator, H._own_get_iterator]))
        elif choice == 7:
            mp.setattr(L.MSSQLConnection, "unrelated", self.rng.random(), raising=False)
        elif choice == 8:  # a change made while a row is read (from the property's read)
            change = self.rng.choice([
                lambda: self.mp.setattr(H, "row2dict", tagged_row2dict),
                lambda: self.mp.setattr(H, "row2dict", H._own_row2dict),
                lambda: self.mp.setitem(vars(L), "ROW_FORMAT_DICT", 1),
                lambda: self.mp.setattr(L.MSSQLConnection, "get_iterator", delegating_get_iterator),
                lambda: self.mp.setattr(L.MSSQLConnection, "get_iterator", H._own_get_iterator),
            ])
            PropertyModule.during_read = change
        elif choice == 9:
            mp.setitem(vars(L), "".join(["ROW_FORMAT", "_DICT"]), 2)
        else:
            mp.undo()
            L.__class__ = types.ModuleType

    def undo(self):
        PropertyModule.during_read = None
        if "ROW_FORMAT_TUPLE" in PlainSubclass.__dict__:
            del PlainSubclass.ROW_FORMAT_TUPLE
        L.__class__ = types.ModuleType
        self.mp.undo()


@pytest.fixture
def rows_table(tds):
    name = "t" + uuid.uuid4().hex

    def rows(enc, n):
        return rows_in_chunks(enc.row([c.type.coerce(v) for c, v in zip(enc.columns, [i, f"n{i}"])]) for i in range(n))
    tds.add_virtual_table(name, COLUMNS, NROWS, rows)
    yield name
    tds.virtual_tables.pop(name, None)


@pytest.mark.parametrize("as_dict", [False, True], ids=["tuples", "dicts"])
@pytest.mark.parametrize("seed", range(6))
def test_rows_match_the_model_under_changes(tds, rows_table, monkeypatch, as_dict, seed):
    H._own_row2dict = H.row2dict
    H._own_get_iterator = L.MSSQLConnection.get_iterator
    fast = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    model = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    changes = Changes(monkeypatch, random.Random(seed))
    try:
        cur = fast.cursor(as_dict=as_dict)
        cur.execute(f"SELECT * FROM {rows_table}")
        model._conn.execute_query(f"SELECT * FROM {rows_table}")
        for i in range(NROWS):
            if i % 3 == 0:
                changes.apply()
            got = outcome(cur.fetchone)
            want = outcome(lambda: model_row(model._conn, as_dict))
            assert got == want, (i, got, want)
    finally:
        changes.undo()
        del H._own_row2dict, H._own_get_iterator
        fast.close()
        model.close()


def test_a_property_on_the_link_module_class_gives_the_row_format(tds, rows_table):
    db = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        cur = db.cursor()
        cur.execute(f"SELECT * FROM {rows_table}")
        assert cur.fetchone() == (0, "n0")  # the row format taken from the module's dictionary
        L.__class__ = PropertyModule
        assert L.ROW_FORMAT_TUPLE == 2
        assert cur.fetchone() == {0: 1, "id": 1, 1: "n1", "name": "n1"}
        PropertyModule.ROW_FORMAT_TUPLE = property(lambda self: 1)  # the class itself changes
        assert cur.fetchone() == (2, "n2")
    finally:
        L.__class__ = types.ModuleType
        PropertyModule.ROW_FORMAT_TUPLE = tuple_property
        db.close()


def counting(prop, log, name):
    return property(lambda self: (log.append(name), prop.__get__(self))[1])


@pytest.mark.parametrize("where", ["class", "subclass"])
def test_every_row_reads_source_and_conn_by_name(tds, rows_table, monkeypatch, where):
    log = []
    source = counting(H.Cursor.__dict__["_source"], log, "_source")
    conn = counting(H.Connection.__dict__["_conn"], log, "_conn")
    db = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        if where == "class":  # a replacement on the class itself is honoured as a subclass's is
            cur = db.cursor()
            cur.execute(f"SELECT * FROM {rows_table}")
            assert cur.fetchone() == (0, "n0") and log == []
            monkeypatch.setattr(H.Cursor, "_source", source)
            monkeypatch.setattr(H.Connection, "_conn", conn)
        else:
            sub_db = type("SubConnection", (H.Connection,), {"_conn": conn})(db._conn, False, True)
            cur = type("SubCursor", (H.Cursor,), {"_source": source})(sub_db, False)
            cur.execute(f"SELECT * FROM {rows_table}")
            assert cur.fetchone() == (0, "n0")
        del log[:]
        assert cur.fetchone() == (1, "n1")
        assert log == ["_source", "_conn"]
        monkeypatch.undo()
        del log[:]
        if where == "class":
            assert cur.fetchone() == (2, "n2") and log == []
    finally:
        monkeypatch.undo()
        db.close()


@pytest.mark.parametrize("flag", [None, False, True])
def test_as_dict_none_reads_as_false(tds, rows_table, flag):
    db = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    model = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        cur = H.Cursor(db, flag)
        cur.execute(f"SELECT * FROM {rows_table}")
        model._conn.execute_query(f"SELECT * FROM {rows_table}")
        for _ in range(3):
            assert outcome(cur.fetchone) == outcome(lambda: model_row(model._conn, bool(flag)))
    finally:
        db.close()
        model.close()


@pytest.mark.parametrize("closing", ["cursor", "connection", "link"])
def test_a_closed_cursor_or_connection_between_rows(tds, rows_table, closing):
    db = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        cur = db.cursor()
        cur.execute(f"SELECT * FROM {rows_table}")
        assert cur.fetchone() == (0, "n0")
        link = db._conn
        {"cursor": cur.close, "connection": db.close, "link": link.close}[closing]()
        want = {"cursor": (H.InterfaceError, "Cursor is closed."),
                "connection": (H.InterfaceError, "Connection is closed."),
                "link": (H.InterfaceError, "Not connected to any MS SQL server")}[closing]
        # A closed cursor has no result for the fetch methods to check; iteration reads the row all the same.
        reads = [lambda: next(cur)] if closing == "cursor" else [cur.fetchone, cur.fetchall, lambda: next(cur)]
        for _ in range(2):  # the same on the direct path and after it
            for read in reads:
                assert outcome(read) == want
    finally:
        db.close()


def stream_with_message_before(nrows, at):
    """A result of int rows 0..nrows-1 with an informational message before row `at`."""
    enc = tk.ResultEncoder([Column("n", TypeSpec("int"), nullable=False)])
    rows = [enc.row([i]) for i in range(nrows)]
    message = tk.message(50000, "mid-fetch", 0, 1, "harrowtest", "", 1)
    return [enc.metadata(), *rows[:at], message, *rows[at:], RowCount(nrows)]


@pytest.mark.parametrize("change, want", [
    ("close cursor", (H.InterfaceError, "Cursor is closed.")),
    ("replace _source", (tuple, (11,))),
    ("replace get_iterator", (tuple, (11,))),
])
def test_a_change_made_while_a_row_is_read_applies_to_the_next_row(tds, monkeypatch, change, want):
    # The message handler runs as the row after the message is handed out: that row is read as it began, the
    # next one as the change leaves things.
    tds.script("SELECT mid", stream_with_message_before(40, 10))
    db = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    link = db._conn
    log = []
    try:
        cur = db.cursor()
        cur.execute("SELECT mid")

        def handler(*args):
            log.append("handler")
            if change == "close cursor":
                cur.close()
            elif change == "replace _source":
                own = H.Cursor.__dict__["_source"]
                monkeypatch.setattr(H.Cursor, "_source", property(lambda self: (log.append("_source"), own.__get__(self))[1]))
            else:
                own = L.MSSQLConnection.get_iterator
                monkeypatch.setattr(L.MSSQLConnection, "get_iterator",
                                    lambda self, fmt: (log.append("get_iterator"), own(self, fmt))[1])
        link.set_msghandler(handler)
        assert [next(cur) for _ in range(10)] == [(i,) for i in range(10)] and log == []
        assert next(cur) == (10,) and log == ["handler"]
        assert outcome(lambda: next(cur)) == want
        assert log == {"replace _source": ["handler", "_source"],
                       "replace get_iterator": ["handler", "get_iterator"]}.get(change, ["handler"])
    finally:
        monkeypatch.undo()
        link.close()


def test_a_decision_made_again_from_inside_it_is_the_one_kept(tds, rows_table, monkeypatch):
    """The fast path's decision reads the row formats, then row2dict: a key of this module's namespace that
    hashes like "row2dict" changes a row format from its comparison and reads a row on another connection (the
    same decision made again, from inside this one).  The later decision is the one kept."""
    db, other, model = (H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
                        for _ in range(3))
    try:
        cur, inner = db.cursor(), other.cursor()
        for c in (cur, inner):
            c.execute(f"SELECT * FROM {rows_table}")
        model._conn.execute_query(f"SELECT * FROM {rows_table}")
        assert outcome(cur.fetchone) == outcome(lambda: model_row(model._conn, False))

        def change_and_read_again():
            monkeypatch.setitem(vars(L), "ROW_FORMAT_TUPLE", 2)
            inner.fetchone()

        with colliding(vars(H), "row2dict", change_and_read_again) as key:
            for _ in range(3):
                assert outcome(cur.fetchone) == outcome(lambda: model_row(model._conn, False))
            assert key.fired
    finally:
        monkeypatch.undo()
        for c in (db, other, model):
            c.close()
