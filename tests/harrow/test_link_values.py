"""Value conversion of harrow._harrowlink in both directions.

Database values come from the TDS test server through SELECT; interpreter
values go through the connection's conversion slot by way of a small test
companion module (stored procedures and bulk copy, its real callers, come later).
"""

import datetime as dt
import decimal
import struct
import uuid
import zoneinfo

import pytest

import harrow._harrowlink as L
import harrow._harrowlink_probe as P
from conftest import TEST_PASSWORD, TEST_USER

D = decimal.Decimal


@pytest.fixture
def blank():
    """A connection object that never opened (charset empty, no handle)."""
    return L.MSSQLConnection.__new__(L.MSSQLConnection)


# ---------------------------------------------------------------------------
# Database values to interpreter values

@pytest.mark.parametrize("expr, value", [
    ("CAST(1 AS BIT)", True), ("CAST(0 AS BIT)", False),
    ("CAST(255 AS TINYINT)", 255), ("CAST(-1 AS SMALLINT)", -1), ("CAST(-2147483648 AS INT)", -2147483648),
    ("CAST(-9223372036854775808 AS BIGINT)", -2 ** 63), ("CAST(9223372036854775807 AS BIGINT)", 2 ** 63 - 1),
    ("CAST(0.1 AS REAL)", 0.10000000149011612), ("CAST(0.1 AS FLOAT)", 0.1),
    ("CAST(12.3456 AS MONEY)", D("12.3456")), ("CAST(-3.5 AS SMALLMONEY)", D("-3.5000")),
    ("CAST(-12.345 AS DECIMAL(10,3))", D("-12.345")),
    ("CAST('12345678901234567890123456789012345678' AS DECIMAL(38,0))", D("12345678901234567890123456789012345678")),
    ("CAST('-0.1234567890123456789012345678901234567' AS NUMERIC(38,37))",
     D("-0.1234567890123456789012345678901234567")),
    ("CAST('2024-03-07 13:05:09.250' AS DATETIME)", dt.datetime(2024, 3, 7, 13, 5, 9, 250000)),
    ("CAST('2024-03-07 13:05:00' AS SMALLDATETIME)", dt.datetime(2024, 3, 7, 13, 5)),
    ("CAST('2024-03-07 13:05:09.1234567' AS DATETIME2(7))", dt.datetime(2024, 3, 7, 13, 5, 9, 123456)),
    ("CAST('2024-03-07 23:59:59.9999999' AS DATETIME2(7))", dt.datetime(2024, 3, 7, 23, 59, 59, 999999)),
    ("CAST('2024-03-07 13:05:09.5 -05:00' AS DATETIMEOFFSET(1))",
     dt.datetime(2024, 3, 7, 13, 5, 9, 500000, dt.timezone(dt.timedelta(hours=-5)))),
    ("CAST('0001-01-02' AS DATE)", dt.date(1, 1, 2)), ("CAST('13:05:09.000123' AS TIME(6))", dt.time(13, 5, 9, 123)),
    ("CAST('ab  ' AS VARCHAR(10))", "ab  "), ("CAST('' AS VARCHAR(10))", ""), ("N'é€'", "é€"),
    ("CAST('x' AS CHAR(3))", "x  "), ("CAST(N'ü' AS NTEXT)", "ü"), ("CAST('t' AS TEXT)", "t"),
    ("CAST(0x0102 AS VARBINARY(4))", b"\x01\x02"), ("CAST(0x01 AS BINARY(2))", b"\x01\x00"),
    ("CAST(0xff AS IMAGE)", b"\xff"),
    ("CAST('00112233-4455-6677-8899-aabbccddeeff' AS UNIQUEIDENTIFIER)",
     uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")),
    ("CAST(NULL AS INT)", None), ("CAST(NULL AS DATETIME2)", None), ("CAST(NULL AS NVARCHAR(3))", None),
])
def test_select_values(conn, expr, value):
    got = conn.execute_scalar(f"SELECT {expr}")
    # Rows of an iterator are read ahead and decoded without the interpreter lock; the
    # values are the same, in several rows of a batch and beside a NULL.
    conn.execute_query(f"SELECT {expr}, NULL UNION ALL SELECT {expr}, NULL")
    rows = list(conn)
    assert len(rows) == 2
    for v in [got] + [r[0] for r in rows]:
        assert v == value and type(v) is type(value)
        if isinstance(value, dt.datetime):
            assert v.utcoffset() == value.utcoffset()


@pytest.mark.parametrize("expr, text", [
    ("CAST(-922337203685477.5808 AS MONEY)", "-922337203685477.5808"),
    ("CAST(922337203685477.5807 AS MONEY)", "922337203685477.5807"),
    ("CAST(-214748.3648 AS SMALLMONEY)", "-214748.3648"), ("CAST(0 AS MONEY)", "0.0000"),
    ("CAST(-0.00001 AS NUMERIC(5,5))", "-0.00001"), ("CAST(0 AS DECIMAL(4,2))", "0.00"),
    ("CAST(-999999999 AS DECIMAL(9,0))", "-999999999"), ("CAST(9999999999 AS DECIMAL(10,0))", "9999999999"),
    ("CAST('9999999999999999999' AS DECIMAL(19,0))", "9999999999999999999"),
    ("CAST('-99999999999999999999' AS DECIMAL(20,0))", "-99999999999999999999"),
    ("CAST('-99999999999999999999999999999999999999' AS DECIMAL(38,0))", "-99999999999999999999999999999999999999"),
])
def test_decimal_digits_and_scale(conn, expr, text):
    got = conn.execute_scalar(f"SELECT {expr}")
    assert type(got) is D and str(got) == text
    conn.execute_query(f"SELECT {expr}")
    (row,) = list(conn)
    assert type(row[0]) is D and str(row[0]) == text


def test_header_type_classes(conn):
    conn.execute_query("SELECT CAST(1 AS INT) AS i, CAST(1 AS MONEY) AS m, CAST('2024-01-01' AS DATETIME) AS d,"
                       " CAST('x' AS VARCHAR(3)) AS s, CAST('2024-01-01' AS DATE) AS dd, CAST(0x01 AS VARBINARY(2)) AS b")
    assert [h[1] for h in conn.get_header()] == [L.NUMBER, L.DECIMAL, L.DATETIME, L.STRING, L.BINARY, L.BINARY]
    assert all(h[2:] == (None,) * 5 for h in conn.get_header())
    list(conn)


def test_text_without_charset_stays_bytes(tds, blank):
    c = L.connect(f"{tds.host}:{tds.port}", TEST_USER, TEST_PASSWORD, charset="")
    try:
        assert c.charset is None
    finally:
        c.close()
    assert P.convert_db_value(blank, b"ab ", L.SQLVARCHAR) == b"ab "
    assert P.convert_db_value(blank, b"\x01\x00\x00\x00", L.SQLINTN) == b"\x01\x00\x00\x00"
    assert P.convert_db_value(blank, b"\x02", L.SQLBIT) is True
    with pytest.raises(ValueError):
        P.convert_db_value(blank, b"\x01" * 15, L.SQLUUID)


# ---------------------------------------------------------------------------
# Interpreter values to database values

@pytest.mark.parametrize("value, code, data, out_code, length", [
    (None, L.SQLINT4, None, L.SQLINT4, -1),
    (True, L.SQLBIT, b"\x01\x00\x00\x00", L.SQLBIT, -1),
    (5, L.SQLBIT, b"\x05\x00\x00\x00", L.SQLBIT, -1),
    (2147483647, L.SQLINT4, struct.pack("<i", 2147483647), L.SQLINT4, -1),
    (7, L.SQLINTN, struct.pack("<i", 7), L.SQLINT4, -1),
    (255, L.SQLINT1, b"\xff", L.SQLINT1, -1),
    (-32768, L.SQLINT2, struct.pack("<h", -32768), L.SQLINT2, -1),
    (2 ** 40, L.SQLINT8, struct.pack("<q", 2 ** 40), L.SQLINT8, -1),
    (1.5, L.SQLFLT4, struct.pack("<f", 1.5), L.SQLFLT4, -1),
    (0.1, L.SQLFLT8, struct.pack("<d", 0.1), L.SQLFLT8, -1),
    (dt.date(5, 1, 2), L.SQLDATE, b"0005-01-02\x00", L.SQLCHAR, 10),
    (dt.time(1, 2, 3, 4), L.SQLTIME, b"01:02:03.000004\x00", L.SQLCHAR, 15),
    (dt.datetime(2024, 3, 7, 13, 5, 9, 250999), L.SQLDATETIME, b"2024-03-07 13:05:09.250\x00", L.SQLCHAR, 23),
    (dt.datetime(2024, 3, 7, 13, 5, 9, 250999), L.SQLDATETIME2, b"2024-03-07 13:05:09.250999\x00", L.SQLCHAR, 26),
    (dt.datetime(2024, 3, 7, 1, 2, 3, 4, dt.timezone(dt.timedelta(hours=5, minutes=30))), L.SQLDATETIMEOFFSET,
     b"2024-03-07 01:02:03.000004 +05:30\x00", L.SQLCHAR, 33),
    (dt.datetime(2024, 3, 7, 1, 2, 3, 4), L.SQLDATETIMEOFFSET, b"2024-03-07 01:02:03.000004\x00", L.SQLCHAR, 26),
    (12, L.SQLMONEY, b"12\x00", L.SQLCHAR, 2), (12.5, L.SQLMONEY, b"12.5\x00", L.SQLCHAR, 4),
    (b"a\x00b", L.SQLVARCHAR, b"a\x00b\x00", L.SQLVARCHAR, 3),
    (b"", L.SQLVARBINARY, b"", L.SQLVARBINARY, 0),
    (bytearray(b"\x01"), L.SQLBINARY, b"\x01", L.SQLBINARY, 1),
    (uuid.UUID("00112233-4455-6677-8899-aabbccddeeff"), L.SQLUUID,
     bytes.fromhex("33221100554477668899aabbccddeeff"), L.SQLUUID, 16),
])
def test_convert_python_value(conn, value, code, data, out_code, length):
    assert P.convert_python_value(conn, value, code) == (data, out_code, length)


def test_convert_python_text_uses_the_charset(conn, blank):
    assert P.convert_python_value(conn, "é", L.SQLVARCHAR) == ("é".encode() + b"\x00", L.SQLVARCHAR, 2)
    with pytest.raises(TypeError):
        P.convert_python_value(blank, "é", L.SQLVARCHAR)


@pytest.mark.parametrize("value, code, message", [
    (256, L.SQLINT1, "value cannot be larger than 255"), (-1, L.SQLINT1, "value cannot be smaller than 0"),
    (300, L.SQLINT1, "value cannot be larger than 255"),
    (32768, L.SQLINT2, "value cannot be larger than 32767"), (-32769, L.SQLINT2, "value cannot be smaller than -32768"),
    (2147483648, L.SQLINT4, "value cannot be larger than 2147483647"),
    (-2147483649, L.SQLINTN, "value cannot be smaller than -2147483648"),
    (1, L.SQLFLTN, "Unable to convert value dbtype=109"),
])
def test_small_integers_are_range_checked(blank, value, code, message):
    # A 1- or 2-byte type must never receive a silently truncated value (300 as 44).
    with pytest.raises(L.MSSQLDriverException, match=message):
        P.convert_python_value(blank, value, code)


@pytest.mark.parametrize("value, code, exc, message", [
    (2 ** 63, L.SQLINT8, OverflowError, None),
    ("x", L.SQLDATE, TypeError, "value can only be a datetime.date, got <class 'str'>"),
    (dt.date(2024, 1, 1), L.SQLDATETIME, TypeError, "value can only be a datetime.datetime, got <class "),
    (1, L.SQLTIME, TypeError, "value can only be a datetime.time"),
    ("12", L.SQLMONEY, TypeError, "value can only be a Decimal"),
    (1, L.SQLVARCHAR, TypeError, "value must be a string type"),
    ("x", L.SQLVARBINARY, TypeError, "value can only be bytes or bytearray"),
    (12, L.SQLDECIMAL, AttributeError, None),
    (D("NaN"), L.SQLDECIMAL, TypeError, None),
])
def test_convert_python_value_refusals(blank, value, code, exc, message):
    with pytest.raises(exc, match=message):
        P.convert_python_value(blank, value, code)


def test_named_zone_converted_from_its_offset(conn):
    ny = zoneinfo.ZoneInfo("America/New_York")
    data, code, length = P.convert_python_value(conn, dt.datetime(2024, 7, 1, 12, tzinfo=ny), L.SQLDATETIMEOFFSET)
    assert data == b"2024-07-01 12:00:00.000000 -04:00\x00"
    utc = P.convert_python_value(conn, dt.datetime(2024, 7, 1, 12, tzinfo=dt.timezone.utc), L.SQLDATETIMEOFFSET)
    assert utc[0] == b"2024-07-01 12:00:00.000000 +00:00\x00"


def decimal_record(data):
    """precision, scale, sign and magnitude of DB-Library's decimal form."""
    precision, scale, sign = data[0], data[1], data[2]
    # 38 digits take 17 bytes: the sign and 16 bytes of magnitude, most significant first.
    return precision, scale, sign, int.from_bytes(data[3:19], "big")


@pytest.mark.parametrize("value, scale, sign, magnitude", [
    (D("12.345"), 3, 0, 12345),
    (D("-0.5"), 1, 1, 5),
    (D("1E+2"), 0, 0, 100),
    (D("9" * 38), 0, 0, int("9" * 38)),
    (D("0." + "1" * 37), 37, 0, int("1" * 37)),
])
def test_decimals_up_to_38_digits(blank, value, scale, sign, magnitude):
    data, code, length = P.convert_python_value(blank, value, L.SQLDECIMAL)
    assert code == L.SQLDECIMAL and length > 0
    assert decimal_record(data[:length]) == (38, scale, sign, magnitude)


@pytest.mark.parametrize("value", [D("1" * 39), D("1E+38"), D("1E-39")])
def test_decimal_beyond_38_digits_is_refused(blank, value):
    with pytest.raises(L.MSSQLDriverException, match="more than 38 digits"):
        P.convert_python_value(blank, value, L.SQLNUMERIC)


def test_temporal_value_needs_an_open_handle(blank):
    # Without an open handle DB-Library would crack dates in its other (0-11 month) form.
    with pytest.raises(L.MSSQLDriverException, match="Not connected"):
        P.convert_db_value(blank, bytes(8), L.SQLDATETIME)
