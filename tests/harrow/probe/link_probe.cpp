// Test companion of harrow._harrowlink: calls the conversion slots of MSSQLConnection's C method table.
#include "module_strings.h"
#include "link.h"
#include "tarnis/shared_pointer.h"

namespace {

namespace py = tarnis::py;
using harrowlink::Conn;
using harrowlink::VTable;

PyTypeObject* conn_type = nullptr;
VTable* vtable = nullptr;
harrowlink::TestHooks* hooks = nullptr;

void imports(tarnis::Module&) {
    conn_type = tarnis::import_type("harrow._harrowlink", "MSSQLConnection", sizeof(Conn));
    vtable = tarnis::import_vtable<VTable>(conn_type);
}

harrowlink::TestHooks& link_hooks(tarnis::Module& m) {
    if (!hooks)
        hooks = static_cast<harrowlink::TestHooks*>(
            tarnis::shared_pointer(m, harrowlink::test_hooks_key, harrowlink::test_hooks_signature));
    if (!hooks) tarnis::raise(PyExc_RuntimeError, "harrow._harrowlink left no test hooks");
    return *hooks;
}

Conn* as_conn(py::handle c) { return tarnis::self_as<Conn>(c, conn_type); }

void body(tarnis::Module& m) {
    // The next n handler calls made during a read without the interpreter lock fail to be kept, as if
    // memory ran out there; returns how many of the last setting were left.
    m.def_function("lose_deferred_calls(n)", [](py::handle n) -> py::object {
        return py::int_(link_hooks(tarnis::this_module()).lose_deferred_calls.exchange(tarnis::to_int(n)));
    });
    // Whether a read ahead of the connection is in flight (a thread of the pool reads its next rows).
    m.def_function("read_in_flight(conn)", [](py::handle c) -> py::object {
        return py::bool_(as_conn(c)->rows->ahead.state() == harrowlink::ReadAhead::State::reading);
    });
    m.def_function("convert_python_value(conn, value, dbtype)", [](py::handle c, py::handle v, py::handle t) -> py::object {
        BYTE* data = nullptr;
        int type = tarnis::to_int(t), length = -1;
        if (vtable->convert_python_value(as_conn(c), v.ptr(), &data, &type, &length) < 0) throw py::error_already_set();
        py::object out = py::none();
        if (data) {
            // Fixed-width forms leave the length at -1: report their width by type.
            int n = length;
            if (n < 0) n = type == 127 || type == 62 ? 8 : type == 48 ? 1 : type == 52 ? 2 : 4;
            // Character forms carry a terminator beyond their length.
            else if (type == 47 || type == 39 || type == 35) n += 1;
            out = py::bytes(reinterpret_cast<char*>(data), n);
            PyMem_Free(data);
        }
        return py::make_tuple(out, type, length);
    });
    m.def_function("convert_db_value(conn, data: bytes, dbtype)", [](py::handle c, py::handle d, py::handle t) -> py::object {
        PyObject* r = vtable->convert_db_value(as_conn(c), reinterpret_cast<BYTE*>(PyBytes_AsString(d.ptr())),
                                               tarnis::to_int(t), static_cast<int>(PyBytes_GET_SIZE(d.ptr())));
        return tarnis::steal(r);
    });
    // The bulk-copy entries of the table, each returning None or raising.
    auto done = [](PyObject* r) -> py::object { return tarnis::steal(r); };
    m.def_function("bcp_init(conn, table)", [done](py::handle c, py::handle t) { return done(vtable->bcp_init(as_conn(c), t.ptr())); });
    m.def_function("bcp_hint(conn, hint: bytes)", [done](py::handle c, py::handle h) {
        return done(vtable->bcp_hint(as_conn(c), reinterpret_cast<BYTE*>(PyBytes_AsString(h.ptr())),
                                     static_cast<int>(PyBytes_GET_SIZE(h.ptr()))));
    });
    m.def_function("bcp_keep_identity(conn)", [done](py::handle c) { return done(vtable->bcp_keep_identity(as_conn(c))); });
    m.def_function("bcp_batch(conn)", [done](py::handle c) { return done(vtable->bcp_batch(as_conn(c))); });
    m.def_function("bcp_done(conn)", [done](py::handle c) { return done(vtable->bcp_done(as_conn(c))); });
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .runtime = tarnis::RuntimeSource::client_shared,
    .imports = imports,
    .body = body,
};

}  // namespace

TARNIS_MODULE(_harrowlink_probe, def)
