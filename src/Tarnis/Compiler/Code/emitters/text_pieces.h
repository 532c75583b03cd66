// A line of emitted C written once from its pieces: ASCII literals, exact str and exact int values.
//
// "%s" of an exact str is the str itself and of an exact int its decimal digits,
// and neither runs interpreter code, so a text made of such pieces is the same
// text the nested %-formats would make, without their temporary strings.  Any
// other value makes `add` refuse it; the caller then formats as before.
#pragma once

#include "../writer.h"

#include <charconv>
#include <cstring>

namespace code {

class TextPieces {
public:
    void literal(const char* s) { push(s, std::strlen(s), nullptr); }
    // False, with nothing added, for a value that is neither an exact str nor an exact int.
    bool add(handle value) {
        PyObject* v = value.ptr();
        if (PyUnicode_CheckExact(v)) {
            if (n_ == most) return false;
            pieces_[n_++] = {nullptr, static_cast<size_t>(PyUnicode_GET_LENGTH(v)), v};
            length_ += PyUnicode_GET_LENGTH(v);
            Py_UCS4 m = PyUnicode_IS_ASCII(v) ? 0x7f : PyUnicode_MAX_CHAR_VALUE(v);
            if (m > widest_) widest_ = m;
            return true;
        }
        if (!PyLong_CheckExact(v) || n_ == most || digits_used_ + 21 > sizeof digits_) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char* at = digits_ + digits_used_;
        char* end = std::to_chars(at, digits_ + sizeof digits_, x).ptr;
        digits_used_ += static_cast<size_t>(end - at);
        push(at, static_cast<size_t>(end - at), nullptr);
        return true;
    }
    bool full() const { return n_ == most; }
    object build() const {
        object out = tarnis::steal(PyUnicode_New(length_, widest_));
        int kind = PyUnicode_KIND(out.ptr());
        char* data = static_cast<char*>(PyUnicode_DATA(out.ptr()));
        Py_ssize_t at = 0;
        for (size_t i = 0; i < n_; ++i) {
            const Piece& p = pieces_[i];
            if (!p.len) continue;
            if (p.str) {
                if (PyUnicode_KIND(p.str) == kind)
                    std::memcpy(data + at * kind, PyUnicode_DATA(p.str), p.len * static_cast<size_t>(kind));
                else if (PyUnicode_CopyCharacters(out.ptr(), at, p.str, 0, static_cast<Py_ssize_t>(p.len)) < 0)
                    tarnis::throw_error();
            } else if (kind == PyUnicode_1BYTE_KIND) {
                std::memcpy(data + at, p.ascii, p.len);
            } else {
                for (size_t j = 0; j < p.len; ++j) PyUnicode_WRITE(kind, data, at + static_cast<Py_ssize_t>(j), p.ascii[j]);
            }
            at += static_cast<Py_ssize_t>(p.len);
        }
        return out;
    }

private:
    struct Piece {
        const char* ascii;
        size_t len;
        PyObject* str;  // borrowed: the caller holds the values until build()
    };
    static constexpr size_t most = 16;
    void push(const char* s, size_t len, PyObject* str) {
        if (n_ == most) tarnis::raise(PyExc_SystemError, "too many pieces for one emitted line");
        pieces_[n_++] = {s, len, str};
        length_ += static_cast<Py_ssize_t>(len);
    }
    Piece pieces_[most];
    size_t n_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 widest_ = 0x7f;
    char digits_[64];
    size_t digits_used_ = 0;
};

}  // namespace code
