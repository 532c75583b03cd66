// The chain of utility-code macro processors: add_macro_processor makes a decorator whose processor runs its
// predecessor first, then its own rewriting when one of its macro names occurs, then the left-over check.
#include "utility.h"

#include "../globalstate/globalstate.h"
#include "tarnis/library_reads.h"

namespace code {

namespace {

struct MacroProcessorScope : tarnis::ObjectBase {
    object registry, is_module_specific, last_processor, macro_names, regex;
    object compiled;  // re.compile(regex), made at the first rewriting
    // Set for the CGLOBAL processor only: a zero-width test compiled in front of its pattern, true wherever a
    // match can start; its rewriting tries the pattern only where "CGLOBAL(" occurs (see sub_cglobal).
    object search_start;
};
struct BuildProcessorScope : tarnis::ObjectBase {
    object outer, func;
};

struct ChainTypes {
    PyTypeObject* macro_scope = nullptr;
    PyTypeObject* build_scope = nullptr;
    // re.sub and re._compile (the compile step re.sub runs) of the library, when the re module held its
    // own functions under those names as this module was loaded; null otherwise.
    object library_sub, library_compile;
    // What the library's re.sub reads at a call (taken with library_sub), and whether re holds it all as
    // taken, kept while every entry of re and of the builtins under those names is unchanged.
    tarnis::LibraryReads reads;
    tarnis::Decision<bool> library;
    object end;     // "end", the name of the match method
    object cglobal_anchor, cglobal_lead;  // "CGLOBAL(" and "NAMED_"
};
ChainTypes& chain_types() {
    static ChainTypes* t = new ChainTypes;  // lives until the process ends, like the module
    return *t;
}

template <class T>
T* record(handle h) {
    return reinterpret_cast<T*>(h.ptr());
}

bool mentions(handle code_string, handle name) {
    int found = PyUnicode_Check(name.ptr()) ? PyUnicode_Contains(code_string.ptr(), name.ptr())
                                            : PySequence_Contains(code_string.ptr(), name.ptr());
    return tarnis::check(found);
}

bool mentions_any(handle names, handle code_string) {
    for (handle name : names)
        if (mentions(code_string, name)) return true;
    return false;
}

const tarnis::FunctionSpec* process_spec = nullptr;

struct Processed {
    object code_string, flag;
};

// Whether re.sub is now the library's own, so that the rewriting may compile its pattern once and call the
// compiled pattern's sub: the re module keeps its class, the library's functions their code, and re and the
// builtins every entry that re.sub and the functions of re it calls read, as this module loaded.
bool library_sub() {
    ChainTypes& t = chain_types();
    bool library = t.library.get(false, [&](tarnis::Guard& notes) {
        handle re = priv().re;
        notes.module_class(re.ptr());
        if (!t.library_sub || !Py_IS_TYPE(re.ptr(), &PyModule_Type)) return false;
        t.reads.note(notes);
        try {
            return t.reads.as_taken();
        } catch (py::error_already_set&) {
            t.library.clear();
            throw;
        }
    });
    return library && t.reads.functions_unchanged();
}

Processed run_processor(BuildProcessorScope* scope, handle utility_code, handle output, handle code_arg);

// The predecessor's result.  One of our own processors runs straight into its body: the chain holds the
// function object itself, and nothing at interpreter level can change what it runs.
Processed run_predecessor(handle last, handle utility_code, handle output, handle code_string) {
    if (tarnis::is_function(last) && reinterpret_cast<tarnis::FunctionObject*>(last.ptr())->spec == process_spec) {
        object held = tarnis::borrow(last.ptr());  // and with it the scope
        auto* f = reinterpret_cast<tarnis::FunctionObject*>(held.ptr());
        return tarnis::traced(process_spec->traceback_name.c_str(), [&] {
            tarnis::RecursionGuard guard(" while calling a compiled function");  // as a call would
            return run_processor(record<BuildProcessorScope>(f->closure), utility_code, output, code_string);
        });
    }
    object result = tarnis::call(last, utility_code, output, code_string);
    PyObject* pair[2];
    object keep = tarnis::unpack_sequence(result, 2, pair);
    return {tarnis::borrow(pair[0]), tarnis::borrow(pair[1])};
}

// compiled.sub(replacement, text) for the CGLOBAL pattern, whose every match starts at an occurrence of
// "CGLOBAL(" or at "NAMED_" right before one: the matches are tried at those places only, from left to right,
// each search going on after the last match as re.sub's does.
object sub_cglobal(handle compiled, handle replacement, handle text) {
    ChainTypes& t = chain_types();
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t lead = PyUnicode_GET_LENGTH(t.cglobal_lead.ptr());
    py::list pieces;
    Py_ssize_t done = 0;  // the end of the last match: no match starts before it
    for (Py_ssize_t from = 0; from < n;) {
        Py_ssize_t at = PyUnicode_Find(text.ptr(), t.cglobal_anchor.ptr(), from, n, 1);
        if (at == -2) tarnis::throw_error();
        if (at < 0) break;
        Py_ssize_t start = at;
        if (at - lead >= done) {
            Py_ssize_t led = PyUnicode_Tailmatch(text.ptr(), t.cglobal_lead.ptr(), at - lead, at, -1);
            if (led < 0) tarnis::throw_error();
            if (led) start = at - lead;
        }
        object match = tarnis::call_method(compiled, S(strs::match), text, py::int_(start));
        if (match.is_none()) {
            from = at + 1;
            continue;
        }
        Py_ssize_t end = ssize_of(tarnis::call_method(match, t.end));
        pieces.append(tarnis::steal(PyUnicode_Substring(text.ptr(), done, start)));
        pieces.append(tarnis::call(replacement, match));
        done = from = end;
    }
    if (pieces.empty()) return tarnis::borrow(text.ptr());
    pieces.append(tarnis::steal(PyUnicode_Substring(text.ptr(), done, n)));
    return join_list(pieces);
}

Processed run_processor(BuildProcessorScope* scope, handle utility_code, handle output, handle code_arg) {
    object outer_scope = scope->outer;
    auto* outer = record<MacroProcessorScope>(outer_scope);
    tarnis::arg_type_test(utility_code, priv().utility_code_type, false, "utility_code", false);
    tarnis::arg_type_test(code_arg, &PyUnicode_Type, false, "code_string", true);
    object code_string = py::reinterpret_borrow<object>(code_arg);
    object flag = py::bool_(false);
    object last = outer->last_processor;
    if (!last.is_none()) {
        Processed before = run_predecessor(last, utility_code, output, code_string);
        code_string = std::move(before.code_string);
        flag = std::move(before.flag);
        tarnis::expect_exact(code_string, &PyUnicode_Type, true);
    }
    object names = outer->macro_names;
    if (PyTuple_GET_SIZE(names.ptr()) > 0 && !mentions_any(names, code_string)) return {code_string, flag};
    object func = scope->func;
    if (outer->regex.is_none()) {
        code_string = tarnis::call(func, utility_code, output, code_string);
        tarnis::expect_exact(code_string, &PyUnicode_Type, true);
    } else {
        object regex = outer->regex;
        object replacement = tarnis::call(priv().partial, func, output);
        if (PyUnicode_CheckExact(regex.ptr()) && library_sub()) {
            // The library's re.sub(regex, ...) is _compile(regex, 0).sub(...): the pattern is compiled once per
            // processor, by that same step.
            if (!outer->compiled || outer->compiled.is_none()) {
                object pattern = outer->search_start.is_none() ? regex : concat(outer->search_start, regex);
                outer->compiled = tarnis::call(chain_types().library_compile, pattern, py::int_(0));
            }
            object compiled = outer->compiled;
            if (!outer->search_start.is_none() && PyUnicode_CheckExact(code_string.ptr()))
                code_string = sub_cglobal(compiled, replacement, code_string);
            else
                code_string = tarnis::call_method(compiled, S(strs::sub), replacement, code_string);
        } else {
            code_string = tarnis::call(tarnis::attr(priv().re, S(strs::sub)), regex, replacement, code_string);
        }
        tarnis::expect_exact(code_string, &PyUnicode_Type, true);
    }
    for (handle name : names) {
        if (mentions(code_string, name)) {
            object utility_name = as_utility(utility_code)->name;
            tarnis::raise(PyExc_RuntimeError, "Left-over utility code macro '%S()' found in '%S'", name.ptr(),
                          utility_name ? utility_name.ptr() : Py_None);
        }
    }
    flag = tarnis::steal(PyNumber_InPlaceOr(flag.ptr(), outer->is_module_specific.ptr()));
    return {code_string, flag};
}

object process(Call& c) {
    Processed out = run_processor(record<BuildProcessorScope>(c.closure()), c[0], c[1], c[2]);
    return py::make_tuple(out.code_string, out.flag);
}

object build_processor(Call& c) {
    Module& m = tarnis::this_module();
    object scope = tarnis::new_object<BuildProcessorScope>(chain_types().build_scope);
    record<BuildProcessorScope>(scope)->outer = py::reinterpret_borrow<object>(c.closure());
    record<BuildProcessorScope>(scope)->func = py::reinterpret_borrow<object>(c[0]);
    if (!process_spec)
        process_spec = m.make_spec("process(utility_code, output, code_string)",
                                   "add_macro_processor.<locals>.build_processor.<locals>.", process, nullptr);
    object processor = tarnis::make_function(process_spec, m.name, m.dict, scope);
    processor = tarnis::call(tarnis::call(priv().wraps, c[0]), processor);
    object registry = record<MacroProcessorScope>(c.closure())->registry;
    tarnis::check(PySequence_SetItem(registry.ptr(), 0, processor.ptr()));
    return processor;
}

object add_macro_processor(Call& c) {
    Module& m = tarnis::this_module();
    object scope = tarnis::new_object<MacroProcessorScope>(chain_types().macro_scope);
    auto* s = record<MacroProcessorScope>(scope);
    s->registry = py::reinterpret_borrow<object>(c[3]);
    s->is_module_specific = py::reinterpret_borrow<object>(c[2]);
    s->last_processor = tarnis::steal(PySequence_GetItem(c[3].ptr(), 0));
    s->macro_names = py::reinterpret_borrow<object>(c[0]);
    s->regex = py::reinterpret_borrow<object>(c[1]);
    static const tarnis::FunctionSpec* spec =
        m.make_spec("build_processor(func)", "add_macro_processor.<locals>.", build_processor, nullptr);
    return tarnis::make_function(spec, m.name, m.dict, scope);
}

object format_impl_code(handle utility_code, handle, handle impl) {
    tarnis::arg_type_test(utility_code, priv().utility_code_type, false, "utility_code", false);
    return format_code_through_table(utility_code, impl);
}

// Decorates the module function `name` (made just before) with a new registration and binds the processor.
void register_processor(Module& m, handle name, std::initializer_list<handle> macro_names, handle regex,
                        handle is_module_specific = handle(), const char* search_start = nullptr) {
    py::tuple names(macro_names.size());
    size_t i = 0;
    for (handle n : macro_names) names[i++] = n;
    py::dict options;
    if (regex) options[S(strs::regex)] = regex;
    if (is_module_specific) options[S(strs::is_module_specific)] = is_module_specific;
    object decorator = tarnis::steal(PyObject_Call(m.global(S(strs::add_macro_processor)).ptr(), names.ptr(), options.ptr()));
    if (search_start && tarnis::is_function(decorator)) {
        PyObject* scope = reinterpret_cast<tarnis::FunctionObject*>(decorator.ptr())->closure;
        if (scope && Py_IS_TYPE(scope, chain_types().macro_scope))
            record<MacroProcessorScope>(scope)->search_start = tarnis::steal(PyUnicode_FromString(search_start));
    }
    // Taken out and bound again, so that the processors stand in the namespace in registration order.
    object func = m.global(name);
    tarnis::check(PyDict_DelItem(m.dict.ptr(), name.ptr()));
    m.set(name, tarnis::call(decorator, func));
}

}  // namespace

void create_utility_record_types(Module& m) {
    {
        tarnis::TypeBuilder<MacroProcessorScope> t(m, "__ovx_scope_struct_add_macro_processor");
        t.gc_fields(&MacroProcessorScope::registry, &MacroProcessorScope::is_module_specific,
                    &MacroProcessorScope::last_processor, &MacroProcessorScope::macro_names, &MacroProcessorScope::regex,
                    &MacroProcessorScope::compiled, &MacroProcessorScope::search_start);
        t.immutable();
        chain_types().macro_scope = t.create(false);
    }
    tarnis::TypeBuilder<BuildProcessorScope> t(m, "__ovx_scope_struct_build_processor");
    t.gc_fields(&BuildProcessorScope::outer, &BuildProcessorScope::func);
    t.immutable();
    chain_types().build_scope = t.create(false);
}

void bind_macro_chain(Module& m) {
    // The library's functions are those defined in the re module itself.
    auto own_function = [](handle name) -> object {
        object f = tarnis::attr(priv().re, name);
        bool own = PyFunction_Check(f.ptr()) && PyModule_Check(priv().re.ptr()) &&
                   PyFunction_GET_GLOBALS(f.ptr()) == PyModule_GetDict(priv().re.ptr());
        return own ? f : object();
    };
    ChainTypes& t = chain_types();
    t.library_sub = own_function(S(strs::sub));
    t.library_compile = own_function(S(strs::_compile));
    if (!t.library_sub || !t.library_compile ||
        !t.reads.take(PyModule_GetDict(priv().re.ptr()), reinterpret_cast<PyFunctionObject*>(t.library_sub.ptr())->func_builtins,
                      {S(strs::sub).ptr(), S(strs::_compile).ptr()}))
        t.library_sub = object();
    chain_types().end = tarnis::steal(PyUnicode_InternFromString("end"));
    chain_types().cglobal_anchor = tarnis::steal(PyUnicode_FromString("CGLOBAL("));
    chain_types().cglobal_lead = tarnis::steal(PyUnicode_FromString("NAMED_"));
    py::list cell;
    cell.append(py::none());
    m.set(S(strs::_last_macro_processor_cell), cell);
    m.def_function("add_macro_processor(*macro_names, regex=None, is_module_specific=False, "
                   "_last_macro_processor=_last_macro_processor_cell)",
                   add_macro_processor, "Decorator to chain the code macro processors below.\n    ");
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_last_macro_processor_cell).ptr()));

    bind_macro_injectors(m);

    register_processor(m, S(strs::_wrap_c_string), {S(strs::CSTRING)}, S(strs::cstring_pattern));
    m.def_function("_format_impl_code(utility_code, _, impl)", format_impl_code);
    register_processor(m, S(strs::_format_impl_code), {}, handle());
    register_processor(m, S(strs::_inject_unbound_method), {S(strs::CALL_UNBOUND_METHOD), S(strs::CALL_UNBOUND_METHOD_TYPEPTR)},
                       S(strs::unbound_method_pattern), py::bool_(true));
    register_processor(m, S(strs::_inject_string_constant), {S(strs::PYIDENT), S(strs::PYUNICODE)},
                       S(strs::string_constant_pattern), py::bool_(true));
    register_processor(m, S(strs::_inject_empty_collection_constant), {S(strs::EMPTY)}, S(strs::empty_collection_pattern));
    // Every match of "(NAMED_)?CGLOBAL(...)" starts with N or C; the pattern has no literal start of its own.
    register_processor(m, S(strs::_inject_cglobal), {S(strs::CGLOBAL)}, S(strs::cglobal_pattern), py::bool_(false),
                       "(?=[NC])");
    m.def_function("process_utility_ccode(utility_code, _, code_string)",
                   [](handle, handle, handle code_string) { return py::reinterpret_borrow<object>(code_string); },
                   "Entry point for code processors, must be defined last.\n    ");
    register_processor(m, S(strs::process_utility_ccode), {}, handle());
}

}  // namespace code
