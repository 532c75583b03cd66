// copy.deepcopy of a function subtree, run in C++ with the result and the side effects of the
// standard library's own function.
//
// The built-in containers (list, tuple, dict, with the library's own copiers in its dispatch
// table), the atomic types and plain instances (their class keeps every default of object's
// reduction and no __deepcopy__; see plain_type) are copied here.  Anything else goes through
// the same steps as the library's deepcopy does it: its __deepcopy__ with the memo, the
// dispatch entries of copy and copyreg, __reduce_ex__(4) / __reduce__ and the library's own
// _reconstruct, all sharing one memo dictionary, so that shared objects stay shared, cycles
// close and the memo's keep-alive list grows as it does there.  The library's frames are
// counted against the interpreter's recursion limit, so a structure too deep for the
// library's deepcopy raises the same RecursionError here.
//
// All this stands for the library's functions only while everything they read is as it was
// when this module loaded: every name their code reads, in the copy module's namespace and in
// the builtins, their code and defaults, copyreg and its __newobj__, the copy module's class and
// this module's global `copy` (LibraryGuard).  Otherwise the copy is handed to whatever
// copy.deepcopy then is, and a change made during a copy sends the rest of it the same way.
//
// A look-up of the replicated steps may itself run interpreter code: a key of copy._atomic_types,
// _deepcopy_dispatch, copyreg's dispatch_table or the memo that compares by its own __eq__.  Whether
// any such key is there is found whenever the guard is found to hold; while one is, the guard is
// checked again after each look-up there, and when it no longer holds the object under way takes the
// rest of the library's steps with their names read now.  The look-ups in dictionaries by name (the
// namespaces, a class's and its bases', an instance's) are made only where every key is a str, so that
// none runs code and their order, which is not always the library's, shows nowhere.
#include "Merrow/merrow.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "tarnis/guard.h"
#include "tarnis/library_reads.h"

namespace tarnis::merrow {

using tarnis::Guard;
using tarnis::LibraryFunction;
using tarnis::TypeStamp;
using tarnis::lacks_own_attr;

namespace {

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

// What the copy module held when this module loaded, and the names its steps use.
struct Library {
    bool usable = false;
    PyObject* module = nullptr;        // the copy module
    PyObject* module_dict = nullptr;   // copy.__dict__
    PyObject* deepcopy = nullptr;      // copy.deepcopy, as its own copiers hold it
    PyObject* copy_list = nullptr;     // copy._deepcopy_list, _tuple, _dict
    PyObject* copy_tuple = nullptr;
    PyObject* copy_dict = nullptr;
    PyObject* keep_alive = nullptr;    // copy._keep_alive
    PyObject* reconstruct = nullptr;   // copy._reconstruct
    PyObject* atomic = nullptr;        // copy._atomic_types, _deepcopy_dispatch, dispatch_table
    PyObject* dispatch = nullptr;
    PyObject* table = nullptr;
    PyObject* copyreg = nullptr;       // the copyreg module
    PyObject* newobj = nullptr;        // copyreg.__newobj__
    PyObject* builtins = nullptr;      // the builtins the library's functions use
    PyObject* sys_modules = nullptr;
    // deepcopy, the three copiers, _keep_alive and _reconstruct, and every name they read
    tarnis::LibraryReads reads;
    LibraryFunction newobj_function;          // copyreg.__newobj__
    PyObject* reconstruct_kwdefaults = nullptr;  // _reconstruct's, as loaded
    // object's own slots of the default reduction, and the plain __dict__ getter
    PyObject *object_reduce_ex = nullptr, *object_reduce = nullptr, *object_getstate = nullptr,
             *object_new = nullptr;
    getter plain_dict_get = nullptr;
    // names
    PyObject *n_deepcopy, *n_atomic, *n_dispatch, *n_table, *n_keep_alive, *n_reconstruct, *n_error, *n_copyreg,
        *n_newobj, *n_dunder_deepcopy, *n_reduce_ex, *n_reduce, *n_getstate, *n_setstate, *n_getnewargs_ex,
        *n_getnewargs, *n_slotnames, *n_dict, *n_new, *n_append, *n_update, *n_items, *n_get, *n_getattr,
        *n_isinstance, *n_str, *n_hasattr, *n_tuple, *n_len, *n_setattr, *n_id, *n_key_error, *n_zip, *n_copy,
        *n_issubclass, *n_type;
};

Library& lib() {
    static Library* l = new Library;  // lives until the process ends, like the module
    return *l;
}

PyObject* dict_item(PyObject* dict, PyObject* key) {  // borrowed or null, error or not
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) throw_error();
    return v;
}

// Whether every key of the dict is an exact str: a look-up by str in it runs no interpreter code.
bool str_keys(PyObject* dict) {
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values) return true;  // a split table: it holds str keys alone
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// The default of a function's positional (or keyword-only) parameter `deepcopy`.
bool holds_deepcopy_default(PyObject* function, PyObject* deepcopy, bool keyword_only) {
    if (!PyFunction_Check(function)) return false;
    if (keyword_only) {
        PyObject* kw = PyFunction_GetKwDefaults(function);
        return kw && PyDict_CheckExact(kw) && PyDict_GetItemWithError(kw, lib().n_deepcopy) == deepcopy;
    }
    PyObject* defaults = PyFunction_GetDefaults(function);
    return defaults && PyTuple_Check(defaults) && PyTuple_GET_SIZE(defaults) >= 1 &&
           PyTuple_GET_ITEM(defaults, PyTuple_GET_SIZE(defaults) - 1) == deepcopy;
}

// The __dict__ getter of a class with nothing but an instance dictionary.
getter plain_dict_getter() {
    object cls = steal(PyObject_CallFunction((PyObject*)&PyType_Type, "s(O){}", "_Plain", &PyBaseObject_Type));
    PyObject* descr = _PyType_Lookup((PyTypeObject*)cls.ptr(), lib().n_dict);
    if (!descr || !Py_IS_TYPE(descr, &PyGetSetDescr_Type)) return nullptr;
    return ((PyGetSetDescrObject*)descr)->d_getset->get;
}

// The guard of everything the library's deep copy reads from a dictionary: the copy module's
// entries under every name its functions read, the builtins under the same names, copyreg in
// sys.modules and its __newobj__, _reconstruct's keyword default, the copy module's class and this
// module's global `copy`; with the decision it keeps.
class LibraryGuard {
public:
    bool holds() const noexcept {
        const Library& l = lib();
        return direct_.holds() && l.reads.functions_unchanged() && l.newobj_function.unchanged();
    }

