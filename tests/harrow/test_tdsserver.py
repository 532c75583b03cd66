"""The TDS test server, checked with real FreeTDS peers: tsql and a DB-Library program."""

import decimal
import os
import select
import shutil
import struct
import subprocess
import time

import pytest

from conftest import TEST_PASSWORD, TEST_USER, wait_until, write_freetds_conf
from reference.tdsserver import Compute, ComputeRow, Message, Result, ReturnStatus, ReturnValue, RowCount, TDSServer
from reference.tdsserver.server import rows_in_chunks
from reference.tdsserver.sql import split_statements, tokenize

HERE = os.path.dirname(os.path.abspath(__file__))
PEER_TIMEOUT = 30

# DB-Library type codes as dbcoltype reports them
SYBINT1, SYBINT2, SYBINT4, SYBINT8 = 48, 52, 56, 127
SYBBIT, SYBREAL, SYBFLT8 = 50, 59, 62
SYBMONEY, SYBMONEY4, SYBDECIMAL, SYBNUMERIC = 60, 122, 106, 108
SYBDATETIME, SYBDATETIME4 = 61, 58
SYBMSDATE, SYBMSTIME, SYBMSDATETIME2, SYBMSDATETIMEOFFSET = 40, 41, 42, 43
SYBCHAR, SYBTEXT, SYBBINARY, SYBIMAGE, SYBUNIQUE = 47, 35, 45, 34, 36

pytestmark = pytest.mark.skipif(shutil.which("tsql") is None, reason="FreeTDS tsql not installed")


# ---------------------------------------------------------------------------
# Peers

def run_tsql(server, script, user=TEST_USER, password=TEST_PASSWORD):
    env = dict(os.environ, TDSVER="7.4")
    proc = subprocess.run(["tsql", "-H", server.host, "-p", str(server.port), "-U", user, "-P", password],
                          input=script, capture_output=True, text=True, timeout=PEER_TIMEOUT, env=env)
    return proc


@pytest.fixture(scope="session")
def probe_exe(tmp_path_factory):
    exe = tmp_path_factory.mktemp("probe") / "dblib_probe"
    subprocess.run(["gcc", "-O1", "-Wall", "-Werror", "-DMSDBLIB", "-o", str(exe),
                    os.path.join(HERE, "dblib_probe.c"), "-lsybdb"], check=True, timeout=120)
    return str(exe)


class ProbeOutput:
    def __init__(self, text):
        self.text = text
        self.lines = text.splitlines()

    def values(self):
        """The VAL/NULL lines of every row, as (type, text) tuples (text None for NULL)."""
        out = []
        for ln in self.lines:
            if ln.startswith("VAL "):
                _, _col, typ, _len, rest = ln.split(" ", 4)
                out.append((int(typ), rest))
            elif ln.startswith("NULL "):
                out.append((int(ln.split()[2]), None))
        return out

    def messages(self):
        return [ln for ln in self.lines if ln.startswith("MSG ")]

    def errors(self):
        return [int(ln.split()[1]) for ln in self.lines if ln.startswith("ERR ")]

    def has(self, line):
        return line in self.lines


@pytest.fixture
def probe(probe_exe, tds):
    def run(*sql, options=(), server=None, user=TEST_USER, password=TEST_PASSWORD):
        srv = server or tds
        cmd = [probe_exe, *options, f"{srv.host}:{srv.port}", user, password, *sql]
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=PEER_TIMEOUT)
        assert proc.returncode in (0, 1), proc.stderr
        return ProbeOutput(proc.stdout)
    return run


# ---------------------------------------------------------------------------
# tsql

ALL_TYPES_TABLE = """create table alltypes (id int identity(1,1) primary key, d decimal(38,10), m money,
 sm smallmoney, vc varchar(20), ch char(5), nv nvarchar(20), nc nchar(4), tx text, ntx ntext, im image,
 vb varbinary(10), bn binary(4), g uniqueidentifier, b bit, t1 tinyint, t2 smallint, t8 bigint, f float,
 r real, da date)
go
insert into alltypes (d, m, sm, vc, ch, nv, nc, tx, ntx, im, vb, bn, g, b, t1, t2, t8, f, r, da) values
 (-1234567890123456789012345678.0123456789, 922337203685477.5807, -214748.3648, 'café', 'ab', N'Ωμέγα 日本',
  N'xy', 'text é', N'ntext Ω', 0x0102ff, 0xdeadbeef, 0x01, N'6F9619FF-8B86-D011-B42D-00C04FC964FF', 1, 255,
  -32768, -9223372036854775808, 2.5, 0.5, '2024-02-29')
insert into alltypes (d) values (NULL)
go
select * from alltypes order by id
go
"""


def test_tsql_sees_every_type_and_nulls(tds):
    proc = run_tsql(tds, ALL_TYPES_TABLE + "exit\n")
    out = proc.stdout
    header = "id\td\tm\tsm\tvc\tch\tnv\tnc\ttx\tntx\tim\tvb\tbn\tg\tb\tt1\tt2\tt8\tf\tr\tda"
    assert header in out
    row1 = ("1\t-1234567890123456789012345678.0123456789\t922337203685477.5807\t-214748.3648\tcafé\tab   \t"
            "Ωμέγα 日本\txy  \ttext é\tntext Ω\t0102ff\tdeadbeef\t01000000\t6F9619FF-8B86-D011-B42D-00C04FC964FF\t"
            "1\t255\t-32768\t-9223372036854775808\t2.5\t0.5\t")
    assert row1 in out
    assert "2\t" + "\t".join(["NULL"] * 20) in out
    assert "(2 rows affected)" in out
    assert proc.stderr.count("Msg ") == 0


def test_tsql_results_counts_and_messages(tds):
    script = ("create table t (a int)\ngo\ninsert into t values (1), (2), (3); select @@rowcount as rc\ngo\n"
              "select a as first from t where a < 3 order by a; select count(*) as n from t\ngo\n"
              "print 'hello from print'\nraiserror('bad %s number %d', 16, 7, 'thing', 42)\ngo\n"
              "select * from nowhere\ngo\nexit\n")
    proc = run_tsql(tds, script)
    assert "rc\n3\n(1 row affected)" in proc.stdout
    assert "first\n1\n2\n(2 rows affected)" in proc.stdout
    assert "n\n3\n(1 row affected)" in proc.stdout
    assert "hello from print" in proc.stderr
    assert 'Msg 50000 (severity 16, state 7) from HARROWTEST Line 2:\n\t"bad thing number 42"' in proc.stderr
    assert "Msg 208 (severity 16, state 1)" in proc.stderr
    assert "Invalid object name 'nowhere'." in proc.stderr
    assert "select * from nowhere" in [b.strip() for b in tds.batches]


