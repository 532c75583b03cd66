// Bulk copy into a table: the seven bulk-copy entries of the C method table and bcp_sendrow.
//
// A failed row or batch ends the copy (bcp_done), so the connection is usable
// again; columns that a shorter row leaves out are bound as NULL, never to the
// released buffers of an earlier row.
#include "dblib.h"

#include <memory>

namespace harrowlink {

namespace {

py::handle self_of(Conn* c) { return py::handle(reinterpret_cast<PyObject*>(c)); }

// The table name as an identifier: every dot-separated part that is not already
// bracketed is bracketed, with "]" doubled, so no name can add SQL of its own.
std::string quote_table_name(const std::string& name) {
    std::string out;
    size_t i = 0;
    while (true) {
        if (i < name.size() && name[i] == '[') {
            size_t j = i + 1;
            while (j < name.size() && !(name[j] == ']' && (j + 1 >= name.size() || name[j + 1] != ']'))) j += name[j] == ']' ? 2 : 1;
            if (j >= name.size()) raise_driver("Unclosed bracket in table name");
            out.append(name, i, j + 1 - i);
            i = j + 1;
        } else {
            size_t j = name.find('.', i);
            std::string part = name.substr(i, j == std::string::npos ? std::string::npos : j - i);
            out += '[';
            for (char ch : part) {
                out += ch;
                if (ch == ']') out += ']';
            }
            out += ']';
            i = j == std::string::npos ? name.size() : j;
        }
        if (i >= name.size()) break;
        if (name[i] != '.') raise_driver("Unexpected text after a bracketed part of the table name");
        out += '.';
        ++i;
    }
    return out;
}

// Ends the copy after a failure; the failure's own error is the one reported.
void finish_after_failure(Conn* c) {
    PyObject* saved = PyErr_GetRaisedException();
    if (c->dbproc) lib::bcpdone(c->dbproc);
    c->bcp_bound_columns.clear();
    PyErr_SetRaisedException(saved);
}

// DB-Library reads the table's columns with "SET FMTONLY ON select * from <table> SET FMTONLY
// OFF"; when the select fails (no such table) the server abandons the batch and every later
// query of the connection would return no rows. The failure's own error is the one reported.
void end_column_query(DBPROCESS* dbproc) {
    PyObject* saved = PyErr_GetRaisedException();
    if (dbcmd(dbproc, "SET FMTONLY OFF") == SUCCEED)
        nogil([&] {
            if (dbsqlexec(dbproc) == SUCCEED)
                while (dbresults(dbproc) == SUCCEED) dbcanquery(dbproc);
        });
    PyErr_SetRaisedException(saved);
}

void bcp_init(Conn* c, py::handle table_name) {
    log("_harrowlink.MSSQLBCPContext.bcp_init()");
    Busy busy(c);
    // DB-Library asks the server for the table's columns.
    DBPROCESS* dbproc = handle_for_request(c);
    py::object name = ensure_bytes(table_name, charset_property(c));
    if (name.is_none()) tarnis::raise(PyExc_TypeError, "expected bytes, NoneType found");
    refuse_nul(name, "table name");
    std::string quoted = quote_table_name(std::string(PyBytes_AS_STRING(name.ptr()), PyBytes_GET_SIZE(name.ptr())));
    c->bcp_bound_columns.clear();
    RETCODE rtc = nogil([&] { return ::bcp_init(dbproc, quoted.c_str(), nullptr, nullptr, DB_IN); });
    try {
        check_cancel_and_raise(rtc, self_of(c));
    } catch (py::error_already_set& e) {
        if (rtc == FAIL) {
            e.restore();
            end_column_query(dbproc);
            throw py::error_already_set();
        }
        throw;
    }
}

void bcp_hint(Conn* c, BYTE* hint, int length) {
    log("_harrowlink.MSSQLBCPContext.bcp_hint()");
    Busy busy(c);
    DBPROCESS* dbproc = handle_beside_read(c);
    RETCODE rtc = nogil([&] { return bcp_options(dbproc, BCPHINTS, hint, length); });
    check_cancel_and_raise(rtc, self_of(c));
}

void bcp_keep_identity(Conn* c) {
    log("_harrowlink.MSSQLBCPContext.bcp_keep_identity() [FIX]");
    Busy busy(c);
    DBPROCESS* dbproc = handle_beside_read(c);
    RETCODE rtc = nogil([&] { return bcp_control(dbproc, BCPKEEPIDENTITY, 1); });
    check_cancel_and_raise(rtc, self_of(c));
}

void bcp_bind_value(Conn* c, py::handle value, int is_null, int dbtype, int column, BYTE** data) {
    log("_harrowlink.MSSQLBCPContext.bcp_bind()");
    Busy busy(c);
    DBPROCESS* dbproc = handle_beside_read(c);
    int length = -1, type = dbtype;
    if (c->vtab->convert_python_value(c, value.ptr(), data, &type, &length) < 0) throw py::error_already_set();
    RETCODE rtc;
    if (is_null || !*data) {
        rtc = ::bcp_bind(dbproc, nullptr, 0, 0, nullptr, 0, code::VARCHAR, column);
    } else {
        // A bit goes as the fixed-length BIT, whose length DB-Library takes from the type (a
        // fixed type refuses any other length); as the variable-length BITN, False reads as empty.
        if (type == code::BITN) type = code::BIT;
        if (type == code::BIT) length = -1;
        rtc = ::bcp_bind(dbproc, *data, 0, length, nullptr, 0, type, column);
    }
    check_cancel_and_raise(rtc, self_of(c));
}

struct RowBuffers {
    std::vector<BYTE*> entries;
    explicit RowBuffers(size_t n) : entries(n, nullptr) {}
    ~RowBuffers() {
        for (BYTE* b : entries) PyMem_Free(b);
    }
};

void bcp_sendrow(Conn* c, py::handle element, py::handle column_ids, py::handle unicode_column_ids) {
    Busy busy(c);
    handle_for_request(c);
    int n = tarnis::to_int(py::int_(tarnis::length(element)));
    log("_harrowlink.MSSQLBCPContext.bcp_sendrow()");
    RowBuffers buffers(static_cast<size_t>(n));
    std::vector<int> bound;
    try {
        int p = 0;
        for (py::handle value : element) {
            if (p >= n) tarnis::raise(PyExc_ValueError, "row yields more values than its length");
            int column = p + 1;
            if (!column_ids.is_none()) {
                try {
                    column = tarnis::to_int(column_ids[py::int_(p)]);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_IndexError)) throw;
                    e.restore();
                    PyObject* ctx = PyErr_GetRaisedException();
                    PyErr_SetString(PyExc_ValueError, "Too few column IDs provided");
                    PyObject* exc = PyErr_GetRaisedException();
                    PyException_SetContext(exc, ctx);
                    PyErr_SetRaisedException(exc);
                    throw py::error_already_set();
                }
            }
            py::object bind_value = py::reinterpret_borrow<py::object>(value);
            int is_null = 0, type = 0;
            if (value.is_none()) {
                is_null = 1;
            } else {
                type = py2db_type(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))), value);
                if (!unicode_column_ids.is_none() && PyUnicode_Check(value.ptr()) &&
                    tarnis::contains(unicode_column_ids, py::int_(column))) {
                    log("_harrowlink.MSSQLBCPContext.bcp_sendrow() [FIX] UTF-16LE for Unicode column %d");
                    bind_value = tarnis::steal(PyUnicode_AsEncodedString(value.ptr(), "utf-16le", "strict"));
                }
            }
            PyObject* r = c->vtab->bcp_bind(c, bind_value.ptr(), is_null, type, column, &buffers.entries[p]);
            if (!r) throw py::error_already_set();
            Py_DECREF(r);
            bound.push_back(column);
            ++p;
        }
        // Columns an earlier row bound and this one leaves out go as NULL.
        for (int column : c->bcp_bound_columns)
            if (std::find(bound.begin(), bound.end(), column) == bound.end()) {
                check_cancel_and_raise(::bcp_bind(c->dbproc, nullptr, 0, 0, nullptr, 0, code::VARCHAR, column), self_of(c));
                bound.push_back(column);
            }
        c->bcp_bound_columns = bound;
        // The first row sends the "insert bulk" command and waits for the server's answer, and
        // any row may wait on a full socket: the interpreter lock is released as for other waits.
        DBPROCESS* dbproc = c->dbproc;
        check_cancel_and_raise(nogil([&] { return ::bcp_sendrow(dbproc); }), self_of(c));
    } catch (py::error_already_set& e) {
        e.restore();
        finish_after_failure(c);
        throw py::error_already_set();
    }
}

