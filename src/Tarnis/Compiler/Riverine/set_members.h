// Snapshots of the graph's sets without the interpreter's iteration protocol.
#pragma once

#include "Riverine/riverine.h"

#include <vector>

namespace tarnis::riverine {

// list(container) as owned references in the list's order: an exact set's table is read in place (the order its
// iterator walks) and an exact list's items are taken as they are, so neither makes an interpreter object for the
// collector to count; anything else is copied with list().  Into `out`, emptied first, so that a walk can reuse one
// vector from container to container.
inline void snapshot_into(const object& container, std::vector<object>& out) {
    if (container.is_none()) none_not_iterable();
    out.clear();
    if (PyList_CheckExact(container.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(container.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(borrow(PyList_GET_ITEM(container.ptr(), i)));
        return;
    }
    if (PySet_CheckExact(container.ptr())) {
        auto* set = reinterpret_cast<PySetObject*>(container.ptr());
        out.reserve(static_cast<size_t>(set->used));
        for (Py_ssize_t i = 0; i <= set->mask && static_cast<Py_ssize_t>(out.size()) < set->used; ++i) {
            const setentry& e = set->table[i];
            if (e.key && e.hash != -1) out.push_back(py::reinterpret_borrow<object>(e.key));  // not a dummy slot
        }
        return;
    }
    object list = steal(PySequence_List(container.ptr()));
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(list.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) out.push_back(borrow(PyList_GET_ITEM(list.ptr(), i)));
}

inline std::vector<object> snapshot(const object& container) {
    std::vector<object> out;
    snapshot_into(container, out);
    return out;
}

// The block types themselves: their link fields cannot be shadowed, and they hash and compare by identity, so set
// operations on them run no interpreter code.
inline bool is_exact_block(handle obj) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    return t == priv().control_block || t == priv().exit_block;
}

}  // namespace tarnis::riverine
