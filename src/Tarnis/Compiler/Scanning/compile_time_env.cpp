// The compile-time environment: CompileTimeScope chains and the initial environment of a source file.
#include "scanning.h"

namespace scanning {

namespace {

using tarnis::attr;
using tarnis::call_method;

// Keeps the names known at compile time in linked scopes: each scope has its own dict and may
// point to an outer scope, and a lookup tries its own dict first and moves outward only on
// KeyError. The type is created first and its Python methods are put into its dict in a second
// step, which needs the finished type. The starting environment calls those methods by name, so
// both steps must have run before it. It consists of an outer scope with platform names and
// builtins and an empty inner scope, which is the one handed back.
struct CompileTimeScope : tarnis::ObjectBase {
    object entries;  // exactly dict, or None
    object outer;    // CompileTimeScope, or None
};

CompileTimeScope* scope(handle self) { return reinterpret_cast<CompileTimeScope*>(self.ptr()); }

// Returns an owned reference, so the dict stays alive even if a key's own hash or comparison
// replaces the field meanwhile.
object entries_of(handle self) { return scope(self)->entries; }

void check_outer(handle value) {
    tarnis::expect_instance(value, priv().scope_type, true);
}

// Looks at this scope's own dict only: `name in scope` is false for a name that just an outer
// scope has, although `lookup` would find it.
int scope_contains(PyObject* self, PyObject* name) {
    return tarnis::boundary([&]() -> int {
        object entries = entries_of(self);
        if (entries.is_none()) tarnis::none_not_iterable();
        return tarnis::contains(entries, name) ? 1 : 0;
    });
}

void update(handle self, handle other) {
    object entries = entries_of(self);
    call_method(entries, S(strs::update), other);
}

// A missing name leaves here as the dict's KeyError, which `lookup` takes as the signal to try the
// outer scope.
object lookup_here(handle self, handle name) {
    object entries = entries_of(self);
    if (entries.is_none()) tarnis::none_not_subscriptable();
    return tarnis::steal(PyObject_GetItem(entries.ptr(), name.ptr()));
}

// Each step outward is a further nested call, hence the guard: a long or circular chain of outer
// scopes would otherwise use up the C stack.
object lookup(handle self, handle name) {
    tarnis::RecursionGuard guard(" while looking up a compile-time name");
    try {
        return call_method(self, S(strs::lookup_here), name);
    } catch (py::error_already_set& e) {
        // Other errors, such as the TypeError for an unhashable name, must not be mistaken for a
        // missing name.
        if (!e.matches(PyExc_KeyError)) throw;
        object outer = attr(self, S(strs::outer));
        // With no outer scope left, the KeyError of this last scope is what the caller sees. An
        // empty outer scope still counts as true, since the type defines no length.
        if (!tarnis::truth(outer)) throw;
        Handling handling(e.value());
        return call_method(outer, S(strs::lookup), name);
    }
}

}  // namespace

void create_compile_time_scope_type(Module& m) {
    tarnis::TypeBuilder<CompileTimeScope> t(m, "CompileTimeScope");
    t.immutable()
        .gc_fields(&CompileTimeScope::entries, &CompileTimeScope::outer)
        .field("entries", &CompileTimeScope::entries, tarnis::exact_or_none(&PyDict_Type))
        .field("outer", &CompileTimeScope::outer, check_outer)
        .slot(Py_sq_contains, reinterpret_cast<void*>(&scope_contains))
        .init("__init__(self, outer=None)", [](CompileTimeScope* self, Call& c) {
            // The entries start as a fresh dict per scope; `outer` is checked before it is stored,
            // because later code relies on its type.
            self->entries = py::dict();
            check_outer(c[1]);
            self->outer = py::reinterpret_borrow<object>(c[1]);
        });
    priv().scope_type = t.create();
}

// Writes straight into the type's dict, since an immutable type refuses ordinary attribute
// assignment. The type must already exist.
void bind_compile_time_scope_methods(Module& m) {
    object dict = tarnis::steal(PyType_GetDict(priv().scope_type));
    auto bind = [&](const char* signature, tarnis::Impl impl) {
        object f = m.function(signature, "CompileTimeScope.", std::move(impl));
        tarnis::check(PyDict_SetItemString(dict.ptr(), Module::function_name(signature).c_str(), f.ptr()));
    };
    // The bound functions can be called with anything as `self`, and `entries_of` casts without
    // looking, so the type is checked here first.
    auto self_of = [](Call& c) {
        tarnis::self_as<CompileTimeScope>(c[0], priv().scope_type);
        return c[0];
    };
    bind("declare(self, name, value)", [=](Call& c) {
        object entries = entries_of(self_of(c));
        if (entries.is_none()) tarnis::none_not_subscriptable();
        tarnis::check(PyObject_SetItem(entries.ptr(), c[1].ptr(), c[2].ptr()));
        return object(py::none());
    });
    bind("update(self, other)", [=](Call& c) {
        update(self_of(c), c[1]);
        return object(py::none());
    });
    bind("lookup_here(self, name)", [=](Call& c) -> object { return lookup_here(self_of(c), c[1]); });
    bind("lookup(self, name)", [=](Call& c) -> object { return lookup(self_of(c), c[1]); });
    // The dict was changed behind the type's back; without this call, cached attribute look-ups
    // could miss the new methods.
    PyType_Modified(priv().scope_type);
}

object initial_compile_time_env() {
    object scope_type = py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(priv().scope_type));
    object builtins_scope = tarnis::call(scope_type);
    auto declare_in = [&](handle name, handle value) { call_method(builtins_scope, S(strs::declare), name, value); };

