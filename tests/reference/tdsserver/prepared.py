"""The server's own procedures for parameterised statements: sp_executesql, sp_prepare, sp_execute,
sp_prepexec and sp_unprepare, as ODBC drivers call them.

A statement's parameters (@P1, @name, ...) are replaced by T-SQL literals of the values sent, then the
statement runs inside the call like a batch; the prepared ones are kept per connection by handle.
"""

import datetime
import decimal
import uuid

from . import tokens as tk
from .sql import SqlError, split_top, tokenize


def sql_literal(value):
    """The T-SQL literal of a decoded parameter value."""
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, decimal.Decimal):
        return format(value, "f")
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return "0x" + bytes(value).hex()
    if isinstance(value, datetime.datetime):
        return "'" + value.isoformat(sep=" ") + "'"
    if isinstance(value, (datetime.date, datetime.time, uuid.UUID)):
        return "'" + str(value) + "'"
    return "N'" + str(value).replace("'", "''") + "'"


def declared_names(declarations):
    """The parameter names of a declaration list such as "@P1 INT,@P2 NVARCHAR(2) OUTPUT", upper-cased."""
    toks = tokenize(declarations or "")
    return [part[0].value for part in split_top(toks) if part and part[0].kind == "var"]


def substitute(statement, declarations, params):
    """statement with each declared parameter replaced by the literal of its value.

    Values go by name when the client names them, by position otherwise."""
    names = declared_names(declarations)
    values = {}
    for k, p in enumerate(params):
        name = p.name.upper() if p.name else (names[k] if k < len(names) else None)
        if name is None:
            raise SqlError(8144, "Procedure or function has too many arguments specified.", 16, 2)
        values[name] = p.value
    missing = [n for n in names if n not in values]
    if missing:
        raise SqlError(8178, f"The parameterized query expects the parameter '{missing[0].lower()}', which was "
                             "not supplied.", 16, 1)
    out = []
    last = 0
    for t in tokenize(statement):
        if t.kind == "var" and t.value in values:
            out.append(statement[last:t.pos])
            out.append(sql_literal(values[t.value]))
            last = t.pos + len(t.text)
    out.append(statement[last:])
    return "".join(out)


def _text(param):
    return param.value if isinstance(param.value, str) else ""


PROCEDURES = ("sp_executesql", "sp_prepare", "sp_execute", "sp_prepexec", "sp_unprepare")


def run(handler, call):
    """Answer a call of one of these procedures; returns the DONEPROC status, or None for another name."""
    from .server import Message, ReturnValue  # the server module imports this one

    name = call.name.lower()
    if name not in PROCEDURES:
        return None
    sess = handler.session
    params = list(call.params)
    outputs = []
    statement = None
    try:
        if name == "sp_executesql":
            if not params:
                raise SqlError(201, "Procedure or function 'sp_executesql' expects parameter '@statement', "
                                    "which was not supplied.", 16, 4)
            declarations = _text(params[1]) if len(params) > 1 else ""
            statement = substitute(_text(params[0]), declarations, params[2:])
        elif name in ("sp_prepare", "sp_prepexec"):
            if len(params) < 3:
                raise SqlError(201, f"Procedure or function '{name}' expects parameter '@stmt', which was not "
                                    "supplied.", 16, 4)
            handle = max(sess.prepared, default=0) + 1
            sess.prepared[handle] = (_text(params[1]), _text(params[2]))
            outputs.append(ReturnValue(params[0].name, "int", handle, ordinal=0))
            if name == "sp_prepexec":
                statement = substitute(_text(params[2]), _text(params[1]), params[3:])
        else:
            handle = params[0].value if params else None
            if handle not in sess.prepared:
                raise SqlError(8179, f"Could not find prepared statement with handle {handle}.", 16, 2)
            if name == "sp_unprepare":
                del sess.prepared[handle]
            else:
                declarations, text = sess.prepared[handle]
                statement = substitute(text, declarations, params[1:])
    except SqlError as e:
        return handler.play_items([Message(e.number, e.message, e.severity, e.state)], rpc_call=call)
    failed = sess.run_in_procedure(statement) if statement is not None else False
    status = handler.play_items(outputs, rpc_call=call)
    return status | (tk.DONE_ERROR if failed else 0)
