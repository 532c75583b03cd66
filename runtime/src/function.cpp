// The compiled-function type: binding, attributes, vectorcall and argument binding.
#include "tarnis/function.h"

#include "tarnis/errors.h"

#include <structmember.h>

#include <algorithm>
#include <memory>

#include <pthread.h>

namespace tarnis {

namespace {

PyTypeObject* g_function_type = nullptr;

py::object name_for_messages(FunctionObject* f) {
    return borrow(f->qualname);
}

// The positional defaults of a function as they stand now: the last ones of
// __defaults__ go to the last positional parameters.  The tuple is held, so
// code that rebinds __defaults__ meanwhile cannot free an item in use.
struct PositionalDefaults {
    py::object tuple;
    PyObject* items = nullptr;  // the tuple, borrowed (also when the reference was handed on)
    size_t first = 0;  // index of the first positional parameter with a default
    size_t end = 0;    // one past the last positional parameter
    size_t skip = 0;   // items of a tuple longer than the positional parameters that no parameter takes

    [[gnu::always_inline]] explicit PositionalDefaults(FunctionObject* f) : end(f->spec->sig.n_positional) {
        size_t n = 0;
        if (f->defaults && PyTuple_Check(f->defaults)) {
            tuple = borrow(f->defaults);
            items = f->defaults;
            n = static_cast<size_t>(PyTuple_GET_SIZE(f->defaults));
        }
        first = end - (n < end ? n : end);
        skip = n - (end - first);
    }
    size_t count() const { return end - first; }
    // The default of positional parameter i, borrowed from the tuple; null when it has none.
    PyObject* of(size_t i) const { return i >= first && i < end ? PyTuple_GET_ITEM(items, i - first + skip) : nullptr; }
};

bool bindable(const Param& p) { return p.kind == Param::positional_or_keyword || p.kind == Param::keyword_only; }

// "takes N positional arguments but M were given", with the keyword-only
// arguments already bound by keyword counted as the interpreter counts them.
[[noreturn]] void raise_count(FunctionObject* f, size_t given, PyObject* const* values) {
    const Signature& sig = f->spec->sig;
    size_t ndefaults = PositionalDefaults(f).count();
    size_t required = sig.n_positional - ndefaults;
    size_t kwonly_given = 0;
    if (values)
        for (size_t i = sig.n_positional; i < sig.params.size(); ++i)
            if (sig.params[i].kind == Param::keyword_only && values[i]) ++kwonly_given;
    py::object name = name_for_messages(f);
    py::object takes = ndefaults ? steal(PyUnicode_FromFormat("from %zd to %zd", required, sig.n_positional))
                                 : steal(PyUnicode_FromFormat("%zd", sig.n_positional));
    bool plural = ndefaults || sig.n_positional != 1;
    py::object note = kwonly_given ? steal(PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                                                given != 1 ? "s" : "", kwonly_given,
                                                                kwonly_given != 1 ? "s" : ""))
                                   : steal(PyUnicode_FromString(""));
    PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", name.ptr(), takes.ptr(),
                 plural ? "s" : "", given, note.ptr(), given == 1 && !kwonly_given ? "was" : "were");
    throw_error();
}

// "missing N required ... arguments", naming the unbound parameters of one kind in order.
[[noreturn]] void raise_missing(FunctionObject* f, PyObject* const* values, bool keyword_only) {
    const Signature& sig = f->spec->sig;
    std::vector<std::string> names;
    for (size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        bool kind = keyword_only ? p.kind == Param::keyword_only : i < sig.n_positional;
        if (kind && !values[i]) names.push_back(p.name);
    }
    std::string list;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) list += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        list += "'" + names[i] + "'";
    }
    py::object name = name_for_messages(f);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %sargument%s: %s", name.ptr(), names.size(),
                 keyword_only ? "keyword-only " : "positional ", names.size() == 1 ? "" : "s", list.c_str());
    throw_error();
}

bool same_keyword(PyObject* name, PyObject* key) {
    if (PyUnicode_CheckExact(key)) {
        int cmp = PyUnicode_Compare(key, name);
        if (cmp == -1 && PyErr_Occurred()) throw_error();
        return cmp == 0;
    }
    return check(PyObject_RichCompareBool(key, name, Py_EQ)) == 1;
}