    // Whether the copy may run here: the guard holds and its decision was yes, deciding again if
    // something noted has changed.
    bool current() {
        if (!holds()) decide();
        return holds() && direct_.value();
    }

private:
    void decide() {
        const Library& l = lib();
        Guard::Ticket ticket = direct_.begin();
        Guard& notes = direct_.notes();
        PyObject* merrow_dict = mod().dict.ptr();
        notes.entry(merrow_dict, l.n_copy);
        bool direct = false;
        if (l.usable) {
            notes.module_class(l.module);
            notes.entry(l.reconstruct_kwdefaults, l.n_deepcopy);
            notes.entry(l.sys_modules, l.n_copyreg);
            notes.module_entry(l.copyreg, l.n_newobj);
            l.reads.note(notes);
            try {
                direct = library_as_loaded(merrow_dict);
            } catch (py::error_already_set&) {
                PyErr_Clear();  // the library's own path meets the same error again
                direct = false;
            }
        }
        direct_.seal(ticket, direct);
    }

    // Read only after the guard has noted it all.
    static bool library_as_loaded(PyObject* merrow_dict) {
        const Library& l = lib();
        if (dict_item(merrow_dict, l.n_copy) != l.module) return false;
        if (!l.newobj_function.unchanged() || !l.reads.as_taken()) return false;
        // copy.deepcopy and copyreg.__newobj__ are read as attributes: of a module of another class,
        // that may run code
        if (Py_TYPE(l.module) != &PyModule_Type || Py_TYPE(l.copyreg) != &PyModule_Type) return false;
        if (dict_item(l.module_dict, l.n_deepcopy) != l.deepcopy) return false;
        if (!holds_deepcopy_default(l.copy_list, l.deepcopy, false) ||
            !holds_deepcopy_default(l.copy_tuple, l.deepcopy, false) ||
            !holds_deepcopy_default(l.copy_dict, l.deepcopy, false) ||
            !holds_deepcopy_default(l.reconstruct, l.deepcopy, true))
            return false;
        if (dict_item(l.sys_modules, l.n_copyreg) != l.copyreg) return false;
        if (dict_item(PyModule_GetDict(l.copyreg), l.n_newobj) != l.newobj) return false;
        // the replicated steps read copy's globals and the builtins by name, running no code: a key that is
        // not a str there, which a look-up may compare, sends every copy the library's way (adding one
        // breaks the guard)
        return str_keys(l.module_dict) && str_keys(l.builtins);
    }