    static const char* const uname_names[] = {"UNAME_SYSNAME", "UNAME_NODENAME", "UNAME_RELEASE", "UNAME_VERSION",
                                              "UNAME_MACHINE"};
    py::tuple names(5);
    for (size_t i = 0; i < 5; ++i) names[i] = py::str(uname_names[i]);
    object uname = call_method(priv().platform, S(strs::uname));
    // `names` comes first in the zip, so pairing ends after five even if the uname result has more
    // items.
    object pairs = tarnis::call(priv().zip, names, uname);
    object it = tarnis::steal(PyObject_GetIter(pairs.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object pair = tarnis::steal(item);
        PyObject* parts[2];
        object keep = tarnis::unpack_sequence(pair, 2, parts);
        declare_in(parts[0], parts[1]);
    }
    // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
    // apart.
    if (PyErr_Occurred()) tarnis::throw_error();

    object builtins = tarnis::steal(PyImport_ImportModule("builtins"));
    static const char* const builtin_names[] = {
        "False", "True",  "abs",   "all",   "any",       "ascii",     "bin",   "bool",   "bytearray",
        "bytes", "chr",   "complex", "dict", "divmod",   "enumerate", "filter", "float", "format",
        "frozenset", "hash", "hex", "int",  "len",       "list",      "map",   "max",    "min",
        "next",  "oct",   "ord",   "pow",   "range",     "repr",      "reversed", "round", "set",
        "slice", "sorted", "str",  "sum",   "tuple",     "zip"};
    for (const char* n : builtin_names) {
        object name = py::str(n);
        declare_in(name, attr(builtins, name));
    }
    object functools = tarnis::steal(PyImport_ImportModule("functools"));
    // `reduce` is no builtin in Python 3, and the three names after it are gone there too, so they
    // are bound to str, int and range.
    declare_in(S(strs::reduce), attr(functools, S(strs::reduce)));
    declare_in(S(strs::unicode), handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
    declare_in(S(strs::long_), handle(reinterpret_cast<PyObject*>(&PyLong_Type)));
    declare_in(S(strs::xrange), handle(reinterpret_cast<PyObject*>(&PyRange_Type)));
    // Later declarations land in this empty inner scope and shadow the predefined names instead of
    // overwriting them.
    return tarnis::call(scope_type, builtins_scope);
}

PyObject* initial_compile_time_env_export() {
    return tarnis::boundary([]() -> PyObject* { return tarnis::release(initial_compile_time_env()); });
}

}  // namespace scanning
