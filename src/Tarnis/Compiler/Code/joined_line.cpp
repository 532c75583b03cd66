// putln's common line in one write: directive or marker comment, indentation, code and line end at once.
//
// putln writes a line as up to four pieces (the #line directive or the comment of
// the source marker just emitted, the indentation, the code, "\n"), each through
// _write_to_buffer.  When nothing can tell the
// pieces apart, they go to the stream as one text: no entry on the way is
// overridden, the node's write is the built-in write of an exact io.StringIO
// (whose contents after one write of a + b equal those after writing a, then b,
// as long as no "\r" meets a following "\n"), its markers an exact list, and the
// code an exact str without line breaks.  Nothing between the pieces runs
// interpreter code, so no observer can look in between; the marker records, the
// level and bol end as the separate writes leave them, also when the write fails.
#include "writer.h"

#include <cstring>

namespace code {

namespace {

bool has_line_break(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
        const void* p = PyUnicode_1BYTE_DATA(s);
        return memchr(p, '\n', static_cast<size_t>(n)) || memchr(p, '\r', static_cast<size_t>(n));
    }
    for (Py_UCS4 ch : {'\n', '\r'}) {
        Py_ssize_t at = PyUnicode_FindChar(s, ch, 0, n, 1);
        if (at == -2) tarnis::throw_error();
        if (at >= 0) return true;
    }
    return false;
}

void append_records(PyObject* markers, handle record, Py_ssize_t n) { append_copies(markers, record.ptr(), n); }

// Levels beyond this take the separate writes (and their own failure on memory).
constexpr Py_ssize_t max_joined_level = 1 << 16;

}  // namespace

bool put_joined_line(WriterObject* self, handle directive, handle code, bool safe, handle marker) {
    Stream stream;
    if (!unobserved_stream(self, stream, own_write | (safe ? own_put_safe : own_put))) return false;
    PyObject* write = stream.write;
    PyObject* markers = stream.markers;
    PyObject* mark = marker ? marker.ptr() : nullptr;
    if (mark && (directive || !PyUnicode_CheckExact(mark))) return false;
    PyObject* text = code.ptr();
    // The brace counts and the line-break test in one pass over one-byte text.
    BraceStep step;
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        const Py_UCS1* c = PyUnicode_1BYTE_DATA(text);
        LineScan scan;
        scan_line(c, PyUnicode_GET_LENGTH(text), scan);
        if (scan.breaks) return false;
        if (!safe) step = brace_step(scan.opening - scan.closing, scan.closing != 0, [&] { return c[0] == '}'; });
    } else {
        if (has_line_break(text)) return false;
        if (!safe) step = brace_step_of_str(text);
    }

    // put's brace rule (put_safe neither indents nor counts).
    Py_ssize_t level = self->level + step.before;
    bool indents = !safe && self->bol;
    if (indents && level > max_joined_level) return false;
    Py_ssize_t blanks = indents && level > 0 ? 2 * level : 0;

    PyObject* dir = directive ? directive.ptr() : nullptr;
    if (dir && (!PyUnicode_CheckExact(dir) || PyUnicode_KIND(dir) != PyUnicode_1BYTE_KIND)) return false;
    PyObject* lead = dir ? dir : mark;  // the text written before the line: at most one of the two
    Py_ssize_t lead_len = lead ? PyUnicode_GET_LENGTH(lead) : 0;
    Py_ssize_t code_len = PyUnicode_GET_LENGTH(text);
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(text);
    if (lead && PyUnicode_MAX_CHAR_VALUE(lead) > maxchar) maxchar = PyUnicode_MAX_CHAR_VALUE(lead);
    if (maxchar < 127) maxchar = 127;
    Py_ssize_t lead_breaks = lead ? count_char_in(lead, '\n') : 0;
    object joined = tarnis::steal(PyUnicode_New(lead_len + blanks + code_len + 1, maxchar));
    int kind = PyUnicode_KIND(joined.ptr());
    void* data = PyUnicode_DATA(joined.ptr());
    Py_ssize_t at = 0;
    if (kind == PyUnicode_1BYTE_KIND) {
        // Every piece is one-byte text here.
        Py_UCS1* out = static_cast<Py_UCS1*>(data);
        if (lead_len) memcpy(out, PyUnicode_1BYTE_DATA(lead), static_cast<size_t>(lead_len));
        memset(out + lead_len, ' ', static_cast<size_t>(blanks));
        at = lead_len + blanks;
        memcpy(out + at, PyUnicode_1BYTE_DATA(text), static_cast<size_t>(code_len));
        at += code_len;
    } else {
        // The copy widens narrower text; the new string is nobody else's yet.
        if (lead_len && PyUnicode_CopyCharacters(joined.ptr(), 0, lead, 0, lead_len) < 0) tarnis::throw_error();
        at = lead_len;
        for (Py_ssize_t i = 0; i < blanks; ++i) PyUnicode_WRITE(kind, data, at++, ' ');
        if (code_len && PyUnicode_CopyCharacters(joined.ptr(), at, text, 0, code_len) < 0) tarnis::throw_error();
        at += code_len;
    }
    PyUnicode_WRITE(kind, data, at, '\n');

    // The leading text's records go before any text, as its own _write_lines adds them; the line's after
    // the write, since the separate writes fail at the first piece, before the line end's record is added.
    // put changes the level before its first write, which is the first piece only without a leading text.
    object held_write = py::reinterpret_borrow<object>(write), held_markers = py::reinterpret_borrow<object>(markers);
    if (lead) append_records(markers, marker_record(self), lead_breaks);
    else self->level = level;
    tarnis::steal(PyObject_CallOneArg(write, joined.ptr()));
    self->level = level;
    append_records(markers, marker_record(self), 1);
    self->bol = 1;
    self->level += step.after;
    return true;
}

}  // namespace code
