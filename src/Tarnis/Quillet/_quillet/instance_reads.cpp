// What a rendering reads of its template: the by-name method decisions and plain attributes.
//
// Template instances keep their attributes in a managed dictionary. Asked for through
// PyObject_GenericGetDict, that dictionary is the one the interpreter's own look-ups read, so one
// dictionary look-up answers whether the instance holds an attribute, in place of the generic
// attribute machinery each time. Each dictionary read is watched: the watcher counts every change
// of a watched dictionary (its deallocation included), so a look-up's result is kept until the
// count moves or the instance has another dictionary.
#include "quillet.h"

namespace quillet {

namespace {

bool managed_dict(PyTypeObject* type) { return (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0; }

int count_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++priv().dict_epoch;
    return 0;
}

// The instance's dictionary (a new reference), made when the instance has none yet.
PyObject* instance_dict(handle self) {
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) tarnis::throw_error();
    return dict;
}

// What `read` kept of `dict` when it still holds: the dictionary is the one read and no watched
// dictionary has changed since.
inline bool kept(const Private::DictRead& read, PyObject* dict) {
    const Private& p = priv();
    return read.dict == dict && read.epoch == p.dict_epoch && p.dict_watcher >= 0;
}

// dict.get(name) as the interpreter's instance look-up makes it (a null object when absent),
// looked up now and kept in `read`. Takes over the reference to `dict`.
object look_up(Private::DictRead& read, PyObject* dict, handle name) {
    object owner = tarnis::steal(dict);
    Private& p = priv();
    read.dict = nullptr;
    bool watched = p.dict_watcher >= 0 && PyDict_Watch(p.dict_watcher, dict) == 0;
    if (!watched) PyErr_Clear();
    // Taken before the look-up: a key's __eq__ that changes the dictionary leaves the result stale.
    unsigned long long epoch = p.dict_epoch;
    PyObject* value = nullptr;
    tarnis::check(PyDict_GetItemRef(dict, name.ptr(), &value));
    object found = py::reinterpret_steal<object>(value);
    // Kept borrowed: the dictionary holds the value for as long as the count stands still.
    if (watched) read = {dict, epoch, value};
    return found;
}

}  // namespace

void watch_instance_dicts() {
    Private& p = priv();
    p.dict_watcher = PyDict_AddWatcher(count_change);
    if (p.dict_watcher < 0) PyErr_Clear();
}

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
    PyObject* dict = instance_dict(self);
    if (kept(own.instance, dict)) {
        Py_DECREF(dict);
        return !own.instance.value;
    }
    return !look_up(own.instance, dict, name);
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
    PyObject* class_value = read.class_value;
    if (!read.plain || (class_value && (Py_TYPE(class_value)->tp_descr_get || Py_TYPE(class_value)->tp_descr_set)))
        return tarnis::attr(self, name);
    // With no descriptor in the class, the generic read finds the instance's value, else the class's.
    PyObject* dict = instance_dict(self);
    if (kept(read.instance, dict)) {
        Py_DECREF(dict);
        if (read.instance.value) return tarnis::borrow(read.instance.value);
    } else if (object value = look_up(read.instance, dict, name)) {
        return value;
    }
    if (class_value) return tarnis::borrow(class_value);
    return tarnis::attr(self, name);  // the interpreter's AttributeError
}

}  // namespace quillet
