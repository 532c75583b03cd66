// CCodeWriter: the object, its type, construction, insertion points, splicing, read-out; and CCodeConfig.
#include "writer.h"

#include "tarnis/classes.h"

namespace code {

namespace {

void init(WriterObject* self, handle create_from, handle buffer, handle copy_formatting) {
    Private& p = priv();
    tarnis::arg_type_test(create_from, p.writer_type, true, "create_from", false);
    object node;
    if (buffer.is_none()) {
        node = tarnis::call(reinterpret_cast<PyObject*>(p.rope_type));
    } else {
        tarnis::expect_instance(buffer, p.rope_type, false);
        node = py::reinterpret_borrow<object>(buffer);
    }
    self->buffer = node;
    self->last_pos = py::none();
    self->last_trace = py::none();
    self->last_marked_pos = py::none();
    self->pyclass_stack = py::list();
    self->funcstate = py::none();
    self->globalstate = py::none();
    self->code_config = py::none();
    self->level = 0;
    self->call_level = 0;
    self->bol = 1;
    if (create_from.is_none()) return;
    WriterObject* from = as_writer(create_from);
    object globalstate = from->globalstate;
    tarnis::call_method(self_of(self), S(strs::set_global_state), globalstate);
    self->funcstate = from->funcstate;
    if (tarnis::truth(copy_formatting)) {
        self->level = from->level;
        self->call_level = from->call_level;
        self->bol = from->bol;
    }
    self->last_pos = from->last_pos;
    self->last_trace = from->last_trace;
    self->last_marked_pos = from->last_marked_pos;
}

void set_global_state(WriterObject* self, handle global_state) {
    tarnis::this_module().check_assert(self->globalstate.is_none());
    self->globalstate = py::reinterpret_borrow<object>(global_state);
    self->code_config = tarnis::attr(global_state, S(strs::code_config));
}

object new_writer_on(handle create_from, handle buffer, handle copy_formatting) {
    return tarnis::call(reinterpret_cast<PyObject*>(priv().writer_type), create_from, buffer, copy_formatting);
}

object insertion_point(WriterObject* self) {
    object node = tarnis::call_method(self->buffer, S(strs::insertion_point));
    return tarnis::call_method(self_of(self), S(strs::create_new), self_of(self), node, py::bool_(true));
}

void insert(WriterObject* self, handle writer) {
    tarnis::arg_type_test(writer, priv().writer_type, false, "writer", false);
    WriterObject* other = as_writer(writer);
    tarnis::this_module().check_assert(other->globalstate.ptr() == self->globalstate.ptr());
    tarnis::call_method(self->buffer, S(strs::insert), other->buffer);
}

object getvalue(WriterObject* self) {
    RopewalkObject* node = buffer_of(self->buffer, "getvalue");
    return tarnis::steal(priv().rope_vtab->getvalue(node, 0));
}

void copyto(WriterObject* self, handle target) {
    RopewalkObject* node = buffer_of(self->buffer, "copyto");
    tarnis::steal(priv().rope_vtab->copyto(node, target.ptr(), 0));
}

PyObject* get_call_level(PyObject* self, void*) { return PyLong_FromSsize_t(as_writer(self)->call_level); }
int set_call_level(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        Py_ssize_t v = PyNumber_AsSsize_t(value, PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred()) tarnis::throw_error();
        as_writer(self)->call_level = v;
        return 0;
    });
}

}  // namespace

void create_writer_type(Module& m) {
    tarnis::TypeBuilder<WriterObject> t(m, "CCodeWriter");
    t.subclassable()
        .gc_fields(&WriterObject::buffer, &WriterObject::pyclass_stack, &WriterObject::globalstate,
                   &WriterObject::funcstate, &WriterObject::code_config, &WriterObject::last_pos, &WriterObject::last_trace,
                   &WriterObject::last_marked_pos)
        .field("buffer", &WriterObject::buffer, {}, true)
        .field("pyclass_stack", &WriterObject::pyclass_stack, {}, true)
        .field("globalstate", &WriterObject::globalstate, {}, true)
        .field("funcstate", &WriterObject::funcstate, {}, true)
        .getset("call_level", get_call_level, set_call_level)
        .init("__init__(self, create_from=None, buffer=None, copy_formatting=False)",
              [](WriterObject* self, Call& c) { init(self, c[1], c[2], c[3]); });
    t.vtable(&writer_vtable);
    priv().writer_type = t.create();
}

void bind_writer_construction(Module& m) {
    writer_method(m, "create_new(self, create_from, buffer, copy_formatting)",
                  [](WriterObject*, Call& c) { return new_writer_on(c[1], c[2], c[3]); });
    writer_method(m, "set_global_state(self, global_state, /)",
                  [](WriterObject* self, Call& c) { set_global_state(self, c[1]); });
    writer_method(m, "insertion_point(self)", [](WriterObject* self, Call&) { return insertion_point(self); });
    writer_method(m, "new_writer(self)", [](WriterObject* self, Call&) {
        return object(py::handle(reinterpret_cast<PyObject*>(priv().writer_type))(
            py::arg("create_from") = self_of(self)));
    });
    writer_method(m, "insert(self, writer, /)", [](WriterObject* self, Call& c) { insert(self, c[1]); });
    writer_method(m, "getvalue(self)", [](WriterObject* self, Call&) { return getvalue(self); });
    writer_method(m, "copyto(self, f, /)", [](WriterObject* self, Call& c) { copyto(self, c[1]); });
}

void bind_code_config(Module& m) {
    tarnis::ClassBuilder cb(m, "CCodeConfig");
    cb.method("__init__(self, emit_linenums=True, emit_code_comments=True, c_line_in_traceback=True)",
              [](Call& c) {
                  tarnis::set_attr(c[0], S(strs::emit_code_comments), c[2]);
                  tarnis::set_attr(c[0], S(strs::emit_linenums), c[1]);
                  tarnis::set_attr(c[0], S(strs::c_line_in_traceback), c[3]);
              });
    cb.create();
}

}  // namespace code