void bcp_batch_or_done(Conn* c, bool done) {
    log(done ? "_harrowlink.MSSQLBCPContext.bcp_done()" : "_harrowlink.MSSQLBCPContext.bcp_batch()");
    Busy busy(c);
    DBPROCESS* dbproc = handle_for_request(c);
    DBINT rows = done ? lib::bcpdone(dbproc) : nogil([&] { return ::bcp_batch(dbproc); });
    if (done) c->bcp_bound_columns.clear();
    if (rows == -1) {
        if (!done) {
            PyObject* exc = nullptr;
            try {
                raise_database(self_of(c));
            } catch (py::error_already_set& e) {
                e.restore();
                exc = PyErr_GetRaisedException();
            }
            PyErr_SetRaisedException(exc);
            finish_after_failure(c);
            throw py::error_already_set();
        }
        raise_database(self_of(c));
    }
}

template <class F>
PyObject* slot(F&& f) {
    return tarnis::boundary([&]() -> PyObject* {
        f();
        return Py_NewRef(Py_None);
    });
}

}  // namespace

void fill_bulk_copy_slots(VTable& v) {
    v.bcp_init = [](Conn* c, PyObject* name) { return slot([&] { bcp_init(c, name); }); };
    v.bcp_hint = [](Conn* c, BYTE* hint, int length) { return slot([&] { bcp_hint(c, hint, length); }); };
    v.bcp_keep_identity = [](Conn* c) { return slot([&] { bcp_keep_identity(c); }); };
    v.bcp_bind = [](Conn* c, PyObject* value, int is_null, int type, int column, BYTE** data) {
        return slot([&] { bcp_bind_value(c, value, is_null, type, column, data); });
    };
    v.bcp_batch = [](Conn* c) { return slot([&] { bcp_batch_or_done(c, false); }); };
    v.bcp_sendrow = [](Conn* c, PyObject* element, PyObject* column_ids, int skip, OptParams* opt) {
        return slot([&] {
            py::handle unicode_ids = opt && opt->n > 0 ? py::handle(opt->params) : py::handle(Py_None);
            py::handle self = self_of(c);
            if (!skip) {
                py::object ov = tarnis::find_override(self, st().conn_type, S(strs::bcp_sendrow), st().specs.bcp_sendrow);
                if (ov) {
                    ov(py::handle(element), py::handle(column_ids), unicode_ids);
                    return;
                }
            }
            bcp_sendrow(c, element, column_ids, unicode_ids);
        });
    };
    v.bcp_done = [](Conn* c) { return slot([&] { bcp_batch_or_done(c, true); }); };
}

void bind_bulk_copy_method(tarnis::TypeBuilder<Conn>& t) {
    st().specs.bcp_sendrow = t.method(
        "bcp_sendrow(self, element, column_ids, unicode_column_ids=None)",
        [](Conn* c, tarnis::Call& a) { bcp_sendrow(c, a[1], a[2], a[3]); });
}

}  // namespace harrowlink
