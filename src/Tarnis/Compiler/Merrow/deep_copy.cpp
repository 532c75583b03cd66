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
// The copy module, copyreg and the builtins are read when a copy starts: a replaced
// copy.deepcopy (or any other replaced part that its steps use) hands the whole copy to
// whatever copy.deepcopy then is.
#include "Merrow/merrow.h"

#include <cstdint>

namespace tarnis::merrow {

namespace {

PyObject* intern(const char* s) { return PyUnicode_InternFromString(s); }

// What the copy module held when this module loaded, and the names its steps use.
struct Library {
    bool usable = false;
    PyObject* module_dict = nullptr;   // copy.__dict__
    PyObject* deepcopy = nullptr;      // copy.deepcopy, as its own copiers hold it
    PyObject* copy_list = nullptr;     // copy._deepcopy_list, _tuple, _dict
    PyObject* copy_tuple = nullptr;
    PyObject* copy_dict = nullptr;
    PyObject* keep_alive = nullptr;    // copy._keep_alive
    PyObject* reconstruct = nullptr;   // copy._reconstruct
    PyObject* copyreg = nullptr;       // the copyreg module
    PyObject* newobj = nullptr;        // copyreg.__newobj__
    PyObject* builtins = nullptr;      // the builtins the library's functions use
    PyObject* builtin_names = nullptr; // tuple of (name, value) pairs read at load
    // object's own slots of the default reduction, and the plain __dict__ getter
    PyObject *object_reduce_ex = nullptr, *object_reduce = nullptr, *object_getstate = nullptr,
             *object_new = nullptr;
    getter plain_dict_get = nullptr;
    // names
    PyObject *n_deepcopy, *n_atomic, *n_dispatch, *n_table, *n_keep_alive, *n_reconstruct, *n_error, *n_copyreg,
        *n_newobj, *n_dunder_deepcopy, *n_reduce_ex, *n_reduce, *n_getstate, *n_setstate, *n_getnewargs_ex,
        *n_getnewargs, *n_slotnames, *n_dict, *n_new, *n_append, *n_update, *n_items;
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

// The default of a function's positional (or keyword-only) parameter `deepcopy`.
bool holds_deepcopy_default(PyObject* function, PyObject* deepcopy, bool keyword_only) {
    if (!PyFunction_Check(function)) return false;
    if (keyword_only) {
        PyObject* kw = PyFunction_GetKwDefaults(function);
        return kw && PyDict_Check(kw) && PyDict_GetItemWithError(kw, lib().n_deepcopy) == deepcopy;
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

// Keeps the library's deepcopy in use when any of this does not hold.
bool library_as_loaded(const Library& l) {
    if (!holds_deepcopy_default(l.copy_list, l.deepcopy, false) ||
        !holds_deepcopy_default(l.copy_tuple, l.deepcopy, false) ||
        !holds_deepcopy_default(l.copy_dict, l.deepcopy, false) ||
        !holds_deepcopy_default(l.reconstruct, l.deepcopy, true))
        return false;
    if (PyFunction_GetGlobals(l.deepcopy) != l.module_dict) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(l.builtin_names); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(l.builtin_names, i);
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        if (dict_item(l.module_dict, name) || dict_item(l.builtins, name) != PyTuple_GET_ITEM(pair, 1)) return false;
    }
    PyObject* copyreg = PyImport_GetModule(l.n_copyreg);
    if (!copyreg) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    object held = steal(copyreg);
    if (copyreg != l.copyreg) return false;
    return dict_item(PyModule_GetDict(copyreg), l.n_newobj) == l.newobj;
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

// The decision per class, valid while the class keeps its version tag.
struct PlainVerdict {
    PyTypeObject* type = nullptr;  // compared only, together with version
    unsigned int version = 0;
    bool plain = false;
};
PlainVerdict verdicts[64];

bool plain_type(PyTypeObject* t) {
    PlainVerdict& v = verdicts[(reinterpret_cast<std::uintptr_t>(t) >> 4) & 63];
    if (v.version != 0 && v.type == t && v.version == t->tp_version_tag) return v.plain;
    bool plain = compute_plain(t);
    if (!PyUnstable_Type_AssignVersionTag(t)) return false;  // tags used up: decide every time
    v = PlainVerdict{t, t->tp_version_tag, plain};
    return plain;
}

class Copier {
public:
    Copier(PyObject* atomic, PyObject* dispatch, PyObject* table)
        : ts_(PyThreadState_Get()), atomic_(atomic), dispatch_(dispatch), table_(table) {}

    // deepcopy(x) or, with a memo, deepcopy(x, memo)
    object copy(PyObject* x) {
        LibraryFrame frame(ts_);
        if (Py_EnterRecursiveCall(" while deep-copying")) throw_error();
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        PyTypeObject* cls = Py_TYPE(x);
        if (check(PySet_Contains(atomic_, (PyObject*)cls))) return borrow(x);
        object d = steal(PyLong_FromVoidPtr(x));
        if (!memo_) {
            memo_ = steal(PyDict_New());
        } else {
            PyObject* y = nullptr;
            if (check(PyDict_GetItemRef(memo_.ptr(), d.ptr(), &y))) return steal(y);
        }
        object y;
        PyObject* copier = nullptr;
        check(PyDict_GetItemRef(dispatch_, (PyObject*)cls, &copier));
        object held_copier = py::reinterpret_steal<object>(copier);
        if (copier && copier != Py_None) {
            const Library& l = lib();
            if (copier == l.copy_list && PyList_CheckExact(x)) y = copy_list(x);
            else if (copier == l.copy_tuple && PyTuple_CheckExact(x)) y = copy_tuple(x);
            else if (copier == l.copy_dict && PyDict_CheckExact(x)) y = copy_dict(x);
            else y = call(copier, x, memo_);
        } else if (PyType_IsSubtype(cls, &PyType_Type)) {
            y = borrow(x);
        } else if (object state; plain_instance(x, cls, state)) {
            y = copy_plain(x, cls, state);
        } else {
            y = copy_by_protocol(x, cls);
        }
        if (y.ptr() != x) {
            check(PyDict_SetItem(memo_.ptr(), d.ptr(), y.ptr()));
            keep_alive(x);
        }
        return y;
    }

private:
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
        object d = steal(PyLong_FromVoidPtr(x));
        PyObject* found = nullptr;
        if (check(PyDict_GetItemRef(memo_.ptr(), d.ptr(), &found))) return steal(found);
        if (!changed) return borrow(x);
        return steal(PyList_AsTuple(items.ptr()));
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
            check(PyDict_SetItem(y.ptr(), k2.ptr(), v2.ptr()));
        }
        return y;
    }

    // Whether x copies as a plain instance; `state` is then what object.__reduce_ex__(4) gives:
    // its instance dictionary, or null when that is empty.
    bool plain_instance(PyObject* x, PyTypeObject* cls, object& state) {
        if (!plain_type(cls)) return false;
        const Library& l = lib();
        PyObject* slotnames = dict_item(cls->tp_dict, l.n_slotnames);  // a list may have grown
        if (!slotnames || (slotnames != Py_None && PyList_GET_SIZE(slotnames) != 0)) return false;
        if (dict_item(table_, (PyObject*)cls)) return false;
        object dict = steal(PyObject_GenericGetDict(x, nullptr));
        if (!PyDict_CheckExact(dict.ptr())) return false;
        for (PyObject* name : {l.n_dunder_deepcopy, l.n_reduce_ex, l.n_getstate})
            if (dict_item(dict.ptr(), name)) return false;
        if (PyDict_GET_SIZE(dict.ptr()) != 0) state = std::move(dict);
        return true;
    }

    // _reconstruct(x, memo, copyreg.__newobj__, (cls,), state) for a plain instance
    object copy_plain(PyObject* x, PyTypeObject* cls, object& state) {
        LibraryFrame reconstruct(ts_);
        object cls_copy;
        {
            LibraryFrame arguments(ts_);  // (deepcopy(arg, memo) for arg in args)
            cls_copy = copy((PyObject*)cls);
        }
        if (cls_copy.ptr() != (PyObject*)cls) return copy_plain_with_class(x, cls_copy, state);
        object y;
        {
            LibraryFrame newobj(ts_);
            object no_args = steal(PyTuple_New(0));
            y = steal(PyBaseObject_Type.tp_new(cls, no_args.ptr(), nullptr));
        }
        set_memo(x, y.ptr());
        if (state) {
            object copied = copy(state.ptr());
            if (!PyDict_CheckExact(copied.ptr())) {  // a replaced dict copier: the library's general steps
                finish_state(y, copied);
                return y;
            }
            object dict = steal(PyObject_GenericGetDict(y.ptr(), nullptr));
            if (PyDict_CheckExact(dict.ptr())) check(PyDict_Update(dict.ptr(), copied.ptr()));
            else call_method(dict, lib().n_update, copied);
        }
        return y;
    }

    // The class copied to something else (a replaced copier of types): copyreg.__newobj__ then
    // makes an instance of that, and the state goes in by the general steps.
    object copy_plain_with_class(PyObject* x, object& cls, object& state) {
        object y = call(lib().newobj, cls);
        set_memo(x, y.ptr());
        if (state) {
            object copied = copy(state.ptr());
            finish_state(y, copied);
        }
        return y;
    }

    // The state steps of _reconstruct once the state is copied.
    void finish_state(object& y, object& state) {
        const Library& l = lib();
        if (optional_attr(y, l.n_setstate)) {
            call_method(y, l.n_setstate, state);
            return;
        }
        object slotstate;
        object dict_state = state;
        if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) == 2) {
            dict_state = borrow(PyTuple_GET_ITEM(state.ptr(), 0));
            slotstate = borrow(PyTuple_GET_ITEM(state.ptr(), 1));
        }
        if (!dict_state.is_none()) call_method(attr(y, l.n_dict), l.n_update, dict_state);
        if (slotstate && !slotstate.is_none()) {
            object items = call_method(slotstate, l.n_items);
            for (handle pair : items) {
                PyObject* kv[2];
                object held = unpack_sequence(pair, 2, kv);
                check(PyObject_SetAttr(y.ptr(), kv[0], kv[1]));
            }
        }
    }