// The parameter a keyword binds: one that can be given by keyword, matched by
// identity of the interned names first, then by equality; -1 when none.
int find_keyword(const Signature& sig, PyObject* key) {
    const size_t n = sig.params.size();
    for (size_t i = 0; i < n; ++i)
        if (sig.params[i].interned == key && bindable(sig.params[i])) return static_cast<int>(i);
    for (size_t i = 0; i < n; ++i)
        if (bindable(sig.params[i]) && same_keyword(sig.params[i].interned, key)) return static_cast<int>(i);
    return -1;
}

// A keyword that binds no parameter, without **kwargs: the positional-only
// parameters given by keyword if there are any (all of them, in parameter
// order), else the keyword itself.
[[noreturn]] void raise_unexpected(FunctionObject* f, PyObject* key, PyObject* kwnames) {
    const Signature& sig = f->spec->sig;
    py::list posonly;
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (const Param& p : sig.params) {
        if (p.kind != Param::positional_only) continue;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* given = PyTuple_GET_ITEM(kwnames, k);
            if (given == p.interned || check(PyObject_RichCompareBool(p.interned, given, Py_EQ)) == 1)
                posonly.append(given);
        }
    }
    py::object name = name_for_messages(f);
    if (!posonly.empty()) {
        py::object listed = steal(PyUnicode_Join(py::str(", ").ptr(), posonly.ptr()));
        PyErr_Format(PyExc_TypeError, "%U() got some positional-only arguments passed as keyword arguments: '%U'",
                     name.ptr(), listed.ptr());
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", name.ptr(), key);
    }
    throw_error();
}

}  // namespace

py::handle Call::closure() const { return function_->closure; }

namespace {

// Unwinding a C++ exception and adding traceback entries needs more stack
// than the interpreter keeps in reserve past its own limit, so a call is
// refused while less than this much of the thread's stack is left.
constexpr size_t stack_reserve = 512 * 1024;
thread_local const char* stack_floor = nullptr;

[[gnu::noinline]] bool stack_nearly_exhausted() {
    if (!stack_floor) {
        pthread_attr_t attr;
        void* low = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
        pthread_attr_getstack(&attr, &low, &size);
        pthread_attr_destroy(&attr);
        stack_floor = static_cast<const char*>(low) + (size > 2 * stack_reserve ? stack_reserve : size / 4);
    }
    return static_cast<const char*>(__builtin_frame_address(0)) < stack_floor;
}

// Whether the stack is so far above the interpreter's limit that neither check a call makes can
// refuse it: stack_nearly_exhausted(), whose floor lies at most stack_reserve above the thread's
// stack bottom, and Py_EnterRecursiveCall, which in this interpreter version only compares the
// stack with the limit the interpreter set when it made the thread state (Py_LeaveRecursiveCall
// does nothing).  A call made this far up skips both.
bool stack_far_from_limit() {
    constexpr size_t margin = 2048 * sizeof(void*);  // the interpreter's unit of stack margins
    constexpr int margins = static_cast<int>((stack_reserve + margin - 1) / margin);
    return !_Py_ReachedRecursionLimitWithMargin(PyThreadState_GetUnchecked(), margins);
}

}  // namespace

void add_traceback_of(const FunctionSpec* spec) {
    add_traceback(spec->traceback_name.c_str(), spec->first_line,
                  spec->source_file.empty() ? spec->traceback_name.c_str() : spec->source_file.c_str());
}

// The values of one binding, and the references it holds for the length of
// the call: the *args tuple, the **kwargs dict, the defaults' tuple, the
// keyword defaults' dict and each keyword-only default used.  The caller holds
// the arguments it passed.
class Binding {
public:
    Binding(size_t nparams, size_t most_held) {
        if (nparams <= small_values) {
            values = values_small_;
            std::fill_n(values, nparams, nullptr);
        } else {
            values_large_ = std::make_unique<PyObject*[]>(nparams);
            values = values_large_.get();
        }
        if (most_held <= small_held) {
            held_ = held_small_;
        } else {
            held_large_ = std::make_unique<PyObject*[]>(most_held);
            held_ = held_large_.get();
        }
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    ~Binding() {
        while (n_held_) Py_DECREF(held_[--n_held_]);
    }
    // Keeps a new reference for the call; a null one raises the error set.
    PyObject* hold(PyObject* owned) {
        if (!owned) throw_error();
        held_[n_held_++] = owned;
        return owned;
    }

    PyObject** values;

private:
    static constexpr size_t small_values = 12, small_held = 8;
    PyObject* values_small_[small_values];
    PyObject* held_small_[small_held];
    std::unique_ptr<PyObject*[]> values_large_, held_large_;
    PyObject** held_;
    size_t n_held_ = 0;
};

struct CallBinder {
    // Runs the body on a binding; a new reference to its result.
    [[gnu::always_inline]] static PyObject* run(FunctionObject* f, PyObject** values, size_t n) {
        Call c;
        c.values_ = values;
        c.n_ = n;
        c.function_ = f;
        PyObject* result = f->spec->impl(c).release().ptr();
        if (!result) throw std::logic_error("compiled function returned no value");
        return result;
    }
    [[gnu::always_inline]] static py::object invoke(FunctionObject* f, PyObject** values, size_t n) {
        return py::reinterpret_steal<py::object>(run(f, values, n));
    }

