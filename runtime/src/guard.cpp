// Guards: noting assumptions, and the one dict watcher of the process that tells when a
// watched entry changes.
//
// Every module links its own copy of this runtime, but the interpreter has only a few dict
// watchers to give.  The first module that watches an entry makes the registry and leaves it
// in the process-wide `tarnis_runtime` module as a capsule; every other module finds it there
// and calls the registry's own code, so one watcher serves them all.
#include "tarnis/guard.h"
#include "tarnis/whole_dicts.h"

#include <unordered_map>
#include <vector>

namespace tarnis {

namespace {

constexpr const char* registry_capsule = "tarnis_runtime.entry_registry";

// Shared by every module of the process; made once, never freed.
struct EntryRegistry {
    int watcher = -1;
    WatchedEntry* (*watch)(EntryRegistry*, PyObject* dict, PyObject* key) noexcept = nullptr;
    PyObject* builtins_dict = nullptr;  // strong reference
    std::unordered_map<PyObject*, std::vector<WatchedEntry*>>* by_dict = nullptr;
    std::vector<WatchedEntry*>* unused = nullptr;  // records of dicts that are gone, for reuse
    uint64_t whole_changes = 0;  // changes to any dict watched whole (records without a key)
    uint64_t entry_changes = 0;  // changes to any record (Guard::holds compares it first)
};

EntryRegistry* the_registry = nullptr;  // this module's pointer to the shared one

// A null key stands for the whole dict.
bool same_key(PyObject* a, PyObject* b) noexcept {
    return a == b || (a && b && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_GET_LENGTH(a) == PyUnicode_GET_LENGTH(b) &&
                      PyUnicode_Compare(a, b) == 0);
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    EntryRegistry* r = the_registry;
    auto it = r->by_dict->find(dict);
    if (it == r->by_dict->end()) return 0;
    bool one_key = key && PyUnicode_CheckExact(key) &&
                   (event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED);
    for (WatchedEntry* e : it->second) {
        if (!e->key) {  // the whole dict
            ++e->changes;
            ++r->whole_changes;
            ++r->entry_changes;
        } else if (!one_key || same_key(e->key, key)) {
            ++e->changes;
            ++r->entry_changes;
        }
    }
    if (event == PyDict_EVENT_DEALLOCATED) {
        for (WatchedEntry* e : it->second) {
            e->dict = nullptr;
            Py_CLEAR(e->key);
            r->unused->push_back(e);
        }
        r->by_dict->erase(it);
    }
    return 0;
}

// The record of dict[key], or of the whole dict when key is null.
WatchedEntry* watch_in(EntryRegistry* r, PyObject* dict, PyObject* key) noexcept {
    if (r->watcher < 0 || !PyDict_CheckExact(dict) || (key && !PyUnicode_CheckExact(key))) return nullptr;
    auto it = r->by_dict->find(dict);
    if (it != r->by_dict->end()) {
        for (WatchedEntry* e : it->second)
            if (key ? e->key && same_key(e->key, key) : !e->key) return e;
    } else {
        if (PyDict_Watch(r->watcher, dict) < 0) {
            PyErr_Clear();
            return nullptr;
        }
        it = r->by_dict->emplace(dict, std::vector<WatchedEntry*>{}).first;
    }
    WatchedEntry* e;
    if (!r->unused->empty()) {
        e = r->unused->back();
        r->unused->pop_back();
    } else {
        e = new WatchedEntry;
    }
    ++e->changes;  // a record reused keeps counting: guards that noted it before never match again
    ++r->entry_changes;
    e->dict = dict;
    e->key = Py_XNewRef(key);
    it->second.push_back(e);
    return e;
}

// This module's pointer to the registry, found in tarnis_runtime or made there.
EntryRegistry* registry() noexcept {
    if (the_registry) return the_registry;
    PyObject* holder = PyImport_AddModuleRef("tarnis_runtime");
    if (!holder) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttrString(holder, "_entry_registry", &found) < 0) PyErr_Clear();
    if (found && PyCapsule_IsValid(found, registry_capsule)) {
        the_registry = static_cast<EntryRegistry*>(PyCapsule_GetPointer(found, registry_capsule));
    } else {
        auto* r = new EntryRegistry;
        r->by_dict = new std::unordered_map<PyObject*, std::vector<WatchedEntry*>>;
        r->unused = new std::vector<WatchedEntry*>;
        r->watch = watch_in;
        r->watcher = PyDict_AddWatcher(on_dict_event);
        if (r->watcher < 0) PyErr_Clear();  // none free: nothing is ever watched, every guard fails
        if (PyObject* b = PyImport_AddModuleRef("builtins")) {
            r->builtins_dict = Py_NewRef(PyModule_GetDict(b));
            Py_DECREF(b);
        } else {
            PyErr_Clear();
        }
        PyObject* capsule = PyCapsule_New(r, registry_capsule, nullptr);
        if (!capsule || PyObject_SetAttrString(holder, "_entry_registry", capsule) < 0) PyErr_Clear();
        Py_XDECREF(capsule);
        the_registry = r;
    }
    Py_XDECREF(found);
    Py_DECREF(holder);
    return the_registry;
}

}  // namespace

