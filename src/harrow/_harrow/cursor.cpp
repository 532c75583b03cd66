// Cursor: statement execution, stored procedures, result sets and closing.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

namespace {

py::object server_conn(py::handle cursor) { return connection_conn(cursor_source(cursor)); }

[[noreturn]] void map_statement_error(py::error_already_set& e) {
    if (caught_link(e, "MSSQLDatabaseException")) {
        py::object number = tarnis::attr(e.value(), S(strs::number));
        py::object chosen;
        if (tarnis::contains(priv().prog_errors, number)) chosen = global(S(strs::ProgrammingError));
        else if (tarnis::contains(priv().integrity_errors, number)) chosen = global(S(strs::IntegrityError));
        else chosen = global(S(strs::OperationalError));
        raise_from_first_arg(chosen, e);
    }
    if (caught_link(e, "MSSQLDriverException")) raise_from_first_arg(global(S(strs::InterfaceError)), e);
    throw;
}

py::object header_of(py::handle conn) { return tarnis::call_method(conn, S(strs::get_header)); }

void init(Cursor* self, tarnis::Call& c) {
    tarnis::expect_instance(c[1], priv().connection_type, true);
    self->conn = tarnis::borrow(c[1].ptr());
    self->description = py::none();
    self->rownumber = 0;
    self->returnvalue = py::none();
    expect_bool_or_none(c[2]);
    self->as_dict = tarnis::borrow(c[2].ptr());
    self->arraysize = checked_arraysize(c[3]);
}

void execute(Cursor* self, tarnis::Call& c) {
    self->description = py::none();
    self->rownumber = 0;
    py::object conn = server_conn(c[0]);
    try {
        tarnis::call_method(conn, S(strs::execute_query), c[1], c[2]);
        py::object header = header_of(conn);
        self->description = header;
        self->rownumber = tarnis::to_int(tarnis::attr(conn, S(strs::rows_affected)));
        if (tarnis::truth(self->as_dict) && PyTuple_Check(header.ptr()) && tarnis::truth(header)) {
            py::list unnamed;
            Py_ssize_t i = 0;
            for (py::handle column : header) {
                if (tarnis::length(py::reinterpret_borrow<py::object>(column)[py::int_(0)]) == 0)
                    unnamed.append(py::int_(i));
                ++i;
            }
            if (tarnis::truth(unnamed)) {
                PyErr_SetObject(global(S(strs::ColumnsWithoutNamesError)).ptr(), unnamed.ptr());
                throw py::error_already_set();
            }
        }
    } catch (py::error_already_set& e) {
        map_statement_error(e);
    }
}

void executemany(Cursor* self, tarnis::Call& c) {
    self->description = py::none();
    self->rownumber = -1;
    py::object batch_size = tarnis::borrow(c[3].ptr());
    if (tarnis::equal(batch_size, py::int_(-1))) batch_size = py::int_(self->arraysize);
    if (tarnis::equal(batch_size, py::int_(1))) {
        py::object total = py::int_(0);
        py::object method = tarnis::attr(c[0], S(strs::execute));
        for_each_item(c[2], [&](py::object item) {
            tarnis::call(method, c[1], item);
            total = total + py::int_(self->rownumber);
            return true;
        });
        self->rownumber = tarnis::to_int(total);
        return;
    }
    py::object conn = server_conn(c[0]);
    tarnis::call_method(conn, S(strs::executemany), c[1], c[2], batch_size);
    self->description = header_of(conn);
}

py::object nextset(Cursor* self, tarnis::Call& c) {
    return map_link_errors([&]() -> py::object {
        py::object conn = server_conn(c[0]);
        if (!tarnis::truth(tarnis::call_method(conn, S(strs::nextresult)))) return py::none();
        self->rownumber = 0;
        self->description = header_of(conn);
        return py::int_(1);
    });
}

py::object callproc(Cursor* self, tarnis::Call& c) {
    tarnis::arg_type_test(c[1], &PyUnicode_Type, true, "procname", true);
    self->returnvalue = py::none();
    py::object conn = server_conn(c[0]);
    py::object proc = tarnis::call_method(conn, S(strs::init_procedure), c[1]);
    py::object bind = tarnis::attr(proc, S(strs::bind));
    for_each_item(c[2], [&](py::object item) {
        bool is_output = Py_TYPE(item.ptr()) == priv().output_type;
        py::object type = is_output ? tarnis::attr(item, S(strs::type)) : tarnis::borrow(reinterpret_cast<PyObject*>(Py_TYPE(item.ptr())));
        py::object value = is_output ? tarnis::attr(item, S(strs::value)) : item;
        py::object dbtype = tarnis::call(link().attr("py2db_type"), type, value);
        py::dict kw;
        kw[S(strs::output)] = py::bool_(is_output);
        tarnis::steal(PyObject_Call(bind.ptr(), py::make_tuple(value, dbtype).ptr(), kw.ptr()));
        return true;
    });
    try {
        self->returnvalue = tarnis::call_method(proc, S(strs::execute));
        self->description = header_of(server_conn(c[0]));
    } catch (py::error_already_set& e) {
        if (caught_link(e, "MSSQLDatabaseException")) raise_from_first_arg(global(S(strs::DatabaseError)), e);
        throw;
    }
    py::object params = tarnis::attr(proc, S(strs::parameters));
    py::list values;
    py::object keys = tarnis::steal(PySequence_List(params.ptr()));
    for (py::handle key : keys) values.append(params[key]);
    return py::tuple(values);
}

void close(Cursor* self) {
    self->conn = py::none();
    self->description = py::none();
}

PyObject* get_connection(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Cursor*>(self)->conn.ptr()); }
PyObject* get_lastrowid(PyObject* self, void*) {
    // A closed cursor or connection reports itself, as every other operation does.
    return tarnis::boundary(
        [&]() -> PyObject* { return tarnis::release(tarnis::attr(server_conn(self), S(strs::identity))); });
}
PyObject* get_rownumber(PyObject* self, void*) { return PyLong_FromLong(reinterpret_cast<Cursor*>(self)->rownumber); }
PyObject* get_returnvalue(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Cursor*>(self)->returnvalue.ptr()); }
PyObject* get_source(PyObject* self, void*) {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(own_source(self)); });
}
PyObject* get_arraysize(PyObject* self, void*) { return PyLong_FromLong(reinterpret_cast<Cursor*>(self)->arraysize); }
int set_arraysize(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        reinterpret_cast<Cursor*>(self)->arraysize = checked_arraysize(value);
        return 0;
    });
}
PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

}  // namespace

