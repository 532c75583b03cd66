// Shared declarations of harrow._harrow: object layouts, C method tables and module state.
#pragma once

#include "../_harrowlink/link.h"
#include "module_strings.h"
#include "tarnis/classes.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/pickling.h"
#include "tarnis/types.h"

#include <cstdint>
#include <string>

namespace harrow {

namespace py = tarnis::py;
using harrowlink::Conn;
using harrowlink::OptParams;

struct Connection;
struct Cursor;

// Optional trailing arguments of bulk_copy: n of them were given.
struct BulkOpt {
    int n;
    PyObject *column_ids, *batch_size, *tablock, *check_constraints, *fire_triggers;
};

struct ConnectionVTable {
    PyObject* (*bulk_copy)(Connection*, PyObject* table_name, PyObject* elements, int skip_dispatch, BulkOpt* opt);
};
struct CursorVTable {
    PyObject* (*getrow)(Cursor*);
};

ConnectionVTable& connection_vtable();
CursorVTable& cursor_vtable();

struct Output : tarnis::ObjectBase {
    py::object type, value;
};

struct Connection : tarnis::ObjectBase {
    ConnectionVTable* vtab = &connection_vtable();
    py::object as_dict, autocommit, conn;
    int32_t arraysize = 0;
};

struct Cursor : tarnis::ObjectBase {
    CursorVTable* vtab = &cursor_vtable();
    py::object conn, description;
    int32_t rownumber = 0;
    py::object as_dict, returnvalue;
    int32_t arraysize = 0;
};

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    PyTypeObject* output_type = nullptr;
    PyTypeObject* connection_type = nullptr;
    PyTypeObject* cursor_type = nullptr;
    PyTypeObject* link_conn_type = nullptr;  // MSSQLConnection
    PyTypeObject* link_row_iter_type = nullptr;
    PyTypeObject* link_proc_type = nullptr;
    harrowlink::VTable* link_vtable = nullptr;
    py::object prog_errors, integrity_errors;
    // Bulk-copy hint texts and their lengths; the objects own the bytes.
    py::object tablock, check_constraints, fire_triggers, harrow_version;
    int32_t tablock_len = 0, check_constraints_len = 0, fire_triggers_len = 0;
};
namespace detail {
inline Private* const private_state = new Private;  // made at load, never freed
}
inline Private& priv() { return *detail::private_state; }

inline tarnis::Module& mod() { return tarnis::this_module(); }
inline py::object global(py::handle name) { return mod().global(name); }
inline py::object link() { return mod().global(S(strs::_harrowlink)); }
inline py::handle type_handle(PyTypeObject* t) { return py::handle(reinterpret_cast<PyObject*>(t)); }

// The caught exception's first argument as the argument list of cls: a
// tuple is the whole list, None no argument, anything else the one argument.
// Raised with the caught exception as its context.
[[noreturn]] void raise_from_first_arg(py::handle cls, py::error_already_set& caught);
// cls(text) with the caught exception as context.
[[noreturn]] void raise_with_context(py::handle cls, py::handle arg, py::error_already_set& caught);
// Whether the caught exception is an instance of the _harrowlink class `name`.
bool caught_link(py::error_already_set& e, const char* name);
// The text form of the caught exception's first argument.
py::object first_arg_text(py::error_already_set& e);

// Runs f; _harrowlink's exceptions become OperationalError and InterfaceError.
template <class F>
auto map_link_errors(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (py::error_already_set& e) {
        if (caught_link(e, "MSSQLDatabaseException")) raise_from_first_arg(mod().global("OperationalError"), e);
        if (caught_link(e, "MSSQLDriverException")) raise_from_first_arg(mod().global("InterfaceError"), e);
        throw;
    }
}

// Calls f for each item (a list or tuple by index, re-reading its length,
// anything else through its iterator) until f returns false.
template <class F>
void for_each_item(py::handle seq, F&& f) {
    if (PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr())) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.ptr()); ++i)
            if (!f(tarnis::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), i)))) return;
        return;
    }
    py::object it = tarnis::steal(PyObject_GetIter(seq.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr()))
        if (!f(tarnis::steal(item))) return;
    if (PyErr_Occurred()) throw py::error_already_set();
}

// The value of the arraysize properties: int(), 32-bit, never negative.
int32_t checked_arraysize(py::handle value);
// bool or None, else "Cannot convert %s to bool".
void expect_bool_or_none(py::handle value);

// Connection._conn: the MSSQLConnection, or InterfaceError "Connection is closed.".
py::object own_conn(py::handle connection);
// Cursor._source: the Connection, or InterfaceError "Cursor is closed.".
py::object own_source(py::handle cursor);
// The same properties read by name, as every operation reaches the server connection.
py::object connection_conn(py::handle connection);
py::object cursor_source(py::handle cursor);
// Notes the two properties as the types were made (at load).
void keep_own_properties();
// Whether the plain look-up of both types finds those properties now (a guard on the two types keeps it):
// Cursor._source and Connection._conn of exact instances are then own_source and own_conn.
bool finds_own_properties();

void make_output_type(tarnis::Module& m);
void make_connection_type(tarnis::Module& m);
void make_cursor_type(tarnis::Module& m);
void bind_cursor_fetching(tarnis::TypeBuilder<Cursor>& t);
void bind_output_pickling(tarnis::TypeBuilder<Output>& t);
void bind_connection_pickling(tarnis::TypeBuilder<Connection>& t);
void bind_cursor_pickling(tarnis::TypeBuilder<Cursor>& t);
void bind_unpicklers(tarnis::Module& m);
void bind_module_functions(tarnis::Module& m);
void bind_type_objects(tarnis::Module& m);
py::object row2dict(py::handle row);
// Lets getrow read rows of the built-in connection type directly (fetching.cpp).
void enable_fast_reads(tarnis::Module& m);
PyObject* bulk_copy(Connection* self, PyObject* table_name, PyObject* elements, int skip_dispatch, BulkOpt* opt);
extern const tarnis::FunctionSpec* bulk_copy_spec;

}  // namespace harrow
