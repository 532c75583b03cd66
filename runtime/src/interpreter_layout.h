// The interpreter's own layout of instance attributes, for the runtime files built with its internal
// headers (instance_attrs.cpp, fresh_instance.cpp).  Only their struct layouts and static inline
// functions are usable: the interpreter exports none of their other functions.
#pragma once

#ifndef Py_BUILD_CORE
#error "interpreter_layout.h is for the files built with Py_BUILD_CORE"
#endif

#include "internal/pycore_dict.h"
#include "internal/pycore_object.h"

namespace tarnis::layout {

// Whether the running interpreter is the one these headers describe.
inline bool matches_running_interpreter() {
    return (Py_Version >> 16) == ((PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION);
}

// The keys that the instances of a heap type share, null when there are none.
inline PyDictKeysObject* shared_keys(PyTypeObject* type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys;
}

// The position of `name` among shared keys, -1 when absent.  A shared key is never removed or
// moved, so a position once found holds for as long as the keys live.
inline Py_ssize_t shared_key_index(PyDictKeysObject* keys, PyObject* name) {
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0; i < keys->dk_nentries; ++i) {
        PyObject* key = entries[i].me_key;
        if (key == name) return i;
        if (key && PyUnicode_CheckExact(key) && PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(name) &&
            PyUnicode_Compare(key, name) == 0)
            return i;
    }
    return -1;
}

}  // namespace tarnis::layout
