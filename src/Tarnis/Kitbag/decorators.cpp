// try_finally_contextmanager with its context-manager type, set_dedup and add_metaclass.
#include "kitbag.h"

#include "tarnis/generator.h"

namespace kitbag {

namespace {

struct ContextManager : tarnis::ObjectBase {
    object generator;
};

constexpr const char* context_manager_doc =
    "\n    Fast, bare minimum @contextmanager, only for try-finally, not for exception handling.\n    ";

// One step of the wrapped iterator; StopIteration when it ends without an error.
object step(ContextManager* self) {
    // Held for the step: the generator's code may rebind the field and drop the last reference to it.
    object generator = self->generator;
    PyObject* g = generator.ptr();
    if (!PyIter_Check(g)) tarnis::raise(PyExc_TypeError, "%.200s object is not an iterator", Py_TYPE(g)->tp_name);
    PyObject* item = Py_TYPE(g)->tp_iternext(g);
    if (item) return tarnis::steal(item);
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    tarnis::throw_error();
}

object make_gen(Call& c) {
    auto* scope = scope_of<TryFinallyScope>(c.closure());
    py::dict kwargs = py::reinterpret_borrow<py::dict>(c[1]);
    object gen = tarnis::steal(PyObject_Call(scope->gen_func.ptr(), c[0].ptr(), kwargs.ptr()));
    object cm = tarnis::new_object<ContextManager>(priv().context_manager_type);
    reinterpret_cast<ContextManager*>(cm.ptr())->generator = std::move(gen);
    return cm;
}

object try_finally_contextmanager(handle gen_func) {
    object scope = new_scope<TryFinallyScope>(priv().scope_try_finally);
    scope_of<TryFinallyScope>(scope)->gen_func = py::reinterpret_borrow<object>(gen_func);
    object decorator = priv().wraps(gen_func);
    return decorator(local_function(priv().make_gen_spec, scope));
}

tarnis::Generator set_dedup_body(object scope_obj) {
    auto* s = scope_of<SetDedupScope>(scope_obj);
    s->seen = tarnis::steal(PySet_New(nullptr));
    s->saved_iterator = tarnis::steal(PyObject_GetIter(s->it.ptr()));
    while (true) {
        PyObject* next = PyIter_Next(s->saved_iterator.ptr());
        if (!next) {
            if (PyErr_Occurred()) tarnis::throw_error();
            break;
        }
        s->item = tarnis::steal(next);
        if (contains(s->seen, s->item)) continue;  // a set item is looked up as a frozen copy
        tarnis::check(PySet_Add(s->seen.ptr(), s->item.ptr()));
        co_yield s->item;
    }
    s->saved_iterator = py::none();
    co_return py::none();
}

object set_dedup(handle it) {
    object scope = new_scope<SetDedupScope>(priv().scope_set_dedup);
    scope_of<SetDedupScope>(scope)->it = py::reinterpret_borrow<object>(it);
    return tarnis::make_generator(set_dedup_body(scope), "set_dedup", "set_dedup");
}

object add_metaclass_wrapper(Call& c) {
    handle cls = c[0];
    object orig_vars = cls.attr(S(strs::__dict__)).attr(S(strs::copy))();
    object slots = orig_vars.attr(S(strs::get))(S(strs::__slots__));
    if (!slots.is_none()) {
        if (PyUnicode_Check(slots.ptr())) slots = py::make_tuple(slots);
        for (handle slots_var : slots) orig_vars.attr(S(strs::pop))(slots_var);
    }
    orig_vars.attr(S(strs::pop))(S(strs::__dict__), py::none());
    orig_vars.attr(S(strs::pop))(S(strs::__weakref__), py::none());
    return scope_of<AddMetaclassScope>(c.closure())->metaclass(cls.attr(S(strs::__name__)), cls.attr(S(strs::__bases__)),
                                                                orig_vars);
}

object add_metaclass(handle metaclass) {
    object scope = new_scope<AddMetaclassScope>(priv().scope_add_metaclass);
    scope_of<AddMetaclassScope>(scope)->metaclass = py::reinterpret_borrow<object>(metaclass);
    return local_function(priv().add_metaclass_wrapper_spec, scope);
}

}  // namespace

void create_context_manager_type(Module& m) {
    tarnis::TypeBuilder<ContextManager> t(m, "_TryFinallyGeneratorContextManager", context_manager_doc);
    t.gc_fields(&ContextManager::generator);
    t.subclassable();
    t.init("__init__(self, gen)", [](ContextManager* self, Call& c) {
        self->generator = py::reinterpret_borrow<object>(c[1]);
    });
    t.method("__enter__(self, /)", [](ContextManager* self, Call&) { return step(self); });
    t.method("__exit__(self, exc_type, exc_val, exc_tb)", [](ContextManager* self, Call&) -> object {
        try {
            step(self);
        } catch (py::error_already_set& e) {
            if (!is(e, PyExc_StopIteration) && !is(e, PyExc_GeneratorExit)) throw;
        }
        return py::none();
    });
    priv().context_manager_type = t.create();
}

void bind_try_finally_contextmanager(Module& m) {
    m.def_function("try_finally_contextmanager(gen_func, /)", try_finally_contextmanager);
    priv().make_gen_spec =
        m.make_spec("make_gen(*args, **kwargs)", "try_finally_contextmanager.<locals>.", make_gen, nullptr);
}

void bind_set_dedup_and_add_metaclass(Module& m) {
    m.def_function("set_dedup(it, /)", set_dedup, "Deduplicate the items in an iterable using a set.\n    ");
    m.def_function("add_metaclass(metaclass, /)", add_metaclass, "Class decorator for creating a class with a metaclass.");
    priv().add_metaclass_wrapper_spec =
        m.make_spec("wrapper(cls, /)", "add_metaclass.<locals>.", add_metaclass_wrapper, nullptr);
}

}  // namespace kitbag
