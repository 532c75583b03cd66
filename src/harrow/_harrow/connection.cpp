// Connection: the transaction discipline, autocommit, cursors and closing.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

// Keeps a transaction open for as long as autocommit is off. Construction starts the first one,
// commit and rollback each end the current one and start the next, and switching the mode opens or
// abandons one. Statements travel through the link connection held by the object, which close
// gives up and the finalizer closes if nobody did. The function table returned here is filled
// while the type is being built.
ConnectionVTable& connection_vtable() {
    static ConnectionVTable table{};
    return table;
}

namespace {

void send(py::handle connection, const char* statement) {
    tarnis::call_method(connection_conn(connection), S(strs::execute_non_query), py::str(statement));
}

// Never returns. The driver's error stays attached as context, and its first argument supplies the
// text after the prefix.
[[noreturn]] void raise_transaction_error(const char* prefix, py::error_already_set& e) {
    py::object text = py::str(prefix) + first_arg_text(e);
    raise_with_context(global(S(strs::OperationalError)), text, e);
}

// An error of another class, or one without a number attribute, gives false instead of raising.
bool is_number(py::error_already_set& e, int number) {
    if (!caught_link(e, "MSSQLDatabaseException")) return false;
    py::object n = tarnis::optional_attr(e.value(), S(strs::number));
    return n && tarnis::equal(n, py::int_(number));
}

void init(Connection* self, tarnis::Call& c) {
    tarnis::expect_instance(c[1], priv().link_conn_type, true);
    self->conn = tarnis::borrow(c[1].ptr());
    // The positions follow the signature, where as_dict is c[2] and autocommit is c[3].
    expect_bool_or_none(c[3]);
    self->autocommit = tarnis::borrow(c[3].ptr());
    expect_bool_or_none(c[2]);
    self->as_dict = tarnis::borrow(c[2].ptr());
    self->arraysize = checked_arraysize(c[4]);
    // None counts as off here, so a transaction is started for it as for False. The fields are
    // already set at this point, because send needs conn.
    if (tarnis::truth(c[3])) return;
    py::handle me(reinterpret_cast<PyObject*>(self));
    try {
        send(me, "BEGIN TRAN");
    } catch (py::error_already_set& e) {
        // Only ordinary exceptions are translated; KeyboardInterrupt and its like pass through
        // unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        raise_transaction_error("Cannot start transaction: ", e);
    }
}

void set_autocommit(Connection* self, tarnis::Call& c) {
    py::handle status = c[1];
    // Asking for the current mode must send nothing. A second BEGIN TRAN would nest, and the next
    // COMMIT TRAN would then only lower the nesting level without making the work permanent.
    if (tarnis::equal(status, self->autocommit)) return;
    // Tested before the statement goes out, so the server and the stored
    // mode never disagree.
    expect_bool_or_none(status);
    // Turning autocommit on discards uncommitted work, so callers who want to keep it must commit
    // first. If the statement fails, the stored mode stays as it was.
    send(c[0], tarnis::truth(status) ? "ROLLBACK TRAN" : "BEGIN TRAN");
    self->autocommit = tarnis::borrow(status.ptr());
}

void commit(Connection* self, tarnis::Call& c) {
    if (tarnis::equal(self->autocommit, py::handle(Py_True))) return;
    try {
        send(c[0], "COMMIT TRAN");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // No transaction was open: open one, so the connection stays in its
        // transactional state, then report the failed commit.
        if (is_number(e, 3902)) {
            try {
                send(c[0], "BEGIN TRAN");
            } catch (py::error_already_set& ignored) {
                // A failure to reopen is dropped on purpose, so that the caller sees the error of
                // the commit itself.
                if (!ignored.matches(PyExc_Exception)) throw;
            }
        }
        raise_transaction_error("Cannot commit transaction: ", e);
    }
    // The commit has already taken effect here. A failure now means only that no new transaction
    // was opened, hence the different message.
    try {
        send(c[0], "BEGIN TRAN");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_transaction_error("Cannot begin transaction: ", e);
    }
}

void rollback(Connection* self, tarnis::Call& c) {
    if (tarnis::equal(self->autocommit, py::handle(Py_True))) return;
    try {
        send(c[0], "ROLLBACK TRAN");
    } catch (py::error_already_set& e) {
        if (!caught_link(e, "MSSQLException")) throw;
        py::str text(e.value());
        // The server may already have ended the transaction itself, for example after a deadlock.
        // Having nothing to roll back is therefore accepted and a new transaction is started; any
        // other error is passed on.
        if (!tarnis::contains(text, py::str("The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION")))
            throw;
    }
    try {
        send(c[0], "BEGIN TRAN");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_transaction_error("Cannot begin transaction: ", e);
    }
}

py::object cursor(Connection* self, tarnis::Call& c) {
    // Only None falls back to the connection's setting, so an explicit False overrides a
    // connection that returns dicts.
    py::object as_dict = c[1].is_none() ? self->as_dict : tarnis::borrow(c[1].ptr());
    // Zero is treated like None here and gives the connection's own arraysize.
    py::object arraysize = tarnis::truth(c[2]) ? tarnis::borrow(c[2].ptr()) : py::object(py::int_(self->arraysize));
    return tarnis::call(type_handle(priv().cursor_type), c[0], as_dict, arraysize);
}

// A second close does nothing, since conn is None by then. If closing the link raises, conn is
// kept and close can be called again.
void close(Connection* self) {
    if (!self->conn.is_none()) {
        py::object conn = self->conn;
        tarnis::call_method(conn, S(strs::close));
    }
    self->conn = py::none();
}

// Runs before the collector clears a cycle as well as on deallocation, so a
// connection reached only through a cycle still closes its server connection.
void finalize(PyObject* self) {
    // Finalization can happen while another exception is on its way. It is set aside for the
    // duration and put back at the end, so that the cleanup neither sees nor replaces it.
    PyObject* pending = PyErr_GetRaisedException();
    Connection* c = reinterpret_cast<Connection*>(self);
    // conn can be null or None, for instance when the connection was closed earlier; there is
    // nothing to close then.
    if (c->conn && !c->conn.is_none()) {
        try {
            // Going through the attribute lets a subclass's close run here too.
            tarnis::call_method(py::handle(self), S(strs::close));
        } catch (py::error_already_set& e) {
            e.restore();
            // A finalizer has no caller to raise to, so the error is reported as unraisable and
            // then dropped.
            PyErr_WriteUnraisable(py::str("harrow._harrow.Connection.__dealloc__").ptr());
        } catch (...) {
            PyErr_Clear();
        }
    }
    PyErr_SetRaisedException(pending);
}

PyObject* get_as_dict(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Connection*>(self)->as_dict.ptr()); }
int set_as_dict(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        // Python passes a null value when the attribute is being deleted, which is refused.
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        expect_bool_or_none(value);
        reinterpret_cast<Connection*>(self)->as_dict = tarnis::borrow(value);
        return 0;
    });
}
PyObject* get_autocommit(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Connection*>(self)->autocommit.ptr());
}
PyObject* get_conn(PyObject* self, void*) {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(own_conn(self)); });
}
PyObject* get_arraysize(PyObject* self, void*) { return PyLong_FromLong(reinterpret_cast<Connection*>(self)->arraysize); }
int set_arraysize(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        reinterpret_cast<Connection*>(self)->arraysize = checked_arraysize(value);
        return 0;
    });
}

}  // namespace

