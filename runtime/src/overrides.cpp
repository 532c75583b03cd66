// Override look-up: the full attribute look-up, and the cached decision that lets a call skip it.
#include "tarnis/overrides.h"
#include "tarnis/function.h"

#include <unordered_map>

namespace tarnis {

namespace {

// The attribute look-up an interpreter-level call would make: null when the
// attribute found is the class's own function.
py::object looked_up(py::handle self, py::handle name, const FunctionSpec* own) {
    PyObject* attr = nullptr;
    if (PyObject_GetOptionalAttr(self.ptr(), name.ptr(), &attr) < 0) throw_error();
    if (!attr) return {};
    py::object a = steal(attr);
    PyObject* func = PyMethod_Check(attr) ? PyMethod_GET_FUNCTION(attr) : attr;
    if (is_function(func) && reinterpret_cast<FunctionObject*>(func)->spec == own) return {};
    return a;
}

bool same_name(PyObject* cached, py::handle name) {
    if (cached == name.ptr()) return true;
    return cached && PyUnicode_CheckExact(cached) && PyUnicode_CheckExact(name.ptr()) &&
           PyUnicode_Compare(cached, name.ptr()) == 0;
}

// Whether the generic look-up on instances of `type` finds the class's own
// function under `name` (an instance dictionary aside).  Runs no interpreter code.
bool type_finds_own(PyTypeObject* type, py::handle name, const FunctionSpec* own) {
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name.ptr())) return false;
    PyObject* found = _PyType_Lookup(type, name.ptr());  // borrowed
    return found && is_function(found) && reinterpret_cast<FunctionObject*>(found)->spec == own;
}

bool has_instance_dict(PyTypeObject* type) {
    return type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

}  // namespace

bool finds_own(OverrideCache& cache, py::handle self, py::handle name, const FunctionSpec* own) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (cache.version == 0 || cache.type != type || cache.version != type->tp_version_tag ||
        !same_name(cache.name, name)) {
        cache.version = 0;
        if (!PyUnstable_Type_AssignVersionTag(type)) return false;  // tags used up: look up every time
        cache.own = type_finds_own(type, name, own);
        cache.type = type;
        if (cache.name != name.ptr()) Py_XSETREF(cache.name, Py_NewRef(name.ptr()));
        cache.version = type->tp_version_tag;
    }
    if (!cache.own) return false;
    if (!has_instance_dict(type)) return true;
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) throw_error();
    int in_dict = PyDict_Contains(dict, name.ptr());
    Py_DECREF(dict);
    if (in_dict < 0) throw_error();
    return !in_dict;
}

const FunctionSpec* own_spec(PyTypeObject* cls, const char* name) {
    py::object key = steal(PyUnicode_InternFromString(name));
    PyObject* found = _PyType_Lookup(cls, key.ptr());  // borrowed
    return found && is_function(found) ? reinterpret_cast<FunctionObject*>(found)->spec : nullptr;
}

py::error_already_set with_own_traceback(const FunctionSpec* own, py::error_already_set& e) {
    e.restore();
    add_traceback_of(own);
    return py::error_already_set();
}

py::object find_override(OverrideCache& cache, py::handle self, PyTypeObject* own_type, py::handle name,
                         const FunctionSpec* own) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    // The class itself, without an instance dictionary, cannot override anything.
    if (type == own_type && type->tp_dictoffset == 0) return {};
    return finds_own(cache, self, name, own) ? py::object() : looked_up(self, name, own);
}

py::object cached_attr(AttrCache& cache, py::handle obj, py::handle name) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (cache.version == 0 || cache.type != type || cache.version != type->tp_version_tag ||
        !same_name(cache.name, name)) {
        cache.version = 0;
        Py_CLEAR(cache.value);
        if (!PyUnstable_Type_AssignVersionTag(type) || type->tp_getattro != PyObject_GenericGetAttr ||
            !PyUnicode_CheckExact(name.ptr()))
            return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
        PyObject* found = _PyType_Lookup(type, name.ptr());  // borrowed; runs no interpreter code
        if (found && !Py_TYPE(found)->tp_descr_get && !Py_TYPE(found)->tp_descr_set) cache.value = Py_NewRef(found);
        cache.type = type;
        if (cache.name != name.ptr()) Py_XSETREF(cache.name, Py_NewRef(name.ptr()));
        cache.version = type->tp_version_tag;
    }
    if (!cache.value) return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
    if (has_instance_dict(type)) {
        PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
        if (!dict) throw_error();
        PyObject* own = nullptr;
        int found = PyDict_GetItemRef(dict, name.ptr(), &own);
        Py_DECREF(dict);
        if (found < 0) throw_error();
        if (found) return steal(own);
    }
    return py::reinterpret_borrow<py::object>(cache.value);
}

py::object find_override(py::handle self, PyTypeObject* own_type, py::handle name, const FunctionSpec* own) {
    // One cache per overridable function for callers that hold none of their own.
    static auto* caches = new std::unordered_map<const FunctionSpec*, OverrideCache>;
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (type == own_type && type->tp_dictoffset == 0) return {};
    return find_override((*caches)[own], self, own_type, name, own);
}

}  // namespace tarnis
