// Query execution: formatting and sending a command, the four execute operations and executemany.
#include "dblib.h"

namespace harrowlink {

namespace {

py::handle self_of(Conn* c) { return py::handle(reinterpret_cast<PyObject*>(c)); }

// Runs f and writes the END trace whether or not it raised.
template <class F>
auto with_end_trace(const char* end, F&& f) -> decltype(f()) {
    // The destructor writes the trace, so it also runs while an exception unwinds through f.
    struct End {
        const char* t;
        ~End() { log(t); }
    } e{end};
    return f();
}

// Calls from C++ pass skip as false, so a method overridden in a Python subclass takes part. The
// bound methods pass true: when an override calls the base method, it must reach the native code
// and not find itself again. An empty result means there is no override.
py::object overridden(Conn* c, bool skip, py::handle name, const tarnis::FunctionSpec* spec) {
    if (skip) return {};
    return tarnis::find_override(self_of(c), st().conn_type, name, spec);
}

}  // namespace

py::object format_sql_command(Conn* c, py::handle query, py::handle params) {
    return tarnis::traced("harrow._harrowlink.MSSQLConnection.format_sql_command", [&] {
        log("_harrowlink.MSSQLConnection.format_sql_command()");
        // executemany joins these results with a bytes separator, so it depends on getting bytes
        // back.
        return substitute_params(query, params, c->use_datetime2, charset_property(c));
    });
}

void format_and_run_query(Conn* c, py::handle query_in, py::handle params) {
    tarnis::traced("harrow._harrowlink.MSSQLConnection.format_and_run_query", [&] {
        log("_harrowlink.MSSQLConnection.format_and_run_query() BEGIN");
        with_end_trace("_harrowlink.MSSQLConnection.format_and_run_query() END", [&] {
            py::handle self = self_of(c);
            // The execute functions already hold a Busy on this connection when they call here, so
            // Busy has to allow nesting.
            Busy busy(c);
            // The pending results are thrown away: a read ahead of them ends at once.
            if (c->dbproc) stop_reading(c, false);
            // The old results must be gone before a new command is sent on the same handle.
            conn_cancel(c, false);
            py::object query = py::reinterpret_borrow<py::object>(query_in);
            // Compared by identity with the NoParams marker, so None counts as a real parameter
            // and goes through substitution. Without parameters the query text is left untouched.
            if (params.ptr() != global(S(strs::NoParams)).ptr()) query = format_sql_command(c, query, params);
            py::object encoded = ensure_bytes(query, charset_property(c));
            if (encoded.is_none()) tarnis::raise(PyExc_TypeError, "expected bytes, NoneType found");
            // DB-Library takes the command as a C string: a NUL would end it early.
            refuse_nul(encoded, "command");
            log(PyBytes_AS_STRING(encoded.ptr()));
            if (c->debug_queries) {
                // The query is printed as it stands after parameter substitution. The one-element
                // tuple makes it a single argument of the format.
                py::object line = tarnis::steal(PyUnicode_Format(py::str("#%s#\n").ptr(), py::make_tuple(query).ptr()));
                py::module_::import("sys").attr("stderr").attr("write")(line);
            }
            // The first call only places the text in the command buffer, and db_sqlexec then runs
            // it. Messages and failures are raised by the check that follows.
            lib::cmd(handle_of(c), PyBytes_AS_STRING(encoded.ptr()));
            RETCODE rtc = db_sqlexec(c);
            check_cancel_and_raise(rtc, self);
        });
    });
}

py::object execute_query(Conn* c, py::handle query, py::handle params, bool skip) {
    if (py::object ov = overridden(c, skip, S(strs::execute_query), st().specs.execute_query)) return ov(query, params);
    log("_harrowlink.MSSQLConnection.execute_query() BEGIN");
    Busy busy(c);
    format_and_run_query(c, query, params);
    // Moves to the first result but fetches no row, so the caller can read the rows by iterating
    // the connection.
    get_result(c);
    log("_harrowlink.MSSQLConnection.execute_query() END");
    return py::none();
}

py::object execute_non_query(Conn* c, py::handle query, py::handle params, bool skip) {
    if (py::object ov = overridden(c, skip, S(strs::execute_non_query), st().specs.execute_non_query)) return ov(query, params);
    log("_harrowlink.MSSQLConnection.execute_non_query() BEGIN");
    Busy busy(c);
    format_and_run_query(c, query, params);
    // The count is taken before db_cancel throws the results away.
    c->rows_affected = lib::results_and_count(c->dbproc);
    RETCODE rtc = db_cancel(self_of(c));
    check_and_raise(rtc, self_of(c));
    log("_harrowlink.MSSQLConnection.execute_non_query() END");
    return py::none();
}

py::object execute_row(Conn* c, py::handle query, py::handle params, bool skip) {
    if (py::object ov = overridden(c, skip, S(strs::execute_row), st().specs.execute_row)) return ov(query, params);
    log("_harrowlink.MSSQLConnection.execute_row()");
    Busy busy(c);
    format_and_run_query(c, query, params);
    // Rows after the first stay pending until they are read or until the next command discards
    // them.
    return fetch_next_row(c, 0, global_int(S(strs::ROW_FORMAT_DICT)));
}

py::object execute_scalar(Conn* c, py::handle query, py::handle params, bool skip) {
    if (py::object ov = overridden(c, skip, S(strs::execute_scalar), st().specs.execute_scalar)) return ov(query, params);
    log("_harrowlink.MSSQLConnection.execute_scalar()");
    Busy busy(c);
    format_and_run_query(c, query, params);
    get_result(c);
    // Reset just before the read, so refuse_damaged_text judges this row and not an earlier one.
    c->text_damaged = false;
    STATUS rtc = lib::nextrow(handle_of(c));
    c->rows_affected = lib::count(c->dbproc);
    // A failed row read (or a severe message during it) is an error, not an empty result.
    check_cancel_and_raise(rtc, self_of(c));
    if (rtc == NO_MORE_ROWS) {
        // Without a row the column data of this result is dropped and the last result code is
        // reset before None is returned.
        clear_metadata(c);
        c->last_dbresults = 0;
        return py::none();
    }
    refuse_damaged_text(c, rtc);
    // The tuple form lets the first column be picked by position, whatever its name.
    py::object row = get_row(c, rtc, global_int(S(strs::ROW_FORMAT_TUPLE)));
    return row[py::int_(0)];
}

namespace {

void send_batch(Conn* c, py::handle batch) {
    // The statements already contain their values, so the batch goes out as NoParams and a percent
    // sign inside a value is not substituted a second time.
    format_and_run_query(c, batch, py::handle(st().no_params_default));
    get_result(c);
}

bool less(Py_ssize_t a, py::handle b) {
    // batch_size and max_query_size arrive as Python objects and are compared as such, with no
    // conversion to a C integer.
    return tarnis::check(PyObject_RichCompareBool(py::int_(a).ptr(), b.ptr(), Py_LT));
}

// Joins formatted statements with ";" and sends them when the batch is full, when the next one
// would reach the size limit, or at the end. With batch_size 3 and seven short statements it sends
// 3, 3 and 1. An empty sequence sends nothing.
void executemany(Conn* c, py::handle query, py::handle seq, py::handle batch_size) {
    log("_harrowlink.MSSQLConnection.executemany()");
    Busy busy(c);
    py::list sqls;
    Py_ssize_t sqls_size = 0;
    py::bytes sep(";");
    // Counting from 1 makes n equal to len(seq) at the last item, which is how the loop knows to
    // send a partial batch. The sequence must therefore support len().
    py::object items = py::module_::import("builtins").attr("enumerate")(seq, 1);
    for (py::handle pair : items) {
        py::tuple p = py::reinterpret_borrow<py::tuple>(pair);
        Py_ssize_t n = p[0].cast<Py_ssize_t>();
        py::object sql = format_sql_command(c, query, p[1]);
        Py_ssize_t len = py::len(sql);
        // The extra 1 stands for the separator. The sum has to stay below the limit: with limit 10
        // and statements of length 4, the first gives 5 and fits, and the second gives 10 and does
        // not.
        sqls_size += len + 1;
        py::object batch;
        py::object limit = tarnis::attr(self_of(c), S(strs::max_query_size));
        if (less(static_cast<Py_ssize_t>(py::len(sqls)), batch_size) && less(sqls_size, limit)) {
            sqls.append(sql);
            if (n < static_cast<Py_ssize_t>(py::len(seq)) && less(static_cast<Py_ssize_t>(py::len(sqls)), batch_size))
                continue;
            batch = sep.attr("join")(sqls);
            sqls = py::list();
            sqls_size = 0;
        } else {
            sqls_size -= len + 1;
            // The collected statements go out without the current one, which starts the next
            // batch. If nothing was collected there is nothing to send yet. A statement over the
            // limit is still sent, but alone, and a batch_size of 0 sends each one alone.
            if (py::len(sqls) > 0) batch = sep.attr("join")(sqls);
            sqls = py::list();
            sqls.append(sql);
            sqls_size = len + 1;
        }
        if (batch) send_batch(c, batch);
    }
    // Reached with content when the last statement did not fit and was held back to start a new
    // batch.
    if (py::len(sqls) > 0) send_batch(c, sep.attr("join")(sqls));
}

}  // namespace

void bind_cancel_method(tarnis::TypeBuilder<Conn>& t);

void bind_query_methods(tarnis::TypeBuilder<Conn>& t) {
    bind_cancel_method(t);
    // The returned specification is kept because overridden() hands it to find_override when C++
    // code calls the same operation.
    st().specs.execute_query = t.method(
        "execute_query(self, query_string, params=NoParams)",
        [](Conn* c, tarnis::Call& a) { return execute_query(c, a[1], a[2], true); },
        "execute_query(query_string, params=NoParams)\n\n"
        "        This method sends a query to the MS SQL Server to which this object\n"
        "        instance is connected. The rows are read afterwards by iterating the\n        connection.\n        ");
    st().specs.execute_non_query = t.method(
        "execute_non_query(self, query_string, params=NoParams)",
        [](Conn* c, tarnis::Call& a) { return execute_non_query(c, a[1], a[2], true); },
        "execute_non_query(query_string, params=NoParams)\n\n"
        "        This method sends a query to the MS SQL Server and discards its results.\n        ");
    st().specs.execute_row = t.method(
        "execute_row(self, query_string, params=NoParams)",
        [](Conn* c, tarnis::Call& a) { return execute_row(c, a[1], a[2], true); },
        "execute_row(query_string, params=NoParams)\n\n"
        "        This method sends a query and returns the first row as a dictionary.\n        ");
    st().specs.execute_scalar = t.method(
        "execute_scalar(self, query_string, params=NoParams)",
        [](Conn* c, tarnis::Call& a) { return execute_scalar(c, a[1], a[2], true); },
        "execute_scalar(query_string, params=NoParams)\n\n"
        "        This method sends a query and returns the first value of the first row.\n        ");
    t.method(
        "executemany(self, query_string, seq_of_parameters, batch_size)",
        [](Conn* c, tarnis::Call& a) { executemany(c, a[1], a[2], a[3]); }, "\n        ");
}

}  // namespace harrowlink
