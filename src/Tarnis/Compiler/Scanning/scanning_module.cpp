// Tarnis.Compiler.Scanning: module set-up of the source scanner, its exports, types, imports and module data.
#include "Actions/action_objects.h"
#include "scanning.h"

namespace scanning {

// Allocated with new on the first call and never deleted, so no destructor runs at process exit. A
// plain static object would drop its Python references then, when the interpreter may already be
// finalized.
Private& priv() {
    static Private* state = new Private;  // lives until the process ends
    return *state;
}

namespace {

using tarnis::attr;

const char* const py_reserved_words[] = {
    "global", "nonlocal", "def",  "class", "print", "del",   "pass",   "break", "continue", "return", "raise",
    "import", "exec",     "try",  "except", "finally", "while", "if",  "elif",  "else",     "for",    "in",
    "assert", "and",      "or",   "not",   "is",    "lambda", "from", "yield", "with"};
const char* const ovx_extra_words[] = {"include", "ctypedef", "cdef", "cpdef", "cimport", "DEF", "IF", "ELIF", "ELSE"};

// Taking the array by reference lets the compiler deduce N, so a word table needs no end marker
// and grows just by adding an entry.
template <size_t N>
py::list word_list(const char* const (&words)[N]) {
    py::list out;
    for (const char* w : words) out.append(py::str(w));
    return out;
}

// A binding of a value that must be exactly a str, or None.
PyObject* str_or_none(object value) {
    tarnis::expect_exact(value, &PyUnicode_Type, true);
    return tarnis::release(value);
}

// Takes over the caller's reference to value. The new pointer is stored before the old one is
// released, because a release can run arbitrary Python code that must not find a dead object in
// the slot. The old pointer may be null.
void replace(PyObject*& variable, PyObject* value) {
    PyObject* old = variable;
    variable = value;
    Py_XDECREF(old);
}

// The module's own dict supplies the package that level counts from, and the non-empty fromlist
// makes the import return the innermost module instead of the first package. For
// Tarnis.Compiler.Scanning, level 1 means Tarnis.Compiler and level 2 means Tarnis, so
// "Varnol.Vostrane" at level 2 yields Tarnis.Varnol.Vostrane.
object import_relative(const char* name, const char* fromlist_name, int level) {
    Module& m = tarnis::this_module();
    object fromlist = py::make_tuple(py::str(fromlist_name));
    return tarnis::steal(PyImport_ImportModuleLevel(name, m.dict.ptr(), m.dict.ptr(), fromlist.ptr(), level));
}

object import_absolute(const char* name) { return tarnis::steal(PyImport_ImportModule(name)); }

void exports(Module& m) {
    Private& p = priv();
    // None makes these fields valid objects before body() assigns the real values.
    for (object* v : {&p.os, &p.platform, &p.Path, &p.error, &p.warning, &p.make_lexicon, &p.print_function,
                      &p.lexicon})
        *v = py::none();
    p.zip = py::reinterpret_borrow<object>(m.builtin("zip"));
    p.id = py::reinterpret_borrow<object>(m.builtin("id"));
    // The address of the slot is exported, not its present value, so a reader of the pointer sees
    // the string that body() puts there later.
    m.export_pointer("IDENT", "PyObject *", &p.IDENT);
    m.export_pointer("any_string_prefix", "PyObject *", &p.any_string_prefix);
    m.export_pointer("get_lexicon", "PyObject *(void)", reinterpret_cast<void*>(&get_lexicon_export));
    m.export_pointer("initial_compile_time_env", "PyObject *(void)",
                     reinterpret_cast<void*>(&initial_compile_time_env_export));
}

void types(Module& m) {
    create_compile_time_scope_type(m);
    create_orvel_scanner_type(m);  // imports Scanner, its base, just before
    create_ft_string_types(m);
    create_tentative_scope_type(m);
}

void imports(Module&) { tarnis::varnol::import_action_types(); }

void body(Module& m) {
    Private& p = priv();
    p.os = import_absolute("os");
    p.platform = import_absolute("platform");
    // Must be bound before bind_tentatively_scan() runs at the end of this function, since that
    // reads contextmanager back from the module and calls it at once.
    m.set("contextmanager", attr(import_absolute("contextlib"), S(strs::contextmanager)));
    p.Path = attr(import_absolute("pathlib"), S(strs::Path));
    m.set("normalize", attr(import_absolute("unicodedata"), S(strs::normalize)));

    m.set("Kitbag", attr(import_relative("", "Kitbag", 2), S(strs::Kitbag)));
    m.set("UnrecognizedInput", attr(import_relative("Varnol.Vostrane", "UnrecognizedInput", 2),
                                    S(strs::UnrecognizedInput)));
    // Imported for the side effect alone: the result is dropped.
    import_relative("Varnol", "Scanners", 2);

    object errors = import_relative("Vostrane", "error", 1);
    p.error = attr(errors, S(strs::error));
    p.warning = attr(errors, S(strs::warning));
    m.set("hold_errors", attr(errors, S(strs::hold_errors)));
    m.set("release_errors", attr(errors, S(strs::release_errors)));
    m.set("CompileError", attr(errors, S(strs::CompileError)));

    object tokens = import_relative("Jorvessa", "any_string_prefix", 1);
    replace(p.any_string_prefix, str_or_none(attr(tokens, S(strs::any_string_prefix))));
    m.set("ft_string_prefixes", attr(tokens, S(strs::ft_string_prefixes)));
    p.make_lexicon = attr(tokens, S(strs::make_lexicon));
    replace(p.IDENT, str_or_none(attr(tokens, S(strs::IDENT))));

    p.print_function = attr(import_relative("Krevasol", "print_function", 1), S(strs::print_function));

    m.set("debug_scanner", py::int_(0));
    m.set("trace_scanner", py::int_(0));
    m.set("scanner_debug_flags", py::int_(0));
    m.set("scanner_dump_file", py::none());
    p.lexicon = py::none();

    m.set("py_reserved_words", word_list(py_reserved_words));
    object base_words = m.global(S(strs::py_reserved_words));
    // The addition builds a new list, so py_reserved_words keeps its 31 entries while
    // ovx_reserved_words gets 31 + 9 = 40.
    m.set("ovx_reserved_words", tarnis::steal(PyNumber_Add(base_words.ptr(), word_list(ovx_extra_words).ptr())));

    bind_compile_time_scope_methods(m);
    bind_source_descriptors(m);
    bind_scanner_methods(m);
    bind_tentatively_scan(m);
}

// Ends in nullptr because the definition below receives a bare pointer without a length.
const char* const builtins[] = {"zip", "id", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .exports = exports,
    .types = types,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace scanning

TARNIS_MODULE(Scanning, scanning::def)