    tarnis::Decision<bool> direct_;
};

LibraryGuard& library_guard() {
    static LibraryGuard* g = new LibraryGuard;
    return *g;
}

// One frame of the library's functions, counted as the interpreter counts a call of one.
struct LibraryFrame {
    PyThreadState* ts;
    explicit LibraryFrame(PyThreadState* t) : ts(t) {
        if (ts->py_recursion_remaining-- <= 0) {
            ++ts->py_recursion_remaining;
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
            throw_error();
        }
    }
    ~LibraryFrame() { ++ts->py_recursion_remaining; }
    LibraryFrame(const LibraryFrame&) = delete;
    LibraryFrame& operator=(const LibraryFrame&) = delete;
};

// Whether instances of the class copy as a plain object: the library's steps for it come to
// cls.__new__(cls) and an update of the new instance dictionary from a deep copy of the old.
bool compute_plain(PyTypeObject* t) {
    const Library& l = lib();
    if (Py_TYPE(t) != &PyType_Type || !(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    if (PyType_IsSubtype(t, &PyType_Type) || PyType_IsSubtype(t, &PyList_Type) || PyType_IsSubtype(t, &PyDict_Type))
        return false;
    if (t->tp_new != PyBaseObject_Type.tp_new || t->tp_itemsize != 0 || t->tp_dictoffset == 0) return false;
    // the look-ups below, and the plain copy's, run no code: no class on the way keeps a key other than a str
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if ((base->tp_flags & Py_TPFLAGS_HEAPTYPE) && (!base->tp_dict || !str_keys(base->tp_dict))) return false;
    }
    if (_PyType_Lookup(t, l.n_new) != l.object_new || _PyType_Lookup(t, l.n_dunder_deepcopy) ||
        _PyType_Lookup(t, l.n_reduce_ex) != l.object_reduce_ex || _PyType_Lookup(t, l.n_reduce) != l.object_reduce ||
        _PyType_Lookup(t, l.n_getstate) != l.object_getstate || _PyType_Lookup(t, l.n_setstate) ||
        _PyType_Lookup(t, l.n_getnewargs_ex) || _PyType_Lookup(t, l.n_getnewargs))
        return false;
    PyObject* dict_descr = _PyType_Lookup(t, l.n_dict);
    if (!dict_descr || !Py_IS_TYPE(dict_descr, &PyGetSetDescr_Type) ||
        ((PyGetSetDescrObject*)dict_descr)->d_getset->get != l.plain_dict_get)
        return false;
    // object.__getstate__'s size test for a class without slots
    Py_ssize_t basicsize = PyBaseObject_Type.tp_basicsize;
    if (t->tp_dictoffset && !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT)) basicsize += sizeof(PyObject*);
    if (t->tp_weaklistoffset > 0) basicsize += sizeof(PyObject*);
    if (t->tp_basicsize > basicsize) return false;
    // __slotnames__ cached in the class (copyreg sets it at the class's first reduction)
    PyObject* slotnames = dict_item(t->tp_dict, l.n_slotnames);
    return slotnames && (slotnames == Py_None || (PyList_CheckExact(slotnames) && PyList_GET_SIZE(slotnames) == 0));
}

// The decision per class, valid while the class, its bases and their dictionaries are unchanged.
// Deciding may run interpreter code (a key of the class's dictionary compared with __slotnames__),
// which may decide again for the same record: the decision begun last is the one kept.
struct PlainVerdict {
    TypeStamp stamp;
    bool plain = false;
    uint32_t begun = 0;  // decisions begun for this record
};
PlainVerdict verdicts[64];

bool plain_type(PyTypeObject* t) {
    PlainVerdict& v = verdicts[(reinterpret_cast<std::uintptr_t>(t) >> 4) & 63];
    if (v.stamp.holds(t)) return v.plain;
    if (!v.stamp.stamp(t)) return false;  // no version tags left: not plain
    uint32_t ticket = ++v.begun;
    bool plain = compute_plain(t);
    if (ticket != v.begun) return false;  // overtaken: the later decision stands, the library's steps run now
    v.plain = plain;
    if (v.stamp.holds(t)) return plain;
    v.stamp.clear();  // changed while deciding: the library's steps now, and decide again next time
    return false;
}

// The library's deepcopy of one object graph, one memo for all of it.  The replicated steps run
// while the library guard holds; interpreter code that runs during the copy (a __deepcopy__, a
// reductor, a key's __hash__) may change what the library reads, so after it the guard is checked
// again before the next replicated step, and a step whose reads changed goes the general way:
// the library's deepcopy for a new object, the names read now for the rest of a step under way.
class Copier {
public:
    Copier() : ts_(PyThreadState_Get()) { note_library(); }

    // deepcopy(x) or, with a memo, deepcopy(x, memo)
    object copy(PyObject* x) {
        if (!library_holds()) return library_deepcopy(x);
        PyTypeObject* cls = Py_TYPE(x);
        PyTypeObject* meta = Py_TYPE(cls);
        if (meta != &PyType_Type && (meta->tp_hash != PyType_Type.tp_hash ||
                                     meta->tp_richcompare != PyType_Type.tp_richcompare))
            return library_deepcopy(x);  // the look-ups by class would run its code
        const Library& l = lib();
        LibraryFrame frame(ts_);
        if (Py_EnterRecursiveCall(" while deep-copying")) throw_error();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        // cls in _atomic_types
        bool atomic = check(PySet_Contains(l.atomic, (PyObject*)cls));
        if (!atomic_plain_) dirty_ = true;
        if (atomic) return borrow(x);
        if (!library_holds()) return rest_after_atomic(x, cls);
        object d = steal(PyLong_FromVoidPtr(x));
        if (!memo_) {
            memo_ = steal(PyDict_New());
        } else {
            PyObject* y = nullptr;
            bool found = check(PyDict_GetItemRef(memo_.ptr(), d.ptr(), &y));
            if (!memo_plain_) dirty_ = true;
            if (found) return steal(y);
            if (!library_holds()) return rest_after_memo(x, cls, d);
        }
        PyObject* copier = nullptr;
        check(PyDict_GetItemRef(l.dispatch, (PyObject*)cls, &copier));
        object held_copier = copier ? steal(copier) : py::none();
        if (!dispatch_plain_) dirty_ = true;
        if (!library_holds()) return rest_after_dispatch(x, cls, d, held_copier);
        object y;
        if (copier && copier != Py_None) {
            if (copier == l.copy_list && PyList_CheckExact(x)) y = copy_list(x);
            else if (copier == l.copy_tuple && PyTuple_CheckExact(x)) y = copy_tuple(x);
            else if (copier == l.copy_dict && PyDict_CheckExact(x)) y = copy_dict(x);
            else y = ran(call(copier, x, shared_memo()));
        } else if (PyType_IsSubtype(cls, &PyType_Type)) {
            y = borrow(x);
        } else if (object state; plain_instance(x, cls, state)) {
            y = copy_plain(x, cls, state);
        } else {
            y = copy_by_protocol(x, cls);
        }
        return memoised(x, d, y);
    }

private:
    // Interpreter code may have run: the guard is checked again before the next replicated step.
    object ran(object result) {
        dirty_ = true;
        return result;
    }

