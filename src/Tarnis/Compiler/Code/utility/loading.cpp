// Loading utility code by name: tags become constructor keywords, requirements are loaded first (in sorted
// order, cached unless the caller passed keywords), templated utilities go to QuilletUtilityCode.
#include "utility.h"

#include <utility>

namespace code {

namespace {

object copy_dict(handle d) { return tarnis::steal(PyDict_Copy(d.ptr())); }

object call_with_kwargs(handle callable, std::initializer_list<handle> args, handle kwargs) {
    py::tuple t(args.size());
    size_t i = 0;
    for (handle a : args) t[i++] = a;
    return tarnis::steal(PyObject_Call(callable.ptr(), t.ptr(), kwargs.ptr()));
}

object quillet_class() { return global(S(strs::QuilletUtilityCode)); }

bool asks_for(handle tags, handle tag, handle value) {
    object values = item_or_null(tags, tag);
    return values && tarnis::contains(values, value);
}

object load_requirements(handle cls, handle values, handle from_file, py::dict& kwargs, handle orig_kwargs) {
    Private& p = priv();
    py::list sorted = tarnis::steal(PySequence_List(values.ptr()));
    tarnis::check(PyList_Sort(sorted.ptr()));
    py::list loaded;
    for (handle dep : sorted) {
        object required;
        Py_ssize_t brace = PyUnicode_Check(dep.ptr())
                               ? PyUnicode_FindChar(dep.ptr(), '{', 0, PyUnicode_GET_LENGTH(dep.ptr()), 1)
                               : -1;
        if (brace == -2) tarnis::throw_error();
        if (brace >= 0) {
            object context = py::none();
            if (PyDict_Contains(kwargs.ptr(), S(strs::context).ptr()) == 1) {
                context = kwargs[S(strs::context)];
                tarnis::check(PyDict_DelItem(kwargs.ptr(), S(strs::context).ptr()));
            }
            tarnis::this_module().check_assert(context.is_none());
            object name = tarnis::steal(PyUnicode_Substring(dep.ptr(), 0, brace));
            object json_text = tarnis::steal(PyUnicode_Substring(dep.ptr(), brace, PY_SSIZE_T_MAX));
            object parsed = tarnis::call_method(p.json, S(strs::loads), json_text);
            py::dict kw = copy_dict(kwargs);
            kw[S(strs::context)] = parsed;
            required = call_with_kwargs(tarnis::attr(quillet_class(), S(strs::load_cached)), {name, from_file}, kw);
        } else if (tarnis::truth(orig_kwargs)) {
            required = call_with_kwargs(tarnis::attr(cls, S(strs::load)), {dep, from_file}, orig_kwargs);
        } else {
            required = tarnis::call_method(cls, S(strs::load_cached), dep, from_file);
        }
        loaded.append(required);
    }
    return loaded;
}

object load(Call& c) {
    handle cls = c[0];
    object name = py::reinterpret_borrow<object>(c[1]);
    object from_file = py::reinterpret_borrow<object>(c[2]);
    py::dict kwargs = copy_dict(c[3]);
    tarnis::RecursionGuard guard(" while loading required utility code");
    if (tarnis::contains(name, S(strs::double_colon))) {
        object parts = tarnis::call_method(name, S(strs::rsplit), S(strs::double_colon), py::int_(1));
        from_file = tarnis::steal(PySequence_GetItem(parts.ptr(), 0));
        name = tarnis::steal(PySequence_GetItem(parts.ptr(), 1));
    }
    tarnis::this_module().check_assert(tarnis::truth(from_file));
    object utilities = tarnis::call_method(cls, S(strs::load_utilities_from_file), from_file);
    object entry = tarnis::steal(PyObject_GetItem(utilities.ptr(), name.ptr()));
    PyObject* unpacked[3];
    object keep = tarnis::unpack_sequence(entry, 3, unpacked);
    object proto = tarnis::borrow(unpacked[0]), impl = tarnis::borrow(unpacked[1]), tags = tarnis::borrow(unpacked[2]);

