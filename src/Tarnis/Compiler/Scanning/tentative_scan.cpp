// tentatively_scan: a context manager that rewinds the scanner when errors were reported inside it.
#include "scanning.h"

#include "tarnis/generator.h"

namespace scanning {

namespace {

// The state one active block keeps while it is suspended at its yield.
struct TentativeScope : tarnis::ObjectBase {
    object scanner, held_errors, outer_record, initial_state;
};

TentativeScope* scope_of(handle o) { return reinterpret_cast<TentativeScope*>(o.ptr()); }

// Leaving the block: rewind when errors were reported, else hand the record on to an enclosing block.
void finish(TentativeScope* sc) {
    OrvelScanner* s = as_scanner(sc->scanner);
    object record = s->put_back_on_failure;
    if (tarnis::truth(sc->held_errors)) {
        if (PyList_CheckExact(record.ptr()) && PyList_GET_SIZE(record.ptr()) > 0) {
            // Every entry but the last (the token current now, which the first put_back pushes back), newest first.
            object entries = tarnis::steal(PyList_GetSlice(record.ptr(), 0, PyList_GET_SIZE(record.ptr()) - 1));
            tarnis::check(PyList_Reverse(entries.ptr()));
            for (handle entry : entries) {
                object args = tarnis::steal(PySequence_Tuple(entry.ptr()));
                tarnis::steal(PyObject_Call(tarnis::attr(s->self(), S(strs::put_back)).ptr(), args.ptr(), nullptr));
            }
            object initial = tarnis::steal(PySequence_Tuple(sc->initial_state.ptr()));
            tarnis::steal(PyObject_Call(tarnis::attr(s->self(), S(strs::put_back)).ptr(), initial.ptr(), nullptr));
        }
    } else if (!sc->outer_record.is_none()) {
        tarnis::call_method(sc->outer_record, S(strs::extend), record);
    }
    s->put_back_on_failure = sc->outer_record;
}

void release_errors() {
    object release = tarnis::this_module().global(S(strs::release_errors));
    object kwargs = py::dict();
    tarnis::check(PyDict_SetItem(kwargs.ptr(), S(strs::ignore).ptr(), Py_True));
    tarnis::steal(PyObject_Call(release.ptr(), tarnis::this_module().empty_tuple.ptr(), kwargs.ptr()));
}

tarnis::Generator tentatively_scan_body(object scope) {
    Module& m = tarnis::this_module();
    TentativeScope* sc = scope_of(scope);
    sc->held_errors = tarnis::call(m.global(S(strs::hold_errors)));
    try {
        OrvelScanner* s = as_scanner(sc->scanner);
        sc->outer_record = s->put_back_on_failure;
        s->put_back_on_failure = py::list();
        sc->initial_state = py::make_tuple(s->sy, s->systring, position(s));
        std::exception_ptr pending;
        try {
            co_yield sc->held_errors;
        } catch (py::error_already_set& e) {
            // A CompileError ends the block quietly; any other error leaves it after the rewind.
            if (!e.matches(m.global(S(strs::CompileError)))) pending = std::current_exception();
        }
        finish(sc);
        if (pending) std::rethrow_exception(pending);
    } catch (...) {
        release_errors();
        throw;
    }
    release_errors();
    co_return py::none();
}

}  // namespace

void create_tentative_scope_type(Module& m) {
    tarnis::TypeBuilder<TentativeScope> t(m, "_tentatively_scan_scope");
    t.gc_fields(&TentativeScope::scanner, &TentativeScope::held_errors, &TentativeScope::outer_record,
                &TentativeScope::initial_state);
    t.immutable();
    priv().tentative_scope_type = t.create(false);
}

void bind_tentatively_scan(Module& m) {
    object generator_function = m.function("tentatively_scan(scanner: OrvelScanner)", "", [](handle scanner) {
        tarnis::arg_type_test(scanner, priv().orvel_type, false, "scanner", false);
        object scope = tarnis::new_object<TentativeScope>(priv().tentative_scope_type);
        scope_of(scope)->scanner = py::reinterpret_borrow<object>(scanner);
        return tarnis::make_generator(tentatively_scan_body(scope), "tentatively_scan", "tentatively_scan");
    });
    object contextmanager = m.global(S(strs::contextmanager));
    m.set("tentatively_scan", tarnis::call(contextmanager, generator_function));
}

}  // namespace scanning