    // The memo, handed to interpreter code, which may put a key there whose __eq__ a look-up runs: its
    // keys are checked again before the next replicated step.
    handle shared_memo() {
        memo_shared_ = true;
        return memo_;
    }

    // Whether a look-up in the memo runs no code: every key it holds is an exact int (as the copy's own
    // are).  Keys are checked from where the last check ended (new entries go after the others), all of
    // them again once the memo's table was rebuilt, it holds fewer entries than then or its last entry
    // checked is gone (popitem() takes the last ones); only once interpreter code had the memo.
    void note_memo() {
        if (!memo_ || (!memo_shared_ && Py_REFCNT(memo_.ptr()) == 1)) return;
        memo_shared_ = false;
        auto* memo = reinterpret_cast<PyDictObject*>(memo_.ptr());
        PyObject *key, *value;
        Py_ssize_t last = memo_checked_ - 1;
        bool last_kept = memo_checked_ == 0 || (PyDict_Next(memo_.ptr(), &last, &key, &value) &&
                                                key == memo_last_.ptr() && last == memo_checked_);
        if (memo->ma_keys != memo_keys_ || memo->ma_used < memo_used_ || !last_kept) {
            memo_checked_ = 0;
            memo_plain_ = true;
        }
        while (memo_plain_ && PyDict_Next(memo_.ptr(), &memo_checked_, &key, &value)) {
            memo_plain_ = PyLong_CheckExact(key);
            memo_last_ = borrow(key);
        }
        memo_keys_ = memo->ma_keys;
        memo_used_ = memo->ma_used;
    }

    // What the replicated steps read of the library's tables, once the guard is found to hold: whether a
    // look-up by class in each may run interpreter code (a key there that compares by its own __eq__), and
    // whether classes copy as atomic objects.  No code runs while the steps run on: until then these hold.
    void note_library() {
        const Library& l = lib();
        atomic_plain_ = identity_keys(l.atomic);
        dispatch_plain_ = identity_keys(l.dispatch);
        table_plain_ = identity_keys(l.table);
        type_atomic_ = atomic_plain_ && check(PySet_Contains(l.atomic, (PyObject*)&PyType_Type)) != 0;
        note_memo();
    }

