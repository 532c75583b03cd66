// Loading utility code by name: tags become constructor keywords, requirements are loaded first (in sorted
// order, cached unless the caller passed keywords), templated utilities go to QuilletUtilityCode.
#include "utility.h"

#include "tarnis/guard.h"

#include <utility>

namespace code {

using tarnis::WatchedEntry;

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

// A key whose comparison with a load_cached key, and whose hash, run no interpreter code: an exact str,
// int or None, a class whose metaclass hashes and compares as type does, or an exact tuple of those.
bool plain_part(PyObject* o) {
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o)) return true;
    return PyType_Check(o) && Py_TYPE(o)->tp_hash == PyType_Type.tp_hash &&
           Py_TYPE(o)->tp_richcompare == PyType_Type.tp_richcompare;
}
bool plain_key(PyObject* key) {
    if (!PyTuple_CheckExact(key)) return plain_part(key);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i)
        if (!plain_part(PyTuple_GET_ITEM(key, i))) return false;
    return true;
}

// Hits of load_cached, remembered by the identity of the cache dict and of the key's parts.  A hit is
// remembered only while every key of the dict is plain (plain_key): then a look-up of the same parts
// runs no interpreter code and finds the same entry for as long as the dict is unchanged.  A dict
// holding any other key (a str subclass whose __eq__ may change its answer) is looked up at every call.
// Changes are seen through the runtime's record of the whole dict (watch_dict).
class HitMemo {
public:
    // The remembered value, borrowed; null when this call is not known.
    PyObject* find(PyObject* cache, PyObject* name, PyObject* file, PyObject* cls) const {
        const Entry& e = entries_[slot(name, file, cls)];
        return e.cache == cache && e.name == name && e.file == file && e.cls == cls && e.record->dict == cache &&
                       e.record->changes == e.seen
                   ? e.value
                   : nullptr;
    }

    // The change count of the cache dict now, to be handed to remember() after a look-up; 0 when the
    // dict cannot be remembered.
    uint64_t before_lookup(handle cache) {
        WatchedEntry* r = record_of(cache.ptr());
        return r ? r->changes : 0;
    }

    // The look-up of the parts in `cache` found `value` with the dict at the change count `seen`
    // (before_lookup's), and nothing changed it since.
    void remember(handle cache, uint64_t seen, handle name, handle file, handle cls, handle value) {
        if (!seen || !PyUnicode_CheckExact(name.ptr()) || !(file.is_none() || PyUnicode_CheckExact(file.ptr())) ||
            !PyType_Check(cls.ptr()) || !plain_part(cls.ptr()))
            return;
        WatchedEntry* r = record_of(cache.ptr());
        if (!r || r->changes != seen || !all_plain(cache.ptr(), r)) return;
        Entry fresh{cache.ptr(), r, seen, Py_NewRef(name.ptr()), Py_NewRef(file.ptr()), Py_NewRef(cls.ptr()),
                    Py_NewRef(value.ptr())};
        Entry old = std::exchange(entries_[slot(name.ptr(), file.ptr(), cls.ptr())], fresh);
        old.release();
    }

    // load_cached stored a plain key with the dict at the count `before`: a dict known plain then stays
    // known plain when that store was its only change (a value it replaced may run code when released).
    void stored_plain(handle cache, uint64_t before) {
        WatchedEntry* r = record_of(cache.ptr());
        if (!r || r->changes != before + 1) return;
        for (Plain& p : plain_)
            if (p.record == r && p.dict == cache.ptr() && p.at == before) p.at = r->changes;
    }