@pytest.mark.parametrize("encryption,works", [("off", True), ("request", True), ("require", False)])
def test_tsql_through_freetds_conf_and_encryption_levels(tds, freetds_conf, tmp_path, encryption, works):
    conf = write_freetds_conf(tmp_path / "freetds.conf", tds.host, tds.port, encryption=encryption)
    env = dict(os.environ, FREETDSCONF=conf)
    proc = subprocess.run(["tsql", "-S", "harrowtest", "-U", TEST_USER, "-P", TEST_PASSWORD],
                          input="select 40 + 2 as answer\ngo\nexit\n", capture_output=True, text=True,
                          timeout=PEER_TIMEOUT, env=env)
    assert ("answer\n42\n" in proc.stdout) == works, proc.stdout + proc.stderr
    assert os.environ["FREETDSCONF"] == freetds_conf


def test_tsql_bad_password_is_rejected_with_18456(tds):
    proc = run_tsql(tds, "select 1\ngo\nexit\n", password="wrong")
    assert "Msg 18456 (severity 14, state 1)" in proc.stderr
    assert "Login failed for user 'harrow'." in proc.stderr
    assert proc.returncode != 0
    (login,) = tds.logins
    assert not login.accepted and not login.password_ok
    assert "wrong" not in repr(login)
    assert tds.batches == []


# ---------------------------------------------------------------------------
# DB-Library: typed values

TYPED_CASES = [
    # (expression, dbcoltype, value as the probe prints it)
    ("cast(1234567890123456789012345678.0123456789 as decimal(38,10))", SYBDECIMAL,
     "1234567890123456789012345678.0123456789"),
    ("cast(-99999999999999999999999999999999999999 as numeric(38,0))", SYBNUMERIC,
     "-99999999999999999999999999999999999999"),
    ("cast(-0.00005 as decimal(10,4))", SYBDECIMAL, "-0.0001"),
    ("cast(12.345 as decimal(5,2))", SYBDECIMAL, "12.35"),
    ("cast(922337203685477.5807 as money)", SYBMONEY, "922337203685477.5807"),
    ("cast(-922337203685477.5808 as money)", SYBMONEY, "-922337203685477.5808"),
    ("cast(-214748.3648 as smallmoney)", SYBMONEY4, "-214748.3648"),
    ("cast('2024-01-02 03:04:05.1234567' as datetime2(7))", SYBMSDATETIME2, "2024-01-02 03:04:05.123456700 0"),
    ("cast('2024-12-31 23:59:59.9999999' as datetime2(6))", SYBMSDATETIME2, "2025-01-01 00:00:00.000000000 0"),
    ("cast('2024-01-02 03:04:05.5' as datetime2(0))", SYBMSDATETIME2, "2024-01-02 03:04:06.000000000 0"),
    ("cast('2024-01-01 02:00:00.1234567 +05:30' as datetimeoffset(7))", SYBMSDATETIMEOFFSET,
     "2024-01-01 02:00:00.123456700 330"),
    ("cast('2024-06-30 22:30:00 -05:00' as datetimeoffset(0))", SYBMSDATETIMEOFFSET,
     "2024-06-30 22:30:00.000000000 -300"),
    ("cast('2024-01-02 03:04:05.997' as datetime)", SYBDATETIME, "2024-01-02 03:04:05.997000000 0"),
    ("cast('2024-01-02 23:59:59.999' as datetime)", SYBDATETIME, "2024-01-03 00:00:00.000000000 0"),
    ("cast('2024-01-02 03:04:29.998' as smalldatetime)", SYBDATETIME4, "2024-01-02 03:04:00.000000000 0"),
    ("cast('2024-01-02 03:04:30' as smalldatetime)", SYBDATETIME4, "2024-01-02 03:05:00.000000000 0"),
    ("cast('0001-01-01' as date)", SYBMSDATE, "0001-01-01 00:00:00.000000000 0"),
    ("cast('9999-12-31' as date)", SYBMSDATE, "9999-12-31 00:00:00.000000000 0"),
    ("cast('23:59:59.1234567' as time(7))", SYBMSTIME, "1900-01-01 23:59:59.123456700 0"),
    ("cast('6F9619FF-8B86-D011-B42D-00C04FC964FF' as uniqueidentifier)", SYBUNIQUE,
     "6F9619FF-8B86-D011-B42D-00C04FC964FF"),
    ("cast(N'Ωμέγα 日本 \U0001F600' as nvarchar(20))", SYBCHAR,
     "Ωμέγα 日本 \U0001F600".encode().hex() + ' "Ωμέγα 日本 \U0001F600"'),
    ("cast('café €' as varchar(10))", SYBCHAR, "café €".encode().hex() + ' "café €"'),
    ("cast('ab' as char(4))", SYBCHAR, "61622020 \"ab  \""),
    ("cast(N'x' as nchar(3))", SYBCHAR, "782020 \"x  \""),
    # nchar/nvarchar lengths count UTF-16 code units, and a surrogate pair is never split
    ("cast(N'\U0001F600x' as nvarchar(2))", SYBCHAR, "\U0001F600".encode().hex() + ' "\U0001F600"'),
    ("cast(N'x\U0001F600' as nvarchar(2))", SYBCHAR, '78 "x"'),
    ("cast(N'\U0001F600' as nchar(3))", SYBCHAR, "\U0001F600 ".encode().hex() + ' "\U0001F600 "'),
    ("cast('2024-01-01 00:00:00 +14:00' as datetimeoffset(0))", SYBMSDATETIMEOFFSET,
     "2024-01-01 00:00:00.000000000 840"),
    ("cast(N'long text ünïcode' as ntext)", SYBTEXT, "long text ünïcode".encode().hex() + ' "long text ünïcode"'),
    ("cast(0x00ff10 as varbinary(10))", SYBBINARY, "00ff10"),
    ("cast(0x0102 as binary(4))", SYBBINARY, "01020000"),
    ("cast(0x000102fffe as image)", SYBIMAGE, "000102fffe"),
    ("cast(1 as bit)", SYBBIT, "1"),
    ("cast(255 as tinyint)", SYBINT1, "255"),
    ("cast(-32768 as smallint)", SYBINT2, "-32768"),
    ("cast(-2147483648 as int)", SYBINT4, "-2147483648"),
    ("cast(-9223372036854775808 as bigint)", SYBINT8, "-9223372036854775808"),
    ("cast(0.1 as real)", SYBREAL, "0.100000001"),
    ("cast(-1.5e300 as float)", SYBFLT8, "-1.5000000000000001e+300"),
]

