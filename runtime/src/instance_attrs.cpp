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

// What one look-up of the name on o's type found, in the cache's form, holding its own reference to the
// class's value.  Its stamp is the one taken before the look-up, and only when the type held it throughout:
// a look-up in a class's dictionary compares keys that are not exact strings, whose __eq__ may change the
// class or read the name at the same call site again.  Unstamped, it still tells how this one read goes.
struct Filled {
    AttrCache made;
    PyObject* released = nullptr;  // a reference given up at the end
    Filled() = default;
    Filled(const Filled&) = delete;
    ~Filled() {
        Py_XDECREF(made.value);
        Py_XDECREF(released);
    }
};

// Fills f for o's type.  For `class_object` it keeps the class's object itself, a non-data descriptor
// included.  Interpreter code runs only inside the class look-up.
void look_up(Filled& f, PyObject* o, PyObject* name, bool class_object) {
    AttrCache& c = f.made;
    PyTypeObject* type = Py_TYPE(o);
    c.name = name;  // borrowed: the caller holds it
    TypeStamp before;
    if (!PyUnicode_CheckExact(name) || !before.stamp(type)) return;  // tags used up: the full look-up every time
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* attr = _PyType_LookupRef(type, name);
        PyTypeObject* attr_type = attr ? Py_TYPE(attr) : nullptr;
        if (attr && ((!class_object && attr_type->tp_descr_get) || attr_type->tp_descr_set)) {
            // A descriptor decides: the full look-up, until the descriptor's class changes.
            if (!(attr_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) && PyUnstable_Type_AssignVersionTag(attr_type)) {
                c.value = attr;
                attr = nullptr;
                c.value_class.stamp(attr_type);
            }
        } else if (attr && !(attr_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) &&
                   !PyUnstable_Type_AssignVersionTag(attr_type)) {
            // A class of the value that can change without a tag to watch it by.
        } else {
            bool found = attr != nullptr;
            if (found) {
                c.value = attr;
                attr = nullptr;
                if (!(attr_type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE)) c.value_class.stamp(attr_type);
            }
            place(c, type, name, found);
        }
        if (attr) {
            // Not kept (a descriptor of a class that cannot change or has no tag to watch it by, read
            // through the full look-up): released with f, once the cache is whole.
            c.kind = full;
            f.released = attr;
        }
    }
    if (before.holds()) c.stamp = before;
}

// Refills the cache for o's type with what was found, in one step, when the type held still while it was
// looked up; what the cache held before is released only at the end.
void fill(AttrCache& c, Filled& f, PyObject* o, PyObject* name, bool class_object) {
    look_up(f, o, name, class_object);
    if (!f.made.stamp.version) return;
    PyObject* old_value = c.value;
    PyObject* old_name = c.name;
    Py_ssize_t hint = c.dict_hint;
    c = f.made;
    c.dict_hint = hint;
    c.name = Py_NewRef(name);
    Py_XINCREF(c.value);
    Py_XDECREF(old_name);  // exact strings: no finaliser
    Py_XDECREF(old_value);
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
PyObject* at_hint(Py_ssize_t hint, PyObject* dict, PyObject* name) {
    PyDictKeysObject* keys = unicode_table(dict);
    if (!keys || hint >= keys->dk_nentries) return nullptr;
    PyDictUnicodeEntry& e = DK_UNICODE_ENTRIES(keys)[hint];
    return e.me_key == name ? e.me_value : nullptr;
}

// Moves the hint to the entry that holds `name` with `value`, when the table has one.
void move_hint(Py_ssize_t& hint, PyObject* dict, PyObject* name, PyObject* value) {
    PyDictKeysObject* keys = unicode_table(dict);
    if (!keys) return;
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t i = 0, n = keys->dk_nentries; i < n; ++i) {
        if (entries[i].me_value == value && entries[i].me_key == name) {
            hint = i;
            return;
        }
    }
}

// The generic read where the class has no descriptor for the name (its plain value, if any, in the cache):
// the instance's own dictionary when its values no longer live inline, else the class's value.  `hint` is the
// call site's, kept in its cache.
PyObject* from_instance_dict(const AttrCache& c, Py_ssize_t& hint, PyObject* o, PyObject* name) {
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
        if (PyObject* v = at_hint(hint, dict, name)) return Py_NewRef(v);
        PyObject* v = nullptr;
        Py_INCREF(dict);  // a key's __eq__ may replace the instance's dictionary
        int found = PyDict_GetItemRef(dict, name, &v);
        if (found > 0) move_hint(hint, dict, name, v);
        Py_DECREF(dict);
        if (found != 0) return found > 0 ? v : nullptr;
    }
    if (class_value) return Py_NewRef(class_value);
#endif
    return PyObject_GenericGetAttr(o, name);
}

}  // namespace

// The read of o.name by what c says of o's type (its stamp aside: the caller has checked it, or c was filled by
// this very read).
PyObject* read_by(const AttrCache& c, Py_ssize_t& hint, PyObject* o, PyObject* name) {
    if (PyObject* v = placed<false>(c, o)) return Py_NewRef(v);
    if (c.kind == instance_dict || c.kind == slot || c.kind == not_in_keys) return from_instance_dict(c, hint, o, name);
    return PyObject_GetAttr(o, name);
}

PyObject* read_slow(AttrCache& c, PyObject* o, PyObject* name) {
    if (!stale(c, o, name)) return read_by(c, c.dict_hint, o, name);
    // This read goes by what its own look-up found, whether or not the cache could keep it.
    Filled f;
    fill(c, f, o, name, false);
    return read_by(f.made, c.dict_hint, o, name);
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
    return dict && at_hint(c.dict_hint, dict, name) == value;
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
    if (!stale(c, o, name)) return unshadowed(c, o);
    Filled f;
    fill(c, f, o, name, true);
    if (f.made.stamp.version) return unshadowed(c, o);  // borrowed from the cache
    // Not kept: this call goes by what its own look-up found, as the interpreter's one look-up would.
    PyObject* found = placed<true>(f.made, o);
    PyObject* before = c.passing;
    c.passing = Py_XNewRef(found);
    Py_XDECREF(before);
    return found;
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
