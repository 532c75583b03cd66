// Reading results: moving between result sets, the column header and rows in tuple or dictionary form.
#include "dblib.h"

#include <cstring>
#include <optional>

namespace harrowlink {


namespace {

py::handle self_of(Conn* c) { return py::handle(reinterpret_cast<PyObject*>(c)); }

struct EndTrace {
    const char* t;
    ~EndTrace() { log(t); }
};

}  // namespace

void get_result(Conn* c) {
    tarnis::traced("harrow._harrowlink.MSSQLConnection.get_result", [&] {
        log("_harrowlink.MSSQLConnection.get_result() BEGIN");
        EndTrace end{"_harrowlink.MSSQLConnection.get_result() END"};
        if (c->last_dbresults) {
            log("_harrowlink.MSSQLConnection.get_result(): last_dbresults == True, return None");
            return;
        }
        Busy busy(c);
        handle_of(c);
        clear_metadata(c);
        do {
            c->last_dbresults = lib::results(c->dbproc);
            c->num_columns = lib::numcols(c->dbproc);
        } while (c->last_dbresults == SUCCEED && c->num_columns <= 0);
        check_cancel_and_raise(c->last_dbresults, self_of(c));
        c->rows_affected = lib::count(c->dbproc);
        if (c->last_dbresults == NO_MORE_RESULTS) {
            c->num_columns = 0;
            log("_harrowlink.MSSQLConnection.get_result(): NO_MORE_RESULTS, return None");
            return;
        }
        c->num_columns = lib::numcols(c->dbproc);
        int n = c->num_columns;
        py::list names, types;
        for (int col = 1; col <= n; ++col) {
            const char* name = lib::colname(c->dbproc, col);
            if (!name) {
                c->num_columns -= 1;
                return;
            }
            names.append(tarnis::steal(PyUnicode_Decode(name, std::strlen(name), c->charset, "strict")));
            int32_t cls = get_api_coltype(lib::coltype(c->dbproc, col));
            types.append(py::int_(cls));
        }
        c->column_names = py::tuple(names);
        c->column_types = py::tuple(types);
    });
}

namespace {

// get_row's work for a caller that holds the connection busy already.
py::object build_row(Conn* c, int row_code, int row_format) {
    // Not handle_of: a row read ahead is made while the reader reads on.
    DBPROCESS* dbproc = c->dbproc;
    if (!dbproc) raise_driver("Not connected to any MS SQL server");
    log("_harrowlink.MSSQLConnection.get_row()");
    State& s = st();
    if (s.debug_logging == 1) ++s.debug_row_count;
    int n = c->num_columns;
    bool as_tuple = row_format == s.row_format_tuple, as_dict = row_format == s.row_format_dict;
    py::object tuple = as_tuple ? tarnis::steal(PyTuple_New(n)) : py::object();
    py::object dict = as_dict ? tarnis::steal(PyDict_New()) : py::object();
    // The cells of a row read ahead; values decoded without the lock are made from them directly.
    const RowBatch& b = *c->batch;
    const BatchCell* cells = row_code == REG_ROW && b.current ? b.cells.data() + b.current->first_cell : nullptr;
    int ncells = cells ? b.ncols : 0;
    for (int col = 1; col <= n; ++col) {
        py::object value;
        const BatchCell* cell = col <= ncells ? cells + (col - 1) : nullptr;
        if (cell && !cell->null && cell->form != CellForm::raw) {
            value = tarnis::traced("harrow._harrowlink.MSSQLConnection.convert_db_value", [&] {
                log("_harrowlink.MSSQLConnection.convert_db_value()");
                return cell_value(b, *cell);
            });
        } else {
            lib::Column v = lib::row_column(c, dbproc, row_code, col);
            value = v.data ? convert_db_value(c, v.data, v.type, v.length) : py::object(py::none());
        }
        if (as_tuple) {
            PyTuple_SET_ITEM(tuple.ptr(), col - 1, tarnis::release(value));
        } else if (as_dict) {
            py::object index = tarnis::steal(PyLong_FromLong(col - 1));
            tarnis::check(PyDict_SetItem(dict.ptr(), index.ptr(), value.ptr()));
            py::object name = c->column_names[index];
            if (tarnis::truth(name)) tarnis::check(PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()));
        }
    }
    if (as_tuple) return tuple;
    if (as_dict) return dict;
    return py::none();
}

// The value of a plain row's cell that is neither null nor an integer.
[[gnu::noinline]] PyObject* plain_cell_value(Conn* c, const RowBatch& b, const BatchCell& cell, int i) {
    if (cell.form != CellForm::raw)
        return tarnis::release(
            tarnis::traced("harrow._harrowlink.MSSQLConnection.convert_db_value", [&] { return cell_value(b, cell); }));
    const BYTE* data = b.bytes.data() + cell.offset;
    return tarnis::release(convert_db_value(c, data, b.types[static_cast<size_t>(i)], cell.length));
}

// build_row's tuple for a row from plain_row (the trace is off and every
// cell is in the batch); integers, the common case, are made in line.  Taken
// in line by the row step.
[[gnu::always_inline]] inline py::object plain_tuple(Conn* c, const BatchEntry& e) {
    const RowBatch& b = *c->batch;
    int n = b.ncols;
    py::object tuple = tarnis::steal(PyTuple_New(n));
    const BatchCell* cells = b.cells.data() + e.first_cell;
    for (int i = 0; i < n; ++i) {
        const BatchCell& cell = cells[i];
        PyObject* value;
        if (cell.null) {
            value = Py_NewRef(Py_None);
        } else if (cell.form == CellForm::integer) {
            value = PyLong_FromLongLong(cell.v.i);
            if (!value) throw py::error_already_set();
        } else {
            value = plain_cell_value(c, b, cell, i);
        }
        PyTuple_SET_ITEM(tuple.ptr(), i, value);
    }
    return tuple;
}

}  // namespace

