// Filling an AttrCache: where a plain instance keeps the name, read from the interpreter's own layout
// (interpreter_layout.h).
#define Py_BUILD_CORE 1
#include "tarnis/instance_attrs.h"

#include "interpreter_layout.h"

#include <cstddef>
#include <cstring>

namespace tarnis::attr_detail {

namespace {

// Where instances of `type` keep their attributes: the kind of read for a name with the
// class value `found` (null: none), and the offsets it needs.  Reads only.
void place(AttrCache& c, PyTypeObject* type, PyObject* name, bool found) {
    c.kind = instance_dict;
    if (!has_instance_dict(type)) {
        c.kind = found ? class_only : full;
        return;
    }
#ifndef Py_GIL_DISABLED
    if (!layout::matches_running_interpreter() || !(type->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return;
    PyDictKeysObject* keys = layout::shared_keys(type);
    if (!keys || keys->dk_kind != DICT_KEYS_SPLIT) return;
    Py_ssize_t values = type->tp_basicsize;
    c.valid_at = values + offsetof(PyDictValues, valid);
    c.capacity_at = values + offsetof(PyDictValues, capacity);
    Py_ssize_t index = layout::shared_key_index(keys, name);
    if (index >= 0 && index < SHARED_KEYS_MAX_SIZE) {
        c.kind = slot;
        c.index = static_cast<unsigned char>(index);
        c.slot_at = values + offsetof(PyDictValues, values) + index * static_cast<Py_ssize_t>(sizeof(PyObject*));
    } else if (index < 0 && found) {
        c.kind = not_in_keys;
        c.key_count = &keys->dk_nentries;
        c.key_count_seen = keys->dk_nentries;
    }
#endif
}

// Refills the cache for o's type.  Nothing here runs interpreter code until the cache is
// complete: the class look-up is _PyType_Lookup's (exact-string keys, no calls), and the
// value the cache held before is released only at the end.  For `class_object` the cache
// keeps the class's object itself, a non-data descriptor included.
void fill(AttrCache& c, PyObject* o, PyObject* name, bool class_object) {
    PyObject* old = c.value;
    c.value = nullptr;
    c.stamp.clear();
    c.kind = full;
    c.value_class.clear();
    struct Release {
        PyObject* p;
        ~Release() { Py_XDECREF(p); }
    } release{old};

    PyTypeObject* type = Py_TYPE(o);
    if (!PyUnicode_CheckExact(name) || !PyUnstable_Type_AssignVersionTag(type)) return;  // tags used up
    if (c.name != name) Py_XSETREF(c.name, Py_NewRef(name));  // exact strings: no finaliser
    bool found = false;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* attr = _PyType_Lookup(type, name);  // borrowed
        PyTypeObject* attr_type = attr ? Py_TYPE(attr) : nullptr;
        if (attr && ((!class_object && attr_type->tp_descr_get) || attr_type->tp_descr_set)) {
            // A descriptor decides: the full look-up, until the descriptor's class changes.
            if (!(attr_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && PyUnstable_Type_AssignVersionTag(attr_type)) {
                c.value = Py_NewRef(attr);
                c.value_class.stamp(attr_type);
            }
        } else if (attr && !(attr_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) &&
                   !PyUnstable_Type_AssignVersionTag(attr_type)) {
            // A class of the value that can change without a tag to watch it by.
        } else {
            found = attr != nullptr;
            if (found) {
                c.value = Py_NewRef(attr);
                if (!(attr_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) c.value_class.stamp(attr_type);
            }
            place(c, type, name, found);
        }
    }
    c.stamp.stamp(type);
}

bool stale(const AttrCache& c, PyObject* o, PyObject* name) {
    return name != c.name || !matches(c, o) || (c.kind == not_in_keys && *c.key_count != c.key_count_seen);
}

// The combined table of exact-string keys of an exact dict, null for any other kind of dict.
PyDictKeysObject* unicode_table(PyObject* dict) {
    if (!PyDict_CheckExact(dict)) return nullptr;
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    return !d->ma_values && DK_IS_UNICODE(d->ma_keys) ? d->ma_keys : nullptr;
}

// The value under `name` at the cache's hint in such a table (borrowed), null when the hint does not hold it.
// A key found by identity is the key: no comparison runs.
PyObject* at_hint(const AttrCache& c, PyObject* dict, PyObject* name) {
    PyDictKeysObject* keys = unicode_table(dict);
    if (!keys || c.dict_hint >= keys->dk_nentries) return nullptr;
    PyDictUnicodeEntry& e = DK_UNICODE_ENTRIES(keys)[c.dict_hint];
    return e.me_key == name ? e.me_value : nullptr;
}

// Moves the hint to the entry that holds `name` with `value`, when the table has one.
void move_hint(AttrCache& c, PyObject* dict, PyObject* name, PyObject* value) {
    PyDictKeysObject* keys = unicode_table(dict);
    if (!keys) return;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0, n = keys->dk_nentries; i < n; ++i) {
        if (entries[i].me_value == value && entries[i].me_key == name) {
            c.dict_hint = i;
            return;
        }
    }
}

// The generic read where the class has no descriptor for the name (its plain value, if any, in the cache):
// the instance's own dictionary when its values no longer live inline, else the class's value.
PyObject* from_instance_dict(AttrCache& c, PyObject* o, PyObject* name) {
#ifndef Py_GIL_DISABLED
    PyTypeObject* type = Py_TYPE(o);
    if (!layout::matches_running_interpreter()) return PyObject_GenericGetAttr(o, name);
    PyObject* dict = nullptr;
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && _PyObject_InlineValues(o)->valid)
            return PyObject_GenericGetAttr(o, name);
        dict = reinterpret_cast<PyObject*>(_PyObject_GetManagedDict(o));
    } else if (type->tp_dictoffset > 0) {
        dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + type->tp_dictoffset);
    } else {
        return PyObject_GenericGetAttr(o, name);
    }
    // Held across the look-up, which may run a key's __eq__ and with it a refill of this cache.
    PyObject* class_value = Py_XNewRef(c.value);
    struct Release {
        PyObject* p;
        ~Release() { Py_XDECREF(p); }
    } release{class_value};
    if (dict) {
        if (PyObject* v = at_hint(c, dict, name)) return Py_NewRef(v);
        PyObject* v = nullptr;
        Py_INCREF(dict);  // a key's __eq__ may replace the instance's dictionary
        int found = PyDict_GetItemRef(dict, name, &v);
        if (found > 0) move_hint(c, dict, name, v);
        Py_DECREF(dict);
        if (found != 0) return found > 0 ? v : nullptr;
    }
    if (class_value) return Py_NewRef(class_value);
#endif
    return PyObject_GenericGetAttr(o, name);
}

}  // namespace