NULL_TYPES = ["int", "bigint", "smallint", "tinyint", "bit", "float", "real", "money", "smallmoney",
              "decimal(38,4)", "numeric(9,2)", "datetime", "smalldatetime", "date", "time(3)", "datetime2(7)",
              "datetimeoffset(2)", "varchar(10)", "char(3)", "nvarchar(10)", "nchar(3)", "text", "ntext",
              "image", "varbinary(10)", "binary(3)", "uniqueidentifier", "nvarchar(max)", "varbinary(max)"]


@pytest.fixture(scope="module")
def typed_values(probe_exe, tds_server):
    """All typed cases in one query, and the same query as NULLs; each as the probe sees it."""
    tds_server.reset()
    sel = "select " + ", ".join(f"{expr} as c{i}" for i, (expr, _, _) in enumerate(TYPED_CASES))
    nulls = "select " + ", ".join(f"cast(null as {t}) as n{i}" for i, t in enumerate(NULL_TYPES))
    proc = subprocess.run([probe_exe, f"{tds_server.host}:{tds_server.port}", TEST_USER, TEST_PASSWORD, sel,
                           nulls], capture_output=True, text=True, timeout=PEER_TIMEOUT)
    out = ProbeOutput(proc.stdout)
    assert out.messages()[2:] == [], out.text
    vals = out.values()
    assert len(vals) == len(TYPED_CASES) + len(NULL_TYPES), out.text
    return vals[:len(TYPED_CASES)], vals[len(TYPED_CASES):]


@pytest.mark.parametrize("index", range(len(TYPED_CASES)), ids=[c[0][:60] for c in TYPED_CASES])
def test_dblib_reads_typed_value_exactly(typed_values, index):
    _expr, typ, text = TYPED_CASES[index]
    assert typed_values[0][index] == (typ, text)


def test_dblib_reads_null_of_every_type(typed_values):
    nulls = typed_values[1]
    assert [v for _, v in nulls] == [None] * len(NULL_TYPES)
    # the column keeps its own type even when the value is NULL
    types = dict(zip(NULL_TYPES, (t for t, _ in nulls)))
    assert types["decimal(38,4)"] == SYBDECIMAL and types["datetime2(7)"] == SYBMSDATETIME2
    assert types["uniqueidentifier"] == SYBUNIQUE and types["image"] == SYBIMAGE


def test_max_types_travel_in_several_plp_chunks(probe):
    text = "ü€" * 4500  # 18000 bytes of UTF-16, more than one 8000-byte chunk
    blob = bytes(range(256)) * 40
    out = probe(f"select cast(N'{text}' as nvarchar(max)) as t, cast(0x{blob.hex()} as varbinary(max)) as b, "
                f"cast('{'x' * 9000}' as varchar(max)) as v, cast(N'' as nvarchar(max)) as e")
    assert out.values() == [(SYBCHAR, text.encode().hex() + f' "{text}"'), (SYBBINARY, blob.hex()),
                            (SYBCHAR, ("x" * 9000).encode().hex() + f' "{"x" * 9000}"'), (SYBCHAR, ' ""')]


def test_table_values_round_trip_with_and_without_nbcrow(tds, probe):
    setup = ("create table r (id int identity(1,1) primary key, d decimal(20,6) null, s nvarchar(10), "
             "b varbinary(8), t datetime2(3), x int not null)")
    ins = ("insert into r (d, s, b, t, x) values (12345678901234.123456, NULL, 0x00, NULL, 1), "
           "(NULL, N'ä', NULL, '2020-02-29 12:00:00.5', 2)")
    first = probe(setup, ins, "select * from r order by id")
    tds.nbcrow = False
    try:
        second = probe("select * from r order by id")
    finally:
        tds.nbcrow = True
    expected = [(SYBINT4, "1"), (SYBDECIMAL, "12345678901234.123456"), (SYBCHAR, None), (SYBBINARY, "00"),
                (SYBMSDATETIME2, None), (SYBINT4, "1"),
                (SYBINT4, "2"), (SYBDECIMAL, None), (SYBCHAR, 'c3a4 "ä"'), (SYBBINARY, None),
                (SYBMSDATETIME2, "2020-02-29 12:00:00.500000000 0"), (SYBINT4, "2")]
    assert first.values() == expected
    assert second.values() == expected
    assert first.has("COUNT 2")


# ---------------------------------------------------------------------------
# DB-Library: statements

def test_multiple_results_counts_and_error_in_the_middle(probe):
    out = probe("create table t (a int)", "insert into t values (1),(2),(3); update t set a = a + 1 where a > 1",
                "select a from t order by a; raiserror('mid', 16, 2); select count(*) as n from t")
    counts = [ln for ln in out.lines if ln.startswith("COUNT ") and ln != "COUNT -1"]
    assert counts == ["COUNT 3", "COUNT 2", "COUNT 3", "COUNT 1"]  # insert, update, select, select
    assert [v for _, v in out.values()] == ["1", "3", "4", "3"]
    assert 'MSG 50000 16 2 1 "mid"' in out.lines


