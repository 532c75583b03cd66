// FunctionState: the record of one generated C function, its type, construction and attribute rules.
#include "writer.h"

namespace code {

namespace {

using Flag = int FunctionStateObject::*;

void init(FunctionStateObject* self, Call& c) {
    handle owner = c[1], names_taken = c[2], scope = c[3];
    tarnis::expect_exact(names_taken, &PySet_Type, true);
    self->names_taken = py::reinterpret_borrow<object>(names_taken);
    self->owner = py::reinterpret_borrow<object>(owner);
    self->scope = py::reinterpret_borrow<object>(scope);
    self->error_label = py::none();
    self->label_counter = 0;
    self->labels_used = tarnis::steal(PySet_New(nullptr));
    self->return_label = slot::new_label(self);
    tarnis::call_method(self_of(self), S(strs::new_error_label));
    self->continue_label = py::none();
    self->break_label = py::none();
    self->yield_labels = py::list();
    self->exc_vars = py::none();
    self->current_except = py::none();
    self->can_trace = 0;
    self->gil_owned = 1;
    self->temp_declarations_writer = py::none();
    self->temps_allocated = py::list();
    self->temps_free = py::dict();
    self->temps_pool_key = py::dict();
    self->temps_zombie = tarnis::steal(PySet_New(nullptr));
    self->temps_static = py::dict();
    self->temps_count = 0;
    self->closure_temps = py::none();
    self->temp_collectors = py::list();
    self->declares_error_position = 0;
    self->uses_error_indicator = 0;
    self->error_without_exception = 0;
    self->has_except_star = 0;
    self->needs_refnanny = 0;
}

template <Flag flag>
PyObject* get_flag(PyObject* self, void*) {
    return PyBool_FromLong(as_funcstate(self)->*flag);
}
template <Flag flag>
int set_flag(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        as_funcstate(self)->*flag = tarnis::truth(value) ? 1 : 0;
        return 0;
    });
}

PyObject* get_label_counter(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_funcstate(self)->label_counter);
}
int set_label_counter(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
        object n = tarnis::steal(PyNumber_Index(value));
        size_t v = PyLong_AsSize_t(n.ptr());
        if (v == static_cast<size_t>(-1) && PyErr_Occurred()) tarnis::throw_error();
        as_funcstate(self)->label_counter = v;
        return 0;
    });
}

}  // namespace

void create_funcstate_type(Module& m) {
    Private& p = priv();
    using F = FunctionStateObject;
    tarnis::TypeBuilder<F> t(m, "FunctionState");
    t.immutable();
    t.gc_fields(&F::names_taken, &F::owner, &F::scope, &F::error_label, &F::labels_used, &F::return_label,
                &F::continue_label, &F::break_label, &F::yield_labels, &F::return_from_error_cleanup_label,
                &F::exc_vars, &F::current_except, &F::temp_declarations_writer, &F::temps_allocated,
                &F::temps_free, &F::temps_pool_key, &F::temps_zombie, &F::temps_static, &F::temp_collectors,
                &F::closure_temps)
        .field("owner", &F::owner)
        .field("scope", &F::scope)
        .field("error_label", &F::error_label)
        .getset("label_counter", get_label_counter, set_label_counter)
        .field("labels_used", &F::labels_used, tarnis::exact_or_none(&PySet_Type))
        .field("return_label", &F::return_label)
        .field("continue_label", &F::continue_label)
        .field("break_label", &F::break_label)
        .field("yield_labels", &F::yield_labels, {}, true)
        .field("return_from_error_cleanup_label", &F::return_from_error_cleanup_label)
        .field("exc_vars", &F::exc_vars)
        .field("current_except", &F::current_except)
        .getset("can_trace", get_flag<&F::can_trace>, set_flag<&F::can_trace>)
        .getset("gil_owned", get_flag<&F::gil_owned>, set_flag<&F::gil_owned>)
        .field("closure_temps", &F::closure_temps, {}, true)
        .getset("uses_error_indicator", get_flag<&F::uses_error_indicator>, set_flag<&F::uses_error_indicator>)
        .getset("error_without_exception", get_flag<&F::error_without_exception>,
                set_flag<&F::error_without_exception>)
        .getset("has_except_star", get_flag<&F::has_except_star>, set_flag<&F::has_except_star>)
        .getset("needs_refnanny", get_flag<&F::needs_refnanny>, set_flag<&F::needs_refnanny>);
    // The shared default of names_taken is evaluated when __init__ is made, from this temporary global.
    p.names_taken_default = tarnis::steal(PySet_New(nullptr));
    m.set(S(strs::_names_taken_default), p.names_taken_default);
    t.init("__init__(self, owner, names_taken=_names_taken_default, scope=None)", init);
    t.vtable(&funcstate_vtable);
    p.funcstate_type = t.create();
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_names_taken_default).ptr()));
}

}  // namespace code