    static PyObject* call(FunctionObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
        // Calls between compiled functions bypass the interpreter's own stack
        // check, so each call takes part in it here; far from the limit it cannot fire.
        const bool checked = !stack_far_from_limit();
        if (checked) {
            if (stack_nearly_exhausted()) {
                PyErr_SetString(PyExc_RecursionError,
                                "maximum recursion depth exceeded while calling a compiled function");
                return nullptr;
            }
            if (Py_EnterRecursiveCall(" while calling a compiled function")) return nullptr;
        }
        const FunctionSpec* spec = f->spec;
        const size_t nargs = PyVectorcall_NARGS(nargsf);
        PyObject* result = nullptr;
        try {
            // Every parameter given by position: the caller's array is the binding.
            // Its references stay alive for the call, so nothing needs keeping.
            result = nargs == spec->sig.exact_arity && !kwnames ? run(f, const_cast<PyObject**>(args), nargs)
                                                                 : release(bind_and_call(f, args, nargs, kwnames));
        } catch (...) {
            set_error_from_current_exception();
        }
        if (checked) Py_LeaveRecursiveCall();
        if (!result) add_traceback_of(spec);
        return result;
    }

    [[gnu::noinline]] static py::object bind_and_call(FunctionObject* f, PyObject* const* args, size_t nargs, PyObject* kwnames) {
        const Signature& sig = f->spec->sig;
        const size_t nparams = sig.params.size();
        const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
        // Every parameter given by position: the caller's array is the binding.
        // Its references stay alive for the call, so nothing needs keeping.
        if (nargs == nparams && nargs == sig.n_positional && nkw == 0)
            return invoke(f, const_cast<PyObject**>(args), nparams);
        // Every positional parameter given, the rest gathered into *args, no keywords: the caller's
        // references stay alive for the call and the tuple is held here, so nothing else needs keeping.
        if (sig.var_positional == static_cast<int>(sig.n_positional) && nparams == sig.n_positional + 1 &&
            nargs >= sig.n_positional && nkw == 0 && nparams <= 8) {
            PyObject* values[8];
            for (size_t i = 0; i < sig.n_positional; ++i) values[i] = args[i];
            py::object rest = steal(PyTuple_New(static_cast<Py_ssize_t>(nargs - sig.n_positional)));
            for (size_t i = sig.n_positional; i < nargs; ++i)
                PyTuple_SET_ITEM(rest.ptr(), i - sig.n_positional, Py_NewRef(args[i]));
            values[sig.n_positional] = rest.ptr();
            return invoke(f, values, nparams);
        }
        // Leading positional parameters given, the rest from the defaults, nothing else: the
        // defaults tuple is held for the call (a call may rebind __defaults__).
        if (nkw == 0 && nargs < nparams && nparams == sig.n_positional && nparams <= 8) {
            PositionalDefaults defaults(f);
            if (nargs >= defaults.first) {
                PyObject* values[8];
                for (size_t i = 0; i < nargs; ++i) values[i] = args[i];
                for (size_t i = nargs; i < nparams; ++i) values[i] = defaults.of(i);
                return invoke(f, values, nparams);
            }
        }
        // Leading positionals, then keywords that each name a later positional-or-keyword parameter
        // by its own interned name, the parameters left out all with defaults, and no *args, **kwargs
        // or keyword-only parameters: the binding bind() makes, without its bookkeeping.  Anything
        // else (an error among them) goes to bind().
        if (nkw && nargs + nkw <= nparams && nparams == sig.n_positional && nparams <= 8) {
            PyObject* values[8] = {};
            for (size_t i = 0; i < nargs; ++i) values[i] = args[i];
            bool ok = true;
            for (size_t k = 0; k < nkw && ok; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                size_t j = nargs;
                while (j < nparams && sig.params[j].interned != key) ++j;
                ok = j < nparams && !values[j] && sig.params[j].kind == Param::positional_or_keyword;
                if (ok) values[j] = args[nargs + k];
            }
            if (ok) {
                PositionalDefaults defaults(f);  // holds the tuple for the call
                for (size_t i = nargs; i < nparams && ok; ++i)
                    if (!values[i]) ok = (values[i] = defaults.of(i)) != nullptr;
                if (ok) return invoke(f, values, nparams);
            }
        }
        return bind(f, args, nargs, kwnames, nkw);
    }

