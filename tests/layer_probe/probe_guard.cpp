// _probe_guard (and its twin, the same code under another name): tarnis::Decision driven from the
// interpreter, and a function that makes a spec at run time.  A few decisions in static storage;
// note(slot, items, value) notes what the items name and seals with the value, holds(slot) says
// whether all of it still holds, kept(slot) gives the value kept while it does (None otherwise).
#include "tarnis/errors.h"
#include "tarnis/guard.h"
#include "tarnis/module.h"

#include <string>

namespace {

namespace py = tarnis::py;
using py::handle;

tarnis::Decision<long> decisions[4];

tarnis::Decision<long>& decision_at(handle slot) {
    long i = PyLong_AsLong(slot.ptr());
    if (i == -1 && PyErr_Occurred()) tarnis::throw_error();
    if (i < 0 || i >= 4) tarnis::raise(PyExc_IndexError, "no guard %ld", i);
    return decisions[i];
}

// items: tuples ("type", t), ("entry", dict, key), ("builtin", name), ("module_class", m),
// ("module_entry", m, name), and ("call", f), which calls f() there: a change made while deciding
// (or another decision of the same slot, begun from inside this one).
bool note(handle slot, handle items, long value) {
    tarnis::Decision<long>& d = decision_at(slot);
    tarnis::Guard::Ticket ticket = d.begin();
    tarnis::Guard& g = d.notes();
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
    return d.seal(ticket, value);
}

void body(tarnis::Module& m) {
    m.def_function("note(slot, items, value=0)", [](handle slot, handle items, handle value) {
        long v = PyLong_AsLong(value.ptr());
        if (v == -1 && PyErr_Occurred()) tarnis::throw_error();
        return py::bool_(note(slot, items, v));
    });
    m.def_function("holds(slot)", [](handle slot) { return py::bool_(decision_at(slot).holds()); });
    m.def_function("kept(slot)", [](handle slot) -> py::object {
        tarnis::Decision<long>& d = decision_at(slot);
        if (!d.holds()) return py::none();
        return py::int_(d.value());
    });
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
