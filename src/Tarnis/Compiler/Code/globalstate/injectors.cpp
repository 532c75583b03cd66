// The utility-code macro replacements: C strings, string constants, empty collections, module globals and
// unbound-method calls, each a module function of (output, match) that the macro chain calls once per match.
#include "globalstate.h"

#include <string>

namespace code {

namespace {

object group(handle matchobj, int n) { return tarnis::call_method(matchobj, S(strs::group), py::int_(n)); }

// The module-state pointer of generated code followed by "->".
object module_state_access() {
    return concat(text_of(globalstate::naming(S(strs::modulestateglobal_cname))), S(strs::arrow));
}

object from_ascii(const std::string& s) { return tarnis::steal(PyUnicode_FromStringAndSize(s.data(), s.size())); }

// CSTRING("""...""") as adjacent C string literals, one per line; an odd run of trailing backslashes ends in a
// continuation backslash (dropped, no newline escape), an even run is escaped backslashes and keeps the newline.
object wrap_c_string(handle, handle matchobj) {
    object text = text_of(group(matchobj, 1));
    text = tarnis::steal(PyUnicode_Replace(text.ptr(), S(strs::double_quote).ptr(), S(strs::octal_quote).ptr(), -1));
    object lines = tarnis::call_method(text, S(strs::splitlines));
    py::list out;
    for (handle line : lines) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
        Py_ssize_t backslashes = 0;
        while (backslashes < n && PyUnicode_READ_CHAR(line.ptr(), n - 1 - backslashes) == '\\') ++backslashes;
        if (backslashes % 2) {
            object head = tarnis::steal(PyUnicode_Substring(line.ptr(), 0, n - 1));
            out.append(globalstate::joined({S(strs::double_quote), head, S(strs::quote_newline)}));
        } else {
            out.append(globalstate::joined({S(strs::double_quote), line, S(strs::newline_escape_quote_newline)}));
        }
    }
    return join_list(out);
}

object inject_string_constant(handle output, handle matchobj) {
    object kind = group(matchobj, 1);
    object text = tarnis::call(tarnis::attr(priv().Glossal, S(strs::EncodedString)), group(matchobj, 2));
    bool identifier = tarnis::equal(kind, S(strs::IDENT));
    object method = tarnis::attr(output, S(strs::get_py_string_const));
    static PyObject* keywords = py::make_tuple(py::str("identifier")).release().ptr();  // kept
    PyObject* argv[] = {nullptr, text.ptr(), identifier ? Py_True : Py_False};
    object constant = tarnis::steal(PyObject_Vectorcall(method.ptr(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
    return concat(module_state_access(), text_of(tarnis::attr(constant, S(strs::cname))));
}

object inject_empty_collection_constant(handle, handle matchobj) {
    object name = concat(S(strs::empty_prefix), text_of(group(matchobj, 1)));
    return concat(module_state_access(), text_of(globalstate::naming(name)));
}

bool is_word_char(Py_UCS4 ch) {
    object c = tarnis::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    return ch == '_' || tarnis::truth(tarnis::call_method(c, S(strs::isalnum)));
}

object inject_cglobal(handle, handle matchobj) {
    object named = group(matchobj, 1);
    object name = group(matchobj, 2);
    if (tarnis::truth(named)) {
        name = globalstate::naming(name);
    } else if (debug()) {
        object s = text_of(name);
        if (PyUnicode_GET_LENGTH(s.ptr()) == 0 || !is_word_char(PyUnicode_READ_CHAR(s.ptr(), 0)))
            tarnis::raise_assertion(tarnis::steal(PyObject_Repr(name.ptr())));
    }
    return concat(module_state_access(), text_of(name));
}

object inject_unbound_method(handle output, handle matchobj) {
    object typeptr = group(matchobj, 1);
    object type_cname = group(matchobj, 2);
    object method_name = group(matchobj, 3);
    object obj_cname = group(matchobj, 4);
    object further = group(matchobj, 5);
    bool pointer_form = !typeptr.is_none();
    if (!pointer_form) type_cname = concat(S(strs::ampersand), text_of(type_cname));
    py::list args;
    if (tarnis::truth(further)) {
        object rest = tarnis::steal(PySequence_GetSlice(further.ptr(), 1, PY_SSIZE_T_MAX));
        for (handle piece : tarnis::call_method(rest, S(strs::split), S(strs::comma)))
            args.append(tarnis::call_method(piece, S(strs::strip)));
    }
    if (debug() && args.size() > 2) {
        std::string message = pointer_form ? "CALL_UNBOUND_METHOD_TYPEPTR" : "CALL_UNBOUND_METHOD";
        message += "() does not support " + std::to_string(args.size()) + " call arguments";
        tarnis::raise_assertion(from_ascii(message));
    }
    return tarnis::call_method(output, S(strs::cached_unbound_method_call_code), module_state_access(), obj_cname,
                               type_cname, method_name, args);
}

}  // namespace

void bind_macro_injectors(Module& m) {
    m.def_function("_wrap_c_string(_, matchobj)", wrap_c_string);
    m.def_function("_inject_unbound_method(output, matchobj)", inject_unbound_method);
    m.def_function("_inject_string_constant(output, matchobj)", inject_string_constant);
    m.def_function("_inject_empty_collection_constant(output, matchobj)", inject_empty_collection_constant);
    m.def_function("_inject_cglobal(output, matchobj)", inject_cglobal);
}

}  // namespace code
