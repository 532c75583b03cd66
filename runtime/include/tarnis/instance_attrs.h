// obj.name read from C at one call site for about the cost of the interpreter's specialised read.
//
//     static tarnis::AttrCache cache;              // one per call site and name
//     py::object v = tarnis::cached_attr(cache, obj, S(strs::name));
//     bool on = tarnis::cached_truth(cache, obj, S(strs::flag));
//
// The result is always PyObject_GetAttr's.  While obj's type keeps the version tag the
// cache was filled for (the interpreter gives a type a new tag when an attribute of it or
// of a base changes, or its bases are replaced), the read takes the instance's own value
// from its inline values, or the class's plain value when the instance has none; an instance
// whose values have moved to a dictionary of its own is read from that dictionary (one
// look-up), then the class's plain value.  A data or non-data descriptor on the class,
// __getattr__ or __getattribute__, and anything else unusual take the full look-up.
//
// Whether a call by name may run a class's own function directly: the class's object under the
// name, kept the same way, when the instance cannot shadow it.
//
//     static tarnis::ClassAttrCache cache;
//     PyObject* f = tarnis::cached_class_attr(cache, obj, S(strs::method));  // borrowed; null: look up fully
#pragma once

#include "tarnis/guard.h"
#include "tarnis/handles.h"

#include <cstdint>

namespace tarnis {

// Whether instances of `type` may hold attributes of their own (a dictionary, or inline values).
inline bool has_instance_dict(PyTypeObject* type) {
    return type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT);
}

// The struct has no destructor so that it can live in static storage beyond the interpreter.
struct AttrCache {
    TypeStamp stamp;               // the type the cache was filled for; unstamped: nothing cached
    unsigned char kind = 0;        // attr_detail::Kind
    PyObject* name = nullptr;      // strong references
    PyObject* value = nullptr;     // the class's object under the name (served as `kind` says); null: none
    // A class of value that may change (a heap class), compared with its tag on every read:
    // it might gain or lose __get__ or __set__ without obj's type getting a new tag.
    TypeStamp value_class;         // unstamped: the value's class cannot change
    // Byte offsets in the instance: its inline values' valid flag and capacity, and the slot
    // of the name (its index in the type's shared keys).
    Py_ssize_t valid_at = 0, capacity_at = 0, slot_at = 0;
    unsigned char index = 0;
    // The entry count of the type's shared keys when the name was not among them: a new key
    // may only be appended, so while the count holds the name is still absent.
    const Py_ssize_t* key_count = nullptr;
    Py_ssize_t key_count_seen = 0;
    // Where the name was last found in an instance's own dictionary (its entry's position), tried
    // first: instances made alike keep their names in the same order.
    Py_ssize_t dict_hint = 0;
};

// The cache of cached_class_attr: filled for the class's object itself, a non-data descriptor
// (a function) included, so it never serves cached_attr.
struct ClassAttrCache : AttrCache {
    // Strong reference: the object given for the last call whose look-up could not be kept (the class
    // changed while it ran), alive until the next such call.
    PyObject* passing = nullptr;
};