PyObject* read_slow(AttrCache& c, PyObject* o, PyObject* name) {
    if (stale(c, o, name)) fill(c, o, name, false);
    if (name == c.name && matches(c, o)) {
        if (PyObject* v = served(c, o)) return Py_NewRef(v);
        if (c.kind == instance_dict || c.kind == slot || c.kind == not_in_keys) return from_instance_dict(c, o, name);
    }
    return PyObject_GetAttr(o, name);
}

bool holds_own_value(AttrCache& c, PyObject* o, PyObject* name, PyObject* value) noexcept {
#ifndef Py_GIL_DISABLED
    PyTypeObject* type = Py_TYPE(o);
    if (type->tp_setattro != PyObject_GenericSetAttr || !layout::matches_running_interpreter()) return false;
    if (stale(c, o, name)) return false;
    // The kinds filled only where the class holds no descriptor under the name.
    if (c.kind == slot) {
        const char* base = reinterpret_cast<const char*>(o);
        return *reinterpret_cast<const uint8_t*>(base + c.valid_at) &&
               *reinterpret_cast<const uint8_t*>(base + c.capacity_at) > c.index &&
               *reinterpret_cast<PyObject* const*>(base + c.slot_at) == value;
    }
    if (c.kind != instance_dict && c.kind != not_in_keys) return false;
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && _PyObject_InlineValues(o)->valid) return false;
    PyObject* dict = reinterpret_cast<PyObject*>(_PyObject_GetManagedDict(o));
    return dict && at_hint(c, dict, name) == value;
#else
    return false;
