// Attribute stores into an instance of an ordinary class that was just allocated, written into the instance's
// inline values the way the interpreter's specialised attribute store writes them: the instance comes out as the
// generic stores (PyObject_GenericSetAttr, one name after the other) would have left it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace tarnis {

// Where the instances of one class keep a few attributes inline, as last found: valid while the class keeps
// its version tag and its shared keys.  No destructor, so that it can live in static storage.
struct InlineSlots {
    static constexpr size_t max_names = 8;
    PyTypeObject* type = nullptr;  // compared only, together with version
    unsigned int version = 0;      // 0: nothing known
    const void* keys = nullptr;    // compared only: the shared keys the indices are positions in
    Py_ssize_t entries = 0;        // the number of names the shared keys held then
    bool stored_inline = false;    // the decision: stores go into the inline values at these positions
    uint8_t index[max_names] = {};
};

// Stores values[i] under names[i] (n distinct str names, at most InlineSlots::max_names) into `fresh`, an
// instance that its type's tp_alloc made and that holds no attribute yet, in the order given.  True when done;
// false when nothing was stored because the stores would not all be plain inline ones (the class sets
// attributes its own way, has a class attribute of one of the names, keeps its attributes in a dictionary, or
// has not yet met one of the names): the caller then stores them the generic way, which also teaches the class's
// shared keys the names.  `slots` caches the decision for the type.
bool store_fresh_attributes(PyObject* fresh, InlineSlots& slots, PyObject* const* names, PyObject* const* values,
                            size_t n);

}  // namespace tarnis
