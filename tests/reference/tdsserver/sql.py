"""The T-SQL subset of the test server, executed against SQLite.

A batch is split into statements; each statement is either handled here
(SET, USE, transactions, PRINT, RAISERROR, WAITFOR, ...) or translated into
SQLite SQL and run on the session's SQLite connection.  Result columns get
their SQL Server types from CAST/CONVERT, from the declared types of table
columns (kept in a catalog table inside every SQLite database), from
literals, or else from the values themselves.
"""

import datetime as _dt
import logging
import math
import re
import sqlite3
import struct
import time
import uuid

from . import tokens as tk
from .packets import AttentionReceived, ClientGone
from .types import Column, ConversionError, TypeSpec, infer_type, utf16_units

log = logging.getLogger("tdsserver")

SERVER_VERSION_TEXT = ("Microsoft SQL Server 2022 (RTM) - 16.0.2000.5 (X64)\n"
                       "\tharrow TDS test server (SQLite backend)")

MAX_WAITFOR_SECONDS = 120
# Bounds that keep one request from taking the machine: tokens of a batch, and
# rows and bytes of one result.
MAX_BATCH_TOKENS = 500_000
MAX_RESULT_ROWS = 2_000_000
MAX_RESULT_BYTES = 256 << 20
# Seconds of SQLite work one statement may take; ATTENTION ends it sooner.
STATEMENT_TIME_BUDGET = 30.0
PROGRESS_STEPS = 20_000  # SQLite virtual-machine steps between checks

# The SQLite functions a batch may reach: the ones the translation emits and the
# T-SQL functions of the same name and meaning. Anything else (randomblob,
# zeroblob, printf, load_extension, ...) is reported as an unknown function.
ALLOWED_FUNCTIONS = frozenset("""
    abs avg ceil coalesce count floor ifnull instr length lower ltrim max min nullif pow power
    replace round rtrim sign sqrt substr sum trim upper exp log log10 square char unicode
""".split())


class SqlError(Exception):
    """A SQL Server error to report to the client."""

    def __init__(self, number, message, severity=16, state=1, abort_batch=False):
        super().__init__(message)
        self.number = number
        self.message = message
        self.severity = severity
        self.state = state
        self.abort_batch = abort_batch


class FatalError(Exception):
    """An error of severity 20 or more: report it, then drop the connection."""

    def __init__(self, number, message, severity=20, state=1):
        super().__init__(message)
        self.number = number
        self.message = message
        self.severity = severity
        self.state = state


def syntax_error(near):
    return SqlError(102, f"Incorrect syntax near '{near}'.", 15, 1, abort_batch=True)


# ---------------------------------------------------------------------------
# Tokenizer

class Tok:
    __slots__ = ("kind", "text", "value", "pos", "line")

    def __init__(self, kind, text, value, pos, line):
        self.kind = kind      # ident, qident, str, nstr, num, hex, var, op
        self.text = text
        self.value = value
        self.pos = pos
        self.line = line

    @property
    def up(self):
        return self.text.upper() if self.kind == "ident" else None

    def is_kw(self, *words):
        return self.kind == "ident" and self.text.upper() in words

    def is_op(self, *ops):
        return self.kind == "op" and self.text in ops

    def __repr__(self):
        return f"Tok({self.kind},{self.text!r})"


