// CCodeWriter source markers: pending positions, the marker comment, the trace line.
#include "writer.h"

#include <cstring>

namespace code {


namespace {

// marked[:2] == pos[:2].  For two exact tuples of two or more items that is the
// tuple comparison of the pairs, made item by item without building them.
bool same_place(handle marked, handle pos) {
    object a = py::reinterpret_borrow<object>(marked);  // held: a comparison may replace the writer's field
    if (PyTuple_CheckExact(a.ptr()) && PyTuple_CheckExact(pos.ptr()) && PyTuple_GET_SIZE(a.ptr()) >= 2 &&
        PyTuple_GET_SIZE(pos.ptr()) >= 2) {
        for (Py_ssize_t i = 0; i < 2; ++i)
            if (!tarnis::equal(PyTuple_GET_ITEM(a.ptr(), i), PyTuple_GET_ITEM(pos.ptr(), i))) return false;
        return true;
    }
    object x = tarnis::steal(PySequence_GetSlice(a.ptr(), 0, 2));
    object y = tarnis::steal(PySequence_GetSlice(pos.ptr(), 0, 2));
    return tarnis::equal(x, y);
}

void mark_pos(WriterObject* self, handle pos, handle trace) {
    if (pos.is_none()) return;
    if (tarnis::truth(self->last_marked_pos) && same_place(self->last_marked_pos, pos)) return;
    // The pair is replaced at once; what it held is released after (its finaliser sees the new pair).
    object old_pos = std::move(self->last_pos), old_trace = std::move(self->last_trace);
    self->last_pos = py::reinterpret_borrow<object>(pos);
    self->last_trace = py::reinterpret_borrow<object>(trace);
}

// The position and trace flag of the pending marker, which becomes the marked position.
struct Pending {
    object pos, trace;
};
Pending take_pending(WriterObject* self) {
    if (self->last_pos.is_none()) tarnis::none_not_iterable();
    Pending p{self->last_pos, self->last_trace};
    tarnis::expect_exact(p.pos, &PyTuple_Type, true);
    self->last_marked_pos = p.pos;
    self->last_pos = py::none();
    self->last_trace = py::none();
    return p;
}

void write_marker_after(WriterObject* self, const Pending& p, handle text) {
    slot::write_lines(self, text);
    if (tarnis::truth(p.trace)) tarnis::call_method(self_of(self), S(strs::write_trace_line), p.pos);
}

void finish_marker(WriterObject* self, const Pending& p) {
    slot::write_lines(self, S(strs::newline));
    if (config_switch(config_reads().emit_code_comments, self->code_config, S(strs::emit_code_comments))) {
        slot::indent(self);
        write_marker_after(self, p, slot::build_marker(self, p.pos));
        return;
    }
    if (tarnis::truth(p.trace)) tarnis::call_method(self_of(self), S(strs::write_trace_line), p.pos);
}

void emit_marker(WriterObject* self) { finish_marker(self, take_pending(self)); }

// "\n" followed by the indentation of a level; the texts of the first levels are made once and kept.
object newline_indented(Py_ssize_t level) {
    constexpr Py_ssize_t kept = 64;
    static PyObject* made[kept] = {};  // strong references, kept for the process
    if (level < 0) level = 0;
    if (level < kept && made[level]) return py::reinterpret_borrow<object>(made[level]);
    object text = tarnis::steal(PyUnicode_New(1 + 2 * level, 127));
    Py_UCS1* out = PyUnicode_1BYTE_DATA(text.ptr());
    out[0] = '\n';
    memset(out + 1, ' ', static_cast<size_t>(2 * level));
    if (level < kept) made[level] = Py_NewRef(text.ptr());
    return text;
}

// "\n" and the indentation of the writer's level in one write, as _write_lines("\n") and indent()
// write them when nothing observes the stream in between; false, with nothing done, otherwise.
bool put_newline_indented(WriterObject* self) {
    constexpr Py_ssize_t max_level = 1 << 16;  // deeper levels take the separate writes
    Stream stream;
    if (!unobserved_stream(self, stream) || self->level > max_level) return false;
    object text = newline_indented(self->level);
    object write = py::reinterpret_borrow<object>(stream.write), markers = py::reinterpret_borrow<object>(stream.markers);
    append_copies(markers.ptr(), marker_record(self).ptr(), 1);
    tarnis::steal(PyObject_CallOneArg(write.ptr(), text.ptr()));
    return true;
}

}  // namespace

void emit_marker_before_line(WriterObject* self, object& marker) {
    Pending p = take_pending(self);
    int comments = quiet_switch(config_reads().emit_code_comments, self->code_config, S(strs::emit_code_comments));
    if (comments != 1 || !put_newline_indented(self)) return finish_marker(self, p);
    object text = slot::build_marker(self, p.pos);
    if (p.trace.ptr() == Py_False || p.trace.ptr() == Py_None) {
        marker = std::move(text);
        return;
    }
    write_marker_after(self, p, text);
}

namespace {

// The lines of the marker comment: up to three lines before the marked one (the last
// of them gets the arrow) and two after, as the list slices contents[n-3:n] and contents[n:n+2].
py::list marker_lines(handle contents, Py_ssize_t n) {
    bool list = PyList_CheckExact(contents.ptr()) && n >= 0;  // the list's own slices, without slice objects
    object before;
    if (list) before = tarnis::steal(PyList_GetSlice(contents.ptr(), n - 3 > 0 ? n - 3 : 0, n));
    else before = tarnis::steal(PySequence_List(tarnis::steal(PySequence_GetSlice(contents.ptr(), n - 3 > 0 ? n - 3 : 0, n)).ptr()));
    py::list lines = py::reinterpret_steal<py::list>(before.release());
    if (PyList_GET_SIZE(lines.ptr()) == 0) tarnis::raise(PyExc_IndexError, "list index out of range");
    Py_ssize_t last = PyList_GET_SIZE(lines.ptr()) - 1;
    object marked = tarnis::steal(PyNumber_Add(PyList_GET_ITEM(lines.ptr(), last), S(strs::marker_arrow).ptr()));
    tarnis::check(PyList_SetItem(lines.ptr(), last, marked.release().ptr()));
    if (list) {
        Py_ssize_t size = PyList_GET_SIZE(contents.ptr());
        for (Py_ssize_t i = n; i - n < 2 && i < size; ++i)
            tarnis::check(PyList_Append(lines.ptr(), PyList_GET_ITEM(contents.ptr(), i)));
    } else {
        object after = tarnis::steal(PySequence_GetSlice(contents.ptr(), n, n + 2));
        tarnis::check(PyList_SetSlice(lines.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, after.ptr()));
    }
    return lines;
}

// Whether the text holds "*/" or "/*" (and so needs neutralise_comment_delimiters).
bool has_comment_delimiter(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = PyUnicode_FindChar(s, '/', 0, n, 1); i >= 0 && i < n;
         i = PyUnicode_FindChar(s, '/', i + 1, n, 1)) {
        if ((i > 0 && PyUnicode_READ(kind, data, i - 1) == '*') || (i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '*'))
            return true;
    }
    return false;
}

// The description as the comment shows it.  A source's description is the same str object at
// every marker, so the last one made is handed out again for it.
object neutral_description(PyObject* d) {
    static PyObject* made_for = nullptr;  // strong references, kept for the process
    static PyObject* made = nullptr;
    if (d != made_for) {
        object neutral = has_comment_delimiter(d) ? neutralise_comment_delimiters(d) : py::reinterpret_borrow<object>(d);
        Py_XSETREF(made_for, Py_NewRef(d));
        Py_XSETREF(made, neutral.release().ptr());
    }
    return py::reinterpret_borrow<object>(made);
}

// The pieces of the marker text joined: exact str pieces, ASCII ones (the usual comment) copied
// in one pass each; any wider piece takes join_array.
object join_marker(PyObject* const* pieces, size_t count) {
    Py_ssize_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!PyUnicode_IS_ASCII(pieces[i])) return join_array(pieces, count);
        length += PyUnicode_GET_LENGTH(pieces[i]);
    }
    object out = tarnis::steal(PyUnicode_New(length, 127));
    Py_UCS1* at = PyUnicode_1BYTE_DATA(out.ptr());
    for (size_t i = 0; i < count; ++i) {
        size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(pieces[i]));
        memcpy(at, PyUnicode_1BYTE_DATA(pieces[i]), n);
        at += n;
    }
    return out;
}