    // The library's steps after its dispatch table: __deepcopy__, copyreg's dispatch table,
    // __reduce_ex__(4), __reduce__, then _reconstruct.
    object copy_by_protocol(PyObject* x, PyTypeObject* cls) {
        const Library& l = lib();
        if (object copier = optional_attr(x, l.n_dunder_deepcopy); copier && !copier.is_none())
            return call(copier, memo_);
        object rv;
        PyObject* reductor = nullptr;
        check(PyDict_GetItemRef(table_, (PyObject*)cls, &reductor));
        object held = py::reinterpret_steal<object>(reductor);
        if (reductor && truth(held)) {
            rv = call(held, x);
        } else if (object reduce_ex = optional_attr(x, l.n_reduce_ex); reduce_ex && !reduce_ex.is_none()) {
            rv = call(reduce_ex, py::int_(4));
        } else if (object reduce = optional_attr(x, l.n_reduce); reduce && truth(reduce)) {
            rv = call(reduce);
        } else {
            object error = library_global(l.n_error);
            object message = steal(PyUnicode_FromFormat("un(deep)copyable object of type %S", (PyObject*)cls));
            PyErr_SetObject(error.ptr(), message.ptr());
            throw_error();
        }
        if (PyUnicode_Check(rv.ptr())) return borrow(x);
        object reconstruct = library_global(l.n_reconstruct);
        object rest = star_arguments(rv);
        object args = steal(PyTuple_New(2 + PyTuple_GET_SIZE(rest.ptr())));
        PyTuple_SET_ITEM(args.ptr(), 0, Py_NewRef(x));
        PyTuple_SET_ITEM(args.ptr(), 1, Py_NewRef(memo_.ptr()));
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