    // Whether every key of the set or dict compares with a class by identity, running no code.
    static bool identity_keys(PyObject* keys) {
        auto identity = [](PyObject* key) {
            return Py_TYPE(key)->tp_richcompare == PyType_Type.tp_richcompare || PyUnicode_CheckExact(key) ||
                   PyLong_CheckExact(key);
        };
        if (PyDict_CheckExact(keys)) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(keys, &pos, &key, &value))
                if (!identity(key)) return false;
            return true;
        }
        object items = steal(PyObject_GetIter(keys));  // the set's own iterator runs no code
        while (PyObject* key = PyIter_Next(items.ptr())) {
            bool plain = identity(key);
            Py_DECREF(key);
            if (!plain) return false;
        }
        if (PyErr_Occurred()) throw_error();
        return true;
    }

    // The end of deepcopy once y is known: memo[d] = y and _keep_alive(x, memo) unless y is x.
    object memoised(PyObject* x, handle d, object y) {
        if (y.ptr() != x) {
            check(PyDict_SetItem(memo_.ptr(), d.ptr(), y.ptr()));
            if (!memo_plain_) dirty_ = true;
            keep_alive(x);
        }
        return y;
    }

    // The rest of the library's deepcopy of x once `cls in _atomic_types` was false, with interpreter code
    // run meanwhile: its names read now.
    object rest_after_atomic(PyObject* x, PyTypeObject* cls) {
        const Library& l = lib();
        dirty_ = true;
        object d = call(global(l.n_id), x);
        if (!memo_) {
            memo_ = steal(PyDict_New());
        } else {
            PyObject* y = nullptr;  // memo.get(d, _nil)
            if (check(PyDict_GetItemRef(memo_.ptr(), d.ptr(), &y))) return steal(y);
        }
        return rest_after_memo(x, cls, d);
    }

    // ... once the memo had no copy of x.
    object rest_after_memo(PyObject* x, PyTypeObject* cls, handle d) {
        dirty_ = true;
        object copier = call_method(global(lib().n_dispatch), lib().n_get, handle((PyObject*)cls));
        return rest_after_dispatch(x, cls, d, copier);
    }

    // ... once the copier of x's class in the dispatch table is known (None: none there).
    object rest_after_dispatch(PyObject* x, PyTypeObject* cls, handle d, handle copier) {
        const Library& l = lib();
        dirty_ = true;
        object y;
        if (!copier.is_none())
            y = call(copier, x, shared_memo());
        else if (truth(call(global(l.n_issubclass), handle((PyObject*)cls), global(l.n_type))))
            y = borrow(x);
        else
            y = copy_by_protocol(x, cls);
        return memoised(x, d, y);
    }

    bool library_holds() {
        if (!dirty_) return true;
        if (!library_guard().current()) return false;
        dirty_ = false;
        note_library();
        return true;
    }

    // What the library's frames call for a new object: the deepcopy their defaults hold.
    object library_deepcopy(PyObject* x) {
        dirty_ = true;
        if (!memo_) return call(lib().deepcopy, x);
        return call(lib().deepcopy, x, shared_memo());
    }

    // A global name of the library's functions, read now: copy's namespace, then the builtins.
    static object global(PyObject* name) {
        const Library& l = lib();
        PyObject* v = dict_item(l.module_dict, name);
        if (!v) v = dict_item(l.builtins, name);
        if (!v) raise_name_error(name);
        return borrow(v);
    }

    object copy_list(PyObject* x) {
        LibraryFrame frame(ts_);
        object y = steal(PyList_New(0));
        set_memo(x, y.ptr());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(x); ++i) {
            object item = borrow(PyList_GET_ITEM(x, i));
            check(PyList_Append(y.ptr(), copy(item.ptr()).ptr()));
        }
        return y;
    }

    object copy_tuple(PyObject* x) {
        LibraryFrame frame(ts_);
        Py_ssize_t n = PyTuple_GET_SIZE(x);
        object items = steal(PyList_New(n));
        bool changed = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            object item = copy(PyTuple_GET_ITEM(x, i));
            changed = changed || item.ptr() != PyTuple_GET_ITEM(x, i);
            PyList_SET_ITEM(items.ptr(), i, release(std::move(item)));
        }
        if (!library_holds()) return tuple_tail(x, items);
        object d = steal(PyLong_FromVoidPtr(x));
        PyObject* found = nullptr;
        bool memoised = check(PyDict_GetItemRef(memo_.ptr(), d.ptr(), &found));
        if (!memo_plain_) dirty_ = true;
        if (memoised) return steal(found);
        if (!library_holds()) return tuple_unless_unchanged(x, items);
        if (!changed) return borrow(x);
        return steal(PyList_AsTuple(items.ptr()));
    }

    // The rest of _deepcopy_tuple with its names read now:
    //     try: return memo[id(x)]
    //     except KeyError: pass
    // and tuple_unless_unchanged.
    object tuple_tail(PyObject* x, object& items) {
        dirty_ = true;
        object d = call(global(lib().n_id), handle(x));
        PyObject* found = PyObject_GetItem(memo_.ptr(), d.ptr());
        if (found) return steal(found);
        {
            py::error_already_set error;
            if (!error.matches(global(lib().n_key_error))) throw error;
        }
        return tuple_unless_unchanged(x, items);
    }

    // The end of _deepcopy_tuple, its names read now:
    //     for k, j in zip(x, y):
    //         if k is not j: return tuple(y)
    //     return x
    object tuple_unless_unchanged(PyObject* x, object& items) {
        dirty_ = true;
        for (handle pair : call(global(lib().n_zip), handle(x), items)) {
            PyObject* kj[2];
            object held = unpack_sequence(pair, 2, kj);
            if (kj[0] != kj[1]) return call(global(lib().n_tuple), items);
        }
        return borrow(x);
    }

    object copy_dict(PyObject* x) {
        LibraryFrame frame(ts_);
        object y = steal(PyDict_New());
        set_memo(x, y.ptr());
        // for key, value in x.items(): y[deepcopy(key)] = deepcopy(value), the value first
        Py_ssize_t pos = 0, size = PyDict_GET_SIZE(x), left = size;
        PyObject *key, *value;
        object held = borrow(x);
        for (;;) {
            if (PyDict_GET_SIZE(x) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            if (!PyDict_Next(x, &pos, &key, &value)) break;
            if (left-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
            object k = borrow(key), v = borrow(value);
            object v2 = copy(v.ptr());
            object k2 = copy(k.ptr());
            if (!PyUnicode_CheckExact(k2.ptr()) && !PyLong_CheckExact(k2.ptr())) dirty_ = true;  // its __hash__, __eq__
            check(PyDict_SetItem(y.ptr(), k2.ptr(), v2.ptr()));
        }
        return y;
    }

    // Whether x copies as a plain instance; `state` is then what object.__reduce_ex__(4) gives:
    // its instance dictionary, or null when that is empty.  Every look-up made here runs no interpreter
    // code (the class's dictionaries, the instance's and copyreg's table hold no key that compares by its
    // own __eq__), so that their order, unlike the library's, shows nowhere.
    bool plain_instance(PyObject* x, PyTypeObject* cls, object& state) {
        if (!type_atomic_ || !table_plain_ || Py_TYPE(x) != cls || !plain_type(cls)) return false;
        const Library& l = lib();
        object dict = steal(PyObject_GenericGetDict(x, nullptr));
        if (!PyDict_CheckExact(dict.ptr()) || !str_keys(dict.ptr())) return false;
        for (PyObject* name : {l.n_dunder_deepcopy, l.n_reduce_ex, l.n_getstate})
            if (dict_item(dict.ptr(), name)) return false;
        if (dict_item(l.table, (PyObject*)cls)) return false;
        PyObject* slotnames = dict_item(cls->tp_dict, l.n_slotnames);  // a list may have grown
        if (!slotnames || (slotnames != Py_None && PyList_GET_SIZE(slotnames) != 0)) return false;
        if (PyDict_GET_SIZE(dict.ptr()) != 0) state = std::move(dict);
        return true;
    }

    // _reconstruct(x, memo, copyreg.__newobj__, (cls,), state) for a plain instance; its class
    // copies as an atomic object.
    object copy_plain(PyObject* x, PyTypeObject* cls, object& state) {
        LibraryFrame reconstruct(ts_);
        object copied_cls;
        {
            LibraryFrame arguments(ts_);  // (deepcopy(arg, memo) for arg in args)
            copied_cls = copy((PyObject*)cls);
        }
        object y;
        if (copied_cls.ptr() == (PyObject*)cls && (!dirty_ || (library_holds() && plain_type(cls)))) {
            LibraryFrame newobj(ts_);
            object no_args = steal(PyTuple_New(0));
            y = steal(PyBaseObject_Type.tp_new(cls, no_args.ptr(), nullptr));
        } else {  // copyreg.__newobj__, as object.__reduce_ex__ read it, on what the copy of cls gave
            dirty_ = true;
            y = call(lib().newobj, copied_cls);
        }
        set_memo(x, y.ptr());
        if (state) {
            object copied = copy(state.ptr());
            bool direct = PyDict_CheckExact(copied.ptr()) &&
                          (!dirty_ || (library_holds() && Py_TYPE(y.ptr()) == cls && plain_type(cls) &&
                                       lacks_own_attr(y.ptr(), lib().n_setstate)));
            if (!direct) {
                finish_state(y, copied);
                return y;
            }
            object dict = steal(PyObject_GenericGetDict(y.ptr(), nullptr));
            if (PyDict_CheckExact(dict.ptr())) check(PyDict_Update(dict.ptr(), copied.ptr()));
            else call_method(dict, lib().n_update, copied);
        }
        return y;
    }

    // The state steps of _reconstruct once the state is copied, its names read now.
    void finish_state(object& y, object& state) {
        const Library& l = lib();
        dirty_ = true;
        if (truth(call(global(l.n_hasattr), y, handle(l.n_setstate)))) {
            call_method(y, l.n_setstate, state);
            return;
        }
        object slotstate;
        object dict_state = state;
        if (truth(call(global(l.n_isinstance), state, global(l.n_tuple))) &&
            check(PyObject_RichCompareBool(call(global(l.n_len), state).ptr(), py::int_(2).ptr(), Py_EQ))) {
            PyObject* parts[2];
            object held = unpack_sequence(state, 2, parts);
            dict_state = borrow(parts[0]);
            slotstate = borrow(parts[1]);
        }
        if (!dict_state.is_none()) call_method(attr(y, l.n_dict), l.n_update, dict_state);
        if (slotstate && !slotstate.is_none()) {
            object items = call_method(slotstate, l.n_items);
            object setattr_ = global(l.n_setattr);
            for (handle pair : items) {
                PyObject* kv[2];
                object held = unpack_sequence(pair, 2, kv);
                call(setattr_, y, handle(kv[0]), handle(kv[1]));
            }
        }
    }

    // getattr(x, name, None), with getattr read now once interpreter code has run
    object attr_or_none(PyObject* x, PyObject* name) {
        object v = library_holds() ? optional_attr(handle(x), name)
                                   : call(global(lib().n_getattr), handle(x), handle(name), py::none());
        dirty_ = true;
        return v;
    }

    // The library's steps after its dispatch table: __deepcopy__, copyreg's dispatch table,
    // __reduce_ex__(4), __reduce__, then _reconstruct.
    object copy_by_protocol(PyObject* x, PyTypeObject* cls) {
        const Library& l = lib();
        if (object copier = attr_or_none(x, l.n_dunder_deepcopy); copier && !copier.is_none())
            return ran(call(copier, shared_memo()));
        object rv;
        object reductor;
        if (library_holds()) {
            PyObject* r = nullptr;
            check(PyDict_GetItemRef(l.table, (PyObject*)cls, &r));
            reductor = r ? steal(r) : py::none();
        } else {
            reductor = call_method(global(l.n_table), l.n_get, handle((PyObject*)cls));
        }
        dirty_ = true;
        if (truth(reductor)) {
            rv = call(reductor, x);
        } else if (object reduce_ex = attr_or_none(x, l.n_reduce_ex); reduce_ex && !reduce_ex.is_none()) {
            rv = call(reduce_ex, py::int_(4));
        } else if (object reduce = attr_or_none(x, l.n_reduce); reduce && truth(reduce)) {
            rv = call(reduce);
        } else {
            object error = global(l.n_error);
            object message = steal(PyUnicode_FromFormat("un(deep)copyable object of type %S", (PyObject*)cls));
            PyErr_SetObject(error.ptr(), message.ptr());
            throw_error();
        }
        bool is_str = library_holds() ? PyUnicode_Check(rv.ptr())
                                      : truth(call(global(l.n_isinstance), rv, global(l.n_str)));
        dirty_ = true;
        if (is_str) return borrow(x);
        object reconstruct = global(l.n_reconstruct);
        object rest = star_arguments(rv);
        object args = steal(PyTuple_New(2 + PyTuple_GET_SIZE(rest.ptr())));
        PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(x));
        PyTuple_SET_ITEM(args.ptr(), 1, Py_NewRef(shared_memo().ptr()));
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rest.ptr()); ++i)
            PyTuple_SET_ITEM(args.ptr(), 2 + i, Py_NewRef(PyTuple_GET_ITEM(rest.ptr(), i)));
        return steal(PyObject_Call(reconstruct.ptr(), args.ptr(), nullptr));
    }

    // The items of *rv in a call, with the interpreter's error for a non-iterable.
    static object star_arguments(handle rv) {
        if (PyTuple_CheckExact(rv.ptr())) return borrow(rv.ptr());
        PyTypeObject* t = Py_TYPE(rv.ptr());
        if (!t->tp_iter && !PySequence_Check(rv.ptr()))
            raise(PyExc_TypeError, "Value after * must be an iterable, not %.200s", t->tp_name);
        return steal(PySequence_Tuple(rv.ptr()));
    }

    // memo[id(x)] = y, id read now once interpreter code has run
    void set_memo(PyObject* x, PyObject* y) {
        object d = library_holds() ? steal(PyLong_FromVoidPtr(x)) : call(global(lib().n_id), handle(x));
        check(PyDict_SetItem(memo_.ptr(), d.ptr(), y));
        if (!memo_plain_) dirty_ = true;
    }

    // _keep_alive(x, memo): memo[id(memo)].append(x), or memo[id(memo)] = [x]
    void keep_alive(PyObject* x) {
        const Library& l = lib();
        object function = global(l.n_keep_alive);
        if (function.ptr() != l.keep_alive || !library_holds()) {
            ran(call(function, x, shared_memo()));
            return;
        }
        LibraryFrame frame(ts_);
        if (!memo_id_) memo_id_ = steal(PyLong_FromVoidPtr(memo_.ptr()));
        PyObject* kept = nullptr;
        if (check(PyDict_GetItemRef(memo_.ptr(), memo_id_.ptr(), &kept))) {
            object list = steal(kept);
            if (PyList_CheckExact(kept)) {
                check(PyList_Append(kept, x));
                return;
            }
            dirty_ = true;
            PyObject* r = PyObject_CallMethodOneArg(kept, l.n_append, x);
            if (r) {
                Py_DECREF(r);
                return;
            }
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
            PyErr_Clear();
        }
        object list = steal(PyList_New(1));
        PyList_SET_ITEM(list.ptr(), 0, Py_NewRef(x));
        check(PyDict_SetItem(memo_.ptr(), memo_id_.ptr(), list.ptr()));
    }

    PyThreadState* ts_;
    object memo_, memo_id_;
    bool dirty_ = false;        // interpreter code may have run since the guard was last checked
    // The memo was handed to interpreter code since its keys were last checked; whether they compare with an
    // int by value alone, and where that check ended (the memo's table and size then).
    bool memo_shared_ = false, memo_plain_ = true;
    Py_ssize_t memo_checked_ = 0, memo_used_ = 0;
    const void* memo_keys_ = nullptr;
    object memo_last_;  // the last key checked
    // As note_library() found them: a look-up by class in _atomic_types, _deepcopy_dispatch and copyreg's
    // dispatch_table runs no code; type in _atomic_types (a class copies as itself).
    bool atomic_plain_ = false, dispatch_plain_ = false, table_plain_ = false;
    bool type_atomic_ = false;
};

}  // namespace