// The usual comment, all ASCII: copied straight into one new str.  Null (nothing done) otherwise.
object ascii_marker_text(PyObject* neutral, PyObject* line, PyObject* const* lines, Py_ssize_t count,
                         Py_ssize_t arrow_after) {
    if (!PyUnicode_IS_ASCII(neutral)) return {};
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!PyUnicode_IS_ASCII(lines[i])) return {};
    char buffer[24];
    char* end = buffer + sizeof buffer;
    char* digits = digits_of(line, end);
    if (!digits) return {};
    PyObject* start = S(strs::marker_start).ptr();
    PyObject* colon = S(strs::quote_colon).ptr();
    PyObject* arrow = S(strs::marker_arrow).ptr();
    PyObject* close = S(strs::marker_end).ptr();
    auto size = [](PyObject* s) { return PyUnicode_GET_LENGTH(s); };
    Py_ssize_t length = size(start) + size(neutral) + size(colon) + (end - digits) + size(close) + count;
    for (Py_ssize_t i = 0; i < count; ++i) length += size(lines[i]);
    if (arrow_after >= 0 && arrow_after < count) length += size(arrow);
    object out = tarnis::steal(PyUnicode_New(length, 127));
    Py_UCS1* at = PyUnicode_1BYTE_DATA(out.ptr());
    auto put = [&](const void* from, Py_ssize_t n) {
        memcpy(at, from, static_cast<size_t>(n));
        at += n;
    };
    auto put_str = [&](PyObject* s) { put(PyUnicode_1BYTE_DATA(s), size(s)); };
    put_str(start);
    put_str(neutral);
    put_str(colon);
    put(digits, end - digits);
    for (Py_ssize_t i = 0; i < count; ++i) {
        *at++ = '\n';
        put_str(lines[i]);
        if (i == arrow_after) put_str(arrow);
    }
    put_str(close);
    return out;
}

