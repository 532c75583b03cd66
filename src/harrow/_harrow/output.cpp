// output: the marker of a stored-procedure output parameter.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

namespace {
PyObject* get_type(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Output*>(self)->type.ptr()); }
PyObject* get_value(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Output*>(self)->value.ptr()); }
}  // namespace

void make_output_type(tarnis::Module& m) {
    tarnis::TypeBuilder<Output> t(m, "output");
    t.subclassable();
    // Both fields can hold any Python object, even one that refers back to this one, so the
    // garbage collector has to see them.
    t.gc_fields(&Output::type, &Output::value);
    t.init("__init__(self, param_type, value=None)", [](Output* self, tarnis::Call& c) {
        // c[0] is self, so the parameters start at 1.
        self->type = tarnis::borrow(c[1].ptr());
        self->value = tarnis::borrow(c[2].ptr());
    });
    // With no setter given, type and value are read-only from Python.
    t.getset("type", &get_type, nullptr, nullptr);
    t.getset("value", &get_value, nullptr, nullptr);
    // Methods are added before create makes the type, while setup_reduce works on the finished
    // type.
    bind_output_pickling(t);
    priv().output_type = t.create();
    tarnis::setup_reduce(priv().output_type);
}

}  // namespace harrow
