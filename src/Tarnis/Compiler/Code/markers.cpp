// CCodeWriter source markers: pending positions, the marker comment, the trace line.
#include "writer.h"

namespace code {

namespace {

void mark_pos(WriterObject* self, handle pos, handle trace) {
    if (pos.is_none()) return;
    object& marked = self->last_marked_pos;
    if (tarnis::truth(marked)) {
        object a = tarnis::steal(PySequence_GetSlice(marked.ptr(), 0, 2));
        object b = tarnis::steal(PySequence_GetSlice(pos.ptr(), 0, 2));
        if (tarnis::equal(a, b)) return;
    }
    self->last_pos = py::make_tuple(pos, trace);
}

void emit_marker(WriterObject* self) {
    if (self->last_pos.is_none()) tarnis::none_not_iterable();
    PyObject* items[2];
    object keep = tarnis::unpack_sequence(self->last_pos, 2, items);
    object pos = py::reinterpret_borrow<object>(items[0]);
    object trace = py::reinterpret_borrow<object>(items[1]);
    tarnis::expect_exact(pos, &PyTuple_Type, true);
    self->last_marked_pos = pos;
    self->last_pos = py::none();
    slot::write_lines(self, S(strs::newline));
    if (tarnis::truth(tarnis::attr(self->code_config, S(strs::emit_code_comments)))) {
        slot::indent(self);
        slot::write_lines(self, slot::build_marker(self, pos));
    }
    if (tarnis::truth(trace)) tarnis::call_method(self_of(self), S(strs::write_trace_line), pos);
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
    object contents = tarnis::call_method(self->globalstate, S(strs::commented_file_contents), source_desc);
    Py_ssize_t n = ssize_of(line);
    object before = tarnis::steal(PySequence_GetSlice(contents.ptr(), n - 3 > 0 ? n - 3 : 0, n));
    py::list lines = py::reinterpret_steal<py::list>(tarnis::steal(PySequence_List(before.ptr())).release());
    if (PyList_GET_SIZE(lines.ptr()) == 0) tarnis::raise(PyExc_IndexError, "list index out of range");
    Py_ssize_t last = PyList_GET_SIZE(lines.ptr()) - 1;
    object marked = tarnis::steal(PyNumber_Add(PyList_GET_ITEM(lines.ptr(), last), S(strs::marker_arrow).ptr()));
    tarnis::check(PyList_SetItem(lines.ptr(), last, marked.release().ptr()));
    object after = tarnis::steal(PySequence_GetSlice(contents.ptr(), n, n + 2));
    tarnis::check(PyList_SetSlice(lines.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, after.ptr()));
    object description = tarnis::call_method(source_desc, S(strs::get_escaped_description));
    return join({S(strs::marker_start), neutralise_comment_delimiters(description), S(strs::quote_colon), decimal(line),
                 S(strs::newline), tarnis::steal(PyUnicode_Join(S(strs::newline).ptr(), lines.ptr())),
                 S(strs::marker_end)});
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