    // The interpreter's own binding, check for check in its order: positional
    // arguments, *args, keywords, the positional count, positional defaults,
    // keyword-only defaults.
    static py::object bind(FunctionObject* f, PyObject* const* args, size_t nargs, PyObject* kwnames, size_t nkw) {
        const Signature& sig = f->spec->sig;
        const size_t nparams = sig.params.size(), npos = sig.n_positional;
        const size_t nkwonly = nparams - npos - (sig.var_positional >= 0) - (sig.var_keyword >= 0);
        Binding b(nparams, nkwonly + 4);
        PyObject** values = b.values;
        const size_t take = nargs < npos ? nargs : npos;
        for (size_t i = 0; i < take; ++i) values[i] = args[i];
        if (sig.var_positional >= 0) {
            PyObject* rest = b.hold(PyTuple_New(static_cast<Py_ssize_t>(nargs - take)));
            for (size_t i = take; i < nargs; ++i) PyTuple_SET_ITEM(rest, i - take, Py_NewRef(args[i]));
            values[sig.var_positional] = rest;
        }
        PyObject* var_kw = nullptr;
        if (sig.var_keyword >= 0) values[sig.var_keyword] = var_kw = b.hold(PyDict_New());
        for (size_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            if (!PyUnicode_Check(key)) {
                py::object name = name_for_messages(f);
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", name.ptr());
                throw_error();
            }
            int idx = find_keyword(sig, key);
            if (idx >= 0) {
                if (values[idx]) {
                    py::object name = name_for_messages(f);
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", name.ptr(), key);
                    throw_error();
                }
                values[idx] = value;
            } else if (var_kw) {
                check(PyDict_SetItem(var_kw, key, value));
            } else {
                raise_unexpected(f, key, kwnames);
            }
        }
        if (nargs > npos && sig.var_positional < 0) raise_count(f, nargs, values);
        // Defaults are read from the object, so that assigning __defaults__ works as usual; the
        // tuple is held for the call.
        if (take < npos) {
            PositionalDefaults defaults(f);
            if (defaults.tuple) b.hold(defaults.tuple.release().ptr());
            bool missing = false;
            for (size_t i = take; i < npos; ++i)
                if (!values[i] && !(values[i] = defaults.of(i))) missing = true;
            if (missing) raise_missing(f, values, false);
        }
        if (nkwonly) {
            PyObject* kwdefaults = f->kwdefaults && PyDict_Check(f->kwdefaults) ? f->kwdefaults : nullptr;
            bool missing = false, kwdefaults_held = false;
            for (size_t i = npos; i < nparams; ++i) {
                const Param& p = sig.params[i];
                if (p.kind != Param::keyword_only || values[i]) continue;
                if (kwdefaults && !kwdefaults_held) {  // held: a look-up may run code that rebinds it
                    b.hold(Py_NewRef(kwdefaults));
                    kwdefaults_held = true;
                }
                PyObject* d = nullptr;
                if (kwdefaults && check(PyDict_GetItemRef(kwdefaults, p.interned, &d)))
                    values[i] = b.hold(d);
                else
                    missing = true;
            }
            if (missing) raise_missing(f, values, true);
        }
        return invoke(f, values, nparams);
    }
};

namespace {

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return CallBinder::call(reinterpret_cast<FunctionObject*>(self), args, nargsf, kwnames);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->closure);
    Py_VISIT(f->module);
    return 0;
}

int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->module);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->doc);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<tarnis_function_or_method %U at %p>", f->qualname, self);
}

// --- attributes ---------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname); }