_NUM_RE = re.compile(r"(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
_IDENT_RE = re.compile(r"[A-Za-z_#@$\u00c0-\uffff][A-Za-z0-9_#@$\u00c0-\uffff]*")
_OPS = ("<>", "!=", ">=", "<=", "!<", "!>", "||", "+=", "-=", "*=", "/=", "::")


LINE_CONTINUATION = re.compile(r"\\\r?\n")


def tokenize(sql):
    toks = []
    i = 0
    n = len(sql)
    line = 1
    while i < n:
        if len(toks) > MAX_BATCH_TOKENS:
            raise SqlError(8623, "The query processor ran out of internal resources and could not produce a query "
                                 "plan. This is a rare event and only expected for extremely complex queries or "
                                 "queries that reference a very large number of tables or partitions. Please "
                                 "simplify the query.", 16, 1)
        c = sql[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c.isspace():
            i += 1
            continue
        if sql.startswith("--", i):
            j = sql.find("\n", i)
            i = n if j < 0 else j
            continue
        if sql.startswith("/*", i):
            depth = 0
            j = i
            while j < n:
                if sql.startswith("/*", j):
                    depth += 1
                    j += 2
                elif sql.startswith("*/", j):
                    depth -= 1
                    j += 2
                    if depth == 0:
                        break
                else:
                    j += 1
            line += sql.count("\n", i, j)
            i = j
            continue
        start = i
        if c in "nN" and i + 1 < n and sql[i + 1] == "'":
            kind = "nstr"
            i += 1
            c = "'"
        else:
            kind = None
        if c == "'":
            j = i + 1
            buf = []
            while True:
                k = sql.find("'", j)
                if k < 0:
                    raise SqlError(105, f"Unclosed quotation mark after the character string '{sql[i + 1:]}'.",
                                   15, 1, abort_batch=True)
                buf.append(sql[j:k])
                if k + 1 < n and sql[k + 1] == "'":
                    buf.append("'")
                    j = k + 2
                    continue
                break
            # A backslash that ends a line inside a string constant continues it: both go.
            value = LINE_CONTINUATION.sub("", "".join(buf))
            toks.append(Tok(kind or "str", sql[start:k + 1], value, start, line))
            line += sql.count("\n", start, k)
            i = k + 1
            continue
        if c == "[":
            j = i + 1
            buf = []
            while True:
                k = sql.find("]", j)
                if k < 0:
                    raise SqlError(105, "Unclosed quotation mark.", 15, 1, abort_batch=True)
                buf.append(sql[j:k])
                if k + 1 < n and sql[k + 1] == "]":
                    buf.append("]")
                    j = k + 2
                    continue
                break
            toks.append(Tok("qident", sql[start:k + 1], "".join(buf), start, line))
            i = k + 1
            continue
        if c == '"':
            k = sql.find('"', i + 1)
            if k < 0:
                raise SqlError(105, "Unclosed quotation mark.", 15, 1, abort_batch=True)
            toks.append(Tok("qident", sql[start:k + 1], sql[i + 1:k], start, line))
            i = k + 1
            continue
        if c == "0" and i + 1 < n and sql[i + 1] in "xX":
            j = i + 2
            while j < n and sql[j] in "0123456789abcdefABCDEF":
                j += 1
            hexdigits = sql[i + 2:j]
            if len(hexdigits) % 2:
                hexdigits = "0" + hexdigits
            toks.append(Tok("hex", sql[start:j], bytes.fromhex(hexdigits), start, line))
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and sql[i + 1].isdigit()):
            m = _NUM_RE.match(sql, i)
            toks.append(Tok("num", m.group(0), m.group(0), start, line))
            i = m.end()
            continue
        if c == "@":
            m = _IDENT_RE.match(sql, i + 1) if not sql.startswith("@@", i) else _IDENT_RE.match(sql, i + 2)
            end = m.end() if m else i + 1
            toks.append(Tok("var", sql[start:end], sql[start:end].upper(), start, line))
            i = end
            continue
        m = _IDENT_RE.match(sql, i)
        if m:
            toks.append(Tok("ident", m.group(0), m.group(0), start, line))
            i = m.end()
            continue
        for op in _OPS:
            if sql.startswith(op, i):
                toks.append(Tok("op", op, op, start, line))
                i += len(op)
                break
        else:
            toks.append(Tok("op", c, c, start, line))
            i += 1
    return toks


# ---------------------------------------------------------------------------
# Statement splitting

STATEMENT_WORDS = {
    "SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "ALTER", "SET", "USE",
    "BEGIN", "COMMIT", "ROLLBACK", "PRINT", "RAISERROR", "THROW", "DECLARE", "EXEC",
    "EXECUTE", "WAITFOR", "TRUNCATE", "SAVE", "IF", "WHILE", "WITH", "MERGE", "GO",
}


def split_statements(toks):
    stmts = []
    cur = []
    depth = 0
    for t in toks:
        if t.kind == "op":
            if t.text == "(":
                depth += 1
            elif t.text == ")":
                depth -= 1
            elif t.text == ";" and depth == 0:
                if cur:
                    stmts.append(cur)
                cur = []
                continue
        if depth == 0 and cur and t.kind == "ident" and t.up in STATEMENT_WORDS and _starts_new(cur, t):
            stmts.append(cur)
            cur = []
        cur.append(t)
    if cur:
        stmts.append(cur)
    return stmts


def _starts_new(cur, t):
    """Whether statement keyword t, at depth 0, begins a new statement after cur."""
    w = t.up
    first = cur[0].up
    prev = cur[-1]
    if first in ("IF", "WHILE", "MERGE"):
        return False  # the governed statements belong to it (reported as unsupported)
    if prev.is_kw("UNION", "ALL", "EXCEPT", "INTERSECT") or prev.is_op("("):
        return False
    if w == "SELECT":
        if first == "INSERT" and not any(x.is_kw("VALUES", "SELECT") for x in cur):
            return False  # INSERT ... SELECT
        if first == "WITH":
            return False  # the query of a common table expression
        if first in ("CREATE", "ALTER") and prev.is_kw("AS"):
            return False  # CREATE VIEW v AS SELECT
    if w == "SET" and first == "UPDATE":
        return False
    if w in ("DELETE", "UPDATE") and prev.is_kw("ON", "FOR", "AFTER", "OF"):
        return False  # ON DELETE CASCADE, triggers
    if w == "DROP" and first == "ALTER":
        return False
    if w == "WITH" and first in ("SELECT", "RAISERROR", "INSERT", "UPDATE", "DELETE", "CREATE"):
        return False  # WITH (NOLOCK), RAISERROR ... WITH LOG, CREATE ... WITH (...)
    return True


# ---------------------------------------------------------------------------
# Translation helpers

RESERVED = {
    "SELECT", "FROM", "WHERE", "AND", "OR", "NOT", "NULL", "IS", "IN", "LIKE", "BETWEEN",
    "CASE", "WHEN", "THEN", "ELSE", "END", "AS", "ON", "JOIN", "LEFT", "RIGHT", "INNER",
    "OUTER", "FULL", "CROSS", "GROUP", "BY", "ORDER", "HAVING", "UNION", "ALL", "DISTINCT",
    "TOP", "ASC", "DESC", "INTO", "VALUES", "EXISTS", "ESCAPE", "COLLATE", "OVER",
    "PARTITION", "EXCEPT", "INTERSECT", "WITH", "OPTION", "FOR", "OFFSET", "FETCH",
}

SELECT_END = {"FROM", "INTO", "WHERE", "GROUP", "HAVING", "ORDER", "UNION", "EXCEPT",
              "INTERSECT", "OPTION", "FOR"}


def q_ident(name):
    return '"' + name.replace('"', '""') + '"'


def q_str(text):
    return "'" + text.replace("'", "''") + "'"


def find_close(toks, i):
    """Index of the ')' matching the '(' at toks[i]."""
    depth = 0
    for j in range(i, len(toks)):
        t = toks[j]
        if t.kind == "op":
            if t.text == "(":
                depth += 1
            elif t.text == ")":
                depth -= 1
                if depth == 0:
                    return j
    raise syntax_error(toks[i].text)


def split_top(toks, sep=","):
    parts = []
    cur = []
    depth = 0
    for t in toks:
        if t.kind == "op":
            if t.text == "(":
                depth += 1
            elif t.text == ")":
                depth -= 1
            elif t.text == sep and depth == 0:
                parts.append(cur)
                cur = []
                continue
        cur.append(t)
    parts.append(cur)
    return parts


def _authorize(action, arg1, arg2, db_name, trigger):
    if action == sqlite3.SQLITE_FUNCTION and arg2.lower() not in ALLOWED_FUNCTIONS:
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK


def bounded_rows(cur):
    """All rows of a cursor, refused once they pass the result bounds."""
    rows = []
    size = 0
    while True:
        chunk = cur.fetchmany(1000)
        if not chunk:
            return rows
        rows += chunk
        size += sum(len(v) for r in chunk for v in r if isinstance(v, (str, bytes)))
        if len(rows) > MAX_RESULT_ROWS or size > MAX_RESULT_BYTES:
            raise SqlError(50000, f"The result is larger than the test server returns ({MAX_RESULT_ROWS} rows or "
                                  f"{MAX_RESULT_BYTES} bytes).", 16, 1, abort_batch=True)


def number_out_of_range(text):
    return SqlError(1007, f"The number '{text}' is out of the range for numeric representation "
                          f"(maximum precision 38).", 15, 1)


def literal_type(tok):
    """SQL Server type of a literal token, as SELECT reports it."""
    if tok.kind == "str":
        return TypeSpec("varchar", max(1, min(len(tok.value), 8000))) if len(tok.value) <= 8000 else TypeSpec("varchar", -1)
    if tok.kind == "nstr":
        units = utf16_units(tok.value)
        return TypeSpec("nvarchar", max(1, units)) if units <= 4000 else TypeSpec("nvarchar", -1)
    if tok.kind == "hex":
        return TypeSpec("varbinary", max(1, len(tok.value))) if len(tok.value) <= 8000 else TypeSpec("varbinary", -1)
    if tok.kind == "num":
        text = tok.text
        if "e" in text.lower():
            if math.isinf(float(text)):
                raise SqlError(168, f"The floating point value '{text}' is out of the range of computer "
                                    f"representation (8 bytes).", 15, 1)
            return TypeSpec("float")
        if "." in text:
            ip, fp = text.split(".")
            ip = ip.lstrip("0")
            p = max(len(ip) + len(fp), 1)
            s = len(fp)
            if p > 38:
                raise number_out_of_range(text)
            return TypeSpec("numeric", precision=max(p, s), scale=s)
        v = int(text)
        if v <= 2147483647:
            return TypeSpec("int")
        digits = len(text.lstrip("0"))
        if digits <= 38:
            return TypeSpec("numeric", precision=digits, scale=0)
        raise number_out_of_range(text)
    return None


class Unit:
    """A translated piece of SQL; `hint` is the SQL Server type when known."""
    __slots__ = ("sql", "hint", "tok")

    def __init__(self, sql, hint=None, tok=None):
        self.sql = sql
        self.hint = hint
        self.tok = tok


class Translator:
    """Turns T-SQL token ranges into SQLite text for one session."""

    def __init__(self, session):
        self.s = session

    def units(self, toks):
        out = []
        i = 0
        n = len(toks)
        while i < n:
            t = toks[i]
            k = t.kind
            if k in ("ident", "qident") and i + 1 < n and toks[i + 1].is_op("."):
                # a dotted name: drop database and schema qualifiers (db.dbo.t, db..t, [dbo].[t])
                parts = [t]
                j = i + 1
                while j < n and toks[j].is_op("."):
                    if j + 1 < n and toks[j + 1].is_op("."):
                        parts.append(None)  # db..t
                        j += 1
                        continue
                    if j + 1 < n and toks[j + 1].kind in ("ident", "qident"):
                        parts.append(toks[j + 1])
                        j += 2
                    elif j + 1 < n and toks[j + 1].is_op("*"):
                        parts.append(toks[j + 1])
                        j += 2
                        break
                    else:
                        break
                while len(parts) > 1 and (parts[0] is None or parts[0].value.lower() in ("dbo", "sys")
                                          or (len(parts) > 2 and (parts[1] is None
                                                                  or parts[1].value.lower() in ("dbo", "sys")))):
                    parts.pop(0)
                texts = []
                for p in parts:
                    if p is None:
                        continue
                    quoted = p.kind == "qident" or p.value.startswith("#")
                    texts.append(q_ident(p.value) if quoted else p.text)
                out.append(Unit(".".join(texts), tok=parts[-1] if parts[-1] is not None else t))
                i = j
                continue
            if k == "ident":
                up = t.up
                nxt = toks[i + 1] if i + 1 < n else None
                if nxt is not None and nxt.is_op("(") and up not in RESERVED:
                    j = find_close(toks, i + 1)
                    out.append(self.function(up, t, toks[i + 2:j]))
                    i = j + 1
                    continue
                if up in ("CURRENT_TIMESTAMP",):
                    out.append(self.now_literal("datetime"))
                elif up in ("SYSTEM_USER", "CURRENT_USER", "SESSION_USER", "USER"):
                    out.append(Unit(q_str(self.s.user if up == "SYSTEM_USER" else "dbo"), TypeSpec("nvarchar", 128)))
                elif up in ("CLUSTERED", "NONCLUSTERED"):
                    pass
                elif t.text.startswith("#"):
                    out.append(Unit(q_ident(t.text)))
                elif up in ("COLLATE",) and i + 1 < n:
                    i += 2
                    continue
                else:
                    out.append(Unit(t.text, tok=t))
            elif k == "qident":
                out.append(Unit(q_ident(t.value), tok=t))
            elif k in ("str", "nstr"):
                out.append(Unit(q_str(t.value), literal_type(t), tok=t))
            elif k == "hex":
                out.append(Unit("X'" + t.value.hex() + "'", literal_type(t), tok=t))
            elif k == "num":
                spec = literal_type(t)
                text = t.text
                digits = len(re.sub(r"[^0-9]", "", text.split("e")[0].split("E")[0]).lstrip("0"))
                if digits > 15 and "e" not in text.lower():
                    text = q_str(text)
                out.append(Unit(text, spec, tok=t))
            elif k == "var":
                out.append(self.variable(t))
            elif k == "op":
                if t.text == "-" and i + 1 < n and toks[i + 1].kind == "num" and (
                        not out or (out[-1].tok is not None and out[-1].tok.kind == "op"
                                    and out[-1].tok.text != ")") or out[-1].sql in ("||", "<>")
                        or (out[-1].tok is not None and out[-1].tok.up in RESERVED)):
                    num = toks[i + 1]
                    spec = literal_type(num)
                    text = "-" + num.text
                    digits = len(re.sub(r"[^0-9]", "", num.text.split("e")[0].split("E")[0]).lstrip("0"))
                    if digits > 15 and "e" not in num.text.lower():
                        text = q_str(text)
                    out.append(Unit(text, spec, tok=num))
                    i += 2
                    continue
                if t.text == "+" and ((out and out[-1].tok is not None and out[-1].tok.kind in ("str", "nstr"))
                                      or (i + 1 < n and toks[i + 1].kind in ("str", "nstr"))):
                    out.append(Unit("||"))
                elif t.text == "!=":
                    out.append(Unit("<>"))
                else:
                    out.append(Unit(t.text, tok=t))
            i += 1
        return out

    def sql(self, toks):
        return " ".join(u.sql for u in self.units(toks))

    # -- special forms --------------------------------------------------------
    def now_literal(self, kind):
        now = _dt.datetime.now()
        if kind == "datetimeoffset":
            now = _dt.datetime.now().astimezone()
            off = now.utcoffset().total_seconds() // 60
            sign = "-" if off < 0 else "+"
            h, m = divmod(int(abs(off)), 60)
            text = now.strftime("%Y-%m-%d %H:%M:%S.%f") + f" {sign}{h:02d}:{m:02d}"
            return Unit(q_str(text), TypeSpec("datetimeoffset", scale=7))
        if kind == "utc":
            now = _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None)
            kind = "datetime"
        text = now.strftime("%Y-%m-%d %H:%M:%S.%f")
        spec = TypeSpec("datetime2", scale=7) if kind == "datetime2" else TypeSpec("datetime")
        return Unit(q_str(text), spec)

    def variable(self, t):
        v = t.value
        s = self.s
        if v in ("@@IDENTITY",):
            return Unit("NULL" if s.last_identity is None else str(s.last_identity),
                        TypeSpec("numeric", precision=38, scale=0))
        if v == "@@ROWCOUNT":
            return Unit(str(s.rowcount), TypeSpec("int"))
        if v == "@@TRANCOUNT":
            return Unit(str(s.trancount), TypeSpec("int"))
        if v == "@@SPID":
            return Unit(str(s.spid), TypeSpec("smallint"))
        if v == "@@VERSION":
            return Unit(q_str(SERVER_VERSION_TEXT), TypeSpec("nvarchar", 300))
        if v == "@@SERVERNAME":
            return Unit(q_str(s.server.name), TypeSpec("nvarchar", 128))
        if v == "@@ERROR":
            return Unit(str(s.last_error), TypeSpec("int"))
        if v == "@@MAX_PRECISION":
            return Unit("38", TypeSpec("tinyint"))
        if v == "@@TEXTSIZE":
            return Unit(str(s.textsize), TypeSpec("int"))
        if v == "@@LANGUAGE":
            return Unit(q_str("us_english"), TypeSpec("nvarchar", 128))
        raise SqlError(137, f'Must declare the scalar variable "{t.text}".', 15, 2, abort_batch=True)

    def function(self, up, t, args):
        s = self.s
        if up in ("CAST", "TRY_CAST"):
            depth = 0
            as_at = None
            for idx, a in enumerate(args):
                if a.is_op("("):
                    depth += 1
                elif a.is_op(")"):
                    depth -= 1
                elif depth == 0 and a.is_kw("AS"):
                    as_at = idx
            if as_at is None:
                raise syntax_error(")")
            return self.cast(args[:as_at], args[as_at + 1:])
        if up in ("CONVERT", "TRY_CONVERT"):
            parts = split_top(args)
            if len(parts) < 2:
                raise syntax_error(")")
            return self.cast(parts[1], parts[0])
        if up == "SCOPE_IDENTITY" or up == "IDENT_CURRENT":
            return Unit("NULL" if s.last_identity is None else str(s.last_identity),
                        TypeSpec("numeric", precision=38, scale=0))
        if up in ("GETDATE",):
            return self.now_literal("datetime")
        if up == "GETUTCDATE":
            return self.now_literal("utc")
        if up in ("SYSDATETIME", "SYSUTCDATETIME"):
            return self.now_literal("datetime2")
        if up == "SYSDATETIMEOFFSET":
            return self.now_literal("datetimeoffset")
        if up == "NEWID":
            return Unit(q_str(str(uuid.uuid4())), TypeSpec("uniqueidentifier"))
        if up == "DB_NAME":
            return Unit(q_str(s.database), TypeSpec("nvarchar", 128))
        if up in ("SUSER_SNAME", "SUSER_NAME", "ORIGINAL_LOGIN", "USER_NAME"):
            return Unit(q_str(s.user if up != "USER_NAME" else "dbo"), TypeSpec("nvarchar", 128))
        if up == "OBJECT_ID":
            parts = split_top(args)
            name_tok = parts[0][0] if parts and parts[0] else None
            if name_tok is None or name_tok.kind not in ("str", "nstr"):
                raise syntax_error("OBJECT_ID")
            name = name_tok.value.split(".")[-1].strip("[]")
            oid = s.object_id(name)
            return Unit("NULL" if oid is None else str(oid), TypeSpec("int"))
        if up in ("ISNULL",):
            return Unit("ifnull(" + self.sql(args) + ")")
        if up in ("LEN",):
            return Unit("length(rtrim(" + self.sql(args) + "))", TypeSpec("int"))
        if up == "DATALENGTH":
            return Unit("length(CAST(" + self.sql(args) + " AS BLOB))", TypeSpec("int"))
        if up == "SUBSTRING":
            return Unit("substr(" + self.sql(args) + ")")
        if up == "CHARINDEX":
            parts = split_top(args)
            return Unit("instr(" + self.sql(parts[1]) + ", " + self.sql(parts[0]) + ")", TypeSpec("int"))
        if up in ("COUNT", "COUNT_BIG"):
            inner = self.sql(args) if args else "*"
            return Unit("count(" + inner + ")", TypeSpec("int" if up == "COUNT" else "bigint"))
        name = {"CEILING": "ceil", "POWER": "pow"}.get(up, t.text)
        return Unit(name + "(" + self.sql(args) + ")")

    def cast(self, expr, type_toks):
        text = " ".join(x.value if x.kind == "qident" else x.text for x in type_toks)
        try:
            spec = TypeSpec.parse(text)
        except ValueError:
            raise SqlError(243, f"Type {text} is not a defined system type.", 16, 2, abort_batch=True)
        inner = self.sql(expr)
        aff = spec.sqlite_affinity
        literal = len(expr) == 1 and expr[0].kind in ("str", "nstr")
        if aff in ("INTEGER", "REAL") and spec.name != "bit" and not literal:
            # nested in arithmetic, SQLite must see a number; a text literal is
            # left to the result conversion, which reports what does not convert
            # numeric casts are done by SQLite so that arithmetic sees numbers
            sql = f"CAST(({inner}) AS {aff})" if spec.name not in ("int", "bigint", "smallint", "tinyint") \
                else f"CAST(({inner}) AS INTEGER)"
        else:
            sql = f"({inner})"
        return Unit(sql, spec)