    // The cache dict that the keyword defaults `kwdefaults` hold, borrowed, while that entry of the
    // defaults is unchanged; null when it is not known.
    PyObject* default_cache(PyObject* kwdefaults) const {
        return kwdefaults && kwdefaults == kwdefaults_ && default_entry_->changes == default_seen_ &&
                       default_entry_->dict == kwdefaults
                   ? default_cache_
                   : nullptr;
    }
    // Remembers the dict of defaults when it holds `cache` under `parameter` (an exact str).
    void remember_default(PyObject* kwdefaults, PyObject* cache, PyObject* parameter) {
        if (default_cache(kwdefaults) == cache) return;
        kwdefaults_ = nullptr;
        WatchedEntry* e = tarnis::watch_entry(kwdefaults, parameter);  // watched first: a change made by the read shows
        if (!e) return;
        uint64_t seen = e->changes;
        PyObject* held = PyDict_GetItemWithError(kwdefaults, parameter);
        if (!held && PyErr_Occurred()) tarnis::throw_error();
        if (held != cache) return;
        default_entry_ = e;
        default_seen_ = seen;
        kwdefaults_ = kwdefaults;
        default_cache_ = cache;
    }

private:
    static WatchedEntry* record_of(PyObject* dict) {
        return PyDict_CheckExact(dict) ? tarnis::watch_dict(dict) : nullptr;
    }
    // Whether every key of the dict is plain, known for the change count or found by a walk now.
    bool all_plain(PyObject* dict, WatchedEntry* r) {
        for (const Plain& p : plain_)
            if (p.record == r && p.dict == dict && p.at == r->changes) return true;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict, &pos, &key, &value))
            if (!plain_key(key)) return false;
        plain_[next_plain_++ % plain_kept] = Plain{dict, r, r->changes};
        return true;
    }
    struct Entry {
        PyObject* cache = nullptr;  // compared only: the record tells whether it is still the same dict
        WatchedEntry* record = nullptr;
        uint64_t seen = 0;
        PyObject *name = nullptr, *file = nullptr, *cls = nullptr, *value = nullptr;  // strong references
        void release() {
            Py_XDECREF(name);
            Py_XDECREF(file);
            Py_XDECREF(cls);
            Py_XDECREF(value);
        }
    };
    struct Plain {
        PyObject* dict = nullptr;  // compared only
        WatchedEntry* record = nullptr;
        uint64_t at = 0;  // the change count at which every key was plain
    };
    static constexpr size_t size = 32, plain_kept = 4;
    static size_t slot(PyObject* name, PyObject* file, PyObject* cls) {
        auto bits = [](PyObject* h) { return reinterpret_cast<uintptr_t>(h) >> 4; };
        return (bits(name) ^ (bits(file) * 3) ^ (bits(cls) * 7)) % size;
    }

    Entry entries_[size] = {};
    Plain plain_[plain_kept] = {};
    size_t next_plain_ = 0;
    WatchedEntry* default_entry_ = nullptr;  // the record of kwdefaults_[parameter]
    uint64_t default_seen_ = 0;
    PyObject* kwdefaults_ = nullptr;     // compared only: the record tells whether it is unchanged
    PyObject* default_cache_ = nullptr;  // borrowed from kwdefaults_
};

constinit HitMemo the_hit_memo;  // trivially destroyed: it may be read until the process ends
HitMemo& hit_memo() { return the_hit_memo; }

object load_cached(Call& c) {
    handle cls = c[0];
    handle cache = c[3];
    HitMemo& memo = hit_memo();
    if (PyObject* known = memo.find(cache.ptr(), c[1].ptr(), c[2].ptr(), cls.ptr()))
        return py::reinterpret_borrow<object>(known);
    object key = tarnis::steal(PyTuple_Pack(3, c[1].ptr(), c[2].ptr(), cls.ptr()));
    uint64_t seen = memo.before_lookup(cache);
    if (object found = item_or_null(cache, key)) {
        memo.remember(cache, seen, c[1], c[2], cls, found);
        // A cache that is the keyword default lets later calls by position skip the binding.
        PyObject* kwdefaults = c.function()->kwdefaults;
        if (kwdefaults && PyDict_CheckExact(kwdefaults))
            memo.remember_default(kwdefaults, cache.ptr(), c.function()->spec->sig.params[3].interned);
        return found;
    }
    tarnis::RecursionGuard guard(" while loading required utility code");
    object utility = tarnis::call_method(cls, S(strs::load), c[1], c[2]);
    uint64_t before = memo.before_lookup(cache);
    tarnis::check(PyObject_SetItem(cache.ptr(), key.ptr(), utility.ptr()));
    if (plain_key(key.ptr())) memo.stored_plain(cache, before);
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
