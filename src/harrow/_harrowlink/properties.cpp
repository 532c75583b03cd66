// MSSQLConnection properties, closing, the context manager and iteration.
#include "dblib.h"

#include <cstring>

namespace harrowlink {

namespace {

Conn* as_conn(PyObject* self) { return reinterpret_cast<Conn*>(self); }

// The interpreter calls a setter with a null value for "del conn.attribute". Each setter here runs
// this check first, so the code after it can use the value without a null test. On -1 the
// exception is already set and the setter must return at once.
int no_delete(PyObject* value) {
    if (value) return 0;
    PyErr_SetString(PyExc_NotImplementedError, "__del__");
    return -1;
}

// 4.9.5 is reported as 5.0, just as version_tuple gives (5, 0). A code without a case gives None,
// which covers the 0 that tds_code returns once the connection is closed.
PyObject* version_float(int code) {
    switch (code) {
        case DBTDS_4_2: return PyFloat_FromDouble(4.2);
        case DBTDS_4_9_5: return PyFloat_FromDouble(5.0);
        case DBTDS_7_0: return PyFloat_FromDouble(7.0);
        case DBTDS_7_1: return PyFloat_FromDouble(7.1);
        case DBTDS_7_2: return PyFloat_FromDouble(7.2);
        case DBTDS_7_3: return PyFloat_FromDouble(7.3);
        case DBTDS_7_4: return PyFloat_FromDouble(7.4);
        default: Py_RETURN_NONE;
    }
}

PyObject* version_tuple(int code) {
    switch (code) {
        case DBTDS_4_2: return Py_BuildValue("(ii)", 4, 2);
        case DBTDS_4_9_5: return Py_BuildValue("(ii)", 5, 0);
        case DBTDS_7_0: return Py_BuildValue("(ii)", 7, 0);
        case DBTDS_7_1: return Py_BuildValue("(ii)", 7, 1);
        case DBTDS_7_2: return Py_BuildValue("(ii)", 7, 2);
        case DBTDS_7_3: return Py_BuildValue("(ii)", 7, 3);
        case DBTDS_7_4: return Py_BuildValue("(ii)", 7, 4);
        default: Py_RETURN_NONE;
    }
}

// A closed connection has no handle to ask.
int tds_code(Conn* c) {
    // Set at login: read while a read ahead goes on, which does not change it.
    if (!c->dbproc) return 0;
    return lib::tds(c->dbproc);
}

PyObject* get_charset(PyObject* self, void*) {
    return tarnis::boundary([&] { return tarnis::release(charset_property(as_conn(self))); });
}
PyObject* get_connected(PyObject* self, void*) { return PyBool_FromLong(as_conn(self)->connected); }
// Reading this property sends a query. It runs through format_and_run_query, which throws away
// pending results, so rows of an earlier query that were not fetched yet are lost. The final false
// lets an execute_scalar overridden in Python take the call.
PyObject* get_identity(PyObject* self, void*) {
    return tarnis::boundary([&] {
        return tarnis::release(execute_scalar(as_conn(self), py::str("SELECT SCOPE_IDENTITY()"),
                                              py::handle(st().no_params_default), false));
    });
}
PyObject* get_query_timeout(PyObject* self, void*) { return PyLong_FromLong(as_conn(self)->query_timeout); }
int set_query_timeout(PyObject* self, PyObject* value, void*) {
    if (no_delete(value) < 0) return -1;
    return tarnis::boundary([&]() -> int {
        return tarnis::traced("harrow._harrowlink.MSSQLConnection.query_timeout.__set__", [&] {
            // An exact int is used as it is. Anything else goes through int(), so 2.9 becomes 2
            // and "5" becomes 5, and a value int() refuses raises before any setting changes.
            py::object v = PyLong_CheckExact(value) ? py::reinterpret_borrow<py::object>(value)
                                                    : tarnis::steal(PyNumber_Long(value));
            int timeout = tarnis::to_int(v);
            if (timeout < 0) tarnis::raise(PyExc_ValueError, "The 'query_timeout' attribute must be >= 0.");
            // The call takes the timeout alone and no connection handle. The field on the
            // connection is just a record of the last value accepted through this object.
            RETCODE rtc = lib::settime(timeout);
            check_and_raise(rtc, py::handle(self));
            // Stored after the check, so a refused timeout leaves the old value readable.
            as_conn(self)->query_timeout = timeout;
            return 0;
        });
    });
}
PyObject* get_max_query_size(PyObject* self, void*) { return PyLong_FromLong(as_conn(self)->max_query_size); }
// executemany reads this limit back through the Python attribute and compares it with the length
// of the joined statements, so a new value counts from the next statement it formats.
int set_max_query_size(PyObject* self, PyObject* value, void*) {
    if (no_delete(value) < 0) return -1;
    return tarnis::boundary([&]() -> int {
        as_conn(self)->max_query_size = tarnis::to_int(value);
        return 0;
    });
}
PyObject* get_rows_affected(PyObject* self, void*) { return PyLong_FromLong(as_conn(self)->rows_affected); }
PyObject* get_tds_version(PyObject* self, void*) { return version_float(tds_code(as_conn(self))); }
PyObject* get_tds_version_tuple(PyObject* self, void*) { return version_tuple(tds_code(as_conn(self))); }
PyObject* get_debug_queries(PyObject* self, void*) { return PyBool_FromLong(as_conn(self)->debug_queries); }
int set_debug_queries(PyObject* self, PyObject* value, void*) {
    if (no_delete(value) < 0) return -1;
    // Any object is accepted by its truth value. -1 means that its own truth test raised, and that
    // exception is passed on with the flag unchanged.
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return -1;
    as_conn(self)->debug_queries = truth;
    return 0;
}

// Iterating reads the rows of the query that ran last and yields them as dictionaries. The
// connection must be open, and old error state is cleared first so that it is not taken for a
// failure of this read.
PyObject* conn_iter(PyObject* self) {
    return tarnis::boundary([&] {
        return tarnis::traced("harrow._harrowlink.MSSQLConnection.__iter__", [&] {
            assert_connected(self);
            Busy busy(as_conn(self));
            clr_err(self);
            return tarnis::release(new_row_iterator(self, global_int(S(strs::ROW_FORMAT_DICT))));
        });
    });
}

}  // namespace

py::object charset_property(Conn* c) {
    // An empty buffer means that no character set is known, and callers get None rather than an
    // empty name.
    if (!c->charset[0]) return py::none();
    return tarnis::steal(PyUnicode_DecodeASCII(c->charset, std::strlen(c->charset), nullptr));
}

// Changes the bookkeeping alone: the DB-Library handle stays as it is. conn_close therefore
// releases the handle first and calls this afterwards.
void conn_mark_disconnected(Conn* c) {
    log("_harrowlink.MSSQLConnection.mark_disconnected()");
    c->connected = 0;
    unlist_connection(c);
}

// Releases the handle but leaves the connected flag alone, which is the part of conn_close and
// mark_disconnected. Calling it again is harmless, because a null handle skips both steps.
void conn_close_internal(Conn* c) {
    log("_harrowlink.MSSQLConnection.close()");
    py::handle self(reinterpret_cast<PyObject*>(c));
    Busy busy(c);
    clr_err(self);
    if (c->dbproc) stop_reading(c, true);
    // Tested again because the handle is not assumed to have survived stop_reading. The batch is
    // dropped while the handle still exists, and the pointer is nulled after closing so that
    // tds_code, cur_db_name and a second close see a closed connection.
    if (c->dbproc) {
        discard_batch(c);
        lib::close(c->dbproc);
        c->dbproc = nullptr;
    }
}

void conn_close(py::handle self) {
    Conn* c = reinterpret_cast<Conn*>(self.ptr());
    conn_close_internal(c);
    // This makes repeated closing quiet: the first call clears the flag through mark_disconnected,
    // and the second finds no handle and returns here.
    if (!c->connected) return;
    // Called by name on the Python object, so a subclass that overrides mark_disconnected is told
    // about the close.
    tarnis::call_method(self, S(strs::mark_disconnected));
}

void bind_connection_properties(tarnis::TypeBuilder<Conn>& t) {
    // A null setter makes the attribute read-only from Python.
    t.getset("charset", get_charset, nullptr)
        .getset("connected", get_connected, nullptr)
        .getset("identity", get_identity, nullptr)
        .getset("query_timeout", get_query_timeout, set_query_timeout)
        .getset("max_query_size", get_max_query_size, set_max_query_size)
        .getset("rows_affected", get_rows_affected, nullptr)
        .getset("tds_version", get_tds_version, nullptr)
        .getset("tds_version_tuple", get_tds_version_tuple, nullptr)
        .getset("debug_queries", get_debug_queries, set_debug_queries);
    t.slot(Py_tp_iter, reinterpret_cast<void*>(&conn_iter));
    t.method(
        "close(self)", [](Conn* c, tarnis::Call& a) { conn_close(a[0]); },
        "\n        close() -- close connection to an MS SQL Server.\n\n"
        "        This function tries to close the connection.  It can be called more than once in a row. No exception "
        "is raised\n        in this case.\n        ");
    t.method("mark_disconnected(self)", [](Conn* c, tarnis::Call&) { conn_mark_disconnected(c); });
    t.method(
        "cur_db_name(self)",
        [](Conn* c, tarnis::Call&) -> py::object {
            log("_harrowlink.MSSQLConnection.cur_db_name()");
            // A closed connection answers None, while an open one for which the library gives no
            // name answers an empty string.
            if (!c->dbproc) return py::none();
            Busy busy(c);
            const char* name = lib::name(c->dbproc);
            return tarnis::steal(PyUnicode_DecodeUTF8(name ? name : "", name ? std::strlen(name) : 0, nullptr));
        },
        "\n        cur_db_name() -- Gets the current database name.\n\n"
        "        This function returns the name of the current database.\n        ");
    t.method("__enter__(self)", [](Conn*, tarnis::Call& a) { return py::reinterpret_borrow<py::object>(a[0]); });
    // Closes through the Python attribute, so an overridden close takes part. The exception
    // arguments are not looked at, and the connection is closed whether the block ended normally
    // or raised.
    t.method("__exit__(self, exc_type, exc_value, traceback)", [](Conn*, tarnis::Call& a) { tarnis::call_method(a[0], S(strs::close)); });
}

}  // namespace harrowlink
