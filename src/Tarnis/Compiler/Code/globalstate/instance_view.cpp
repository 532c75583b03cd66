// What the pools read on every request, known without a look-up while nothing it came from has changed: of a
// GlobalState, its pool dictionaries and whether a by-name call runs GlobalState's own method (kept while the
// class keeps its stamp and the instance's attribute dictionary is unchanged); of a module, the values its
// dictionary holds.  Dictionaries are watched through the records of the process's one dict watcher.
#include "globalstate.h"

#include "tarnis/function.h"
#include "tarnis/overrides.h"

namespace code::globalstate {

InstanceView instance_view;
ModuleValueSet module_values[size_t{1} << module_value_set_bits];

namespace {

constexpr size_t own_method_count = 8;
constexpr size_t field_count = 4;
static_assert(sizeof(InstanceView::values) == field_count * sizeof(PyObject*));
static_assert(own_method_count <= sizeof(InstanceView::own) * 8);

handle own_method_name(OwnMethod m) {
    switch (m) {
        case OwnMethod::get_py_string_const: return S(strs::get_py_string_const);
        case OwnMethod::get_string_const: return S(strs::get_string_const);
        case OwnMethod::new_string_const: return S(strs::new_string_const);
        case OwnMethod::new_string_const_cname: return S(strs::new_string_const_cname);
        case OwnMethod::new_num_const: return S(strs::new_num_const);
        case OwnMethod::new_num_const_cname: return S(strs::new_num_const_cname);
        case OwnMethod::new_const_cname: return S(strs::new_const_cname);
        case OwnMethod::unique_const_cname: return unique_const_cname_name();
    }
    return S(strs::get_py_string_const);
}

handle field_name(Field f) {
    switch (f) {
        case Field::string_const_index: return S(strs::string_const_index);
        case Field::const_cnames_used: return S(strs::const_cnames_used);
        case Field::num_const_index: return S(strs::num_const_index);
        case Field::written_tables: return S(strs::written_tables);
    }
    return S(strs::string_const_index);
}

// GlobalState's compiled methods that the pools call by name, and the decision of each without the view.
const tarnis::FunctionSpec* own_specs[own_method_count] = {};
tarnis::OverrideCache own_caches[own_method_count];

using View = InstanceView;
View& view = instance_view;

// Where the instance keeps its attribute dictionary, made if it has none yet.
PyObject** dict_slot(PyObject* self) {
    PyObject** slot = _PyObject_GetDictPtr(self);
    if (!slot || !*slot) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no attribute dictionary");
        tarnis::throw_error();
    }
    return slot;
}

bool finds_function(PyTypeObject* type, handle name, const tarnis::FunctionSpec* spec) {
    PyObject* found = _PyType_Lookup(type, name.ptr());  // borrowed; a key that is not an exact str is compared
    return spec && found && tarnis::is_function(found) &&
           reinterpret_cast<tarnis::FunctionObject*>(found)->spec == spec;
}

// The view of self, or null where it cannot be had (then every read takes the attribute protocol).
View* view_of(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // The dictionary of the instance is the one the view was made from, unless `__dict__` was assigned since
    // (which changes it at the slot); the same dictionary under another instance gives the same reads.
    if (view.holds(self)) {
        if (view.self == self ? *view.slot == view.dict : *dict_slot(self) == view.dict) return &view;
    }
    if (type->tp_getattro != PyObject_GenericGetAttr || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    PyObject** slot = dict_slot(self);
    PyObject* dict = *slot;
    tarnis::WatchedEntry* record = tarnis::watch_dict(dict);
    if (!record) return nullptr;  // no watcher to be had: every read takes the attribute protocol
    View made{};
    made.record = record;
    made.seen = record->changes;
    made.dict = dict;
    made.self = self;
    made.slot = slot;
    // Stamped and watched first, then read, and kept only when nothing changed meanwhile: a key's __eq__ run
    // by a look-up may change the dictionary or the class, or make a request that makes the view anew.
    object held = tarnis::borrow(dict);  // such code may replace the instance's dictionary
    made.stamp = tarnis::made_unchanged(type, [&] {
        for (size_t f = 0; f < field_count; ++f) {
            handle name = field_name(static_cast<Field>(f));
            if (!_PyType_Lookup(type, name.ptr())) made.plain |= 1u << f;
            made.values[f] = PyDict_GetItemWithError(dict, name.ptr());
            if (!made.values[f] && PyErr_Occurred()) tarnis::throw_error();
        }
        for (size_t m = 0; m < own_method_count; ++m) {
            handle name = own_method_name(static_cast<OwnMethod>(m));
            if (!finds_function(type, name, own_specs[m])) continue;
            int present = PyDict_Contains(dict, name.ptr());
            if (present < 0) tarnis::throw_error();
            if (!present) made.own |= 1u << m;
        }
        return true;
    }).stamp;
    if (!made.stamp.version || record->changes != made.seen || *slot != dict) return nullptr;
    view = made;
    return &view;
}

}  // namespace

bool calls_own_looked_up(handle self, OwnMethod m) {
    auto i = static_cast<size_t>(m);
    if (View* v = view_of(self.ptr())) return v->own & (1u << i);
    return own_specs[i] && tarnis::finds_own(own_caches[i], self, own_method_name(m), own_specs[i]);
}

object field_looked_up(handle self, Field f) {
    auto i = static_cast<size_t>(f);
    View* v = view_of(self.ptr());
    if (v && (v->plain & (1u << i)) && v->values[i]) return tarnis::borrow(v->values[i]);
    return tarnis::attr(self, field_name(f));  // a missing attribute raises the look-up's own error
}

object optional_field_looked_up(handle self, Field f) {
    auto i = static_cast<size_t>(f);
    View* v = view_of(self.ptr());
    if (v && (v->plain & (1u << i))) return v->values[i] ? tarnis::borrow(v->values[i]) : object();
    return tarnis::optional_attr(self, field_name(f));
}

object dict_value_looked_up(handle dict_object, handle name) {
    PyObject* dict = dict_object.ptr();
    // Noted before the look-up, whose key comparisons may run code that changes the dictionary.
    tarnis::WatchedEntry* record = PyUnicode_CheckExact(name.ptr()) ? tarnis::watch_entry(dict, name.ptr()) : nullptr;
    uint64_t seen = record ? record->changes : 0;
    PyObject* found = PyDict_GetItemWithError(dict, name.ptr());
    if (!found) {
        if (PyErr_Occurred()) tarnis::throw_error();
        return object();
    }
    if (record && record->changes == seen && record->dict == dict) {
        // The pair read before moves to the second way, whose pair is dropped (an empty first way is used as it
        // is); a name released is an exact str, whose freeing runs no interpreter code.
        ModuleValue* way = module_value_set(dict, name.ptr()).way;
        if (way[0].value && !(way[0].dict == dict && way[0].name == name.ptr())) {
            Py_XSETREF(way[1].name, way[0].name);
            way[1].record = way[0].record;
            way[1].seen = way[0].seen;
            way[1].dict = way[0].dict;
            way[1].value = way[0].value;
            way[0].name = nullptr;
        }
        way[0].record = record;
        way[0].seen = seen;
        way[0].dict = dict;
        if (way[0].name != name.ptr()) Py_XSETREF(way[0].name, Py_NewRef(name.ptr()));
        way[0].value = found;
    }
    return tarnis::borrow(found);
}

void bind_own_methods(PyTypeObject* global_state) {
    for (size_t i = 0; i < own_method_count; ++i) {
        handle name = own_method_name(static_cast<OwnMethod>(i));
        own_specs[i] = tarnis::own_spec(global_state, PyUnicode_AsUTF8(name.ptr()));
    }
}

}  // namespace code::globalstate
