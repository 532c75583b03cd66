// The inline stores of tarnis/fresh_instance.h, into an instance's inline values at the positions of the class's
// shared keys (interpreter_layout.h).
#define Py_BUILD_CORE 1
#include "tarnis/fresh_instance.h"

#include "interpreter_layout.h"

namespace tarnis {

#ifndef Py_GIL_DISABLED

namespace {

// Decides whether the generic store of each name into a fresh instance of `type` is a plain store into its
// inline values, as the interpreter's specialisation of an attribute store decides it: attributes set the generic
// way, inline values, no class attribute of the name (a descriptor would take the store), the name already
// among the shared keys.
bool stores_inline(PyTypeObject* type, PyDictKeysObject* keys, PyObject* const* names, size_t n, uint8_t* index) {
    if (!(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) || type->tp_setattro != PyObject_GenericSetAttr ||
        keys->dk_kind != DICT_KEYS_SPLIT || n > InlineSlots::max_names)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(names[i]) || _PyType_Lookup(type, names[i])) return false;
        Py_ssize_t at = layout::shared_key_index(keys, names[i]);
        if (at < 0 || at > UINT8_MAX) return false;
        for (size_t j = 0; j < i; ++j)
            if (index[j] == at) return false;  // a name given twice
        index[i] = static_cast<uint8_t>(at);
    }
    return true;
}

bool known(const InlineSlots& slots, PyTypeObject* type, PyDictKeysObject* keys) {
    return slots.version && slots.type == type && slots.version == type->tp_version_tag && slots.keys == keys &&
           (slots.stored_inline || slots.entries == keys->dk_nentries);
}

void learn(InlineSlots& slots, PyTypeObject* type, PyDictKeysObject* keys, PyObject* const* names, size_t n) {
    slots.version = 0;
    if (!PyUnstable_Type_AssignVersionTag(type)) return;  // tags used up: decided anew on every call
    unsigned int version = type->tp_version_tag;
    bool decision = stores_inline(type, keys, names, n, slots.index);
    if (type->tp_version_tag != version || layout::shared_keys(type) != keys) return;
    slots.type = type;
    slots.keys = keys;
    slots.entries = keys->dk_nentries;
    slots.stored_inline = decision;
    slots.version = version;
}

}  // namespace

bool store_fresh_attributes(PyObject* fresh, InlineSlots& slots, PyObject* const* names, PyObject* const* values,
                            size_t n) {
    PyTypeObject* type = Py_TYPE(fresh);
    if (!layout::matches_running_interpreter()) return false;
    PyDictKeysObject* keys = layout::shared_keys(type);
    if (!keys) return false;
    if (!known(slots, type, keys)) {
        learn(slots, type, keys, names, n);
        if (!known(slots, type, keys)) return false;
    }
    if (!slots.stored_inline || _PyObject_GetManagedDict(fresh)) return false;
    PyDictValues* inline_values = _PyObject_InlineValues(fresh);
    if (!inline_values->valid || inline_values->size != 0) return false;
    for (size_t i = 0; i < n; ++i)
        if (slots.index[i] >= inline_values->capacity) return false;
    for (size_t i = 0; i < n; ++i) {
        inline_values->values[slots.index[i]] = Py_NewRef(values[i]);
        _PyDictValues_AddToInsertionOrder(inline_values, slots.index[i]);
    }
    return true;
}

#else

bool store_fresh_attributes(PyObject*, InlineSlots&, PyObject* const*, PyObject* const*, size_t) { return false; }

#endif

}  // namespace tarnis