namespace {

// Whether a builtin that the replicated steps stand for is the interpreter's own.
bool genuine_builtin(const char* name, PyObject* value, PyObject* builtins_module) {
    const std::pair<const char*, PyObject*> types[] = {
        {"type", (PyObject*)&PyType_Type}, {"str", (PyObject*)&PyUnicode_Type}, {"tuple", (PyObject*)&PyTuple_Type},
        {"zip", (PyObject*)&PyZip_Type},   {"KeyError", PyExc_KeyError},
    };
    for (const auto& [n, t] : types)
        if (std::strcmp(n, name) == 0) return value == t;
    return value && PyCFunction_Check(value) && PyCFunction_GET_SELF(value) == builtins_module &&
           std::strcmp(reinterpret_cast<PyCFunctionObject*>(value)->m_ml->ml_name, name) == 0;
}

// Whether copy's namespace and the builtins hold, under the names the replicated steps stand
// for, what the steps assume.
bool names_as_replicated(const Library& l) {
    object builtins_module = steal(PyImport_ImportModule("builtins"));
    const char* builtin_names[] = {"type", "id", "issubclass", "getattr", "hasattr", "isinstance",
                                   "len", "setattr", "zip", "tuple", "KeyError", "str"};
    for (const char* name : builtin_names) {
        object key = steal(intern(name));
        if (dict_item(l.module_dict, key.ptr()) ||
            !genuine_builtin(name, dict_item(l.builtins, key.ptr()), builtins_module.ptr()))
            return false;
    }
    return l.atomic && PySet_CheckExact(l.atomic) && l.dispatch && PyDict_CheckExact(l.dispatch) && l.table &&
           PyDict_CheckExact(l.table) && PyFunction_GetGlobals(l.keep_alive) == l.module_dict &&
           PyFunction_GetGlobals(l.reconstruct) == l.module_dict && holds_deepcopy_default(l.reconstruct, l.deepcopy, true);
}

}  // namespace