WatchedEntry* watch_entry(PyObject* dict, PyObject* key) noexcept {
    if (!key) return nullptr;
    EntryRegistry* r = registry();
    return r ? r->watch(r, dict, key) : nullptr;
}

WatchedEntry* watch_dict(PyObject* dict) noexcept {
    EntryRegistry* r = registry();
    return r ? r->watch(r, dict, nullptr) : nullptr;
}

const uint64_t* whole_dict_changes() noexcept {
    EntryRegistry* r = registry();
    return r && r->watcher >= 0 ? &r->whole_changes : nullptr;
}

Guard& Guard::type(PyTypeObject* t) noexcept {
    if (n_types_ == max_types || !types_[n_types_].stamp(t)) broken_ = true;
    else ++n_types_;
    return *this;
}

Guard& Guard::note(WatchedEntry* e) noexcept {
    if (!e) {
        broken_ = true;
        return *this;
    }
    if (n_entries_ == 0) {  // a record exists: so does the registry
        changes_ = &the_registry->entry_changes;
        verified_at_ = *changes_;
    }
    entries_[n_entries_++] = Entry{e, e->changes};
    return *this;
}

bool Guard::entries_hold() const noexcept {
    for (int i = 0; i < n_entries_; ++i)
        if (entries_[i].record->changes != entries_[i].seen)  // a record reused counts on
            return false;
    verified_at_ = *changes_;
    return true;
}

Guard& Guard::entry(PyObject* dict, PyObject* key) noexcept {
    return note(n_entries_ < max_entries ? watch_entry(dict, key) : nullptr);
}

Guard& Guard::dict(PyObject* dict) noexcept { return note(n_entries_ < max_entries ? watch_dict(dict) : nullptr); }

Guard& Guard::module_class(PyObject* module) noexcept {
    if (n_modules_ == max_modules) {
        broken_ = true;
        return *this;
    }
    ModuleClass& m = modules_[n_modules_];
    m.object = module;
    m.cls.type = Py_TYPE(module);
    m.cls.version = 0;
    if (m.cls.type != &PyModule_Type && !m.cls.stamp(Py_TYPE(module))) {
        broken_ = true;
        return *this;
    }
    ++n_modules_;
    return *this;
}

Guard& Guard::builtin(PyObject* name) noexcept {
    EntryRegistry* r = registry();
    if (!r || !r->builtins_dict) {
        broken_ = true;
        return *this;
    }
    return entry(r->builtins_dict, name);
}

Guard& Guard::module_entry(PyObject* module, PyObject* name) noexcept {
    module_class(module);
    if (!PyModule_Check(module)) {
        broken_ = true;
        return *this;
    }
    return entry(PyModule_GetDict(module), name);
}

}  // namespace tarnis
