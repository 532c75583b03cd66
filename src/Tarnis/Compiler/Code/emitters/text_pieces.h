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
    template <size_t N>
    void literal(const char (&s)[N]) {
        ascii(s, N - 1);
    }
    void text(const char* s) { ascii(s, std::strlen(s)); }
    // False, with nothing added, for a value that is neither an exact str nor an exact int.
    bool add(handle value) {
        PyObject* v = value.ptr();
        if (PyUnicode_CheckExact(v)) {
            size_t len = static_cast<size_t>(PyUnicode_GET_LENGTH(v));
            if (PyUnicode_IS_ASCII(v) && used_ + len + reserve <= sizeof text_) {
                ascii(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(v)), len);
                return true;
            }
            if (n_ + 2 > most) return false;
            close_run();
            pieces_[n_++] = {0, len, v};
            length_ += static_cast<Py_ssize_t>(len);
            Py_UCS4 m = PyUnicode_IS_ASCII(v) ? 0x7f : PyUnicode_MAX_CHAR_VALUE(v);
            if (m > widest_) widest_ = m;
            return true;
        }
        if (!PyLong_CheckExact(v) || used_ + reserve > sizeof text_) return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || (x == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char* end = std::to_chars(text_ + used_, text_ + sizeof text_, x).ptr;
        size_t len = static_cast<size_t>(end - (text_ + used_));
        used_ += len;
        length_ += static_cast<Py_ssize_t>(len);
        return true;
    }
    object build() {
        close_run();
        object out = tarnis::steal(PyUnicode_New(length_, widest_));
        int kind = PyUnicode_KIND(out.ptr());
        char* data = static_cast<char*>(PyUnicode_DATA(out.ptr()));
        Py_ssize_t at = 0;
        for (size_t i = 0; i < n_; ++i) {
            const Piece& p = pieces_[i];
            if (p.str) {
                if (PyUnicode_KIND(p.str) == kind)
                    std::memcpy(data + at * kind, PyUnicode_DATA(p.str), p.len * static_cast<size_t>(kind));
                else if (PyUnicode_CopyCharacters(out.ptr(), at, p.str, 0, static_cast<Py_ssize_t>(p.len)) < 0)
                    tarnis::throw_error();
            } else if (kind == PyUnicode_1BYTE_KIND) {
                std::memcpy(data + at, text_ + p.from, p.len);
            } else {
                for (size_t j = 0; j < p.len; ++j)
                    PyUnicode_WRITE(kind, data, at + static_cast<Py_ssize_t>(j), text_[p.from + j]);
            }
            at += static_cast<Py_ssize_t>(p.len);
        }
        return out;
    }

private:
    // A run of text_ (str null) or a str written as it is (borrowed: the caller holds it until build()).
    struct Piece {
        size_t from, len;
        PyObject* str;
    };
    static constexpr size_t most = 16;
    static constexpr size_t reserve = 64;  // room kept in text_ for the literals and digits still to come
    void ascii(const char* s, size_t len) {
        if (used_ + len > sizeof text_) tarnis::raise(PyExc_SystemError, "an emitted line outgrew its buffer");
        std::memcpy(text_ + used_, s, len);
        used_ += len;
        length_ += static_cast<Py_ssize_t>(len);
    }
    // Ends the run of text_ written since the last piece.
    void close_run() {
        if (used_ == run_from_) return;
        if (n_ == most) tarnis::raise(PyExc_SystemError, "too many pieces for one emitted line");
        pieces_[n_++] = {run_from_, used_ - run_from_, nullptr};
        run_from_ = used_;
    }
    Piece pieces_[most];
    size_t n_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 widest_ = 0x7f;
    char text_[512];
    size_t used_ = 0, run_from_ = 0;
};

}  // namespace code
