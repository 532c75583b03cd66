// Tarnis.Quillet._quillet: the module set-up, the shared helpers and the order in which the body binds its names.
#include "quillet.h"

namespace quillet {

object percent(handle fmt, handle arg) { return tarnis::steal(PyUnicode_Format(fmt.ptr(), arg.ptr())); }
object percent(const char* fmt, handle arg) { return percent(py::str(fmt), arg); }

bool starts_with(handle obj, handle prefix) {
    if (PyUnicode_Check(obj.ptr()))
        return tarnis::check(static_cast<int>(PyUnicode_Tailmatch(obj.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1))) != 0;
    return tarnis::truth(tarnis::call_method(obj, S(strs::startswith), prefix));
}

bool ends_with(handle obj, handle suffix) {
    if (PyUnicode_Check(obj.ptr()))
        return tarnis::check(static_cast<int>(PyUnicode_Tailmatch(obj.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1))) != 0;
    return tarnis::truth(tarnis::call_method(obj, S(strs::endswith), suffix));
}

bool is_text(handle obj, handle text) {
    if (obj.ptr() == text.ptr()) return true;
    if (PyUnicode_CheckExact(obj.ptr()))
        return PyUnicode_GET_LENGTH(obj.ptr()) == PyUnicode_GET_LENGTH(text.ptr()) &&
               PyUnicode_Compare(obj.ptr(), text.ptr()) == 0;
    return tarnis::equal(obj, text);
}

object slice(handle obj, Py_ssize_t start, Py_ssize_t stop) {
    return tarnis::steal(PySequence_GetSlice(obj.ptr(), start, stop));
}

bool is_blank(handle s) {
    PyObject* o = s.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

namespace {
object vectorcall_kw(handle f, PyObject* self, std::initializer_list<handle> args,
                     std::initializer_list<std::pair<handle, handle>> kw, handle method_name) {
    std::vector<PyObject*> argv;
    argv.reserve(2 + args.size() + kw.size());
    argv.push_back(self);  // slot 0: self for a method call, else the offset slot
    for (handle a : args) argv.push_back(a.ptr());
    object names = tarnis::steal(PyTuple_New(static_cast<Py_ssize_t>(kw.size())));
    Py_ssize_t i = 0;
    for (auto& [k, v] : kw) {
        PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(k.ptr()));
        argv.push_back(v.ptr());
    }
    size_t npos = args.size();
    if (self)
        return tarnis::steal(PyObject_VectorcallMethod(method_name.ptr(), argv.data(),
                                                       (npos + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
    return tarnis::steal(
        PyObject_Vectorcall(f.ptr(), argv.data() + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}
}  // namespace

object call_kw(handle f, std::initializer_list<handle> args, std::initializer_list<std::pair<handle, handle>> kw) {
    return vectorcall_kw(f, nullptr, args, kw, handle());
}

object call_method_kw(handle self, handle name, std::initializer_list<handle> args,
                      std::initializer_list<std::pair<handle, handle>> kw) {
    return vectorcall_kw(handle(), self.ptr(), args, kw, name);
}

void raise_object(handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    tarnis::throw_error();
}

void template_error(handle message, handle position, handle name) {
    object cls = global(S(strs::TemplateError));
    raise_object(call_kw(cls, {message}, {{S(strs::position), position}, {S(strs::name), name}}));
}

void set_error_text(handle error, handle text) {
    tarnis::set_attr(error, S(strs::args), tuple_of({text}));
    // SyntaxError's text is built from msg, not args: without this the position would not show.
    if (PyObject_TypeCheck(error.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_SyntaxError)))
        tarnis::set_attr(error, S(strs::msg), text);
}

namespace {

constexpr const char* module_doc =
    "\n"
    "A small templating language\n"
    "\n"
    "This implements a small templating language.  This language implements\n"
    "if/elif/else, for/continue/break, expressions, and blocks of Python\n"
    "code.  The syntax is::\n"
    "\n"
    "  {{any expression (function calls etc)}}\n"
    "  {{any expression | filter}}\n"
    "  {{for x in y}}...{{endfor}}\n"
    "  {{if x}}x{{elif y}}y{{else}}z{{endif}}\n"
    "  {{py:x=1}}\n"
    "  {{py:\n"
    "  def foo(bar):\n"
    "      return 'baz'\n"
    "  }}\n"
    "  {{default var = default_value}}\n"
    "  {{# comment}}\n"
    "\n"
    "You use this with the ``Template`` class or the ``sub`` shortcut.\n"
    "The ``Template`` class takes the template string and the name of\n"
    "the template (for errors) and a default namespace.  Then (like\n"
    "``string.Template``) you can call the ``tmpl.substitute(**kw)``\n"
    "method to make a substitution (or ``tmpl.substitute(a_dict)``).\n"
    "\n"
    "``sub(content, **kw)`` substitutes the template immediately.  You\n"
    "can use ``__name='tmpl.html'`` to set the name of the template.\n"
    "\n"
    "If there are syntax errors ``TemplateError`` will be raised.\n";

using tarnis::import_from;

void bind_imports(Module& m) {
    m.set(S(strs::re), import("re"));
    m.set(S(strs::sys), import("sys"));
    m.set(S(strs::os), import("os"));
    m.set(S(strs::tokenize), import("tokenize"));
    m.set(S(strs::StringIO), import_from(import("io"), S(strs::StringIO)));
    // from ._ombrel import looper
    object fromlist = tuple_of({S(strs::looper)});
    object ombrel = tarnis::steal(
        PyImport_ImportModuleLevelObject(S(strs::_ombrel).ptr(), m.dict.ptr(), nullptr, fromlist.ptr(), 1));
    m.set(S(strs::looper), import_from(ombrel, S(strs::looper)));
}

object compile_pattern(Module& m, handle pattern) {
    return tarnis::call_method(m.global(S(strs::re)), S(strs::compile), pattern);
}

void body(Module& m) {
    m.set(S(strs::__doc__), py::str(module_doc));
    bind_imports(m);
    m.set(S(strs::__all__), py::list(tuple_of({S(strs::TemplateError), S(strs::Template), S(strs::sub), S(strs::bunch)})));
    m.set(S(strs::in_re), compile_pattern(m, S(strs::in_pattern)));
    m.set(S(strs::var_re), tarnis::call_method(m.global(S(strs::re)), S(strs::compile), S(strs::var_pattern),
                                               tarnis::attr(m.global(S(strs::re)), S(strs::I))));
    bind_coerce_text(m);
    bind_exceptions(m);
    bind_get_file_template(m);
    bind_template(m);
    bind_sub_functions(m);
    bind_bunch(m);
    bind_template_functions(m);
    bind_empty(m);
    bind_lex(m);
    bind_trimming_rules(m);
    bind_trim_and_positions(m);
    bind_parse(m);
    bind_statement_parsers(m);
    bind_block_parsers(m);
    bind_default_and_inherit(m);
    bind_parse_def(m);
    bind_signature_parser(m);
    bind_fill_command(m);
    if (tarnis::equal(m.global(S(strs::__name__)), S(strs::__main__))) m.global(S(strs::fill_command))();
}

}  // namespace

void bind_trimming_rules(Module& m) {
    m.set(S(strs::statement_re), compile_pattern(m, S(strs::statement_pattern)));
    m.set(S(strs::single_statements), py::list(tuple_of({S(strs::else_), S(strs::endif), S(strs::endfor),
                                                         S(strs::enddef), S(strs::continue_), S(strs::break_)})));
    m.set(S(strs::trail_whitespace_re), compile_pattern(m, S(strs::trail_whitespace_pattern)));
    m.set(S(strs::lead_whitespace_re), compile_pattern(m, S(strs::lead_whitespace_pattern)));
}

namespace {
const char* const builtins[] = {"open", "id", "zip", "eval", "enumerate", "print", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .source_file = "Tarnis/Quillet/_quillet",
    .builtins = builtins,
    .body = body,
};
}  // namespace

}  // namespace quillet

TARNIS_MODULE(_quillet, quillet::def)