    object library_global(PyObject* name) {
        PyObject* v = dict_item(lib().module_dict, name);
        if (!v) raise_name_error(name);
        return borrow(v);
    }

    void set_memo(PyObject* x, PyObject* y) {
        object d = steal(PyLong_FromVoidPtr(x));
        check(PyDict_SetItem(memo_.ptr(), d.ptr(), y));
    }

    // _keep_alive(x, memo): memo[id(memo)].append(x), or memo[id(memo)] = [x]
    void keep_alive(PyObject* x) {
        const Library& l = lib();
        object function = library_global(l.n_keep_alive);
        if (function.ptr() != l.keep_alive) {
            call(function, x, memo_);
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
    PyObject* atomic_;
    PyObject* dispatch_;
    PyObject* table_;
    object memo_, memo_id_;
};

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
    if (!l.copy_list || !PyFunction_Check(l.copy_list)) return;
    PyObject* defaults = PyFunction_GetDefaults(l.copy_list);
    if (!defaults || !PyTuple_Check(defaults) || PyTuple_GET_SIZE(defaults) != 1) return;
    l.deepcopy = Py_NewRef(PyTuple_GET_ITEM(defaults, 0));
    if (!PyFunction_Check(l.deepcopy) || !l.copy_tuple || !l.copy_dict || !l.keep_alive || !l.reconstruct) return;
    l.builtins = Py_NewRef(reinterpret_cast<PyFunctionObject*>(l.deepcopy)->func_builtins);
    if (!PyDict_Check(l.builtins)) return;
    const char* names[] = {"type", "id", "issubclass", "getattr", "hasattr", "isinstance", "len", "setattr",
                           "zip", "tuple", "KeyError"};
    object pairs = steal(PyTuple_New(std::size(names)));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        PyObject* value = PyDict_GetItemString(l.builtins, names[i]);
        if (!value) return;
        PyTuple_SET_ITEM(pairs.ptr(), i, Py_BuildValue("(NO)", intern(names[i]), value));
    }
    l.builtin_names = release(std::move(pairs));
    l.copyreg = PyImport_ImportModule("copyreg");
    if (!l.copyreg) throw_error();
    l.newobj = PyObject_GetAttr(l.copyreg, l.n_newobj);
    if (!l.newobj) throw_error();
    object object_dict_held = steal(PyType_GetDict(&PyBaseObject_Type));  // static types keep no tp_dict
    PyObject* object_dict = object_dict_held.ptr();
    l.object_reduce_ex = PyDict_GetItemString(object_dict, "__reduce_ex__");
    l.object_reduce = PyDict_GetItemString(object_dict, "__reduce__");
    l.object_getstate = PyDict_GetItemString(object_dict, "__getstate__");
    l.object_new = PyDict_GetItemString(object_dict, "__new__");
    l.plain_dict_get = plain_dict_getter();
    l.usable = l.object_reduce_ex && l.object_reduce && l.object_getstate && l.object_new && l.plain_dict_get &&
               library_as_loaded(l);
}

object deep_copy(handle node) {
    object deepcopy = attr(global(S(strs::copy)), S(strs::deepcopy));
    const Library& l = lib();
    if (!l.usable || deepcopy.ptr() != l.deepcopy || !library_as_loaded(l)) return call(deepcopy, node);
    PyObject* atomic = dict_item(l.module_dict, l.n_atomic);
    PyObject* dispatch = dict_item(l.module_dict, l.n_dispatch);
    PyObject* table = dict_item(l.module_dict, l.n_table);
    if (!atomic || !dispatch || !table || !PySet_CheckExact(atomic) || !PyDict_CheckExact(dispatch) ||
        !PyDict_CheckExact(table))
        return call(deepcopy, node);
    object held_atomic = borrow(atomic), held_dispatch = borrow(dispatch), held_table = borrow(table);
    return Copier(atomic, dispatch, table).copy(node.ptr());
}

}  // namespace tarnis::merrow