void make_connection_type(tarnis::Module& m) {
    // The slot is filled before the table is attached to the type further down, so C callers find
    // a usable entry in it.
    connection_vtable().bulk_copy = &bulk_copy;
    tarnis::TypeBuilder<Connection> t(m, "Connection", "\n    This class represents an MS-SQL database connection.\n    ");
    t.subclassable();
    // These fields can hold arbitrary Python objects, so the collector has to be able to follow
    // them.
    t.gc_fields(&Connection::as_dict, &Connection::autocommit, &Connection::conn);
    t.init("__init__(self, conn, as_dict, autocommit, arraysize=1)", init);
    t.slot(Py_tp_finalize, reinterpret_cast<void*>(&finalize));
    t.getset("as_dict", &get_as_dict, &set_as_dict);
    t.getset("autocommit_state", &get_autocommit);
    t.getset("_conn", &get_conn);
    t.getset("arraysize", &get_arraysize, &set_arraysize);
    t.method("autocommit(self, status)", set_autocommit, "\n        Turn autocommit ON or OFF.\n        ");
    t.method("close(self)", [](Connection* self, tarnis::Call&) { close(self); },
             "\n        Close the connection to the database. Implicitly rolls back all\n        uncommitted transactions.\n        ");
    t.method("commit(self)", commit, "\n        Commit transaction which is currently in progress.\n        ");
    t.method("rollback(self)", rollback, "\n        Roll back transaction which is currently in progress.\n        ");
    t.method("cursor(self, as_dict=None, arraysize=None)", cursor,
             "\n        Return cursor object that can be used to make queries and fetch\n        results from the database.\n        ");
    t.method("__enter__(self)", [](Connection*, tarnis::Call& c) -> py::object { return tarnis::borrow(c[0].ptr()); });
    // Leaving a with block closes the connection whether or not an exception occurred, and commits
    // nothing: work that was not committed explicitly is lost.
    t.method("__exit__(self, exc_type, exc_value, traceback)",
             [](Connection*, tarnis::Call& c) { tarnis::call_method(c[0], S(strs::close)); });
    bulk_copy_spec = t.method(
        "bulk_copy(self, table_name, elements, column_ids=None, batch_size=1000, tablock=False, check_constraints=False, fire_triggers=False)",
        [](Connection* self, tarnis::Call& c) -> py::object {
            // The 5 marks all options as present, since the signature has already supplied the
            // defaults. The 1 in the call below skips the search for an override, because Python's
            // own method lookup has already chosen this one.
            BulkOpt opt{5, c[3].ptr(), c[4].ptr(), c[5].ptr(), c[6].ptr(), c[7].ptr()};
            return tarnis::steal(bulk_copy(self, c[1].ptr(), c[2].ptr(), 1, &opt));
        });
    bind_connection_pickling(t);
    t.vtable(&connection_vtable());
    priv().connection_type = t.create();
    // Takes the finished type, so it has to follow create.
    tarnis::setup_reduce(priv().connection_type);
}

}  // namespace harrow
