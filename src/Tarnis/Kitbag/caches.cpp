// Function and method caches: cached_function, cached_method and the clearing of their memos.
#include "kitbag.h"

#include "tarnis/generator.h"

#include <array>
#include <vector>

namespace kitbag {

namespace {

object cached_function(handle f) {
    Private& p = priv();
    object cf = p.cache(f);
    tarnis::check(PyList_Append(p.registered_function_caches.ptr(), cf.ptr()));
    cf.attr(S(strs::uncached)) = f;
    return cf;
}

void clear_function_caches() {
    PyObject* registry = priv().registered_function_caches.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(registry); ++i) {
        object cf = tarnis::borrow(PyList_GET_ITEM(registry, i));
        tarnis::call_method(cf, S(strs::cache_clear));
    }
}

tarnis::Generator find_cache_attributes_body(object scope_obj) {
    auto* s = scope_of<FindCacheAttributesScope>(scope_obj);
    s->saved_iterator = tarnis::steal(PyObject_Dir(s->obj.ptr()));
    for (s->saved_index = 0; s->saved_index < PyList_GET_SIZE(s->saved_iterator.ptr()); ++s->saved_index) {
        s->attr_name = tarnis::borrow(PyList_GET_ITEM(s->saved_iterator.ptr(), s->saved_index));
        s->match = global(S(strs::_CACHE_NAME_PATTERN)).attr(S(strs::match))(s->attr_name);
        if (s->match.is_none()) continue;
        co_yield py::make_tuple(s->attr_name, s->match.attr(S(strs::group))(1));
    }
    s->saved_iterator = py::none();
    co_return py::none();
}

object find_cache_attributes(handle obj) {
    object scope = new_scope<FindCacheAttributesScope>(priv().scope_find_cache_attributes);
    scope_of<FindCacheAttributesScope>(scope)->obj = py::reinterpret_borrow<object>(obj);
    return tarnis::make_generator(find_cache_attributes_body(scope), "_find_cache_attributes", "_find_cache_attributes");
}

void clear_method_caches(handle obj) {
    object found = global(S(strs::_find_cache_attributes))(obj);
    object it = tarnis::steal(PyObject_GetIter(found.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        object item = tarnis::steal(next);
        PyObject* names[2];
        object keep = tarnis::unpack_sequence(item, 2, names);
        if (optional_attr(obj, names[1])) tarnis::del_attr(obj, names[0]);
    }
    if (PyErr_Occurred()) tarnis::throw_error();
}

// A repeated call costs one attribute read and two look-ups of the argument tuple.
object cached_method_wrapper(Call& c) {
    auto* s = scope_of<CachedMethodScope>(c.closure());
    handle self = c[0];
    handle args = c[1];
    object memo = optional_attr(self, s->cache_name);
    if (!memo || memo.is_none()) {
        memo = py::dict();
        tarnis::set_attr(self, s->cache_name, memo);
    }
    // A plain dict's containment test skips the generic protocol.
    bool hit = PyDict_CheckExact(memo.ptr()) ? tarnis::check(PyDict_Contains(memo.ptr(), args.ptr())) != 0
                                             : contains(memo, args);
    if (hit) return tarnis::steal(PyObject_GetItem(memo.ptr(), args.ptr()));
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    std::array<PyObject*, 8> small;
    std::vector<PyObject*> large;
    PyObject** argv = small.data();
    if (n + 1 > static_cast<Py_ssize_t>(small.size())) {
        large.resize(n + 1);
        argv = large.data();
    }
    argv[0] = self.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) argv[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
    object result = tarnis::steal(PyObject_Vectorcall(s->f.ptr(), argv, n + 1, nullptr));
    tarnis::check(PyObject_SetItem(memo.ptr(), args.ptr(), result.ptr()));
    return result;
}

object cached_method(handle f) {
    object name = global(S(strs::_build_cache_name))(f.attr(S(strs::__name__)));
    object scope = new_scope<CachedMethodScope>(priv().scope_cached_method);
    auto* s = scope_of<CachedMethodScope>(scope);
    s->cache_name = std::move(name);
    s->f = py::reinterpret_borrow<object>(f);
    return local_function(priv().cached_method_wrapper_spec, scope);
}

constexpr const char* clear_method_caches_doc =
    "Removes every cache found in the object,\n    if a corresponding method exists for that cache.\n    ";
constexpr const char* find_cache_attributes_doc =
    "The function iterates over the attributes of the object and,\n"
    "    if it finds the name of the cache, it returns it and the corresponding method name.\n"
    "    The method may not be present in the object.\n    ";

}  // namespace

void bind_function_caches(Module& m) {
    m.def_function("clear_function_caches()", clear_function_caches);
    m.def_function("cached_function(f, /)", cached_function);
}

void bind_find_cache_attributes(Module& m) {
    m.def_function("_find_cache_attributes(obj, /)", find_cache_attributes, find_cache_attributes_doc);
}

void bind_method_caches(Module& m) {
    m.def_function("clear_method_caches(obj, /)", clear_method_caches, clear_method_caches_doc);
    m.def_function("cached_method(f, /)", cached_method);
    priv().cached_method_wrapper_spec =
        m.make_spec("wrapper(self, *args)", "cached_method.<locals>.", cached_method_wrapper, nullptr);
}

}  // namespace kitbag
