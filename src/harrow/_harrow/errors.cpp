// Error mapping onto the database-interface classes, and the checks the types share.
#include "harrow.h"
#include "module_strings.h"
#include "tarnis/guard.h"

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

py::object own_conn(py::handle connection) {
    Connection* c = tarnis::self_as<Connection>(connection, priv().connection_type);
    if (c->conn.is_none()) {
        PyErr_SetObject(global(S(strs::InterfaceError)).ptr(), py::str("Connection is closed.").ptr());
        throw py::error_already_set();
    }
    return c->conn;
}

py::object own_source(py::handle cursor) {
    Cursor* c = tarnis::self_as<Cursor>(cursor, priv().cursor_type);
    if (c->conn.is_none()) {
        PyErr_SetObject(global(S(strs::InterfaceError)).ptr(), py::str("Cursor is closed.").ptr());
        throw py::error_already_set();
    }
    return c->conn;
}

namespace {

// A property of one of this module's types, read by name: its own getter serves an instance of exactly that type
// while the type keeps the property and the plain attribute look-up (a replacement on the class or a hook of its
// own changes the type's stamp); an instance of a subclass takes the look-up.
struct OwnProperty {
    PyObject* descriptor = nullptr;  // the type's own, as made at load
    tarnis::Decision<bool> own;
};
OwnProperty& conn_property() {
    static OwnProperty* p = new OwnProperty;
    return *p;
}
OwnProperty& source_property() {
    static OwnProperty* p = new OwnProperty;
    return *p;
}

// Whether the type's look-up of the name finds its own property now.
bool finds_own(const OwnProperty& p, PyTypeObject* type, py::handle name) {
    return p.descriptor && type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name.ptr()) == p.descriptor;
}

bool reads_own(OwnProperty& p, PyTypeObject* type, py::handle obj, py::handle name) {
    if (Py_TYPE(obj.ptr()) != type) return false;
    return p.own.get(false, [&](tarnis::Guard& notes) {
        notes.type(type);
        return finds_own(p, type, name);
    });
}

}  // namespace

bool finds_own_properties() {
    return finds_own(conn_property(), priv().connection_type, S(strs::_conn)) &&
           finds_own(source_property(), priv().cursor_type, S(strs::_source));
}

py::object connection_conn(py::handle connection) {
    if (reads_own(conn_property(), priv().connection_type, connection, S(strs::_conn))) return own_conn(connection);
    return tarnis::attr(connection, S(strs::_conn));
}

py::object cursor_source(py::handle cursor) {
    if (reads_own(source_property(), priv().cursor_type, cursor, S(strs::_source))) return own_source(cursor);
    return tarnis::attr(cursor, S(strs::_source));
}

void keep_own_properties() {
    conn_property().descriptor = Py_XNewRef(_PyType_Lookup(priv().connection_type, S(strs::_conn).ptr()));
    source_property().descriptor = Py_XNewRef(_PyType_Lookup(priv().cursor_type, S(strs::_source).ptr()));
}

}  // namespace harrow
