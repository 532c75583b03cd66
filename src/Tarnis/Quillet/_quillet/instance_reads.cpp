// What a rendering reads of its template: the by-name method decisions and plain attributes.
//
// Template instances keep their attributes in a managed dictionary. Asked for through
// PyObject_GenericGetDict, that dictionary is the one the interpreter's own look-ups read, so one
// dictionary look-up answers whether the instance holds an attribute, in place of the generic
// attribute machinery each time.
#include "quillet.h"

namespace quillet {

namespace {

bool managed_dict(PyTypeObject* type) { return (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0; }

object instance_dict(handle self) { return tarnis::steal(PyObject_GenericGetDict(self.ptr(), nullptr)); }

}  // namespace

bool runs_own(Private::OwnMethod& own, handle self, handle name) {
    if (!own.spec) return false;
    PyTypeObject* type = Py_TYPE(self.ptr());
    tarnis::OverrideCache& cache = own.cache;
    // The shared decision decides anew (and caches) for a new type, a changed class or another name.
    if (cache.version == 0 || cache.type != type || cache.version != type->tp_version_tag ||
        cache.name != name.ptr() || !managed_dict(type))
        return tarnis::finds_own(cache, self, name, own.spec);
    if (!cache.own) return false;
    // The class's function is no data descriptor: any instance attribute of that name hides it.
    return !tarnis::check(PyDict_Contains(instance_dict(self).ptr(), name.ptr()));
}

object instance_attr(Private::AttrRead& read, handle self, handle name) {
    PyTypeObject* type = Py_TYPE(self.ptr());
    if (read.version == 0 || read.type != type || read.version != type->tp_version_tag) {
        read.version = 0;
        Py_CLEAR(read.class_value);
        if (!PyUnstable_Type_AssignVersionTag(type)) return tarnis::attr(self, name);
        PyObject* found = _PyType_Lookup(type, name.ptr());  // borrowed; runs no interpreter code
        read.plain = type->tp_getattro == PyObject_GenericGetAttr && managed_dict(type) &&
                     (!found || (!Py_TYPE(found)->tp_descr_get && !Py_TYPE(found)->tp_descr_set));
        read.class_value = read.plain ? Py_XNewRef(found) : nullptr;
        read.type = type;
        read.version = type->tp_version_tag;
    }
    // A class value whose own class has since become a descriptor takes the full read.
    if (!read.plain ||
        (read.class_value && (Py_TYPE(read.class_value)->tp_descr_get || Py_TYPE(read.class_value)->tp_descr_set)))
        return tarnis::attr(self, name);
    // With no descriptor in the class, the generic read finds the instance's value, else the class's.
    PyObject* value = nullptr;
    if (tarnis::check(PyDict_GetItemRef(instance_dict(self).ptr(), name.ptr(), &value))) return tarnis::steal(value);
    if (read.class_value) return tarnis::borrow(read.class_value);
    return tarnis::attr(self, name);  // the interpreter's AttributeError
}

}  // namespace quillet
