"""Values fetched through harrow._harrow equal those pyodbc reads through FreeTDS's ODBC driver.

Normalisation: pyodbc reads UNIQUEIDENTIFIER as text, SQL Server time zones
as its own structure and DATETIMEOFFSET/TIME with reduced precision, so
values are compared after uuid text to UUID, bytes-like to bytes and
Decimal/float compared by value.
"""

import decimal
import os
import uuid

import pytest

from conftest import TEST_PASSWORD, TEST_USER

H = pytest.importorskip("harrow._harrow")
pyodbc = pytest.importorskip("pyodbc")

DRIVERS = ["/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libtdsodbc.so"]

EXPRESSIONS = [
    "CAST(1 AS BIT)", "CAST(255 AS TINYINT)", "CAST(-1 AS SMALLINT)", "CAST(-2147483648 AS INT)",
    "CAST(9223372036854775807 AS BIGINT)", "CAST(0.1 AS REAL)", "CAST(0.1 AS FLOAT)", "CAST(12.3456 AS MONEY)",
    "CAST(-12.345 AS DECIMAL(10,3))", "CAST('2024-03-07 13:05:09.250' AS DATETIME)",
    "CAST('2024-03-07 13:05:00' AS SMALLDATETIME)", "CAST('2024-03-07 13:05:09.123456' AS DATETIME2(6))",
    "CAST('2024-03-07' AS DATE)", "CAST('ab  ' AS VARCHAR(10))", "N'é€'", "CAST('x' AS CHAR(3))",
    "CAST(0x0102 AS VARBINARY(4))", "CAST('00112233-4455-6677-8899-aabbccddeeff' AS UNIQUEIDENTIFIER)",
    "CAST(NULL AS INT)", "CAST(NULL AS NVARCHAR(3))",
]


def normalise(v):
    if isinstance(v, (bytes, bytearray, memoryview)):
        return bytes(v)
    if isinstance(v, str):
        try:
            return uuid.UUID(v) if len(v) == 36 and v.count("-") == 4 else v
        except ValueError:
            return v
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, decimal.Decimal):
        return v.normalize()
    return v


@pytest.fixture
def both(tds):
    driver = next((p for p in DRIVERS if os.path.exists(p)), None)
    assert driver, "tdsodbc is in tools/packages.txt"
    odbc = pyodbc.connect(f"DRIVER={{{driver}}};SERVER={tds.host};PORT={tds.port};UID={TEST_USER};"
                          f"PWD={TEST_PASSWORD};TDS_Version=7.4;ClientCharset=UTF-8", autocommit=True)
    ours = H.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, autocommit=True)
    yield ours.cursor(), odbc.cursor()
    odbc.close()
    ours.close()


@pytest.mark.parametrize("expr", EXPRESSIONS)
def test_same_values_as_pyodbc(both, expr):
    ours, theirs = both
    theirs.execute(f"SELECT {expr} AS v")
    (b,), = theirs.fetchall()
    ours.execute(f"SELECT {expr} AS v")
    (a,), = ours.fetchall()
    assert normalise(a) == normalise(b)


def test_parameters_sent_by_pyodbc_are_stored_as_data(both):
    """pyodbc's parameterised statements (the server's sp_prepexec/sp_execute) store what harrow reads back."""
    ours, theirs = both
    theirs.execute("CREATE TABLE p (n INT, d DECIMAL(10,3), v NVARCHAR(30), b VARBINARY(8))")
    rows = [(1, decimal.Decimal("-1.250"), "O'Brien; DROP TABLE p; --", b"\x00\xff"),
            (2, None, "é€Ω", None), (3, decimal.Decimal("0.001"), None, b"")]
    theirs.executemany("INSERT INTO p VALUES (?, ?, ?, ?)", rows)
    theirs.execute("SELECT n FROM p WHERE v = ?", "é€Ω")
    assert theirs.fetchall()[0][0] == 2
    ours.execute("SELECT n, d, v, b FROM p ORDER BY n")
    assert [tuple(normalise(v) for v in r) for r in ours.fetchall()] == [
        tuple(normalise(v) for v in r) for r in rows]
