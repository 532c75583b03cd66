// The instance record and C method table of Tarnis.Ropewalk.Ropewalk, shared with modules that call its slots.
//
// An importer (the Code module) takes them at set-up with
//     PyTypeObject* t = tarnis::import_type("Tarnis.Ropewalk", "Ropewalk", sizeof(RopewalkObject));
//     auto* vt = tarnis::import_vtable<tarnis::ropewalk::RopewalkVTable>(t);
//     PyObject** string_io = tarnis::import_variable<PyObject*>("Tarnis.Ropewalk", "StringIO", "PyObject *");
// and calls vt->getvalue(node, 0) and so on for objects of that type only.
#pragma once

#include "tarnis/types.h"

namespace tarnis::ropewalk {

struct RopewalkVTable;

// Object header, method-table pointer, then the four public fields in this order.
struct RopewalkObject : tarnis::ObjectBase {
    RopewalkVTable* vtab;
    tarnis::py::object prepended_children;  // list or None
    tarnis::py::object stream;
    tarnis::py::object write;
    tarnis::py::object markers;  // list or None
};

// Slot order is fixed: importers call through these entries by position.  Every
// entry reports failure with the interpreter's error set (empty: 0 and the error).
// The int flag is the override flag; the type is final, so it is ignored.
struct RopewalkVTable {
    int (*empty)(RopewalkObject* self, int skip_dispatch);
    PyObject* (*getvalue)(RopewalkObject* self, int skip_dispatch);
    PyObject* (*_collect_in)(RopewalkObject* self, PyObject* target);
    PyObject* (*copyto)(RopewalkObject* self, PyObject* target, int skip_dispatch);
    PyObject* (*commit)(RopewalkObject* self, int skip_dispatch);
    PyObject* (*allmarkers)(RopewalkObject* self, int skip_dispatch);
};

}  // namespace tarnis::ropewalk
