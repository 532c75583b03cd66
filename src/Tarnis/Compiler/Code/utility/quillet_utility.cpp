// sub_quillet and QuilletUtilityCode: utility code and writer text rendered by the template engine.
#include "utility.h"

#include "tarnis/classes.h"

namespace code {

namespace {

// A falsy text gives None before the context or cache is touched. Otherwise the context must
// accept item assignment whenever the name is truthy, because the name is stored in it ahead of
// rendering.
object sub_quillet(Call& c) {
    handle s = c[0], context = c[1], file = c[2], cache = c[4];
    object name = py::reinterpret_borrow<object>(c[3]);
    if (!tarnis::truth(s)) return py::none();
    if (tarnis::truth(file)) name = join({text_of(file), S(strs::colon), text_of(name)});
    if (tarnis::truth(name)) tarnis::check(PyObject_SetItem(context.ptr(), S(strs::__name).ptr(), name.ptr()));
    // The key is the text alone: the same text under a second name reuses the first template,
    // while the name set in the context above is still that of the current call.
    object tmpl = item_or_null(cache, s);
    if (!tmpl) {
        object quillet = tarnis::steal(PyImport_ImportModule("Tarnis.Quillet"));
        object Template = import_from(quillet, S(strs::Template));
        tmpl = object(Template(s, py::arg("name") = name));
        tarnis::check(PyObject_SetItem(cache.ptr(), s.ptr(), tmpl.ptr()));
    }
    return tarnis::call_method(tmpl, S(strs::substitute), context);
}

// The caller's context is never changed: every part is rendered with one shallow copy.
object quillet_init(handle class_cell, Call& c) {
    handle self = c[0], name = c[1], file = c[5], context = c[6], kwargs = c[7];
    object ctx = context.is_none() ? object(py::dict()) : tarnis::call_method(context, S(strs::copy));
    object parts[3];
    // Arguments 2, 3 and 4 are proto, impl and init. The name that sub_quillet stores lands in the
    // shared copy, and a part that is None or empty stays None.
    for (int i = 0; i < 3; i++) parts[i] = tarnis::call(global(S(strs::sub_quillet)), c[2 + i], ctx, file, name);
    object base_init = tarnis::attr(tarnis::super_of(class_cell, self), S(strs::__init__));
    py::dict keywords;
    keywords[S(strs::init)] = parts[2];
    keywords[S(strs::name)] = name;
    keywords[S(strs::file)] = file;
    // Cannot replace the three entries above: init, name and file are parameters of their own, so
    // kwargs never holds them.
    tarnis::check(PyDict_Update(keywords.ptr(), kwargs.ptr()));
    object positional = py::make_tuple(parts[0], parts[1]);
    tarnis::steal(PyObject_Call(base_init.ptr(), positional.ptr(), keywords.ptr()));
    return py::none();
}

// Equal contexts in any insertion order share one entry; only a KeyError means "not cached yet".
object quillet_load_cached(Call& c) {
    handle cls = c[0], utility_code_name = c[1], from_file = c[2], context = c[3], cache = c[4];
    object context_key = py::none();
    // None and an empty context both leave the key part None and so share an entry.
    if (tarnis::truth(context)) {
        object items = tarnis::steal(PySequence_List(tarnis::call_method(context, S(strs::items)).ptr()));
        // {"b": 2, "a": 1} becomes (("a", 1), ("b", 2)). The names differ, so sorting never
        // compares values, but the values must be hashable for the lookup below.
        tarnis::check(PyList_Sort(items.ptr()));
        context_key = tarnis::steal(PyList_AsTuple(items.ptr()));
    }
    // The class is part of the key because load is looked up on it: a subclass gets entries of its
    // own.
    object key = py::make_tuple(cls, from_file, utility_code_name, context_key);
    object found = item_or_null(cache, key);
    if (found) return found;
    object load = tarnis::attr(cls, S(strs::load));
    py::dict keywords;
    keywords[S(strs::context)] = context;
    object positional = py::make_tuple(utility_code_name, from_file);
    object utility = tarnis::steal(PyObject_Call(load.ptr(), positional.ptr(), keywords.ptr()));
    // Reached only when load succeeded, so a failed load is tried again at the next call.
    tarnis::check(PyObject_SetItem(cache.ptr(), key.ptr(), utility.ptr()));
    return utility;
}

object quillet_none_or_sub(Call& c) {
    handle self = c[0], s = c[1], context = c[2];
    if (s.is_none()) return py::none();
    return tarnis::call(global(S(strs::sub_quillet)), s, context, tarnis::attr(self, S(strs::file)),
                        tarnis::attr(self, S(strs::name)));
}

}  // namespace

// Body steps 22 and 23; each cache is made once and reaches its function as a default value
// through a temporary module global.
void create_quillet_utility_code_class(Module& m) {
    m.set(S(strs::_sub_quillet_cache), py::dict());
    m.def_function("sub_quillet(s, context, file=None, name=None, __cache=_sub_quillet_cache)", sub_quillet,
                   "Run quillet on string s with given context.");
    // The default value keeps the dict alive, so only the name goes; this must follow the
    // definition that reads it.
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_sub_quillet_cache).ptr()));

    tarnis::ClassBuilder cb(m, "QuilletUtilityCode",
                            py::make_tuple(handle(reinterpret_cast<PyObject*>(priv().utility_code_type))));
    // __init__ needs the class for its super lookup, but is defined before create() runs, so it
    // captures the cell instead.
    handle cell = cb.class_cell();
    cb.method("__init__(self, name=None, proto=None, impl=None, init=None, file=None, context=None, **kwargs)",
              [cell](Call& c) { return quillet_init(cell, c); });
    m.set(S(strs::_quillet_load_cache), py::dict());
    // The cache parameter is spelled as Python mangles __cache inside this class; sub_quillet, at
    // module level, keeps the plain name.
    cb.classmethod(
        "load_cached(cls, utility_code_name, from_file=None, context=None, "
        "_QuilletUtilityCode__cache=_quillet_load_cache)",
        quillet_load_cached);
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_quillet_load_cache).ptr()));
    cb.method("none_or_sub(self, s, context)", quillet_none_or_sub,
              "\n        Format a string in this utility code with context. If None, do nothing.\n        ");
    cb.create();
}

}  // namespace code