py::object get_row(Conn* c, int row_code, int row_format) {
    return tarnis::traced("harrow._harrowlink.MSSQLConnection.get_row", [&]() -> py::object {
        Busy busy(c);
        return build_row(c, row_code, row_format);
    });
}

namespace {

// fetch_next_row; `held`: the caller holds the connection busy already.
py::object next_row(Conn* c, int raise_stop, int row_format, bool held) {
    return tarnis::traced("harrow._harrowlink.MSSQLConnection.fetch_next_row", [&]() -> py::object {
        log("_harrowlink.MSSQLConnection.fetch_next_row() BEGIN");
        EndTrace end{"_harrowlink.MSSQLConnection.fetch_next_row() END"};
        std::optional<Busy> busy;
        if (!held) busy.emplace(c, Busy::KeepReading{});
        // A row read ahead that needs nothing but its values: what the steps
        // below do for it, without the look-ups that cannot change its outcome.
        if (const BatchEntry* e = plain_row(c); e && below_min_error_severity(c->msg.severity)) {
            take_plain_row(c, e);
            return tarnis::traced("harrow._harrowlink.MSSQLConnection.get_row", [&]() -> py::object {
                if (row_format == st().row_format_tuple) return plain_tuple(c, *e);
                return build_row(c, REG_ROW, row_format);
            });
        }
        get_result(c);
        auto finish = [&]() -> py::object {
            if (raise_stop) {
                PyErr_SetNone(PyExc_StopIteration);
                throw py::error_already_set();
            }
            return py::none();
        };
        if (c->last_dbresults == NO_MORE_RESULTS) {
            log("_harrowlink.MSSQLConnection.fetch_next_row(): NO MORE RESULTS");
            clear_metadata(c);
            return finish();
        }
        // Not handle_of: rows are handed out while the read ahead goes on.
        if (!c->dbproc) raise_driver("Not connected to any MS SQL server");
        STATUS rtc = next_row_code(c);
        check_cancel_and_raise(rtc, self_of(c));
        if (rtc == NO_MORE_ROWS) {
            log("_harrowlink.MSSQLConnection.fetch_next_row(): NO MORE ROWS");
            clear_metadata(c);
            c->rows_affected = lib::count(c->dbproc);
            return finish();
        }
        refuse_damaged_text(c, rtc);
        // Busy already: get_row's work without a second guard.
        return tarnis::traced("harrow._harrowlink.MSSQLConnection.get_row",
                              [&]() -> py::object { return build_row(c, rtc, row_format); });
    });
}

}  // namespace

py::object fetch_next_row(Conn* c, int raise_stop, int row_format) { return next_row(c, raise_stop, row_format, false); }