void make_cursor_type(tarnis::Module& m) {
    tarnis::TypeBuilder<Cursor> t(m, "Cursor",
                                  "\n    This class represents a database cursor, which is used to issue queries\n"
                                  "    and fetch results from a database connection.\n    ");
    t.subclassable();
    t.gc_fields(&Cursor::conn, &Cursor::description, &Cursor::as_dict, &Cursor::returnvalue);
    t.init("__init__(self, conn, as_dict, arraysize=1)", init);
    t.slot(Py_tp_iter, reinterpret_cast<void*>(&iter_self));
    t.getset("connection", &get_connection);
    t.getset("lastrowid", &get_lastrowid);
    t.getset("rowcount", &get_rownumber);
    t.getset("rownumber", &get_rownumber);
    t.getset("returnvalue", &get_returnvalue);
    t.getset("_source", &get_source);
    t.getset("arraysize", &get_arraysize, &set_arraysize);
    t.method("execute(self, operation, params=NoParams)", execute);
    t.method("executemany(self, operation, seq_of_parameters, *, batch_size=-1)", executemany);
    t.method("callproc(self, procname, parameters=())", callproc,
             "\n        Call a stored procedure with the given name.\n\n        :param procname: The name of the procedure to call\n"
             "        :type procname: str\n        :keyword parameters: The optional parameters for the procedure\n"
             "        :type parameters: sequence\n        ");
    t.method("nextset(self)", nextset);
    t.method("close(self)", [](Cursor* self, tarnis::Call&) { close(self); },
             "\n        Closes the cursor. The cursor is unusable from this point.\n        ");
    t.method("__enter__(self)", [](Cursor*, tarnis::Call& c) -> py::object { return tarnis::borrow(c[0].ptr()); });
    t.method("__exit__(self, exc_type, exc_value, traceback)",
             [](Cursor*, tarnis::Call& c) { tarnis::call_method(c[0], S(strs::close)); });
    t.method("__iter__(self)", [](Cursor*, tarnis::Call& c) -> py::object { return tarnis::borrow(c[0].ptr()); },
             "\n        Return self to make cursors compatible with Python iteration\n        protocol.\n        ");
    bind_cursor_fetching(t);
    bind_cursor_pickling(t);
    t.vtable(&cursor_vtable());
    priv().cursor_type = t.create();
    tarnis::setup_reduce(priv().cursor_type);
}

}  // namespace harrow