int set_str_field(PyObject** field, PyObject* value, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_XSETREF(*field, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* v, void*) {
    return set_str_field(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
int set_qualname(PyObject* self, PyObject* v, void*) {
    return set_str_field(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}

PyObject* get_doc(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->doc ? f->doc : Py_None);
}
int set_doc(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->doc, Py_NewRef(v ? v : Py_None));
    return 0;
}

PyObject* get_module(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->module ? f->module : Py_None);
}
int set_module(PyObject* self, PyObject* v, void*) {
    Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->module, Py_NewRef(v ? v : Py_None));
    return 0;
}

// An optional container field: None (or deleting it) empties it; another type is refused.
int set_optional(PyObject*& field, PyObject* v, bool accepted, const char* message) {
    if (v && v != Py_None && !accepted) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(field, v && v != Py_None ? Py_NewRef(v) : nullptr);
    return 0;
}

PyObject* get_defaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->defaults ? f->defaults : Py_None);
}
int set_defaults(PyObject* self, PyObject* v, void*) {
    return set_optional(reinterpret_cast<FunctionObject*>(self)->defaults, v, v && PyTuple_Check(v),
                        "__defaults__ must be set to a tuple object");
}
PyObject* get_kwdefaults(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return Py_NewRef(f->kwdefaults ? f->kwdefaults : Py_None);
}
int set_kwdefaults(PyObject* self, PyObject* v, void*) {
    return set_optional(reinterpret_cast<FunctionObject*>(self)->kwdefaults, v, v && PyDict_Check(v),
                        "__kwdefaults__ must be set to a dict object");
}

PyObject* get_annotations(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    if (f->annotations) return Py_NewRef(f->annotations);
    return boundary([&]() -> PyObject* {
        // Annotations stay text, as the compiler keeps them.
        py::dict d;
        for (const Param& p : f->spec->sig.params)
            if (p.has_annotation) d[py::str(p.name)] = py::str(p.annotation);
        if (f->spec->sig.has_return_annotation) d[py::str("return")] = py::str(f->spec->sig.return_annotation);
        f->annotations = Py_NewRef(d.ptr());
        return release(d);
    });
}
int set_annotations(PyObject* self, PyObject* v, void*) {
    return set_optional(reinterpret_cast<FunctionObject*>(self)->annotations, v, v && PyDict_Check(v),
                        "__annotations__ must be set to a dict object");
}

// inspect.signature() reads __signature__ first; build it from the parameter list.
PyObject* get_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return boundary([&]() -> PyObject* {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        static const char* kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                      "VAR_KEYWORD"};
        const Signature& sig = f->spec->sig;
        // Both are held for the whole loop: inspect.Parameter() may run code that rebinds them.
        PositionalDefaults defaults(f);
        py::object kwdefaults = f->kwdefaults ? borrow(f->kwdefaults) : py::object();
        py::list params;
        for (size_t i = 0; i < sig.params.size(); ++i) {
            const Param& p = sig.params[i];
            py::object def = empty;
            if (PyObject* d = defaults.of(i)) def = borrow(d);
            if (p.kind == Param::keyword_only && kwdefaults) {
                PyObject* d = PyDict_GetItemWithError(kwdefaults.ptr(), p.interned);
                if (d) def = borrow(d);
                else if (PyErr_Occurred()) throw_error();
            }
            py::object ann = p.has_annotation ? py::object(py::str(p.annotation)) : empty;
            params.append(Parameter(py::str(p.name), Parameter.attr(kinds[p.kind]), py::arg("default") = def,
                                    py::arg("annotation") = ann));
        }
        py::object ret = sig.has_return_annotation ? py::object(py::str(sig.return_annotation)) : empty;
        return release(inspect.attr("Signature")(params, py::arg("return_annotation") = ret));
    });
}