@pytest.mark.parametrize("sql,number,severity", [
    ("select cast('abc' as int)", 245, 16),
    ("select cast(2147483648 as int)", 8115, 16),
    ("select cast(123.45 as decimal(4,2))", 8115, 16),
    ("select cast('not a guid' as uniqueidentifier)", 8169, 16),
    ("select cast('2024-13-01' as date)", 241, 16),
    ("select nosuchcolumn", 207, 16),
    ("select from where", 102, 15),
    ("select 'unclosed", 105, 15),
    ("select cast('2024-01-01 00:00 +14:01' as datetimeoffset)", 241, 16),
    ("select cast('2024-01-01 00:00 -14:30' as datetimeoffset)", 241, 16),
    ("select cast('0001-01-01 00:30 +01:00' as datetimeoffset)", 241, 16),
    ("select cast('9999-12-31 23:30 -01:00' as datetimeoffset)", 241, 16),
    ("select 123456789012345678901234567890123456789", 1007, 15),
    ("select 1234567890123456789012345678901234567.89", 1007, 15),
    ("select 1e400", 168, 15),
    ("select randomblob(900000000)", 195, 15),
    ("select zeroblob(10)", 195, 15),
])
def test_server_errors_for_bad_statements(probe, sql, number, severity):
    out = probe(sql, "select 1 as fine")
    assert [m.split()[1:3] for m in out.messages()[2:]] == [[str(number), str(severity)]]
    assert out.values()[-1] == (SYBINT4, "1")


def test_scope_identity_and_identity_insert(probe):
    out = probe("create table ids (id int identity(1,1) primary key, v nvarchar(5))",
                "insert into ids (v) values (N'a'); insert into ids (v) values (N'b')",
                "select scope_identity()",
                "insert into ids (id, v) values (10, N'c')",
                "set identity_insert ids on; insert into ids (id, v) values (10, N'c'); "
                "set identity_insert ids off; select @@identity as last")
    vals = out.values()
    assert vals[0] == (SYBNUMERIC, "2")
    assert any(m.startswith("MSG 544 16") for m in out.messages())
    assert vals[1] == (SYBNUMERIC, "10")


def test_transactions_and_use(probe, tds):
    out = probe("create table tt (a int)",
                "begin tran; insert into tt values (1); rollback",
                "begin transaction; insert into tt values (2); commit tran",
                "select a from tt", "commit", "use [harrow_test]", "select db_name() as db", "use nosuchdb")
    assert [v for _, v in out.values()] == ["2", 'harrow_test'.encode().hex() + ' "harrow_test"']
    msgs = out.messages()
    assert any(m.startswith("MSG 3902 16") for m in msgs)
    assert "MSG 5701 0 1 1 \"Changed database context to 'harrow_test'.\"" in msgs
    assert any(m.startswith("MSG 911 16") for m in msgs)


def test_temp_tables_and_qualified_names(probe, tds):
    out = probe("create table #tmp (a decimal(5,1), b nchar(2))", "insert into dbo.#tmp values (1.25, N'x')",
                "select #tmp.a, [#tmp].[b] from #tmp", "create table [dbo].[q] (v money)",
                "insert into master.dbo.q values (2)", "select v from master..q")
    assert out.values() == [(SYBDECIMAL, "1.3"), (SYBCHAR, '7820 "x "'), (SYBMONEY, "2.0000")]
    # another connection does not see the temporary table
    other = probe("select * from #tmp")
    assert any(m.startswith("MSG 208 16") for m in other.messages())


def test_reset_with_a_transaction_left_open(probe_exe, tds):
    """reset() still gives an empty database while a client holds a write lock."""
    holder = subprocess.Popen([probe_exe, f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD,
                               "create table held (a int)", "begin tran; insert into held values (1)",
                               "waitfor delay '00:00:01.500'"], stdout=subprocess.PIPE, text=True)
    try:
        while tds.batches[-1:] != ["waitfor delay '00:00:01.500'"]:
            assert holder.poll() is None
            time.sleep(0.05)
        tds.reset()
        assert tds.storage.get("master") == "master"
        conn = tds.storage.connect("master")
        try:
            assert conn.execute("SELECT count(*) FROM sqlite_master WHERE name = 'held'").fetchone() == (0,)
        finally:
            conn.close()
    finally:
        holder.wait(timeout=PEER_TIMEOUT)


def test_transaction_envchange_reaches_the_client(probe, tds):
    """FreeTDS sends back the descriptor of the BEGIN TRAN ENVCHANGE until COMMIT/ROLLBACK clears it."""
    out = probe("create table tx (a int)", "begin tran", "insert into tx values (5)", "commit", "begin tran",
                "rollback", "select count(*) from tx")
    assert out.values()[-1] == (SYBINT4, "1")
    d = [r.transaction for r in tds.requests if r.kind == "batch"]
    assert d[0] == d[1] == 0
    assert d[2] == d[3] != 0
    assert d[4] == 0 and d[5] not in (0, d[2]) and d[6] == 0


DEFAULT_SET_BATCH = ("SET ARITHABORT ON;SET CONCAT_NULL_YIELDS_NULL ON;SET ANSI_NULLS ON;SET ANSI_NULL_DFLT_ON ON;"
                     "SET ANSI_PADDING ON;SET ANSI_WARNINGS ON;SET ANSI_NULL_DFLT_ON ON;"
                     "SET CURSOR_CLOSE_ON_COMMIT ON;SET QUOTED_IDENTIFIER ON;SET TEXTSIZE 2147483647;")


def test_set_batch_is_accepted_and_recorded_verbatim(probe, tds):
    out = probe(DEFAULT_SET_BATCH, "select 1 as one", "set nocount on; select 2 as two")
    assert out.messages()[2:] == []
    assert DEFAULT_SET_BATCH in tds.batches
    assert out.lines.count("EXEC ok") == 3
    counts = [ln for ln in out.lines if ln.startswith("COUNT ")]
    assert counts[-2:] == ["COUNT 1", "COUNT -1"]  # NOCOUNT drops the count of the second select


def test_fmtonly_returns_metadata_without_rows(probe):
    out = probe("create table fm (id int identity(1,1), v varchar(3) not null)", "insert into fm (v) values ('a')",
                "SET FMTONLY ON select * from fm SET FMTONLY OFF")
    tail = out.lines[out.lines.index("BATCH 2"):]
    assert 'COL 1 "id" 56' in tail and 'COL 2 "v" 47' in tail
    assert "ROW" not in tail


