// Override look-up: the full attribute look-up, and the cached decision that lets a call skip it.
#include "tarnis/overrides.h"
#include "tarnis/function.h"
#include "tarnis/module_attr.h"

#include <unordered_map>

// The interpreter's method look-up (exported, declared only in its internal headers): 1 with the
// class's method unbound in *method when the instance has no attribute of that name, 0 with the
// attribute found in *method otherwise, 0 with *method null on an error.
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);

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
// function under `name` (an instance dictionary aside).  A key of a class's dictionary
// that is not an exact str is compared: its __eq__ may run.
bool type_finds_own(PyTypeObject* type, py::handle name, const FunctionSpec* own) {
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name.ptr())) return false;
    PyObject* found = _PyType_Lookup(type, name.ptr());  // borrowed
    return found && is_function(found) && reinterpret_cast<FunctionObject*>(found)->spec == own;
}

}  // namespace

bool finds_own(OverrideCache& cache, py::handle self, py::handle name, const FunctionSpec* own) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    bool own_found = cache.own;
    if (!cache.stamp.holds(type) || !same_name(cache.name, name)) {
        TypeMade<bool> made = made_unchanged(type, [&] { return type_finds_own(type, name, own); });
        own_found = made.value;  // what this call's look-up found, kept only when the type held still
        if (made.kept()) {
            if (cache.name != name.ptr()) Py_XSETREF(cache.name, Py_NewRef(name.ptr()));  // an exact str: no finaliser
            cache.stamp = made.stamp;
            cache.own = own_found;
        }
    }
    if (!own_found) return false;
    if (!has_instance_dict(type)) return true;
    // The interpreter's method look-up reads an instance's attributes where they are, in its
    // inline values or its dictionary, without making a dictionary for it.  It reports the
    // class's function unbound only when the instance has no attribute of that name.
    PyObject* method = nullptr;
    int unbound = _PyObject_GetMethod(self.ptr(), name.ptr(), &method);
    if (!method) throw_error();
    Py_DECREF(method);
    return unbound == 1;
}

const FunctionSpec* own_spec(PyTypeObject* cls, const char* name) {
    py::object key = steal(PyUnicode_InternFromString(name));
    PyObject* found = _PyType_Lookup(cls, key.ptr());  // borrowed
    return found && is_function(found) ? reinterpret_cast<FunctionObject*>(found)->spec : nullptr;
}

void bind_own(OwnMethod& own, PyTypeObject* cls, const char* name) {
    own.spec = own_spec(cls, name);
    own.function_type = function_type();
}

py::error_already_set with_own_traceback(const FunctionSpec* own, py::error_already_set& e) {
    e.restore();
    add_traceback_of(own);
    return py::error_already_set();
}

py::object find_override(OverrideCache& cache, py::handle self, PyTypeObject* own_type, py::handle name,
                         const FunctionSpec* own) {
    (void)own_type;  // a replacement on the class itself is an override too
    return finds_own(cache, self, name, own) ? py::object() : looked_up(self, name, own);
}

py::object find_override(py::handle self, PyTypeObject* own_type, py::handle name, const FunctionSpec* own) {
    // One cache per overridable function for callers that hold none of their own.
    static auto* caches = new std::unordered_map<const FunctionSpec*, OverrideCache>;
    return find_override((*caches)[own], self, own_type, name, own);
}

py::object module_attr(py::handle module, py::handle name) {
    PyObject* m = module.ptr();
    if (PyModule_CheckExact(m) && PyUnicode_CheckExact(name.ptr()) && !_PyType_Lookup(&PyModule_Type, name.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(PyModule_GetDict(m), name.ptr(), &value) < 0) throw_error();
        if (value) return steal(value);
    }
    return steal(PyObject_GetAttr(m, name.ptr()));
}

}  // namespace tarnis
