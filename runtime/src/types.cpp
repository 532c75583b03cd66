// Type creation, type import with size checks and C method tables (override look-up: overrides.cpp).
#include "tarnis/types.h"

#include <cstring>

namespace tarnis {

FieldCheck exact_or_none(PyTypeObject* type) {
    return [type](py::handle v) { expect_exact(v, type, true); };
}
FieldCheck instance_or_none(PyTypeObject* type) {
    return [type](py::handle v) { expect_instance(v, type, true); };
}

PyTypeObject* create_type(Module& m, const std::string& qualified, const std::string& short_name, const std::string& doc,
                          unsigned long flags, Py_ssize_t basicsize, PyTypeObject* base, std::vector<PyGetSetDef>& getset,
                          std::vector<PyType_Slot>& slots, void* vtable, const std::vector<const FunctionSpec*>& methods,
                          bool bind_attribute) {
    // The spec, its name and the getset table must outlive the type.
    auto* name = new std::string(qualified);
    auto* gs = new std::vector<PyGetSetDef>(getset);
    gs->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    auto* sl = new std::vector<PyType_Slot>(slots);
    auto* docstr = doc.empty() ? nullptr : new std::string(doc);
    if (docstr) sl->push_back({Py_tp_doc, const_cast<char*>(docstr->c_str())});
    sl->push_back({Py_tp_getset, gs->data()});
    sl->push_back({0, nullptr});
    // The interpreter makes no immutable type over a mutable base, since a change to the base reaches the
    // type through inheritance.  That is what the base's own rule asks for: such a type is made mutable and
    // flagged immutable once made, so that only its own attributes are fixed.
    const bool flag_when_made = (flags & Py_TPFLAGS_IMMUTABLETYPE) && base && !(base->tp_flags & Py_TPFLAGS_IMMUTABLETYPE);
    if (flag_when_made) flags &= ~Py_TPFLAGS_IMMUTABLETYPE;
    auto* spec = new PyType_Spec{name->c_str(), static_cast<int>(basicsize), 0, static_cast<unsigned int>(flags), sl->data()};
    py::object bases = base ? steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(base))) : py::object();
    py::object type = steal(PyType_FromModuleAndSpec(m.module.ptr(), spec, bases ? bases.ptr() : nullptr));
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (vtable) publish_vtable(t, vtable);
    PyObject* dict = PyType_GetDict(t);  // new reference
    py::object owned_dict = steal(dict);
    for (const FunctionSpec* spec_ : methods) {
        py::object f = make_function(spec_, m.name, m.dict);
        check(PyDict_SetItemString(dict, spec_->sig.name.c_str(), f.ptr()));
    }
    PyType_Modified(t);
    if (flag_when_made) t->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    if (bind_attribute) m.set(short_name.c_str(), type);
    return reinterpret_cast<PyTypeObject*>(release(type));  // the module keeps it for the process
}

void set_class_attr(PyTypeObject* type, py::handle name, py::handle value) {
    py::object dict = steal(PyType_GetDict(type));
    check(PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()));
    PyType_Modified(type);
}

void publish_vtable(PyTypeObject* type, void* table) {
    py::object capsule = steal(PyCapsule_New(table, nullptr, nullptr));
    set_class_attr(type, steal(PyUnicode_FromString("__ovx_vtable__")), capsule);
}

void* vtable_of(PyTypeObject* type) {
    py::object dict = steal(PyType_GetDict(type));
    py::object key = steal(PyUnicode_FromString("__ovx_vtable__"));
    // A missing entry is the look-up's KeyError; an entry that is not a capsule
    // is the capsule's own error.
    py::object capsule = steal(PyObject_GetItem(dict.ptr(), key.ptr()));
    void* p = PyCapsule_GetPointer(capsule.ptr(), nullptr);
    if (!p) {
        if (PyErr_Occurred()) throw_error();
        raise(PyExc_RuntimeError, "invalid vtable found for imported type");
    }
    return p;
}

PyObject* abstract_new(PyTypeObject* type) {
    py::object no_args = steal(PyTuple_New(0));
    return PyBaseObject_Type.tp_new(type, no_args.ptr(), nullptr);
}

PyTypeObject* import_type(const char* module_name, const char* class_name, size_t expected_size, SizeCheck mode) {
    py::object mod = steal(PyImport_ImportModule(module_name));
    py::object obj = steal(PyObject_GetAttrString(mod.ptr(), class_name));
    if (!PyType_Check(obj.ptr()))
        raise(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, class_name);
    auto* t = reinterpret_cast<PyTypeObject*>(obj.ptr());
    Py_ssize_t size = t->tp_basicsize;
    // Instances that carry items have room for at least one, aligned to 8.
    Py_ssize_t item = t->tp_itemsize;
    if (item > 0 && item < 8) item = 8;
    const auto expected = static_cast<Py_ssize_t>(expected_size);
    if (mode == SizeCheck::error_if_smaller) {
        if (size + item < expected)
            raise(PyExc_ValueError,
                  "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C header, got %zd "
                  "from PyObject",
                  module_name, class_name, expected, size + item);
        if (size > expected)
            check(PyErr_WarnFormat(nullptr, 0,
                                   "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from "
                                   "C header, got %zd from PyObject",
                                   module_name, class_name, expected, size));
    }
    return reinterpret_cast<PyTypeObject*>(release(obj));
}

}  // namespace tarnis