def test_scripted_reply(probe, tds):
    tds.script("exec my_proc", [Result([("a", "int"), ("b", "decimal(38,2)", False)], [[1, "12.5"], [None, 0]]),
                                Message(50001, "scripted warning", 10, 3), RowCount(7)])
    out = probe("exec my_proc")
    assert out.values() == [(SYBINT4, "1"), (SYBDECIMAL, "12.50"), (SYBINT4, None), (SYBDECIMAL, "0.00")]
    assert 'MSG 50001 10 3 1 "scripted warning"' in out.lines
    assert "COUNT 7" in out.lines


def test_scripted_doneinproc_and_return_status(probe, tds):
    tds.script("exec counts", [RowCount(4, token="doneinproc"), Result([("x", "int")], [[9]]),
                               RowCount(1, token="doneinproc"), ReturnStatus(3), RowCount(None, token="doneproc")])
    out = probe("exec counts", "select 5")
    assert out.values() == [(SYBINT4, "9"), (SYBINT4, "5")]
    assert out.has("RETSTATUS 3")
    assert out.errors() == [] and out.lines[-1] == "DEAD 0"


def test_rpc_parameters_are_decoded_and_answered(probe, tds):
    def proc(call):
        a = next(p.value for p in call.params if p.name == "@a")
        return [Result([("doubled", "int")], [[2 * a]]), Message(0, "in proc", 0, 1, proc="my_proc"),
                ReturnStatus(-6), ReturnValue("@c", "int", a + 1)]
    tds.procedure("my_proc", proc)
    out = probe("rpc:dbo.my_proc", "rpc:missing_proc", "select 1 as after")
    (call, missing) = tds.rpc_calls
    assert call.name == "dbo.my_proc" and missing.name == "missing_proc"
    assert [(p.name, p.output, p.type.name, p.value) for p in call.params] == [
        ("@a", False, "int", 42), ("@b", False, "nvarchar", "héllo"), ("@c", True, "int", 7),
        ("@d", False, "int", None)]
    assert out.values()[:1] == [(SYBINT4, "84")]
    assert 'MSG 0 0 1 1 "in proc"' in out.lines
    assert "RETSTATUS -6" in out.lines
    assert 'RETVAL 1 "@c" 56 4 43' in out.lines
    assert any(m.startswith("MSG 2812 16") for m in out.messages())
    assert out.values()[-1] == (SYBINT4, "1") and out.lines[-1] == "DEAD 0"


def test_scripted_compute_rows(probe, tds):
    tds.script("compute", [Result([("g", "varchar(5)"), ("v", "int")],
                                  [["a", 1], ["a", 2], ComputeRow(1, [3, 2]), ["b", 5], ComputeRow(1, [5, 1])],
                                  computes=[Compute(1, [("sum", 2, "", "int"), ("count", 2, "", "int")], by=(1,))])])
    out = probe("select g, v from t order by g compute sum(v), count(v) by g")
    computes = [ln for ln in out.lines if ln.startswith("COMPUTE ")]
    assert computes == ["COMPUTE 1 2", "COMPUTE 1 2"]
    assert [v for _, v in out.values()] == ['61 "a"', "1", '61 "a"', "2", "3", "2", '62 "b"', "5", "5", "1"]
    assert "COUNT 3" in out.lines


def test_login_record_is_decoded(probe, tds):
    out = probe("select 1", options=("-a", "harrow=2.4.6", "-d", "harrow_test", "-r"))
    assert out.has("OPEN ok")
    (login,) = tds.logins
    assert (login.user, login.appname, login.database, login.tds_version, login.read_only) == \
        (TEST_USER, "harrow=2.4.6", "harrow_test", "7.4", True)
    assert login.accepted and login.library
    assert TEST_PASSWORD not in repr(login)


@pytest.mark.parametrize("user,password,number", [(TEST_USER, "nope", 18456), ("nobody", TEST_PASSWORD, 18456)])
def test_rejected_login(probe, tds, user, password, number):
    out = probe("select 1", user=user, password=password)
    assert out.has("OPEN fail")
    assert any(m.startswith(f"MSG {number} 14 1 ") for m in out.messages())


def test_unknown_login_database(probe):
    out = probe("select 1", options=("-d", "nosuchdb"))
    assert out.has("OPEN fail")
    assert [m.split()[1] for m in out.messages()] == ["4060", "18456"]


# ---------------------------------------------------------------------------
# Bulk copy (freebcp)

def run_freebcp(server, table, rows, tmp_path, *options):
    data = tmp_path / "rows.txt"
    data.write_text("".join("\t".join(r) + "\n" for r in rows), encoding="utf-8")
    env = dict(os.environ, TDSVER="7.4")
    return subprocess.run(["freebcp", table, "in", str(data), "-c", "-S", f"{server.host}:{server.port}",
                           "-U", TEST_USER, "-P", TEST_PASSWORD, *options],
                          capture_output=True, text=True, timeout=PEER_TIMEOUT, env=env)


@pytest.mark.skipif(shutil.which("freebcp") is None, reason="FreeTDS freebcp not installed")
def test_freebcp_rows_are_decoded_and_stored(probe, tds, tmp_path):
    probe("create table bt (id int identity(1,1) primary key, n int, d decimal(10,3), b bit, "
          "v varchar(10), nv nvarchar(10), dt datetime, t text)")
    proc = run_freebcp(tds, "bt", [["", "5", "-1.25", "0", "café", "Ωmega", "2024-01-02 03:04:05", "long text"],
                                   ["", "", "", "1", "", "", "", ""]], tmp_path, "-h", "TABLOCK")
    assert "2 rows copied." in proc.stdout, proc.stdout + proc.stderr
    (load,) = tds.bulk_loads
    assert load.table == "bt" and load.hints == "TABLOCK"
    assert [c for c, _ in load.columns] == ["n", "d", "b", "v", "nv", "dt", "t"]
    assert load.rows[0][:5] == [5, decimal.Decimal("-1.250"), False, "café", "Ωmega"]
    assert load.rows[1] == [None, None, True, None, None, None, None]
    out = probe("select n, d, b, nv, dt from bt order by id")
    assert out.values() == [(SYBINT4, "5"), (SYBDECIMAL, "-1.250"), (SYBBIT, "0"), (SYBCHAR, 'cea96d656761 "Ωmega"'),
                            (SYBDATETIME, "2024-01-02 03:04:05.000000000 0"),
                            (SYBINT4, None), (SYBDECIMAL, None), (SYBBIT, "1"), (SYBCHAR, None), (SYBDATETIME, None)]