# ---------------------------------------------------------------------------

class SelectItem:
    __slots__ = ("name", "alias", "hint", "star", "source", "sql")

    def __init__(self):
        self.name = ""
        self.alias = None
        self.hint = None
        self.star = False
        self.source = None
        self.sql = ""


class Session:
    """State of one client connection: current database, transaction, options."""

    def __init__(self, server, spid, user, database):
        self.server = server
        self.spid = spid
        self.user = user
        self.database = database
        self.trancount = 0
        self.tran_id = 0
        self.last_identity = None
        self.rowcount = 0
        self.last_error = 0
        self.nocount = False
        self.fmtonly = False
        self.textsize = 4096
        self.identity_insert = None
        self.bulk_target = None
        self.options = {}
        self._conns = {}
        self._deadline = float("inf")
        self._interrupted = None
        self.translator = Translator(self)
        self.prepared = {}  # handle -> (parameter declarations, statement text)
        self._statement_token = tk.DONE

    # -- SQLite access ------------------------------------------------------------
    @property
    def db(self):
        key = self.database.lower()
        conn = self._conns.get(key)
        if conn is None:
            conn = self.server.storage.connect(key)
            conn.set_authorizer(_authorize)
            conn.set_progress_handler(self._progress, PROGRESS_STEPS)
            self._conns[key] = conn
        return conn

    def _progress(self):
        """Called by SQLite during a statement: a non-zero answer interrupts it."""
        if time.monotonic() > self._deadline:
            self._interrupted = "time"
            return 1
        out = getattr(self, "_out", None)
        try:
            if out is not None:
                out.poll(0)
        except AttentionReceived:
            self._interrupted = "attention"
            return 1
        except ClientGone:
            self._interrupted = "gone"
            return 1
        return 0

    def _interruption(self):
        """The error that stands for an interrupted statement."""
        why, self._interrupted = self._interrupted, None
        if why == "attention":
            return AttentionReceived()
        if why == "gone":
            return ClientGone("client went away during a statement")
        return SqlError(50000, f"The statement ran past the test server's time budget of "
                               f"{STATEMENT_TIME_BUDGET:g} seconds.", 16, 1, abort_batch=True)

    def close(self):
        for c in self._conns.values():
            try:
                c.close()
            except sqlite3.Error:
                pass
        self._conns.clear()

    def table_columns(self, name):
        """Declared columns of a table: list of (name, TypeSpec, nullable, identity)."""
        key = name.lower()
        rows = []
        for schema in (("temp",) if key.startswith("#") else ("main",)):
            try:
                rows = self.db.execute(
                    f"SELECT col, type, nullable, ident FROM {schema}.__tds_types WHERE tbl = ? ORDER BY ord",
                    (key,)).fetchall()
            except sqlite3.OperationalError:
                rows = []
            if rows:
                break
        return [(c, TypeSpec.parse(t), bool(nl), bool(idt)) for c, t, nl, idt in rows]

    def object_id(self, name):
        schema = "temp" if name.startswith("#") else "main"
        row = self.db.execute(f"SELECT rowid FROM {schema}.sqlite_master WHERE lower(name) = lower(?)",
                              (name,)).fetchone()
        return None if row is None else 1000 + row[0]

    # -- batch execution -----------------------------------------------------------
    def run_batch(self, text, out):
        """Execute a batch, writing reply tokens to out (an OutputStream-like object)."""
        self._pending = None
        self._out = out
        self._run_statements(text)
        self._end_batch()

    def run_in_procedure(self, text):
        """Execute statements inside a procedure call (DONEINPROC for each); True when one failed."""
        self._statement_token = tk.DONEINPROC
        try:
            return self._run_statements(text)
        finally:
            self._statement_token = tk.DONE

    def _run_statements(self, text):
        """Execute the statements of text; True when one of them failed."""
        failed = False
        try:
            stmts = split_statements(tokenize(text))
        except SqlError as e:
            self._error(e, line=1)
            return True
        for idx, st in enumerate(stmts):
            if st and st[0].is_kw("GO") and len(st) <= 2:
                continue
            line = st[0].line
            self._deadline = time.monotonic() + STATEMENT_TIME_BUDGET
            try:
                try:
                    self.execute(st)
                except sqlite3.Error:
                    if self._interrupted:
                        raise self._interruption()
                    raise
                finally:
                    self._deadline = float("inf")
                self.last_error = 0
            except SqlError as e:
                self.last_error = e.number
                self._error(e, line=line)
                failed = failed or e.severity > 10
                if e.abort_batch:
                    break
            except FatalError:
                raise
            except ConversionError as e:
                self.last_error = e.number
                self._error(SqlError(e.number, str(e), 16, 1), line=line)
                failed = True
            except sqlite3.Error as e:
                err = map_sqlite_error(e)
                self.last_error = err.number
                self._error(err, line=line)
                failed = True
                if err.abort_batch:
                    break
            except (ValueError, TypeError, KeyError, IndexError, AttributeError, ArithmeticError) as e:
                # A form the test server does not understand: report it instead of dropping the client.
                log.warning("statement failed inside the test server", exc_info=True)
                self.last_error = 50000
                self._error(SqlError(50000, f"The test server cannot run this statement: {e!r}", 16, 1,
                                     abort_batch=True), line=line)
                failed = True
                break
        return failed

    def _emit(self, data):
        if self._pending is not None:
            status, count, token = self._pending
            self._pending = None
            self._out.write(tk.done(status | tk.DONE_MORE, count, token=token, ver=self._out.ver))
        self._out.write(data)

    def _done(self, status=0, count=0, token=None):
        """Close the current statement; its DONE goes out when the next output (or the end) comes."""
        token = self._statement_token if token is None else token
        if self._pending is not None:
            self._emit(b"")
        if self.nocount:
            status &= ~tk.DONE_COUNT
        self._pending = (status, count, token)

    def _error(self, e, line=1):
        self._emit(tk.message(e.number, e.message, e.severity, e.state, self.server.name, "", line,
                              ver=self._out.ver))
        if e.severity > 10:
            self._pending = (tk.DONE_ERROR, 0, self._statement_token)

    def message(self, number, text, severity=0, state=1, line=1, proc=""):
        self._emit(tk.message(number, text, severity, state, self.server.name, proc, line, ver=self._out.ver))

    def _end_batch(self):
        status, count, token = 0, 0, tk.DONE
        if self._pending is not None:
            if self._pending[2] == tk.DONEINPROC:
                self._emit(b"")
            else:
                status, count, token = self._pending
                self._pending = None
        self._out.write(tk.done(status, count, token=token, ver=self._out.ver))

    # -- statements ------------------------------------------------------------------
    def execute(self, st):
        head = st[0]
        if head.kind != "ident":
            raise syntax_error(head.text)
        w = head.up
        handler = getattr(self, "st_" + w.lower(), None)
        if handler is None:
            raise syntax_error(head.text)
        handler(st)

    # SET ...
    def st_set(self, st):
        if len(st) < 2:
            raise syntax_error("SET")
        if st[1].kind == "var":
            raise SqlError(137, f'Must declare the scalar variable "{st[1].text}".', 15, 1)
        opt = st[1].up or st[1].text.upper()
        val = st[-1].up if st[-1].kind == "ident" else st[-1].text
        if opt == "NOCOUNT":
            self.nocount = val == "ON"
        elif opt == "FMTONLY":
            self.fmtonly = val == "ON"
        elif opt == "TEXTSIZE":
            try:
                self.textsize = int(st[2].text)
            except (IndexError, ValueError):
                raise syntax_error("TEXTSIZE")
            if self.textsize <= 0:
                self.textsize = 4096
        elif opt == "IDENTITY_INSERT":
            name = st[-2].value if st[-2].kind == "qident" else st[-2].text
            if not self.table_columns(name):
                raise SqlError(208, f"Invalid object name '{name}'.", 16, 1, abort_batch=True)
            if val == "ON":
                self.identity_insert = name.lower()
            elif self.identity_insert == name.lower():
                self.identity_insert = None
        else:
            self.options[opt] = " ".join(t.text for t in st[2:])

    # USE db
    def st_use(self, st):
        if len(st) != 2:
            raise syntax_error("use")
        name = st[1].value if st[1].kind in ("qident", "str", "nstr") else st[1].text
        self.use(name)

    def use(self, name):
        db = self.server.storage.get(name)
        if db is None:
            raise SqlError(911, f"Database '{name}' does not exist. Make sure that the name is entered correctly.",
                           16, 1)
        old = self.database
        self.database = db
        self._emit(tk.envchange(tk.ENV_DATABASE, db, old))
        self.message(5701, f"Changed database context to '{db}'.", 0, 1)

    # Transactions
    def st_begin(self, st):
        if len(st) >= 2 and st[1].is_kw("TRAN", "TRANSACTION", "DISTRIBUTED"):
            self.begin_tran()
            self._done()
        else:
            raise syntax_error(st[1].text if len(st) > 1 else "BEGIN")

    def begin_tran(self):
        if self.trancount == 0:
            self.db.execute("BEGIN")
            self.tran_id = self.server.next_transaction_id()
            self._emit(tk.envchange(tk.ENV_BEGIN_TRAN, struct.pack("<Q", self.tran_id), b""))
        self.trancount += 1

    def st_commit(self, st):
        if self.trancount == 0:
            raise SqlError(3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16, 1)
        self.trancount -= 1
        if self.trancount == 0:
            self.db.execute("COMMIT")
            self._emit(tk.envchange(tk.ENV_COMMIT_TRAN, b"", struct.pack("<Q", self.tran_id)))
        self._done()

    def st_rollback(self, st):
        if self.trancount == 0:
            raise SqlError(3903, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.", 16, 1)
        self.trancount = 0
        self.db.execute("ROLLBACK")
        self._emit(tk.envchange(tk.ENV_ROLLBACK_TRAN, b"", struct.pack("<Q", self.tran_id)))
        self._done()

    def st_save(self, st):
        self._done()

    # Messages
    def _eval(self, toks):
        if not toks:
            raise syntax_error("")
        sql = self.translator.sql(toks)
        return self.db.execute("SELECT " + sql).fetchone()[0]

    def st_print(self, st):
        value = self._eval(st[1:])
        text = "" if value is None else (value if isinstance(value, str) else str(value))
        self.message(0, text, 0, 1, line=st[0].line)

    def st_raiserror(self, st):
        if len(st) < 2 or not st[1].is_op("("):
            raise syntax_error("RAISERROR")
        j = find_close(st, 1)
        opts = {t.up for t in st[j + 1:] if t.kind == "ident"}
        args = split_top(st[2:j])
        if len(args) < 3:
            raise syntax_error(")")
        first = self._eval(args[0])
        severity = int(self._eval(args[1]))
        state = int(self._eval(args[2]))
        extra = [self._eval(a) for a in args[3:]]
        if isinstance(first, int):
            number, text = first, f"Error {first} raised."
        else:
            number, text = 50000, format_message(str(first), extra)
        if severity >= 19 and "LOG" not in opts:
            raise SqlError(2754, "Error severity levels greater than 18 can only be specified by members of "
                                 "the sysadmin role, using the WITH LOG option.", 16, 1)
        if severity >= 20:
            raise FatalError(number, text, severity, state)
        if severity > 10:
            raise SqlError(number, text, severity, state)
        self.message(number, text, severity, state, line=st[0].line)

    def st_throw(self, st):
        args = split_top(st[1:])
        if len(args) != 3:
            raise syntax_error("THROW")
        number = int(self._eval(args[0]))
        text = str(self._eval(args[1]))
        state = int(self._eval(args[2]))
        raise SqlError(number, text, 16, state, abort_batch=True)

    def st_waitfor(self, st):
        if len(st) != 3 or not st[1].is_kw("DELAY") or st[2].kind not in ("str", "nstr"):
            raise syntax_error("WAITFOR")
        t = parse_delay(st[2].value)
        self._flush_pending()
        self._out.wait(min(t, MAX_WAITFOR_SECONDS))

    def _flush_pending(self):
        if self._pending is not None:
            self._emit(b"")

    def st_exec(self, st):
        name = st[1].value if len(st) > 1 and st[1].kind == "qident" else (st[1].text if len(st) > 1 else "")
        raise SqlError(2812, f"Could not find stored procedure '{name}'.", 16, 62)

    st_execute = st_exec

    def st_declare(self, st):
        raise SqlError(102, "Incorrect syntax near 'DECLARE' (variables are not supported by the test server).",
                       15, 1, abort_batch=True)

    st_if = st_while = st_merge = st_declare

    # DDL
    def st_create(self, st):
        if len(st) >= 3 and st[1].is_kw("TABLE"):
            return self.create_table(st)
        if len(st) >= 3 and st[1].is_kw("DATABASE"):
            name = st[2].value if st[2].kind == "qident" else st[2].text
            if not self.server.storage.create(name):
                raise SqlError(1801, f"Database '{name}' already exists. Choose a different database name.", 16, 3)
            self._done()
            return
        self.db.execute(self.translator.sql(st))
        self._done()

    def create_table(self, st):
        name_tok = st[2]
        idx = 3
        while idx < len(st) and st[idx].is_op("."):
            name_tok = st[idx + 1]
            idx += 2
        name = name_tok.value if name_tok.kind == "qident" else name_tok.text
        if idx >= len(st) or not st[idx].is_op("("):
            raise syntax_error(name)
        close = find_close(st, idx)
        defs = split_top(st[idx + 1:close])
        temp = name.startswith("#")
        cols = []
        sqlite_defs = []
        table_constraints = []
        identity_col = None
        for d in defs:
            if not d:
                raise syntax_error(")")
            if d[0].is_kw("CONSTRAINT", "PRIMARY", "UNIQUE", "FOREIGN", "CHECK", "INDEX"):
                table_constraints.append(d)
                continue
            cname = d[0].value if d[0].kind == "qident" else d[0].text
            # type: one or two words and an optional (args)
            j = 1
            type_parts = []
            while j < len(d) and d[j].kind in ("ident", "qident") and not d[j].is_kw(
                    "NULL", "NOT", "IDENTITY", "PRIMARY", "DEFAULT", "UNIQUE", "CONSTRAINT", "CHECK",
                    "REFERENCES", "COLLATE", "CLUSTERED", "NONCLUSTERED", "ROWGUIDCOL", "SPARSE"):
                type_parts.append(d[j].value if d[j].kind == "qident" else d[j].text)
                j += 1
            if j < len(d) and d[j].is_op("("):
                k = find_close(d, j)
                type_parts.append("(" + "".join(x.text for x in d[j + 1:k]) + ")")
                j = k + 1
            type_text = " ".join(type_parts)
            try:
                spec = TypeSpec.parse(type_text)
            except ValueError:
                raise SqlError(2715, f"Column, parameter, or variable #{len(cols) + 1}: Cannot find data type "
                                     f"{type_text}.", 16, 6, abort_batch=True)
            nullable = True
            identity = False
            rest = []
            while j < len(d):
                t = d[j]
                if t.is_kw("IDENTITY"):
                    identity = True
                    nullable = False
                    if j + 1 < len(d) and d[j + 1].is_op("("):
                        j = find_close(d, j + 1)
                elif t.is_kw("NOT") and j + 1 < len(d) and d[j + 1].is_kw("NULL"):
                    nullable = False
                    rest += [t, d[j + 1]]
                    j += 1
                elif t.is_kw("NULL"):
                    rest.append(t)
                elif t.is_kw("PRIMARY"):
                    nullable = False
                    rest.append(t)
                elif t.is_kw("COLLATE"):
                    j += 1
                elif t.is_kw("CLUSTERED", "NONCLUSTERED", "ROWGUIDCOL", "SPARSE"):
                    pass
                else:
                    rest.append(t)
                j += 1
            rest_sql = self.translator.sql(rest)
            if identity:
                identity_col = cname
                rest_sql = re.sub(r"\bPRIMARY\s+KEY\b", "", rest_sql, flags=re.I)
                rest_sql = re.sub(r"\bNOT\s+NULL\b", "", rest_sql, flags=re.I)
                sqlite_defs.append(f"{q_ident(cname)} INTEGER PRIMARY KEY AUTOINCREMENT {rest_sql}")
            else:
                sqlite_defs.append(f"{q_ident(cname)} {spec.sqlite_affinity} {rest_sql}")
            cols.append((cname, spec, nullable, identity))
        for c in table_constraints:
            text = self.translator.sql(c)
            if identity_col is not None and re.search(r"\bPRIMARY\s+KEY\b", text, re.I):
                m = re.search(r"\(\s*(.*?)\s*\)", text)
                if m and m.group(1).strip('"').lower() == identity_col.lower():
                    continue
            sqlite_defs.append(text)
        db = self.db
        schema = "temp" if temp else "main"
        tail = self.translator.sql(st[close + 1:]) if close + 1 < len(st) else ""
        if re.search(r"\bON\b", tail, re.I):
            tail = ""
        db.execute(f"CREATE {'TEMP ' if temp else ''}TABLE {q_ident(name)} ({', '.join(sqlite_defs)})")
        if temp:
            db.execute("CREATE TEMP TABLE IF NOT EXISTS __tds_types "
                       "(tbl TEXT, ord INTEGER, col TEXT, type TEXT, nullable INTEGER, ident INTEGER)")
        db.execute(f"DELETE FROM {schema}.__tds_types WHERE tbl = ?", (name.lower(),))
        db.executemany(f"INSERT INTO {schema}.__tds_types VALUES (?, ?, ?, ?, ?, ?)",
                       [(name.lower(), i, c, str(spec), int(nl), int(idt))
                        for i, (c, spec, nl, idt) in enumerate(cols)])
        self._done()

    def st_drop(self, st):
        if len(st) >= 3 and st[1].is_kw("TABLE"):
            i = 2
            if_exists = False
            if st[i].is_kw("IF") and i + 1 < len(st) and st[i + 1].is_kw("EXISTS"):
                if_exists = True
                i += 2
            for part in split_top(st[i:]):
                if not part:
                    raise syntax_error(",")
                t = part[-1]
                name = t.value if t.kind == "qident" else t.text
                schema = "temp" if name.startswith("#") else "main"
                if self.object_id(name) is None:
                    if if_exists:
                        continue
                    raise SqlError(3701, f"Cannot drop the table '{name}', because it does not exist or you do not "
                                         f"have permission.", 11, 5)
                self.db.execute(f"DROP TABLE {schema}.{q_ident(name)}")
                try:
                    self.db.execute(f"DELETE FROM {schema}.__tds_types WHERE tbl = ?", (name.lower(),))
                except sqlite3.OperationalError:
                    pass
            self._done()
            return
        if len(st) >= 3 and st[1].is_kw("DATABASE"):
            name = st[-1].value if st[-1].kind == "qident" else st[-1].text
            if not self.server.storage.drop(name):
                raise SqlError(3701, f"Cannot drop the database '{name}', because it does not exist or you do "
                                     f"not have permission.", 11, 1)
            self._done()
            return
        self.db.execute(self.translator.sql(st))
        self._done()

    def st_alter(self, st):
        if len(st) >= 5 and st[1].is_kw("TABLE") and st[3].is_kw("ADD"):
            name = st[2].value if st[2].kind == "qident" else st[2].text
            cname = st[4].value if st[4].kind == "qident" else st[4].text
            k = 5
            parts = []
            while k < len(st) and st[k].kind in ("ident", "qident") and not st[k].is_kw("NULL", "NOT", "DEFAULT"):
                parts.append(st[k].text)
                k += 1
            if k < len(st) and st[k].is_op("("):
                e = find_close(st, k)
                parts.append("(" + "".join(x.text for x in st[k + 1:e]) + ")")
                k = e + 1
            spec = TypeSpec.parse(" ".join(parts))
            rest = self.translator.sql(st[k:])
            schema = "temp" if name.startswith("#") else "main"
            self.db.execute(f"ALTER TABLE {q_ident(name)} ADD COLUMN {q_ident(cname)} {spec.sqlite_affinity} {rest}")
            n = self.db.execute(f"SELECT count(*) FROM {schema}.__tds_types WHERE tbl = ?", (name.lower(),)).fetchone()[0]
            self.db.execute(f"INSERT INTO {schema}.__tds_types VALUES (?, ?, ?, ?, ?, ?)",
                            (name.lower(), n, cname, str(spec), int("NOT NULL" not in rest.upper()), 0))
            self._done()
            return
        self.db.execute(self.translator.sql(st))
        self._done()

    def st_truncate(self, st):
        t = st[-1]
        name = t.value if t.kind == "qident" else t.text
        self.db.execute(f"DELETE FROM {q_ident(name)}")
        self._done()

    # DML
    def st_insert(self, st):
        if len(st) >= 3 and st[1].is_kw("BULK"):
            return self.insert_bulk(st)
        i = 1
        if i < len(st) and st[i].is_kw("INTO"):
            i += 1
        name_tok = st[i]
        j = i + 1
        while j < len(st) and st[j].is_op("."):
            name_tok = st[j + 1]
            j += 2
        name = name_tok.value if name_tok.kind == "qident" else name_tok.text
        cols = self.table_columns(name)
        ident = [c for c in cols if c[3]]
        if ident and j < len(st) and st[j].is_op("("):
            k = find_close(st, j)
            names = {(t.value if t.kind == "qident" else t.text).lower() for t in st[j + 1:k]
                     if t.kind in ("ident", "qident")}
            if ident[0][0].lower() in names and self.identity_insert != name.lower():
                raise SqlError(544, f"Cannot insert explicit value for identity column in table '{name}' when "
                                    f"IDENTITY_INSERT is set to OFF.", 16, 1)
        sql = "INSERT INTO " + self.translator.sql(st[i:])
        cur = self.db.execute(sql)
        self.rowcount = cur.rowcount
        if ident and cur.rowcount > 0:
            self.last_identity = cur.lastrowid
        self._done(tk.DONE_COUNT, cur.rowcount)

    def insert_bulk(self, st):
        """INSERT BULK t (...) [WITH (...)]: the rows follow in a bulk-load message."""
        name_tok = st[2]
        j = 3
        while j < len(st) and st[j].is_op("."):
            name_tok = st[j + 1]
            j += 2
        name = name_tok.value if name_tok.kind == "qident" else name_tok.text
        if self.object_id(name) is None:
            raise SqlError(4701, f"Cannot find the object \"{name}\" because it does not exist or you do not "
                                 f"have permissions.", 16, 1)
        if j < len(st) and st[j].is_op("("):
            j = find_close(st, j) + 1
        hints = ""
        if j < len(st) and st[j].is_kw("WITH"):
            rest = st[j + 1:]
            if rest and rest[0].is_op("("):
                rest = rest[1:find_close(rest, 0)]
            hints = ",".join(" ".join(t.text for t in part).upper() for part in split_top(rest))
        self.bulk_target = (name, hints)
        self._done()

    def bulk_insert(self, columns, rows):
        """Store rows of a bulk-load message into the table named by the last INSERT BULK."""
        from .bulk import to_storage
        name, _hints = self.bulk_target
        self.bulk_target = None
        if not rows:
            return name
        names = ", ".join(q_ident(c.name) for c in columns)
        marks = ", ".join("?" for _ in columns)
        db = self.db
        db.execute("SAVEPOINT bulk_load")  # the rows of one load go in together or not at all
        try:
            db.executemany(f"INSERT INTO {q_ident(name)} ({names}) VALUES ({marks})",
                           [[to_storage(v) for v in r] for r in rows])
        except Exception:
            db.execute("ROLLBACK TO bulk_load")
            raise
        finally:
            db.execute("RELEASE bulk_load")
        self.rowcount = len(rows)
        return name

    def st_update(self, st):
        cur = self.db.execute(self.translator.sql(st))
        self.rowcount = cur.rowcount
        self._done(tk.DONE_COUNT, cur.rowcount)

    def st_delete(self, st):
        toks = st[1:]
        if toks and not toks[0].is_kw("FROM"):
            sql = "DELETE FROM " + self.translator.sql(toks)
        else:
            sql = "DELETE " + self.translator.sql(toks)
        cur = self.db.execute(sql)
        self.rowcount = cur.rowcount
        self._done(tk.DONE_COUNT, cur.rowcount)

    # SELECT
    def st_select(self, st):
        vt = self.server.virtual_table_for(st)
        if vt is not None:
            self._flush_pending()
            chunks = vt.stream(self._out.ver, self._out.nbcrow)
            self._out.write(chunks[0])
            self._out.write_row_chunks(chunks[1:], vt.wire_columns(self._out.ver))
            self.rowcount = vt.nrows
            self._pending = (tk.DONE_COUNT if not self.nocount else 0, vt.nrows, tk.DONE)
            return
        sql, items, tables = self.translate_select(st)
        cur = self.db.execute(sql)
        desc = cur.description
        rows = bounded_rows(cur) if not self.fmtonly else []
        columns = self.result_columns(desc, items, tables, rows)
        self.send_result(columns, rows)

    st_with = st_select

    def send_result(self, columns, rows, coerce=True):
        enc = tk.ResultEncoder(columns, self._out.ver, self.server.nbcrow)
        self._emit(enc.metadata())
        coercers = [c.type.coerce for c in columns]
        if coerce:
            self._out.write_rows(enc.row([f(v) for f, v in zip(coercers, r)]) for r in rows)
        else:
            self._out.write_rows(enc.row(r) for r in rows)
        self.rowcount = len(rows)
        self._done(tk.DONE_COUNT, len(rows))

    def translate_select(self, st):
        tr = self.translator
        i = 0
        prefix = []
        if st[0].is_kw("WITH"):
            # CTE: find the SELECT at depth 0 that follows the last ')'
            depth = 0
            for k, t in enumerate(st):
                if t.is_op("("):
                    depth += 1
                elif t.is_op(")"):
                    depth -= 1
                elif depth == 0 and t.is_kw("SELECT") and k > 0 and st[k - 1].is_op(")"):
                    i = k
                    break
            else:
                raise syntax_error("WITH")
            prefix = [tr.sql(st[:i])]
        i += 1
        head = ["SELECT"]
        if i < len(st) and st[i].is_kw("DISTINCT", "ALL"):
            head.append(st[i].text)
            i += 1
        limit = None
        if i < len(st) and st[i].is_kw("TOP"):
            i += 1
            if i < len(st) and st[i].is_op("("):
                k = find_close(st, i)
                limit = tr.sql(st[i + 1:k])
                i = k + 1
            elif i < len(st):
                limit = st[i].text
                i += 1
            if i < len(st) and st[i].is_kw("PERCENT"):
                raise SqlError(102, "Incorrect syntax near 'PERCENT' (not supported by the test server).", 15, 1)
        # select list
        depth = 0
        end = len(st)
        for k in range(i, len(st)):
            t = st[k]
            if t.is_op("("):
                depth += 1
            elif t.is_op(")"):
                depth -= 1
            elif depth == 0 and t.kind == "ident" and t.up in SELECT_END:
                end = k
                break
        items = []
        parts = []
        for idx, itoks in enumerate(split_top(st[i:end])):
            if not itoks:
                raise syntax_error(",")
            item = SelectItem()
            expr = itoks
            if len(itoks) >= 3 and itoks[1].is_op("=") and itoks[0].kind in ("ident", "qident", "str") \
                    and not itoks[0].is_kw(*RESERVED):
                item.alias = itoks[0].value
                expr = itoks[2:]
            elif len(itoks) >= 3 and itoks[-2].is_kw("AS"):
                item.alias = itoks[-1].value
                expr = itoks[:-2]
            elif len(itoks) >= 2 and _alias_tok(itoks[-1]) and not itoks[-2].is_op(".") \
                    and (itoks[-2].kind != "op" or itoks[-2].is_op(")")):
                item.alias = itoks[-1].value
                expr = itoks[:-1]
            if len(expr) == 1 and expr[0].is_op("*") or (len(expr) == 3 and expr[1].is_op(".")
                                                         and expr[2].is_op("*")):
                item.star = True
                parts.append(tr.sql(expr))
                items.append(item)
                continue
            units = tr.units(expr)
            if len(units) == 1:
                item.hint = units[0].hint
            elif len(units) == 2 and units[0].sql == "-" and units[1].hint is not None:
                item.hint = units[1].hint
            if all(t.kind in ("ident", "qident") or t.is_op(".") for t in expr) and expr[-1].kind != "op":
                item.source = expr[-1].value
            item.name = item.alias if item.alias is not None else (item.source or "")
            sql = " ".join(u.sql for u in units)
            label = item.alias if item.alias is not None else f"__c{idx}"
            parts.append(f"{sql} AS {q_ident(label)}")
            items.append(item)
        rest = st[end:]
        tables = []
        depth = 0
        for k, t in enumerate(rest):
            if t.is_op("("):
                depth += 1
            elif t.is_op(")"):
                depth -= 1
            elif depth == 0 and t.is_kw("FROM", "JOIN") or (depth == 0 and t.is_op(",") and tables):
                k2 = k + 1
                last = None
                while k2 < len(rest) and (rest[k2].kind in ("ident", "qident") or rest[k2].is_op(".")):
                    if rest[k2].kind != "op":
                        if last is not None and not rest[k2 - 1].is_op("."):
                            break  # an alias follows the name
                        last = rest[k2]
                    k2 += 1
                if last is not None:
                    tables.append(last.value)
        sql = " ".join(prefix + head) + " " + ", ".join(parts) + " " + tr.sql(rest)
        if limit is not None:
            sql += f" LIMIT {limit}"
        return sql, items, tables

    def result_columns(self, desc, items, tables, rows):
        catalog = {}
        for t in tables:
            for c, spec, nl, idt in self.table_columns(t):
                catalog.setdefault(c.lower(), (spec, nl, idt, t))
        by_alias = {}
        for it in items:
            if it.alias is not None:
                by_alias.setdefault(it.alias, []).append(it)
        cols = []
        for idx, d in enumerate(desc):
            label = d[0]
            item = None
            if label.startswith("__c") and label[3:].isdigit() and int(label[3:]) < len(items):
                item = items[int(label[3:])]
            elif label in by_alias and by_alias[label]:
                item = by_alias[label].pop(0)
            values = [r[idx] for r in rows]
            nullable = (not rows) or any(v is None for v in values)
            identity = False
            table = ""
            if item is not None:
                name = item.name
                spec = item.hint
                if spec is None and item.source is not None and item.source.lower() in catalog:
                    spec, nullable, identity, table = catalog[item.source.lower()]
            else:
                name = label
                spec = None
                if label.lower() in catalog:
                    spec, nullable, identity, table = catalog[label.lower()]
            if spec is None:
                spec = infer_type(values)
            col = Column(name, spec, nullable, identity, table)
            cols.append(col)
        return cols


def _alias_tok(t):
    return t.kind in ("qident", "str") or (t.kind == "ident" and t.up not in RESERVED)


def parse_delay(text):
    m = re.match(r"^\s*(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?\s*$", text)
    if not m:
        raise SqlError(148, f"Incorrect time syntax in time string '{text}' used with WAITFOR.", 15, 1)
    h, mi, s, ms = m.groups()
    return int(h) * 3600 + int(mi) * 60 + int(s or 0) + int((ms or "0").ljust(3, "0")) / 1000


def format_message(text, args):
    """RAISERROR's printf-like substitution (%s, %d, %i, %u, %x, %%)."""
    out = []
    it = iter(args)
    i = 0
    while i < len(text):
        c = text[i]
        if c == "%" and i + 1 < len(text):
            j = i + 1
            while j < len(text) and text[j] in "-+ #0123456789.lh":
                j += 1
            if j < len(text):
                conv = text[j]
                if conv == "%":
                    out.append("%")
                    i = j + 1
                    continue
                if conv in "sdiuxXo":
                    v = next(it, None)
                    if v is None:
                        out.append("(null)")
                    elif conv in "diu":
                        out.append(str(int(v)))
                    elif conv in "xX":
                        out.append(format(int(v), conv))
                    elif conv == "o":
                        out.append(format(int(v), "o"))
                    else:
                        out.append(str(v))
                    i = j + 1
                    continue
        out.append(c)
        i += 1
    return "".join(out)


def map_sqlite_error(e):
    msg = str(e)
    m = re.match(r"not authorized to use function: (\w+)", msg)
    if m:
        return SqlError(195, f"'{m.group(1)}' is not a recognized built-in function name.", 15, 10, abort_batch=True)
    m = re.match(r"no such table: (?:\w+\.)?(.*)", msg)
    if m:
        return SqlError(208, f"Invalid object name '{m.group(1)}'.", 16, 1, abort_batch=True)
    m = re.match(r"no such column: (.*)", msg)
    if m:
        return SqlError(207, f"Invalid column name '{m.group(1).split('.')[-1]}'.", 16, 1, abort_batch=True)
    m = re.match(r'table "?([^"]*)"? already exists', msg)
    if m:
        return SqlError(2714, f"There is already an object named '{m.group(1)}' in the database.", 16, 6)
    m = re.match(r'near "(.*)": syntax error', msg)
    if m:
        return SqlError(102, f"Incorrect syntax near '{m.group(1)}'.", 15, 1, abort_batch=True)
    if "incomplete input" in msg:
        return SqlError(102, "Incorrect syntax near the end of the batch.", 15, 1, abort_batch=True)
    m = re.match(r"UNIQUE constraint failed: (\w+)\.(\w+)", msg)
    if m:
        return SqlError(2627, f"Violation of PRIMARY KEY constraint 'PK_{m.group(1)}'. Cannot insert duplicate "
                              f"key in object 'dbo.{m.group(1)}'.", 14, 1)
    m = re.match(r"NOT NULL constraint failed: (\w+)\.(\w+)", msg)
    if m:
        return SqlError(515, f"Cannot insert the value NULL into column '{m.group(2)}', table "
                             f"'dbo.{m.group(1)}'; column does not allow nulls. INSERT fails.", 16, 2)
    if "FOREIGN KEY constraint failed" in msg:
        return SqlError(547, "The statement conflicted with a FOREIGN KEY constraint.", 16, 0)
    if "CHECK constraint failed" in msg:
        return SqlError(547, "The statement conflicted with a CHECK constraint.", 16, 0)
    if "database is locked" in msg or "database table is locked" in msg:
        return SqlError(1222, "Lock request time out period exceeded.", 16, 51)
    if "cannot start a transaction within a transaction" in msg:
        return SqlError(3902, msg, 16, 1)
    return SqlError(50000, f"Statement failed in the test server: {msg}", 16, 1)