// The code object of a function: its file, name (also the qualified name),
// parameter counts and names, flags and first line.
py::object make_code(const FunctionSpec& spec) {
    const Signature& sig = spec.sig;
    const std::string& file = spec.source_file.empty() ? spec.traceback_name : spec.source_file;
    py::object code = steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file.c_str(), sig.name.c_str(), spec.first_line)));
    py::list names;
    int posonly = 0, positional = 0, kwonly = 0;
    for (const Param& p : sig.params) {
        if (p.kind != Param::positional_only && p.kind != Param::positional_or_keyword) continue;
        names.append(py::str(p.name));
        ++positional;
        if (p.kind == Param::positional_only) ++posonly;
    }
    for (const Param& p : sig.params)
        if (p.kind == Param::keyword_only) {
            names.append(py::str(p.name));
            ++kwonly;
        }
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (sig.var_positional >= 0) {
        names.append(py::str(sig.params[sig.var_positional].name));
        flags |= CO_VARARGS;
    }
    if (sig.var_keyword >= 0) {
        names.append(py::str(sig.params[sig.var_keyword].name));
        flags |= CO_VARKEYWORDS;
    }
    py::dict kw;
    kw["co_argcount"] = positional;
    kw["co_posonlyargcount"] = posonly;
    kw["co_kwonlyargcount"] = kwonly;
    kw["co_nlocals"] = py::len(names);
    kw["co_varnames"] = py::tuple(names);
    kw["co_flags"] = flags;
    kw["co_qualname"] = py::str(sig.name);
    return code.attr("replace")(**kw);
}

PyObject* get_code(PyObject* self, void*) {
    const FunctionSpec* spec = reinterpret_cast<FunctionObject*>(self)->spec;
    if (!spec->code) {
        PyObject* code = boundary([&]() -> PyObject* { return release(make_code(*spec)); });
        if (!code) return nullptr;
        if (spec->code) Py_DECREF(code);  // made meanwhile by a nested call
        else spec->code = code;
    }
    return Py_NewRef(spec->code);
}

// Functions pickle by reference: the qualified name looked up in __module__.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr} /* sentinel */
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr} /* sentinel */
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr} /* sentinel */
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr} /* sentinel */
};

PyType_Spec function_spec = {
    "tarnis_function_or_method",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

PyTypeObject* function_type() { return g_function_type; }

bool is_function(py::handle obj) { return g_function_type && Py_IS_TYPE(obj.ptr(), g_function_type); }

py::object create_function_type() {
    py::object t = steal(PyType_FromSpec(&function_spec));
    g_function_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(t.ptr()));
    return t;
}

void adopt_function_type(py::handle type) {
    if (!PyType_Check(type.ptr()) ||
        reinterpret_cast<PyTypeObject*>(type.ptr())->tp_basicsize != static_cast<Py_ssize_t>(sizeof(FunctionObject)) ||
        std::string(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_name) != function_spec.name)
        raise(PyExc_TypeError, "Shared compiled-function type has the wrong layout");
    g_function_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type.ptr()));
}

void intern_parameter_names(Signature& sig) {
    for (Param& p : sig.params)
        if (!p.interned) {
            p.interned = PyUnicode_InternFromString(p.name.c_str());  // kept for the life of the process
            if (!p.interned) throw_error();
        }
}

py::object make_function(const FunctionSpec* spec, py::handle module_name, py::handle globals, py::handle closure) {
    if (!g_function_type) raise(PyExc_SystemError, "compiled-function type is not initialised");
    const Signature& sig = spec->sig;
    // Defaults are evaluated now, in the module's namespace, like a def statement.
    py::list positional_defaults;
    py::dict kw_defaults;
    for (const Param& p : sig.params) {
        if (!p.has_default) continue;
        py::object v = steal(PyRun_String(p.default_expr.c_str(), Py_eval_input, globals.ptr(), globals.ptr()));
        if (p.kind == Param::keyword_only) kw_defaults[p.interned] = v;
        else positional_defaults.append(v);
    }
    auto* f = PyObject_GC_New(FunctionObject, g_function_type);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->spec = spec;
    f->name = PyUnicode_FromString(sig.name.c_str());
    f->qualname = PyUnicode_FromString(spec->qualname.empty() ? sig.name.c_str() : spec->qualname.c_str());
    f->module = Py_NewRef(module_name.ptr());
    f->doc = spec->has_doc ? PyUnicode_FromString(spec->doc.c_str()) : Py_NewRef(Py_None);
    f->dict = nullptr;
    f->defaults = positional_defaults.empty() ? nullptr : PyList_AsTuple(positional_defaults.ptr());
    f->kwdefaults = kw_defaults.empty() ? nullptr : Py_NewRef(kw_defaults.ptr());
    f->annotations = nullptr;
    f->closure = Py_NewRef(closure.ptr());
    f->weakreflist = nullptr;
    py::object result = steal(reinterpret_cast<PyObject*>(f));
    if (!f->name || !f->qualname || !f->doc || (!positional_defaults.empty() && !f->defaults)) throw_error();
    PyObject_GC_Track(f);
    return result;
}

}  // namespace tarnis
