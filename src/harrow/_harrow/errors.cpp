// Error mapping onto the database-interface classes, and the checks the types share.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

namespace {
[[noreturn]] void raise_instance(py::object exc, py::error_already_set& caught) {
    if (!PyExceptionInstance_Check(exc.ptr())) tarnis::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    PyException_SetContext(exc.ptr(), Py_NewRef(caught.value().ptr()));
    PyErr_SetRaisedException(tarnis::release(std::move(exc)));
    throw py::error_already_set();
}

py::object first_arg(py::error_already_set& e) {
    py::object args = tarnis::attr(e.value(), S(strs::args));
    return py::reinterpret_borrow<py::object>(args)[py::int_(0)];
}
}  // namespace

void raise_from_first_arg(py::handle cls, py::error_already_set& caught) {
    py::object item = first_arg(caught);
    py::object exc;
    if (PyTuple_Check(item.ptr())) exc = tarnis::steal(PyObject_Call(cls.ptr(), item.ptr(), nullptr));
    else if (item.is_none()) exc = tarnis::call(cls);
    else exc = tarnis::call(cls, item);
    raise_instance(std::move(exc), caught);
}

void raise_with_context(py::handle cls, py::handle arg, py::error_already_set& caught) {
    raise_instance(tarnis::call(cls, arg), caught);
}

bool caught_link(py::error_already_set& e, const char* name) {
    py::object cls = link().attr(name);
    return tarnis::check(PyObject_IsInstance(e.value().ptr(), cls.ptr())) != 0;
}

py::object first_arg_text(py::error_already_set& e) { return py::str(first_arg(e)); }

int32_t checked_arraysize(py::handle value) {
    py::object n = PyLong_CheckExact(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                  : tarnis::steal(PyNumber_Long(value.ptr()));
    int32_t v = tarnis::to_int(n);
    if (v < 0) tarnis::raise(PyExc_ValueError, "The 'arraysize' attribute must be >= 0.");
    return v;
}

void expect_bool_or_none(py::handle value) { tarnis::expect_instance(value, &PyBool_Type, true); }

py::object connection_conn(py::handle connection) {
    Connection* c = tarnis::self_as<Connection>(connection, priv().connection_type);
    if (c->conn.is_none()) {
        PyErr_SetObject(global(S(strs::InterfaceError)).ptr(), py::str("Connection is closed.").ptr());
        throw py::error_already_set();
    }
    return c->conn;
}

py::object cursor_source(py::handle cursor) {
    Cursor* c = tarnis::self_as<Cursor>(cursor, priv().cursor_type);
    if (c->conn.is_none()) {
        PyErr_SetObject(global(S(strs::InterfaceError)).ptr(), py::str("Cursor is closed.").ptr());
        throw py::error_already_set();
    }
    return c->conn;
}

}  // namespace harrow