@pytest.mark.skipif(shutil.which("freebcp") is None, reason="FreeTDS freebcp not installed")
def test_freebcp_constraint_violation_is_reported(probe, tds, tmp_path):
    probe("create table strict (a int primary key, b int)", "insert into strict values (1, 0)")
    proc = run_freebcp(tds, "strict", [["2", "2"], ["1", "1"]], tmp_path)
    assert "Msg 2627" in proc.stdout + proc.stderr
    assert probe("select count(*) from strict").values() == [(SYBINT4, "1")]  # the batch failed as a whole


@pytest.mark.skipif(shutil.which("freebcp") is None, reason="FreeTDS freebcp not installed")
def test_freebcp_row_cut_short_by_the_client(probe, tds, tmp_path):
    """FreeTDS refuses a NULL for a NOT NULL column halfway through the row it is sending."""
    probe("create table strict2 (a int not null, b int)")
    proc = run_freebcp(tds, "strict2", [["", "1"]], tmp_path)
    assert "Msg 20073" in proc.stderr and "Msg 4804, Level 16" in proc.stderr
    assert not tds.bulk_loads
    assert probe("select count(*) from strict2").values() == [(SYBINT4, "0")]


# ---------------------------------------------------------------------------
# Attention and faults

@pytest.fixture
def big_table(tds):
    def rows(enc, n):
        pack = struct.Struct("<Bi").pack
        return rows_in_chunks(pack(0xD1, i) for i in range(n))
    tds.add_virtual_table("big", [("n", "int", False)], 200_000, rows)
    yield "big"
    tds.virtual_tables.clear()


def test_cancel_mid_result_sends_attention(probe, tds, big_table):
    out = probe("select * from big", "select 42 as after", options=("-c", "3"))
    assert out.has("CANCEL ok")
    assert out.values()[-1] == (SYBINT4, "42")
    assert tds.attentions == 1
    assert out.lines[-1] == "DEAD 0"


def test_cancel_after_reply_is_complete(probe, tds):
    out = probe("select 1 as a", "select 2 as b", options=("-c", "0"))
    assert out.has("CANCEL ok")
    assert out.values()[-1] == (SYBINT4, "2")
    assert tds.attentions == 1  # answered while idle


def test_delay_past_query_timeout_kills_with_int_cancel(probe, tds):
    tds.delay_reply(5, match="slow")
    out = probe("select 1 as slow", "select 2", options=("-t", "1"))
    assert 20003 in out.errors()  # SYBETIME
    assert out.has("DEAD 1")


RUNAWAY = "with c(x) as (select 1 union all select x + 1 from c) select count(*) from c"


@pytest.mark.parametrize("sql", ["select 1 as slow", "waitfor delay '00:00:05'", RUNAWAY])
def test_timeout_with_int_timeout_cancels_and_connection_survives(probe, tds, sql):
    if "slow" in sql:
        tds.delay_reply(5, match="slow")
    out = probe(sql, "select 7 as later", options=("-t", "1", "-T"))
    assert 20003 in out.errors()
    assert out.values()[-1] == (SYBINT4, "7")
    assert tds.attentions == 1


@pytest.mark.parametrize("stage", ["prelogin", "login"])
def test_login_delayed_past_login_timeout(probe, tds, stage):
    tds.delay_reply(5, stage=stage)
    out = probe("select 1", options=("-l", "1"))
    assert out.has("OPEN fail")
    assert 20003 in out.errors()


@pytest.mark.parametrize("stage", ["prelogin", "login"])
def test_garbage_during_login(probe, tds, stage):
    tds.garbage(stage=stage)
    out = probe("select 1", options=("-l", "5"))
    assert out.has("OPEN fail")
    assert out.errors()


@pytest.mark.parametrize("after_bytes", [4, 20, 5000])
def test_socket_closed_mid_reply(probe, tds, big_table, after_bytes):
    tds.close_mid_reply(match="from big", after_bytes=after_bytes)
    out = probe("select * from big", "select 1")
    assert out.errors(), out.text
    assert out.has("DEAD 1")
    assert not out.has("BATCH 1")


def test_fatal_error_then_disconnect(probe, tds):
    tds.fatal_error(match="boom", severity=20, number=21)
    out = probe("select 1 as boom", "select 2")
    assert any(m.startswith("MSG 21 20 ") for m in out.messages())
    assert out.has("DEAD 1")


def test_raiserror_with_severity_20_disconnects(probe):
    out = probe("raiserror('fatal one', 20, 1) with log", "select 2")
    assert 'MSG 50000 20 1 1 "fatal one"' in out.lines
    assert out.has("DEAD 1")


@pytest.mark.parametrize("framed", [False, True])
def test_garbage_reply(probe, tds, framed):
    tds.garbage(match="junk", framed=framed)
    out = probe("select 1 as junk", "select 2")
    assert out.errors(), out.text
    assert out.has("DEAD 1")


def test_dropped_connection_before_reply(probe, tds):
    tds.drop_connection(match="gone")
    out = probe("select 1 as gone")
    assert out.errors() and out.has("DEAD 1")


# ---------------------------------------------------------------------------
# Server bounds and protocol versions