namespace attr_detail {

enum Kind : unsigned char {
    full,          // PyObject_GetAttr every time
    class_only,    // the instance cannot hold attributes: the class's plain value
    slot,          // the instance's inline slot, else the class's plain value if any
    not_in_keys,   // absent from the shared keys: the class's plain value
    instance_dict, // no descriptor: the instance's dictionary when not inline values, then the class's value
};

#define TARNIS_ATTR_INLINE inline __attribute__((always_inline))

// Whether what the cache holds is still true of o's type (the name compared by the caller).
TARNIS_ATTR_INLINE bool matches(const AttrCache& c, PyObject* o) noexcept {
    return c.stamp.holds(Py_TYPE(o)) && (!c.value_class.version || c.value_class.holds(Py_TYPE(c.value)));
}

// What the cache gives for o (borrowed), or null where another look-up applies, its stamp checked by
// the caller.  A read gets the instance's inline value, else the class's plain value; the class-object
// check gets the class's object only when o cannot shadow it (its inline values hold nothing under the
// name, or it can hold no attributes at all).
template <bool class_object>
TARNIS_ATTR_INLINE PyObject* placed(const AttrCache& c, PyObject* o) noexcept {
    const char* base = reinterpret_cast<const char*>(o);
    if (c.kind == slot) {
        if (!*reinterpret_cast<const uint8_t*>(base + c.valid_at)) return nullptr;
        if (*reinterpret_cast<const uint8_t*>(base + c.capacity_at) <= c.index) return nullptr;
        PyObject* v = *reinterpret_cast<PyObject* const*>(base + c.slot_at);
        if constexpr (class_object) return v ? nullptr : c.value;
        return v ? v : c.value;
    }
    if (c.kind == not_in_keys)
        return *reinterpret_cast<const uint8_t*>(base + c.valid_at) && *c.key_count == c.key_count_seen ? c.value
                                                                                                      : nullptr;
    return c.kind == class_only ? c.value : nullptr;
}
// The same while the cache holds for o's type.
template <bool class_object>
TARNIS_ATTR_INLINE PyObject* from_cache(const AttrCache& c, PyObject* o) noexcept {
    return matches(c, o) ? placed<class_object>(c, o) : nullptr;
}
TARNIS_ATTR_INLINE PyObject* served(const AttrCache& c, PyObject* o) noexcept { return from_cache<false>(c, o); }
TARNIS_ATTR_INLINE PyObject* unshadowed(const AttrCache& c, PyObject* o) noexcept { return from_cache<true>(c, o); }

// Fills the cache where it does not match, then reads: a new reference, null with an error set.
PyObject* read_slow(AttrCache& c, PyObject* o, PyObject* name);
// Fills the cache where it does not match, then answers as cached_class_attr.  Raises nothing.
PyObject* class_attr_slow(ClassAttrCache& c, PyObject* o, PyObject* name) noexcept;
// Whether o's own storage holds exactly `value` under `name` and setting o.name = value takes the
// generic path (no __setattr__ of its own, no descriptor on the class), so that the store would
// change nothing.  Runs no interpreter code; false whenever unsure.
bool holds_own_value(AttrCache& c, PyObject* o, PyObject* name, PyObject* value) noexcept;

}  // namespace attr_detail

TARNIS_ATTR_INLINE py::object cached_attr(AttrCache& c, py::handle obj, py::handle name) {
    PyObject* v = name.ptr() == c.name ? attr_detail::served(c, obj.ptr()) : nullptr;
    if (v) return py::reinterpret_borrow<py::object>(v);
    return steal(attr_detail::read_slow(c, obj.ptr(), name.ptr()));
}

// dict[key] by a remembered position in the dict's table: `hint` is the position where the key was found last.
//
//     static Py_ssize_t hint = 0;                        // one per call site (or per key)
//     PyObject* v = tarnis::item_at_hint(hint, d, key);  // borrowed; null: look the key up fully
//
// The entry at the hint answers only when it holds the key object itself (an exact str key also when it
// holds an equal exact str), which no other entry of a dict can: no code runs.  After a full look-up
// that found `value`, remember_item moves the hint to its entry.
PyObject* item_at_hint(Py_ssize_t hint, PyObject* dict, PyObject* key) noexcept;
void remember_item(Py_ssize_t& hint, PyObject* dict, PyObject* key, PyObject* value) noexcept;

// Whether obj.name = value would change nothing (see holds_own_value); the cache is cached_attr's.
inline bool holds_own(AttrCache& c, py::handle obj, py::handle name, py::handle value) noexcept {
    return attr_detail::holds_own_value(c, obj.ptr(), name.ptr(), value.ptr());
}

// bool(obj.name), the constants without a reference taken.
TARNIS_ATTR_INLINE bool cached_truth(AttrCache& c, py::handle obj, py::handle name) {
    PyObject* v = name.ptr() == c.name ? attr_detail::served(c, obj.ptr()) : nullptr;
    if (v == Py_True) return true;
    if (v && (v == Py_False || v == Py_None)) return false;
    py::object value = cached_attr(c, obj, name);
    return check(PyObject_IsTrue(value.ptr())) != 0;
}

// The object obj's class holds under `name` (borrowed; the cache keeps it alive until it is
// refilled), when the look-up of obj.name finds that object itself: the class holds it plainly
// or as a non-data descriptor such as a function (which the look-up binds to obj), and obj has no
// value of its own under the name.  Null: the full look-up decides (a data descriptor, a hook,
// an instance value or a dictionary of its own, nothing in the class, anything unusual).
TARNIS_ATTR_INLINE PyObject* cached_class_attr(ClassAttrCache& c, py::handle obj, py::handle name) noexcept {
    if (name.ptr() == c.name) {
        if (PyObject* v = attr_detail::unshadowed(c, obj.ptr())) return v;
    }
    return attr_detail::class_attr_slow(c, obj.ptr(), name.ptr());
}

}  // namespace tarnis

#undef TARNIS_ATTR_INLINE