// The comment text joined in one step for exact str lines and description and an exact
// int line; null (nothing done) otherwise.  With arrow_after >= 0 the arrow follows that line.
object marker_text_direct(handle description, handle line, PyObject* const* lines, Py_ssize_t count,
                          Py_ssize_t arrow_after = -1) {
    PyObject* d = description.ptr();
    if (!PyUnicode_CheckExact(d) || !PyLong_CheckExact(line.ptr()) || count > 5) return {};
    for (Py_ssize_t i = 0; i < count; ++i)
        if (!PyUnicode_CheckExact(lines[i])) return {};
    object neutral = neutral_description(d);
    if (object text = ascii_marker_text(neutral.ptr(), line.ptr(), lines, count, arrow_after)) return text;
    object digits = int_text(line);
    PyObject* pieces[17];
    size_t k = 0;
    pieces[k++] = S(strs::marker_start).ptr();
    pieces[k++] = neutral.ptr();
    pieces[k++] = S(strs::quote_colon).ptr();
    pieces[k++] = digits.ptr();
    for (Py_ssize_t i = 0; i < count; ++i) {
        pieces[k++] = S(strs::newline).ptr();
        pieces[k++] = lines[i];
        if (i == arrow_after) pieces[k++] = S(strs::marker_arrow).ptr();
    }
    pieces[k++] = S(strs::marker_end).ptr();
    return join_marker(pieces, k);
}

object marker_text(handle description, handle line, const py::list& lines) {
    if (object text = marker_text_direct(description, line, reinterpret_cast<PyListObject*>(lines.ptr())->ob_item,
                                         PyList_GET_SIZE(lines.ptr())))
        return text;
    return join({S(strs::marker_start), neutralise_comment_delimiters(description), S(strs::quote_colon), decimal(line),
                 S(strs::newline), tarnis::steal(PyUnicode_Join(S(strs::newline).ptr(), lines.ptr())),
                 S(strs::marker_end)});
}