void load_deep_copy(handle copy_module) {
    Library& l = lib();
    l.n_deepcopy = intern("deepcopy");
    l.n_atomic = intern("_atomic_types");
    l.n_dispatch = intern("_deepcopy_dispatch");
    l.n_table = intern("dispatch_table");
    l.n_keep_alive = intern("_keep_alive");
    l.n_reconstruct = intern("_reconstruct");
    l.n_error = intern("Error");
    l.n_copyreg = intern("copyreg");
    l.n_newobj = intern("__newobj__");
    l.n_dunder_deepcopy = intern("__deepcopy__");
    l.n_reduce_ex = intern("__reduce_ex__");
    l.n_reduce = intern("__reduce__");
    l.n_getstate = intern("__getstate__");
    l.n_setstate = intern("__setstate__");
    l.n_getnewargs_ex = intern("__getnewargs_ex__");
    l.n_getnewargs = intern("__getnewargs__");
    l.n_slotnames = intern("__slotnames__");
    l.n_dict = intern("__dict__");
    l.n_new = intern("__new__");
    l.n_append = intern("append");
    l.n_update = intern("update");
    l.n_items = intern("items");
    l.n_get = intern("get");
    l.n_getattr = intern("getattr");
    l.n_isinstance = intern("isinstance");
    l.n_str = intern("str");
    l.n_hasattr = intern("hasattr");
    l.n_tuple = intern("tuple");
    l.n_len = intern("len");
    l.n_setattr = intern("setattr");
    l.n_id = intern("id");
    l.n_key_error = intern("KeyError");
    l.n_zip = intern("zip");
    l.n_copy = intern("copy");
    l.n_issubclass = intern("issubclass");
    l.n_type = intern("type");
    l.module = Py_NewRef(copy_module.ptr());
    PyObject* d = PyModule_GetDict(copy_module.ptr());
    l.module_dict = Py_NewRef(d);
    auto get = [&](const char* name) -> PyObject* {
        PyObject* v = PyDict_GetItemString(d, name);
        return v ? Py_NewRef(v) : nullptr;
    };
    l.copy_list = get("_deepcopy_list");
    l.copy_tuple = get("_deepcopy_tuple");
    l.copy_dict = get("_deepcopy_dict");
    l.keep_alive = get("_keep_alive");
    l.reconstruct = get("_reconstruct");
    l.atomic = get("_atomic_types");
    l.dispatch = get("_deepcopy_dispatch");
    l.table = get("dispatch_table");
    if (!l.copy_list || !PyFunction_Check(l.copy_list)) return;
    PyObject* defaults = PyFunction_GetDefaults(l.copy_list);
    if (!defaults || !PyTuple_Check(defaults) || PyTuple_GET_SIZE(defaults) != 1) return;
    l.deepcopy = Py_NewRef(PyTuple_GET_ITEM(defaults, 0));
    for (PyObject* f : {l.deepcopy, l.copy_tuple, l.copy_dict, l.keep_alive, l.reconstruct})
        if (!f || !PyFunction_Check(f)) return;
    if (PyFunction_GetGlobals(l.deepcopy) != d) return;
    l.builtins = Py_NewRef(reinterpret_cast<PyFunctionObject*>(l.deepcopy)->func_builtins);
    if (!PyDict_CheckExact(l.builtins)) return;
    l.sys_modules = Py_NewRef(PyImport_GetModuleDict());
    l.copyreg = PyImport_ImportModule("copyreg");
    if (!l.copyreg) throw_error();
    l.newobj = PyObject_GetAttr(l.copyreg, l.n_newobj);
    if (!l.newobj) throw_error();
    if (!PyFunction_Check(l.newobj)) return;
    if (!l.reads.take(d, l.builtins, {l.n_deepcopy}, {l.deepcopy, l.copy_list, l.copy_tuple, l.copy_dict, l.keep_alive, l.reconstruct}))
        return;
    l.newobj_function = LibraryFunction::of(l.newobj);
    l.reconstruct_kwdefaults = Py_XNewRef(PyFunction_GetKwDefaults(l.reconstruct));
    object object_dict_held = steal(PyType_GetDict(&PyBaseObject_Type));  // static types keep no tp_dict
    PyObject* object_dict = object_dict_held.ptr();
    l.object_reduce_ex = PyDict_GetItemString(object_dict, "__reduce_ex__");
    l.object_reduce = PyDict_GetItemString(object_dict, "__reduce__");
    l.object_getstate = PyDict_GetItemString(object_dict, "__getstate__");
    l.object_new = PyDict_GetItemString(object_dict, "__new__");
    l.plain_dict_get = plain_dict_getter();
    l.usable = l.object_reduce_ex && l.object_reduce && l.object_getstate && l.object_new && l.plain_dict_get &&
               names_as_replicated(l);
}

object deep_copy(handle node) {
    if (!library_guard().current()) return call(attr(global(S(strs::copy)), S(strs::deepcopy)), node);
    return Copier().copy(node.ptr());
}

}  // namespace tarnis::merrow
