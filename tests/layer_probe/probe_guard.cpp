// _probe_guard (and its twin, the same code under another name): tarnis::Guard driven from the
// interpreter, and a function that makes a spec at run time.  A few guards in static storage; note(slot, items) notes what the items name and
// seals, holds(slot) says whether all of it still holds.
#include "tarnis/errors.h"
#include "tarnis/guard.h"
#include "tarnis/module.h"

#include <string>

namespace {

namespace py = tarnis::py;
using py::handle;

tarnis::Guard guards[4];

tarnis::Guard& guard_at(handle slot) {
    long i = PyLong_AsLong(slot.ptr());
    if (i == -1 && PyErr_Occurred()) tarnis::throw_error();
    if (i < 0 || i >= 4) tarnis::raise(PyExc_IndexError, "no guard %ld", i);
    return guards[i];
}

// items: tuples ("type", t), ("entry", dict, key), ("builtin", name), ("module_class", m),
// ("module_entry", m, name), and ("call", f), which calls f() there: a change made while deciding.
bool note(handle slot, handle items) {
    tarnis::Guard& g = guard_at(slot);
    g.begin();
    for (handle item : items) {
        auto kind = py::reinterpret_borrow<py::tuple>(item)[0].cast<std::string>();
        PyObject* a = PyTuple_GET_ITEM(item.ptr(), 1);
        PyObject* b = PyTuple_GET_SIZE(item.ptr()) > 2 ? PyTuple_GET_ITEM(item.ptr(), 2) : nullptr;
        if (kind == "type") {
            if (!PyType_Check(a)) tarnis::raise(PyExc_TypeError, "not a type");
            g.type(reinterpret_cast<PyTypeObject*>(a));
        } else if (kind == "entry" && b) {
            g.entry(a, b);
        } else if (kind == "builtin") {
            g.builtin(a);
        } else if (kind == "module_class") {
            g.module_class(a);
        } else if (kind == "module_entry" && b) {
            g.module_entry(a, b);
        } else if (kind == "call") {
            tarnis::steal(PyObject_CallNoArgs(a));
        } else {
            tarnis::raise(PyExc_ValueError, "unknown item %s", kind.c_str());
        }
    }
    return g.seal();
}

void body(tarnis::Module& m) {
    m.def_function("note(slot, items)", [](handle slot, handle items) { return py::bool_(note(slot, items)); });
    m.def_function("holds(slot)", [](handle slot) { return py::bool_(guard_at(slot).holds()); });
    // Makes a function the way a decorator must not: a new spec at run time.
    m.def_function("make_function_now()", []() {
        return tarnis::this_module().function("late()", "", []() { return py::none(); });
    });
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .body = body,
};

}  // namespace

extern "C" PyMODINIT_FUNC PROBE_GUARD_INIT() { return tarnis::module_init(def); }