// The window of marker_lines taken from an exact list of exact str lines without a list of
// its own: the items are held, so that code run later (the description) cannot change them.
struct Window {
    object items[5];
    Py_ssize_t count = 0, marked = 0;  // marked: index of the line that gets the arrow
};
bool list_window(handle contents, Py_ssize_t n, Window& w) {
    PyObject* c = contents.ptr();
    if (!PyList_CheckExact(c) || n < 0) return false;
    Py_ssize_t size = PyList_GET_SIZE(c);
    Py_ssize_t lo = n - 3 > 0 ? n - 3 : 0, hi = n + 2 < size ? n + 2 : size, mid = n < size ? n : size;
    if (mid <= lo) return false;  // no line before: marker_lines raises the error
    for (Py_ssize_t i = lo; i < hi; ++i)
        if (!PyUnicode_CheckExact(PyList_GET_ITEM(c, i))) return false;
    for (Py_ssize_t i = lo; i < hi; ++i) w.items[w.count++] = py::reinterpret_borrow<object>(PyList_GET_ITEM(c, i));
    w.marked = mid - lo - 1;
    return true;
}

object escaped_description(handle source_desc) {
    static tarnis::ClassAttrCache method;
    return call_cached(method, source_desc, S(strs::get_escaped_description));
}

object build_marker(WriterObject* self, handle pos) {
    tarnis::reject_none(pos);
    PyObject* items[3];
    object keep = tarnis::unpack_sequence(pos, 3, items);
    handle source_desc(items[0]), line(items[1]);
    if (debug() && !PyObject_IsInstance(source_desc.ptr(), priv().SourceDescriptor.ptr())) {
        if (PyErr_Occurred()) tarnis::throw_error();
        tarnis::raise_assertion();
    }
    static tarnis::ClassAttrCache contents_method;
    object state = self->globalstate;  // held for the call
    object contents = call_cached(contents_method, state, S(strs::commented_file_contents), source_desc);
    Py_ssize_t n = ssize_of(line);
    Window w;
    if (list_window(contents, n, w)) {
        object description = escaped_description(source_desc);
        PyObject* items[5];
        for (Py_ssize_t i = 0; i < w.count; ++i) items[i] = w.items[i].ptr();
        if (object text = marker_text_direct(description, line, items, w.count, w.marked)) return text;
        py::list lines;
        for (Py_ssize_t i = 0; i < w.count; ++i)
            lines.append(i == w.marked ? tarnis::steal(PyNumber_Add(items[i], S(strs::marker_arrow).ptr())) : w.items[i]);
        return marker_text(description, line, lines);
    }
    py::list lines = marker_lines(contents, n);
    object description = escaped_description(source_desc);
    return marker_text(description, line, lines);
}

void write_trace_line(WriterObject* self, handle pos) {
    tarnis::arg_type_test(pos, &PyTuple_Type, false, "pos", true);
    object funcstate = self->funcstate;  // kept: the calls below may replace the writer's field
    if (funcstate.is_none() || !as_funcstate(funcstate)->can_trace) return;
    object directives = tarnis::attr(self->globalstate, S(strs::directives));
    if (!tarnis::truth(tarnis::steal(PyObject_GetItem(directives.ptr(), S(strs::linetrace).ptr())))) return;
    slot::indent(self);
    object line = tarnis::steal(PySequence_GetItem(pos.ptr(), 1));
    object offset = tarnis::call_method(self_of(self), S(strs::pos_to_offset), pos);
    object nogil = py::bool_(!as_funcstate(funcstate)->gil_owned);
    object exit = tarnis::call_method(self_of(self), S(strs::error_goto), pos);
    object text = tarnis::steal(
        PyUnicode_Format(S(strs::trace_line_format).ptr(), py::make_tuple(line, offset, nogil, exit).ptr()));
    slot::write_lines(self, text);
}

PyObject* vt_emit_marker(WriterObject* self) {
    return entry([&] { emit_marker(self); });
}
PyObject* vt_build_marker(WriterObject* self, PyObject* pos) {
    return entry([&] { return build_marker(self, pos); });
}

}  // namespace

void fill_marker_slots(WriterVTable& vt) {
    vt.emit_marker = vt_emit_marker;
    vt._build_marker = vt_build_marker;
}

void bind_markers(Module& m) {
    writer_method(m, "mark_pos(self, pos, trace=True)",
                  [](WriterObject* self, Call& c) { mark_pos(self, c[1], c[2]); });
    writer_method(m, "write_trace_line(self, pos, /)",
                  [](WriterObject* self, Call& c) { write_trace_line(self, c[1]); });
}

}  // namespace code
