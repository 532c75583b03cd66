// Joining str objects into one new str without the interpreter's general join.
#pragma once

#include "tarnis/handles.h"

#include <cstring>

namespace tarnis {

// The str objects pieces[0..n) one after the other in a new str of the widest kind any of them needs.
// Every piece must be a str (a subclass gives its characters); a total beyond the largest str length
// raises OverflowError, as the join does.
inline py::object join_strs(PyObject* const* pieces, size_t n) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (size_t i = 0; i < n; ++i) {
        Py_ssize_t k = PyUnicode_GET_LENGTH(pieces[i]);
        if (k > PY_SSIZE_T_MAX - length) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            throw_error();
        }
        length += k;
        Py_UCS4 m = PyUnicode_IS_ASCII(pieces[i]) ? 0x7f : PyUnicode_MAX_CHAR_VALUE(pieces[i]);
        if (m > widest) widest = m;
    }
    py::object out = steal(PyUnicode_New(length, widest));
    int kind = PyUnicode_KIND(out.ptr());
    char* data = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    Py_ssize_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        PyObject* p = pieces[i];
        Py_ssize_t k = PyUnicode_GET_LENGTH(p);
        if (!k) continue;
        if (PyUnicode_KIND(p) == kind) std::memcpy(data + at * kind, PyUnicode_DATA(p), static_cast<size_t>(k) * kind);
        else if (PyUnicode_CopyCharacters(out.ptr(), at, p, 0, k) < 0) throw_error();
        at += k;
    }
    return out;
}

}  // namespace tarnis
