// CCodeWriter text output: write routing, one marker record per line end, the buffer hand-off, indentation.
#include "writer.h"

#include <vector>

namespace code {

namespace {

// "  " * level; the strings of the first levels are made once and kept for the process.
object indentation(Py_ssize_t level) {
    constexpr Py_ssize_t kept = 64;
    static std::vector<object>* cache = new std::vector<object>;  // never destroyed: outlives the interpreter
    if (level <= 0) return py::reinterpret_borrow<object>(tarnis::this_module().empty_str);
    if (level >= kept) return tarnis::steal(PySequence_Repeat(S(strs::two_blanks).ptr(), level));
    while (static_cast<Py_ssize_t>(cache->size()) <= level)
        cache->push_back(tarnis::steal(PySequence_Repeat(S(strs::two_blanks).ptr(), cache->size())));
    return (*cache)[level];
}

bool has_newline(handle s) {
    if (PyUnicode_CheckExact(s.ptr()))
        return PyUnicode_FindChar(s.ptr(), '\n', 0, PyUnicode_GET_LENGTH(s.ptr()), 1) >= 0;
    return tarnis::contains(s, S(strs::newline));
}

void write(WriterObject* self, handle s) {
    if (has_newline(s)) slot::write_lines(self, s);
    else slot::write_to_buffer(self, s);
}

void write_lines(WriterObject* self, handle s) {
    object record = marker_record(self);
    Py_ssize_t n = count_in(s, S(strs::newline));
    RopewalkObject* node = buffer_of(self->buffer, "markers");
    object markers = node->markers;
    if (PyList_CheckExact(markers.ptr())) {
        append_copies(markers.ptr(), record.ptr(), n);
    } else {
        if (markers.is_none()) tarnis::none_has_no("extend");
        object records = tarnis::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < n; ++i) tarnis::check(PyList_Append(records.ptr(), record.ptr()));
        tarnis::call_method(markers, S(strs::extend), records);
    }
    slot::write_to_buffer(self, s);
}

void write_to_buffer(WriterObject* self, handle s) {
    RopewalkObject* node = buffer_of(self->buffer, "write");
    object write = node->write;  // read afresh: the node may have committed into a child
    tarnis::call(write, s);
}

void put_safe(WriterObject* self, handle code) {
    slot::write(self, code);
    self->bol = 0;
}

// --- table entries ----------------------------------------------------------------

PyObject* vt_write(WriterObject* self, PyObject* s, int skip) {
    return overridable(self, skip, own_write, entry_caches().write, S(strs::write), priv().spec_write, s, write);
}
PyObject* vt_write_lines(WriterObject* self, PyObject* s) {
    return entry([&] { write_lines(self, s); });
}
PyObject* vt_write_to_buffer(WriterObject* self, PyObject* s, int skip) {
    return overridable(self, skip, own_write_to_buffer, entry_caches().write_to_buffer, S(strs::_write_to_buffer), priv().spec_write_to_buffer, s, write_to_buffer);
}
PyObject* vt_put_safe(WriterObject* self, PyObject* code, int skip) {
    return overridable(self, skip, own_put_safe, entry_caches().put_safe, S(strs::put_safe), priv().spec_put_safe, code, put_safe);
}
PyObject* vt_increase_indent(WriterObject* self) {
    self->level += 1;
    return Py_NewRef(Py_None);
}
PyObject* vt_decrease_indent(WriterObject* self) {
    self->level -= 1;
    return Py_NewRef(Py_None);
}
PyObject* vt_indent(WriterObject* self) {
    return entry([&] { slot::write_to_buffer(self, indentation(self->level)); });
}

}  // namespace

// The pair of an exact tuple is the same on every call, so the one made last is handed
// out again while the same tuple comes back (one marked position serves many lines).
object marker_record(WriterObject* self) {
    static PyObject* made_for = nullptr;  // strong references, kept for the process
    static PyObject* made = nullptr;
    PyObject* marked = self->last_marked_pos.ptr();
    if (!PyTuple_Check(marked) || PyTuple_GET_SIZE(marked) == 0) return priv().no_marker;
    if (marked == made_for) return py::reinterpret_borrow<object>(made);
    object record = tarnis::steal(PyTuple_GetSlice(marked, 0, 2));
    if (PyTuple_CheckExact(marked)) {
        Py_XSETREF(made_for, Py_NewRef(marked));
        Py_XSETREF(made, Py_NewRef(record.ptr()));
    }
    return record;
}

object indentation_of(Py_ssize_t level) { return indentation(level); }

void fill_text_slots(WriterVTable& vt) {
    vt.write = vt_write;
    vt._write_lines = vt_write_lines;
    vt._write_to_buffer = vt_write_to_buffer;
    vt.put_safe = vt_put_safe;
    vt.increase_indent = vt_increase_indent;
    vt.decrease_indent = vt_decrease_indent;
    vt.indent = vt_indent;
}

void bind_text_output(Module& m) {
    Private& p = priv();
    p.spec_write = writer_method(m, "write(self, s)", [](WriterObject* self, Call& c) {
        tarnis::steal(vt_write(self, c[1].ptr(), skip_dispatch));
    });
    p.spec_write_to_buffer = writer_method(m, "_write_to_buffer(self, s)", [](WriterObject* self, Call& c) {
        tarnis::steal(vt_write_to_buffer(self, c[1].ptr(), skip_dispatch));
    });
    p.spec_put_safe = writer_method(m, "put_safe(self, code)", [](WriterObject* self, Call& c) {
        tarnis::steal(vt_put_safe(self, c[1].ptr(), skip_dispatch));
    });
}

}  // namespace code