    if (tarnis::truth(tags)) {
        if (asks_for(tags, S(strs::substitute), S(strs::quillet))) {
            object quillet = quillet_class();
            if (!tarnis::check(PyObject_IsSubclass(cls.ptr(), quillet.ptr())))
                return call_with_kwargs(tarnis::attr(quillet, S(strs::load)), {name, from_file}, copy_dict(kwargs));
        }
        object orig_kwargs = copy_dict(kwargs);
        object items = tarnis::steal(PySequence_List(tarnis::call_method(tags, S(strs::items)).ptr()));
        for (handle item : items) {
            PyObject* pair[2];
            object hold = tarnis::unpack_sequence(item, 2, pair);
            handle tag(pair[0]);
            object values = tarnis::borrow(pair[1]);
            if (PyDict_Contains(kwargs.ptr(), tag.ptr()) == 1) continue;
            if (tarnis::equal(tag, S(strs::requires_))) {
                values = load_requirements(cls, values, from_file, kwargs, orig_kwargs);
            } else if (tarnis::equal(tag, S(strs::substitute))) {
                py::set rest = tarnis::steal(PySet_New(values.ptr()));
                tarnis::check(PySet_Discard(rest.ptr(), S(strs::naming).ptr()));
                tarnis::check(PySet_Discard(rest.ptr(), S(strs::quillet).ptr()));
                if (PySet_GET_SIZE(rest.ptr()) == 0) continue;
                values = rest;
            } else if (!tarnis::truth(values)) {
                values = py::none();
            } else if (tarnis::length(values) == 1) {
                object it = tarnis::steal(PyObject_GetIter(values.ptr()));
                values = tarnis::steal(PyIter_Next(it.ptr()));
            }
            kwargs[tag] = values;
        }
    }
    if (!proto.is_none()) kwargs[S(strs::proto)] = proto;
    if (!impl.is_none()) kwargs[S(strs::impl)] = impl;
    if (PyDict_Contains(kwargs.ptr(), S(strs::name).ptr()) != 1) kwargs[S(strs::name)] = name;
    if (PyDict_Contains(kwargs.ptr(), S(strs::file).ptr()) != 1 && tarnis::truth(from_file)) kwargs[S(strs::file)] = from_file;
    return call_with_kwargs(cls, {}, copy_dict(kwargs));
}

// Hits of load_cached, remembered by the identity of the cache dict and of the key's parts: while
// the dict is unchanged, the same parts find the same entry.  A dict watcher forgets every hit of
// a dict at its first change (or when it goes away).  Only parts whose hash is fixed by their
// value or identity (exact strings, None, classes hashed by identity) are remembered.
class HitMemo {
public:
    // The remembered value, borrowed; null when this call is not known.
    PyObject* find(PyObject* cache, PyObject* name, PyObject* file, PyObject* cls) const {
        const Entry& e = entries_[slot(name, file, cls)];
        return e.cache == cache && e.name == name && e.file == file && e.cls == cls ? e.value : nullptr;
    }
    void remember(handle cache, handle name, handle file, handle cls, handle value) {
        if (!PyDict_CheckExact(cache.ptr()) || !PyUnicode_CheckExact(name.ptr()) ||
            !(file.is_none() || PyUnicode_CheckExact(file.ptr())) || !PyType_Check(cls.ptr()) ||
            Py_TYPE(cls.ptr())->tp_hash != PyType_Type.tp_hash)
            return;
        if (!watch(cache.ptr())) return;
        Entry fresh{cache.ptr(), Py_NewRef(name.ptr()), Py_NewRef(file.ptr()), Py_NewRef(cls.ptr()), Py_NewRef(value.ptr())};
        Entry old = std::exchange(entries_[slot(name.ptr(), file.ptr(), cls.ptr())], fresh);
        old.release();
    }

