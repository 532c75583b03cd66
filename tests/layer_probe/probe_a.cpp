// _probe_a: a module that uses every mechanism of the runtime layer, for its tests.
#include "module_strings.h"
#include "probe_objects.h"
#include "tarnis/classes.h"
#include "tarnis/generator.h"
#include "tarnis/overrides.h"
#include "tarnis/pickling.h"

#include <deque>
#include <map>
#include <string>

namespace {

namespace py = tarnis::py;
using py::handle;
using py::object;

// Puts the runtime layer's parts to use in one module: a type with a table of C functions,
// exported variables, generators, argument binding, cached look-ups and classes. types() fills the
// table, the type and the spec that the bump look-ups need, and body() sets the exported string
// and registers the functions that drive the rest. Counter's methods meet in bump(), and the value
// passed as skip_dispatch decides whether an override written in Python is looked for first.
PyObject* exported_value = nullptr;  // exported as "PyObject *"
long exported_long = 42;             // exported as "long"

PyTypeObject* counter_type = nullptr;
// Set in types() from what t.method returns; both override look-ups are given it.
const tarnis::FunctionSpec* bump_spec = nullptr;
CounterVTable counter_vtable;

// Shared by all counters, but used only by calls that pass 2.
tarnis::OverrideCache bump_cache;

// Overridable C-level method: C callers pass 0 and honour interpreter-level overrides
// (1: the look-up without a cache of the caller's own; 2: with bump_cache).
object bump(CounterObject* self, handle step, int skip_dispatch) {
    handle me(reinterpret_cast<PyObject*>(self));
    // When an override is found, its result is returned and this function leaves value alone. The
    // Python-visible method passes 1 and skips both look-ups; otherwise an override that calls the
    // base bump would be found again and recurse without end.
    if (skip_dispatch == 0) {
        if (object ov = tarnis::find_override(me, counter_type, py::str("bump"), bump_spec)) return ov(step);
    } else if (skip_dispatch == 2) {
        if (object ov = tarnis::find_override(bump_cache, me, counter_type, py::str("bump"), bump_spec))
            return ov(step);
    }
    // This is Python addition, so value and step may be objects of any type that supports it. If
    // the addition raises, the old value stays.
    self->value = self->value + step;
    return self->value;
}

// countdown(3) yields 3, 2, 1 and then returns "done"; zero or a negative n returns at once
// without a yield. A value sent in replaces n instead of lowering it, so sending 10 makes 10 the
// next value yielded, and sending 0 ends the loop.
tarnis::Generator countdown(long n) {
    while (n > 0) {
        object sent = co_yield py::int_(n);
        if (!sent.is_none()) n = sent.cast<long>();
        else --n;
    }
    co_return py::str("done");
}

// Takes the log by value, so that the suspended coroutine owns a reference to it. The log ends as
// enter, exit after a normal resume, and as enter, caught when an exception is thrown in at the
// yield.
tarnis::Generator guarded(object log) {
    log.attr("append")(py::str("enter"));
    try {
        co_yield py::none();
    } catch (py::error_already_set& e) {
        log.attr("append")(py::str("caught"));
        // Without the rethrow, control would go on to log "exit" and the exception would be lost
        // to the caller.
        throw;
    }
    log.attr("append")(py::str("exit"));
    co_return py::none();
}

// Exports the addresses of the variables, not their values, so an importer reads whatever they
// hold at that moment, including the string that body() stores.
void exports(tarnis::Module& m) {
    m.export_pointer("exported_value", "PyObject *", &exported_value);
    m.export_pointer("exported_long", "long", &exported_long);
}

void types(tarnis::Module& m) {
    // The table is static because each counter keeps a pointer to it.
    counter_vtable.bump = bump;
    tarnis::TypeBuilder<CounterObject> t(m, "Counter", "A counter with an overridable bump.");
    // Both fields can hold an object that leads back to the counter, such as a list containing it,
    // so the garbage collector has to know of them.
    t.gc_fields(&CounterObject::value, &CounterObject::items)
        .field("value", &CounterObject::value)
        .field("items", &CounterObject::items, tarnis::exact_or_none(&PyList_Type))
        .subclassable()
        .vtable(&counter_vtable)
        .init("__init__(self, start=0)", [](CounterObject* self, tarnis::Call& c) {
            // bump_from_c and bump_each_cached call through this pointer, so it must be set before
            // either runs.
            self->vtab = &counter_vtable;
            // c[0] is self, so c[1] is start. The field needs a reference of its own because it
            // outlives the call.
            self->value = py::reinterpret_borrow<object>(c[1]);
            self->items = py::list();
        });
    bump_spec = t.method("bump(self, step)", [](CounterObject* self, tarnis::Call& c) { return bump(self, c[1], 1); });
    t.method("bump_from_c(self, step)",
             [](CounterObject* self, tarnis::Call& c) { return self->vtab->bump(self, c[1], 0); });
    // Bumps by each step in turn, from C, with the caching look-up; returns the list of results.
    t.method("bump_each_cached(self, steps)", [](CounterObject* self, tarnis::Call& c) {
        py::list results;
        // From a value of 0 and with no override, steps 1, 2, 3 give the results 1, 3, 6. If one
        // step raises, the earlier bumps remain in value but their results are dropped.
        for (handle step : c[1]) results.append(self->vtab->bump(self, step, 2));
        return results;
    });
    counter_type = t.create();
}

void body(tarnis::Module& m) {
    // release() hands the reference over to the plain pointer, which keeps the string alive after
    // the temporary is gone.
    exported_value = py::str("exported").release().ptr();
    m.set("hello", S(strs::hello));
    m.set("debug_flag", py::bool_(m.debug));
    m.def_function("greet(name, /, greeting='hi', *rest, sep=' ', **extra) -> str",
                   [](tarnis::Call& c) -> object {
                       // Arguments are indexed in the order of the signature: name 0, greeting 1,
                       // rest 2, sep 3, extra 4. With only the name "Ann" this gives "hi Ann";
                       // rest and extra are accepted but not used.
                       return c[1] + c[3] + c[0];
                   },
                   "Greets someone.");
    // A new function of the given signature that returns its bound arguments, in parameter order.
    // The module's spec table takes no spec at run time, so these specs live in a table of the probe's own.
    m.def_function("binding_probe(signature)", [](handle signature) {
        // A deque, because appending to it does not move the elements already there, and each
        // function made below is given the address of its spec.
        static std::deque<tarnis::FunctionSpec> probe_specs;
        tarnis::Module& mod = tarnis::this_module();
        tarnis::FunctionSpec& s = probe_specs.emplace_back();
        s.sig = tarnis::Signature::parse(signature.cast<std::string>().c_str());
        tarnis::intern_parameter_names(s.sig);
        s.impl = tarnis::adapt([](tarnis::Call& c) {
            py::tuple bound(c.size());
            for (size_t i = 0; i < c.size(); ++i) bound[i] = c[i];
            return bound;
        }, s.sig.params.size());
        s.qualname = s.sig.name;
        s.traceback_name = std::string(mod.dotted_name()) + "." + s.qualname;
        return tarnis::make_function(&s, mod.name, mod.dict);
    });
    // Calls callback, then returns value (a positional parameter that may be left to its default).
    m.def_function("call_then_return(callback, value=None, /)", [](handle callback, handle value) {
        // The callback can run arbitrary Python while value is only a borrowed handle. The
        // reference for the result is taken afterwards, so value has to stay alive until then.
        callback();
        return py::reinterpret_borrow<object>(value);
    });
    m.def_function("echo(*args, **kwargs)", [](handle args, handle kwargs) { return py::make_tuple(args, kwargs); });
    m.def_function("fail(message)", [](handle message) -> object {
        // raise leaves by an exception, so the return below only gives the lambda its result. The
        // %U format expects a str object.
        tarnis::traced("_probe_a.fail.inner_step", [&] { tarnis::raise(PyExc_ValueError, "%U", message.ptr()); });
        return py::none();
    });
    m.def_function("check_assertion(ok)", [](handle ok) {
        // PyObject_IsTrue gives -1 when the truth test itself raises, so the result is compared
        // with 1 rather than used as a condition.
        tarnis::this_module().check_assert(PyObject_IsTrue(ok.ptr()) == 1, "probe assertion");
    });
    m.def_function("countdown(n)", [](handle n) {
        // The cast runs before the coroutine is created, so a bad n raises at the call and not at
        // the first next().
        return tarnis::make_generator(countdown(n.cast<long>()), "countdown", "countdown");
    });
    m.def_function("guarded(log)", [](handle log) {
        return tarnis::make_generator(guarded(py::reinterpret_borrow<object>(log)), "guarded", "guarded");
    });
    m.def_function("cxx_failure()", []() -> object { throw std::runtime_error("boom"); });
    m.def_function("check_checksum(value)", [](handle value) {
        static const uint32_t accepted[3] = {0xc6e2daa, 0x5e7f5d7, 0x42f5ea6};
        tarnis::check_layout_checksum(value, accepted, "conn, row_format");
    });
    m.def_function("import_counter(expected_size)", [](handle size) {
        // The caller chooses the expected size, so that a wrong one can be tried as well;
        // counter_size() gives the real one.
        PyTypeObject* t = tarnis::import_type("_probe_a", "Counter", size.cast<size_t>());
        return py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(t));
    });
    m.def_function("counter_size()", []() { return py::int_(sizeof(CounterObject)); });
    m.def_function("import_with_table(module_name, class_name, expected_size)",
                   [](handle module_name, handle class_name, handle size) {
                       std::string mod = module_name.cast<std::string>(), cls = class_name.cast<std::string>();
                       PyTypeObject* t = tarnis::import_type(mod.c_str(), cls.c_str(), size.cast<size_t>());
                       tarnis::vtable_of(t);
                       return py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(t));
                   });

    m.def_function("read_flag_cached(obj)", [](handle obj) {
        static tarnis::AttrCache cache;
        return tarnis::cached_attr(cache, obj, S(strs::flag));
    });
    // For each step, obj = step(), then (cached read, cached truth, PyObject_GetAttr): each a
    // value, or (exception type, message).  One call site (cache) per name, as in module code.
    m.def_function("read_each(name, steps)", [](handle name, handle steps) {
        struct Site {
            tarnis::AttrCache value, truth;
        };
        // Never deleted, so no cache is destroyed at process exit, when the interpreter may be
        // gone. Map entries keep their address, so site stays valid even if a step calls read_each
        // with another name.
        static auto* sites = new std::map<std::string, Site>;
        object key = tarnis::steal(PyUnicode_FromObject(name.ptr()));
        // Interning may replace the pointer in key, so that equal names from different calls
        // become the same object.
        PyUnicode_InternInPlace(&key.ptr());
        Site& site = (*sites)[key.cast<std::string>()];
        auto outcome = [](auto read) -> object {
            try {
                return read();
            } catch (py::error_already_set& e) {
                return py::make_tuple(e.type(), py::str(e.value()));
            }
        };
        py::list results;
        for (handle step : steps) {
            // Outside outcome(), so an exception from the step itself ends the whole call, while
            // one from a read is recorded as that read's result.
            object obj = step();
            object cached = outcome([&] { return tarnis::cached_attr(site.value, obj, key); });
            object truth = outcome([&] { return object(py::bool_(tarnis::cached_truth(site.truth, obj, key))); });
            object plain = outcome([&] { return tarnis::steal(PyObject_GetAttr(obj.ptr(), key.ptr())); });
            results.append(py::make_tuple(cached, truth, plain));
        }
        return results;
    });

    // For each step, obj = step(), then (cached_class_attr's object or None, what the look-up makes
    // of that object, bound to obj where it is a descriptor, PyObject_GetAttr's value or
    // (exception type, message)).  One call site (cache) per name.
    m.def_function("class_each(name, steps)", [](handle name, handle steps) {
        static auto* sites = new std::map<std::string, tarnis::ClassAttrCache>;
        object key = tarnis::steal(PyUnicode_FromObject(name.ptr()));
        PyUnicode_InternInPlace(&key.ptr());
        tarnis::ClassAttrCache& site = (*sites)[key.cast<std::string>()];
        py::list results;
        for (handle step : steps) {
            object obj = step();
            PyObject* found = tarnis::cached_class_attr(site, obj, key);
            // Takes a reference at once, because the descriptor call below can run Python code
            // that changes the class.
            object cached = py::reinterpret_borrow<object>(found ? found : Py_None);
            object bound = cached;
            if (descrgetfunc get = found ? Py_TYPE(found)->tp_descr_get : nullptr)
                bound = tarnis::steal(get(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))));
            object plain;
            try {
                plain = tarnis::steal(PyObject_GetAttr(obj.ptr(), key.ptr()));
            } catch (py::error_already_set& e) {
                plain = py::make_tuple(e.type(), py::str(e.value()));
            }
            results.append(py::make_tuple(cached, bound, plain));
        }
        return results;
    });

    // An ordinary class with a base, a method using zero-argument super(), and a classmethod.
    tarnis::ClassBuilder base(m, "Shape", py::tuple(), "A shape.");
    base.method("describe(self)", [](handle self) { return py::str("shape"); });
    // Has to come before Square is built, which looks Shape up among the module's globals.
    base.create();
    tarnis::ClassBuilder cb(m, "Square", py::make_tuple(m.global("Shape")), "A square.");
    // Taken before the class is created and captured by the method, which uses it only when
    // called. The search for the parent thus starts from Square even when self is of a subclass,
    // and a plain Square gives "square, a shape".
    object cell = py::reinterpret_borrow<object>(cb.class_cell());
    cb.method("describe(self)", [cell](handle self) {
          object parent = tarnis::super_of(cell, self).attr("describe")();
          return py::str("square, a ") + parent;
      })
        .classmethod("make(cls)", [](handle cls) { return cls(); })
        .attr("sides", py::int_(4));
    cb.create();
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .exports = exports,
    .types = types,
    .body = body,
};

}  // namespace

TARNIS_MODULE(_probe_a, def)