#endif
}

}  // namespace tarnis::attr_detail

namespace tarnis {

PyObject* item_at_hint(Py_ssize_t hint, PyObject* dict, PyObject* key) noexcept {
#ifndef Py_GIL_DISABLED
    if (!PyDict_CheckExact(dict) || !layout::matches_running_interpreter()) return nullptr;
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    PyDictKeysObject* keys = d->ma_keys;
    if (d->ma_values || hint < 0 || hint >= keys->dk_nentries) return nullptr;
    if (DK_IS_UNICODE(keys)) {
        PyDictUnicodeEntry& e = DK_UNICODE_ENTRIES(keys)[hint];
        if (e.me_key == key) return e.me_value;
        // Exact strings compare without running code: equal when their lengths, kinds and characters are.
        PyObject* k = e.me_key;
        if (!k || !PyUnicode_CheckExact(key) || PyUnicode_GET_LENGTH(k) != PyUnicode_GET_LENGTH(key) ||
            PyUnicode_KIND(k) != PyUnicode_KIND(key))
            return nullptr;
        size_t bytes = static_cast<size_t>(PyUnicode_GET_LENGTH(k)) * PyUnicode_KIND(k);
        return std::memcmp(PyUnicode_DATA(k), PyUnicode_DATA(key), bytes) == 0 ? e.me_value : nullptr;
    }
    PyDictKeyEntry& e = DK_ENTRIES(keys)[hint];
    return e.me_key == key ? e.me_value : nullptr;
#else
    return nullptr;
#endif
}

void remember_item(Py_ssize_t& hint, PyObject* dict, PyObject* key, PyObject* value) noexcept {
#ifndef Py_GIL_DISABLED
    if (!PyDict_CheckExact(dict) || !layout::matches_running_interpreter()) return;
    auto* d = reinterpret_cast<PyDictObject*>(dict);
    PyDictKeysObject* keys = d->ma_keys;
    if (d->ma_values) return;
    for (Py_ssize_t i = 0, n = keys->dk_nentries; i < n; ++i) {
        PyObject* k = DK_IS_UNICODE(keys) ? DK_UNICODE_ENTRIES(keys)[i].me_key : DK_ENTRIES(keys)[i].me_key;
        PyObject* v = DK_IS_UNICODE(keys) ? DK_UNICODE_ENTRIES(keys)[i].me_value : DK_ENTRIES(keys)[i].me_value;
        if (v == value && k && item_at_hint(i, dict, key) == value) {
            hint = i;
            return;
        }
    }
#endif
}

}  // namespace tarnis

namespace tarnis::attr_detail {

PyObject* class_attr_slow(ClassAttrCache& c, PyObject* o, PyObject* name) noexcept {
    if (stale(c, o, name)) fill(c, o, name, true);
    return name == c.name ? unshadowed(c, o) : nullptr;
}

}  // namespace tarnis::attr_detail

namespace tarnis {

bool lacks_own_attr(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    if (!has_instance_dict(type)) return true;
#ifndef Py_GIL_DISABLED
    if (!PyUnicode_CheckExact(name) || !layout::matches_running_interpreter()) return false;
    PyObject* dict = nullptr;
    if (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        if ((type->tp_flags & Py_TPFLAGS_INLINE_VALUES) && _PyObject_InlineValues(self)->valid) {
            PyDictKeysObject* keys = layout::shared_keys(type);
            if (!keys || keys->dk_kind != DICT_KEYS_SPLIT) return false;
            Py_ssize_t index = layout::shared_key_index(keys, name);
            PyDictValues* values = _PyObject_InlineValues(self);
            return index < 0 || index >= values->capacity || !values->values[index];
        }
        dict = reinterpret_cast<PyObject*>(_PyObject_GetManagedDict(self));
    } else if (type->tp_dictoffset > 0) {
        dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + type->tp_dictoffset);
    } else {
        return false;
    }
    if (!dict) return true;
    Py_INCREF(dict);  // a key's __eq__ may replace the instance's dictionary
    int found = PyDict_Contains(dict, name);
    Py_DECREF(dict);
    if (found < 0) throw_error();
    return found == 0;
#else
    return false;
#endif
}

}  // namespace tarnis