    // The cache dict that the keyword defaults `kwdefaults` hold, borrowed, while that dict of
    // defaults is unchanged; null when it is not known.
    PyObject* default_cache(PyObject* kwdefaults) const {
        return kwdefaults && kwdefaults == kwdefaults_ ? default_cache_ : nullptr;
    }
    void remember_default(PyObject* kwdefaults, PyObject* cache) {
        if (kwdefaults == kwdefaults_ || !PyDict_CheckExact(kwdefaults) || !watch(kwdefaults)) return;
        kwdefaults_ = kwdefaults;
        default_cache_ = cache;
    }

private:
    bool watch(PyObject* dict) {
        if (watcher_ == -2) {
            watcher_ = PyDict_AddWatcher(forget_dict);
            if (watcher_ < 0) PyErr_Clear();  // every watcher in use: nothing is remembered
        }
        if (watcher_ < 0 || PyDict_Watch(watcher_, dict) < 0) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    struct Entry {
        PyObject* cache = nullptr;  // compared only: watched, so a change or its end clears the entry
        PyObject *name = nullptr, *file = nullptr, *cls = nullptr, *value = nullptr;  // strong references
        void release() {
            Py_XDECREF(name);
            Py_XDECREF(file);
            Py_XDECREF(cls);
            Py_XDECREF(value);
        }
    };
    static constexpr size_t size = 32;
    static size_t slot(PyObject* name, PyObject* file, PyObject* cls) {
        auto bits = [](PyObject* h) { return reinterpret_cast<uintptr_t>(h) >> 4; };
        return (bits(name) ^ (bits(file) * 3) ^ (bits(cls) * 7)) % size;
    }
    static int forget_dict(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*);

    Entry entries_[size];
    PyObject* kwdefaults_ = nullptr;     // compared only: watched, so a change or its end clears both
    PyObject* default_cache_ = nullptr;  // borrowed from kwdefaults_
    int watcher_ = -2;  // -2: not registered yet; -1: none to be had
};

constinit HitMemo the_hit_memo;  // trivially destroyed: it may be read until the process ends
HitMemo& hit_memo() { return the_hit_memo; }

int HitMemo::forget_dict(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) {
    HitMemo& memo = hit_memo();
    if (dict == memo.kwdefaults_) memo.kwdefaults_ = memo.default_cache_ = nullptr;
    // Entries are taken out before any reference is dropped: a release may run code that loads again.
    Entry dropped[size];
    size_t n = 0;
    for (Entry& e : memo.entries_)
        if (e.cache == dict) dropped[n++] = std::exchange(e, Entry{});
    while (n) dropped[--n].release();
    return 0;
}

object load_cached(Call& c) {
    handle cls = c[0];
    handle cache = c[3];
    HitMemo& memo = hit_memo();
    if (PyObject* known = memo.find(cache.ptr(), c[1].ptr(), c[2].ptr(), cls.ptr()))
        return py::reinterpret_borrow<object>(known);
    object key = tarnis::steal(PyTuple_Pack(3, c[1].ptr(), c[2].ptr(), cls.ptr()));
    if (object found = item_or_null(cache, key)) {
        memo.remember(cache, c[1], c[2], cls, found);
        // A cache that is the keyword default lets later calls by position skip the binding.
        PyObject* kwdefaults = c.function()->kwdefaults;
        if (kwdefaults && PyDict_CheckExact(kwdefaults) &&
            PyDict_GetItemWithError(kwdefaults, c.function()->spec->sig.params[3].interned) == cache.ptr())
            memo.remember_default(kwdefaults, cache.ptr());
        else if (PyErr_Occurred())
            tarnis::throw_error();
        return found;
    }
    tarnis::RecursionGuard guard(" while loading required utility code");
    object utility = tarnis::call_method(cls, S(strs::load), c[1], c[2]);
    tarnis::check(PyObject_SetItem(cache.ptr(), key.ptr(), utility.ptr()));
    return utility;
}

vectorcallfunc load_cached_binding = nullptr;  // the function type's own entry

// load_cached's entry: a hit called with the three positional arguments alone (the class first)
// and the cache of the keyword default is answered from the memo; any other call is bound as usual.
PyObject* load_cached_entry(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!kwnames && PyVectorcall_NARGS(nargsf) == 3) {
        const HitMemo& memo = hit_memo();
        if (PyObject* cache = memo.default_cache(reinterpret_cast<tarnis::FunctionObject*>(self)->kwdefaults))
            if (PyObject* known = memo.find(cache, args[1], args[2], args[0])) return Py_NewRef(known);
    }
    return load_cached_binding(self, args, nargsf, kwnames);
}

void prepend(handle util, py::list& protos, py::list& impls) {
    tarnis::traced("Tarnis.Compiler.Code.UtilityCodeBase.load_as_string.prepend", [&] {
        tarnis::RecursionGuard guard(" while collecting required utility code");
        object requires_ = tarnis::attr(util, S(strs::requires_));
        if (tarnis::truth(requires_))
            for (handle r : requires_) prepend(r, protos, impls);
        for (auto [part, list] : {std::pair{S(strs::proto), &protos}, std::pair{S(strs::impl), &impls}}) {
            object text = tarnis::attr(util, part);
            if (tarnis::truth(text)) list->append(tarnis::call_method(util, S(strs::format_code), text));
        }
    });
}

object load_as_string(Call& c) {
    handle cls = c[0];
    object util = call_with_kwargs(tarnis::attr(cls, S(strs::load)), {c[1], c[2]}, copy_dict(c[4]));
    if (!tarnis::truth(c[3])) {
        return py::make_tuple(tarnis::call_method(util, S(strs::format_code), tarnis::attr(util, S(strs::proto))),
                              tarnis::call_method(util, S(strs::format_code), tarnis::attr(util, S(strs::impl))));
    }
    py::list protos, impls;
    prepend(util, protos, impls);
    return py::make_tuple(join_list(protos), join_list(impls));
}

}  // namespace

void bind_loading(Module& m) {
    add_class_method(m, "load(cls, util_code_name, from_file, **kwargs)", load,
                     "Load utility code from a file specified by from_file (relative to\n"
                     "        Fondrel) and name util_code_name.\n        ");
    m.set(S(strs::_utility_load_cache), py::dict());
    add_class_method(m, "load_cached(cls, utility_code_name, from_file, *, _UtilityCodeBase__cache=_utility_load_cache)",
                     load_cached,
                     "\n        Calls .load(), but using a per-type cache based on utility name and file name.\n        ");
    object method = tarnis::steal(PyObject_GetItem(tarnis::steal(PyType_GetDict(priv().utility_code_base_type)).ptr(),
                                                   S(strs::load_cached).ptr()));
    object func = tarnis::steal(PyObject_GetAttrString(method.ptr(), "__func__"));
    auto* function = reinterpret_cast<tarnis::FunctionObject*>(func.ptr());
    load_cached_binding = function->vectorcall;
    function->vectorcall = load_cached_entry;
    set_type_attr(priv().utility_code_base_type, "load_cached", reused_binding_class_method(func));
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_utility_load_cache).ptr()));
    add_class_method(m, "load_as_string(cls, util_code_name, from_file, include_requires=False, **kwargs)",
                     load_as_string,
                     "\n        Load a utility code as a string. Returns (proto, implementation).\n\n"
                     "        If 'include_requires=True', concatenates all requirements before the actually\n"
                     "        requested utility code, separately for proto and impl part.\n\n"
                     "        In a lot of cases it may be better to use regular \"load\" and \"CCodeWriter.put_code_here\"\n"
                     "        since that is able to apply the code transformations to the code too.\n        ");
}

}  // namespace code