namespace {
// What fetch_next_row_held returns for a plain row (plain_row) asked for as a tuple, made without its general
// steps; null (nothing done) for any other.
[[gnu::always_inline]] inline PyObject* next_plain_tuple(Conn* c, int row_format) {
    const BatchEntry* e = plain_row(c);
    if (!e || row_format != st().row_format_tuple || !below_min_error_severity(c->msg.severity)) return nullptr;
    take_plain_row(c, e);
    try {
        return tarnis::release(plain_tuple(c, *e));
    } catch (...) {
        // The traceback entries of fetch_next_row's steps.
        tarnis::traced("harrow._harrowlink.MSSQLConnection.fetch_next_row", [&] {
            tarnis::traced("harrow._harrowlink.MSSQLConnection.get_row", [&] { throw; });
        });
        throw;  // not reached: traced rethrows
    }
}
}  // namespace

// Beside next_plain_tuple, which it takes in line for every row.
PyObject* row_step(PyObject* connection, int32_t row_format) {
    return tarnis::boundary([&]() -> PyObject* {
        py::handle conn(connection);
        Conn* c = reinterpret_cast<Conn*>(connection);
        // assert_connected's test, made here for the exact type (its field).
        bool exact = Py_TYPE(connection) == st().conn_type;
        if (!exact || !c->connected || st().debug_logging == 1) assert_connected(conn);
        Busy busy(c, Busy::KeepReading{});
        clear_record(c->msg);
        // The module's own slot: what it runs, without its C wrapper or a second guard.
        if (c->vtab->fetch_next_row == st().own_fetch_next_row) {
            if (PyObject* row = next_plain_tuple(c, row_format)) return row;
            return tarnis::release(fetch_next_row_held(c, 1, row_format));
        }
        PyObject* row = c->vtab->fetch_next_row(c, 1, row_format);
        if (!row) throw py::error_already_set();
        return row;
    });
}

py::object fetch_next_row_held(Conn* c, int raise_stop, int row_format) {
    return next_row(c, raise_stop, row_format, true);
}

void bind_result_methods(tarnis::TypeBuilder<Conn>& t) {
    t.method(
        "get_header(self)",
        [](Conn* c, tarnis::Call&) -> py::object {
            log("_harrowlink.MSSQLConnection.get_header() BEGIN");
            EndTrace end{"_harrowlink.MSSQLConnection.get_header() END"};
            Busy busy(c);
            get_result(c);
            if (c->num_columns == 0) {
                log("_harrowlink.MSSQLConnection.get_header(): num_columns == 0");
                return py::none();
            }
            py::list out;
            for (int col = 1; col <= c->num_columns; ++col) {
                py::object name = c->column_names[py::int_(col - 1)];
                py::object cls = c->column_types[py::int_(col - 1)];
                out.append(py::make_tuple(name, cls, py::none(), py::none(), py::none(), py::none(), py::none()));
            }
            return py::tuple(out);
        },
        "get_header() -- get the Python DB-API compliant header information.\n\n"
        "        This method returns a tuple of 7-tuples, one per column of the current\n        result.\n        ");
    t.method(
        "nextresult(self)",
        [](Conn* c, tarnis::Call& a) -> py::object {
            log("_harrowlink.MSSQLConnection.nextresult()");
            Busy busy(c);
            assert_connected(a[0]);
            clr_err(a[0]);
            handle_of(c);
            STATUS rtc;
            do {
                rtc = next_row_code_held(c);
                check_cancel_and_raise(rtc, a[0]);
            } while (rtc != NO_MORE_ROWS);
            c->last_dbresults = 0;
            get_result(c);
            if (c->last_dbresults != NO_MORE_RESULTS) return py::int_(1);
            return py::none();
        },
        "nextresult() -- move to the next result, skipping all pending rows.\n\n"
        "        Returns 1 when a further result with columns is current, else None.\n        ");
    t.method(
        "get_iterator(self, row_format)",
        [](Conn* c, tarnis::Call& a) -> py::object {
            int32_t fmt = tarnis::to_int(a[1]);
            Busy busy(c);
            assert_connected(a[0]);
            clr_err(a[0]);
            return new_row_iterator(a[0], fmt);
        },
        "get_iterator(row_format) -- allows the format of the iterator to be specified\n\n"
        "        The row format is ROW_FORMAT_TUPLE or ROW_FORMAT_DICT.\n        ");
}

}  // namespace harrowlink