def test_connections_above_the_limit_are_refused(probe_exe):
    with TDSServer(accounts={"u": "p"}, max_connections=1) as srv:
        holder = subprocess.Popen([probe_exe, f"{srv.host}:{srv.port}", "u", "p", "waitfor delay '00:00:02'"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            assert holder.stdout.readline().startswith("MSG")  # logged in and holding the slot
            second = subprocess.run([probe_exe, "-l", "2", f"{srv.host}:{srv.port}", "u", "p", "select 1"],
                                    capture_output=True, text=True, timeout=PEER_TIMEOUT)
            assert "OPEN fail" in second.stdout
            assert srv.connections_refused >= 1
        finally:
            holder.wait(timeout=PEER_TIMEOUT)


@pytest.mark.parametrize("version,date_type", [((7, 0), SYBCHAR), ((7, 1), SYBCHAR), ((7, 2), SYBCHAR),
                                               ((7, 3), SYBMSDATETIME2)])
def test_older_tds_versions(probe_exe, version, date_type):
    with TDSServer(accounts={"u": "p"}, max_tds_version=version) as srv:
        sql = ("select cast('2024-01-02 03:04:05.25' as datetime2(2)) as d, cast(null as int) as n, "
               "cast(5 as bigint) as b, N'é' as s")
        proc = subprocess.run([probe_exe, f"{srv.host}:{srv.port}", "u", "p", sql, "select 1 union all select 2"],
                              capture_output=True, text=True, timeout=PEER_TIMEOUT)
        out = ProbeOutput(proc.stdout)
        vals = out.values()
        assert vals[0][0] == date_type
        if date_type == SYBCHAR:
            assert vals[0][1].endswith('"2024-01-02 03:04:05.25"')
        assert vals[1:4] == [(SYBINT4, None), (SYBINT8, "5"), (SYBCHAR, 'c3a9 "é"')]
        assert "COUNT 2" in out.lines
        assert srv.logins[0].tds_version == "7.4"


# ---------------------------------------------------------------------------
# Statement splitting of batches without semicolons

@pytest.mark.parametrize("batch,statements", [
    ("SET FMTONLY ON select * from T SET FMTONLY OFF", ["SET FMTONLY ON", "select * from T", "SET FMTONLY OFF"]),
    ("insert into t (a) select a from u where a > 1 select 1",
     ["insert into t ( a ) select a from u where a > 1", "select 1"]),
    ("update t set a = 1 where b = 'x;y'; delete t", ["update t set a = 1 where b = 'x;y'", "delete t"]),
    ("select 1 union all select 2 select 3", ["select 1 union all select 2", "select 3"]),
    ("begin tran insert into t values (1) commit tran", ["begin tran", "insert into t values ( 1 )",
                                                         "commit tran"]),
    ("create table t (a int references u (a) on delete cascade) select 1",
     ["create table t ( a int references u ( a ) on delete cascade )", "select 1"]),
    ("select 'it''s' -- select 2\n/* select 3 */ select [a b] from [t]", ["select 'it''s'", "select [a b] from [t]"]),
])
def test_split_statements(batch, statements):
    got = [" ".join(t.text for t in st) for st in split_statements(tokenize(batch))]
    assert got == statements


# ---------------------------------------------------------------------------
# Bounds: no request can take unbounded time or memory

def test_statement_time_budget(probe, monkeypatch):
    from reference.tdsserver import sql
    monkeypatch.setattr(sql, "STATEMENT_TIME_BUDGET", 0.5)
    out = probe(RUNAWAY, "select 1 as fine")
    assert [m.split()[1:3] for m in out.messages()[2:]] == [["50000", "16"]]
    assert "time budget" in out.messages()[-1]
    assert out.values()[-1] == (SYBINT4, "1")


@pytest.mark.parametrize("limit, value, setup, query, number", [
    ("MAX_RESULT_ROWS", 3, "create table r (a int); insert into r values (1), (2), (3), (4)", "select a from r",
     50000),
    ("MAX_RESULT_BYTES", 12, "create table r (a varchar(20)); insert into r values ('0123456789'), ('0123456789')",
     "select a from r", 50000),
    ("MAX_BATCH_TOKENS", 12, "select 1", "select " + " + ".join(["1"] * 40), 8623),
])
def test_result_and_batch_bounds(probe, monkeypatch, limit, value, setup, query, number):
    from reference.tdsserver import sql
    monkeypatch.setattr(sql, limit, value)
    out = probe(setup, query, "select 1 as fine")
    assert [m.split()[1] for m in out.messages()[2:]] == [str(number)]
    assert out.values()[-1] == (SYBINT4, "1")


def test_login_that_trickles_bytes_times_out_as_a_whole():
    import socket
    with TDSServer(login_timeout=1.0) as srv:
        sock = socket.create_connection((srv.host, srv.port), timeout=5)
        start = time.monotonic()
        # A PRELOGIN header announcing more bytes than ever come, one byte at a time.
        header = struct.pack(">BBHHBB", 0x12, 1, 100, 0, 1, 0)
        closed = False
        try:
            for i in range(50):
                sock.sendall(header[i:i + 1] if i < len(header) else b"\x00")
                readable, _, _ = select.select([sock], [], [], 0.1)
                if readable and sock.recv(1) == b"":
                    closed = True
                    break
        except OSError:
            closed = True
        sock.close()
        # Each byte came well within the per-read timeout; only the login's deadline ends it.
        assert closed and time.monotonic() - start < 4.5


def test_parameterised_statement_procedures(tds):
    """sp_executesql and the prepared-statement procedures substitute values as data, by position or name."""
    H = pytest.importorskip("harrow._harrow")
    conn = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    try:
        cur = conn.cursor()
        cur.callproc("sp_executesql", ("SELECT @a + 1 AS v, @b AS w", "@a INT, @b NVARCHAR(20)", 41, "x'; --"))
        assert cur.fetchall() == [(42, "x'; --")]
        with pytest.raises(H.DatabaseError, match="8179"):
            cur.callproc("sp_execute", (99,))
        with pytest.raises(H.DatabaseError, match="expects the parameter '@b'"):
            cur.callproc("sp_executesql", ("SELECT @a, @b", "@a INT, @b INT", 1))
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# Paced replies (pause_rows, slow_rows), against the server in a process of its own

def timed_probe(probe_exe, srv, *sql, options=()):
    """Run the probe line-buffered; return [(seconds since it started, line)].

    The server cannot answer before the probe starts, so a wait of the server's shows in full
    in these times however late the probe is scheduled."""
    cmd = ["stdbuf", "-oL", probe_exe, *options, f"{srv.host}:{srv.port}", TEST_USER, TEST_PASSWORD, *sql]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)
    lines = []
    try:
        for ln in proc.stdout:
            lines.append((time.monotonic() - start, ln.rstrip("\n")))
    finally:
        assert proc.wait(timeout=PEER_TIMEOUT) in (0, 1)
        proc.stdout.close()
    return lines


def row_times(lines):
    return [t for t, ln in lines if ln == "ROW"]


def ints_table(srv, n=30):
    srv.add_virtual_table("ints", [("n", "int", False)], n, [[i] for i in range(n)])
    return "select * from ints"


def sqlite_table(srv, n=30):
    proc = run_tsql(srv, "create table st (n int)\ngo\n"
                         f"insert into st values {', '.join(f'({i})' for i in range(n))}\ngo\n")
    assert proc.returncode == 0, proc.stderr
    return "select n from st order by n"


def scripted_result(srv, n=30):
    srv.script("select scripted", [Result([("n", "int")], [[i] for i in range(n)])])
    return "select scripted"


SOURCES = [ints_table, sqlite_table, scripted_result]


@pytest.mark.parametrize("source", SOURCES, ids=lambda f: f.__name__)
def test_rows_before_a_pause_reach_the_client_before_it(probe_exe, tds_remote, source):
    query = source(tds_remote)
    tds_remote.pause_rows(match=query, after_row=11, seconds=4.0)
    lines = timed_probe(probe_exe, tds_remote, query)
    times = row_times(lines)
    assert len(times) == 30 and "COUNT 30" in [ln for _, ln in lines]
    assert times[10] < 2.0, lines[:20]
    assert times[11] >= 4.0
    assert times[-1] - times[11] < 2.0


def test_slow_rows_arrive_one_interval_apart(probe_exe, tds_remote):
    query = ints_table(tds_remote, 5)
    tds_remote.slow_rows(match=query, interval=0.4)
    times = row_times(timed_probe(probe_exe, tds_remote, query))
    assert len(times) == 5
    assert all(t >= k * 0.4 for k, t in enumerate(times)), times
    assert times[-1] - times[0] >= 0.8, times  # spread out as sent, not held back to the end


@pytest.mark.parametrize("knob, options, rows, stopped", [
    ({"after_row": 11, "seconds": 20.0}, ("-c", "5"), 5, "CANCEL ok"),    # rows in hand, the server silent
    ({"after_row": 30, "seconds": 20.0}, ("-c", "29"), 29, "CANCEL ok"),  # silent before the end of the result
    ({"interval": 20.0}, ("-c", "1"), 1, "CANCEL ok"),                     # between slow rows
    # Silent before the first row: DB-Library waits for it inside dbsqlexec, so a timeout cancels.
    ({"after_row": 0, "seconds": 20.0}, ("-t", "1", "-T"), 0, "ERR 20003 "),
])
def test_attention_during_a_pause_is_answered_at_once(probe_exe, tds_remote, knob, options, rows, stopped):
    query = ints_table(tds_remote)
    if "interval" in knob:
        tds_remote.slow_rows(match=query, **knob)
    else:
        tds_remote.pause_rows(match=query, **knob)
    lines = timed_probe(probe_exe, tds_remote, query, "select 42 as after", options=options)
    text = [ln for _, ln in lines]
    assert any(ln.startswith(stopped) for ln in text), text
    assert text.count("ROW") == rows + 1  # the next batch's row too
    assert text[-3:] == ["COUNT 1", "RESULTS NO_MORE", "DEAD 0"] and lines[-4][1].endswith(" 42")
    assert lines[-1][0] < 8.0  # not the 20 s of silence
    assert tds_remote.attentions == 1


def test_a_client_gone_during_a_pause_frees_its_connection(probe_exe, tds_remote):
    query = ints_table(tds_remote)
    tds_remote.pause_rows(match=query, after_row=11, seconds=60.0)
    others = tds_remote.active_connections
    proc = subprocess.Popen(["stdbuf", "-oL", probe_exe, f"{tds_remote.host}:{tds_remote.port}", TEST_USER,
                             TEST_PASSWORD, query], stdout=subprocess.PIPE, text=True)
    try:
        rows = 0
        while rows < 11:
            rows += proc.stdout.readline() == "ROW\n"
        assert tds_remote.active_connections == others + 1
        proc.kill()
    finally:
        proc.wait(timeout=PEER_TIMEOUT)
        proc.stdout.close()
    wait_until(lambda: tds_remote.active_connections == others, timeout=3.0)  # not the 60 s


def test_paced_rows_of_every_type_read_as_unpaced(tds, probe):
    # Each row of a paced virtual table is found in the pre-encoded stream: NULL bitmaps, PLP and text pointers.
    values = [7, -8, 9, 10, 1, 1.5, 2.5, "12.5", "1.25", "3.1415", "2.50", "2024-01-02 03:04:05",
              "2024-01-02 03:04:00", "2024-01-02", "03:04:05.123", "2024-01-02 03:04:05.1234567",
              "2024-01-02 03:04:05.12 +01:00", "abc", "ab", "ünï", "x", "long", "lönger", b"\x01\x02", b"\x03",
              b"\x04", "6F9619FF-8B86-D011-B42D-00C04FC964FF", "max ü" * 3000, b"\xff" * 9000]
    columns = [(f"c{i}", t) for i, t in enumerate(NULL_TYPES)]
    rows = [values, [None] * len(values), [v if i % 2 else None for i, v in enumerate(values)], values]

    def make_rows(enc, n):
        return rows_in_chunks(enc.row([c.type.coerce(v) for c, v in zip(enc.orig, r)]) for r in rows)
    tds.add_virtual_table("every", columns, len(rows), make_rows)
    try:
        plain = probe("select * from every")
        tds.slow_rows(match="every", interval=0.01)
        paced = probe("select * from every")
    finally:
        tds.virtual_tables.clear()
    assert paced.values() == plain.values() and len(plain.values()) == len(rows) * len(values)


def test_remote_server_forwards_calls_and_errors(tds_remote):
    from reference.tdsserver.remote import RemoteError
    with pytest.raises(RemoteError, match="no_such_method"):
        tds_remote.no_such_method()
    with pytest.raises(RemoteError, match="TypeError"):
        tds_remote.delay_reply()
    query = ints_table(tds_remote, 3)
    assert "(3 rows affected)" in run_tsql(tds_remote, query + "\ngo\n").stdout
    tds_remote.reset()
    assert tds_remote.batches == []
    proc = run_tsql(tds_remote, query + "\ngo\n")
    assert "Invalid object name" in proc.stdout + proc.stderr
