// The unbound-name test, the traceback entry and the unraisable-error report of a function's error handling.
#include "../writer.h"

namespace code {

namespace {

object quelvast(handle name) { return text_of(tarnis::attr(priv().Quelvast, name)); }

void use_utility(WriterObject* self, handle section, handle file) {
    object utility = tarnis::call_method(global(S(strs::UtilityCode)), S(strs::load_cached), section, file);
    tarnis::call_method(self->globalstate, S(strs::use_utility_code), utility);
}

// The decimal digits of a flag or count; anything without an integer value is refused.
object integer_digits(handle value) {
    // Accepts whatever Python accepts as an index: True becomes 1, while 1.0 and None are refused.
    object number = py::reinterpret_steal<object>(PyNumber_Index(value.ptr()));
    if (!number) {
        // Only a TypeError is replaced by the fixed message below. An error of another kind raised
        // by the value's own __index__ passes through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) tarnis::throw_error();
        PyErr_Clear();
        tarnis::raise(PyExc_TypeError, "an integer is required");
    }
    return text_of(number);
}

// A quoted C string literal of a function name, whatever characters it holds.
object name_literal(handle name) {
    object encoded = py::reinterpret_borrow<object>(name);
    object encoded_string = tarnis::attr(priv().Glossal, S(strs::EncodedString));
    // as_c_string_literal belongs to EncodedString, so a plain str, or another value by way of its
    // text, is wrapped first. An instance of that class or a subclass is used as it is.
    if (!tarnis::check(PyObject_IsInstance(name.ptr(), encoded_string.ptr())))
        encoded = tarnis::call(encoded_string, text_of(name));
    return tarnis::call_method(encoded, S(strs::as_c_string_literal));
}

// Picks the section by the first test that matches, so the order matters: an entry from a closure
// gets the closure error even if its type is a C++ class. Whatever matches nothing gets the
// unbound-local error.
handle raise_section(handle entry) {
    if (flag_of<strs::from_closure>(entry)) return S(strs::RaiseClosureNameError);
    object type = tarnis::attr(entry, S(strs::type_attr));
    auto flag = [](handle o, handle name) { return tarnis::truth(tarnis::attr(o, name)); };
    if (flag(type, S(strs::is_cpp_class)) && flag(entry, S(strs::is_cglobal))) return S(strs::RaiseCppGlobalNameError);
    // This covers variables of C++ class type in a C class scope that are not marked as members.
    // The scope attribute is read only after the three tests before it have passed.
    if (flag(type, S(strs::is_cpp_class)) && flag(entry, S(strs::is_variable)) && !flag(entry, S(strs::is_member)) &&
        flag(tarnis::attr(entry, S(strs::scope)), S(strs::is_c_class_scope)))
        return S(strs::RaiseCppAttributeError);
    return S(strs::RaiseUnboundLocalError);
}

void put_error_if_unbound(WriterObject* self, handle pos, handle entry, handle in_nogil, handle check_code) {
    handle suffix = tarnis::truth(in_nogil) ? S(strs::Nogil) : tarnis::this_module().empty_str;
    // One name serves twice: as the utility section to load, and, behind strs::ovx_prefix, as the
    // function called in the emitted line. For a local with in_nogil set, it is
    // RaiseUnboundLocalError followed by the strs::Nogil suffix.
    object function = concat(raise_section(entry), suffix);
    use_utility(self, function, S(strs::Tessavin_c));
    object test = py::reinterpret_borrow<object>(check_code);
    // Only a non-empty str replaces the test. None, an empty string or another type falls back to
    // the check that the entry's type builds from its cname. The type test must stay first, since
    // PyUnicode_GET_LENGTH requires a str.
    if (!(PyUnicode_Check(check_code.ptr()) && PyUnicode_GET_LENGTH(check_code.ptr()) > 0))
        test = tarnis::call_method(tarnis::attr(entry, S(strs::type_attr)), S(strs::check_for_null_code),
                                   tarnis::attr(entry, S(strs::cname)));
    object literal = tarnis::call_method(tarnis::attr(entry, S(strs::name)), S(strs::as_c_string_literal));
    object exit = tarnis::call_method(self_of(self), S(strs::error_goto), pos);
    // Writes everything as a single line: the test, the call that raises, then the jump to the
    // error exit, so the jump is taken only after the error is set.
    slot::putln(self, join({S(strs::unbound_test_open), text_of(test), S(strs::unbound_test_then), S(strs::ovx_prefix),
                            function, S(strs::open_paren), text_of(literal), S(strs::close_paren_semicolon_blank),
                            text_of(exit), S(strs::blank_closing_brace)}));
}

void put_add_traceback(WriterObject* self, handle qualified_name, handle include_cline) {
    FunctionStateObject* fs = funcstate_of(self, "has_except_star");
    object state = self->funcstate;  // kept while the calls below run
    object literal = tarnis::call_method(qualified_name, S(strs::as_c_string_literal));
    // Without the C line a zero takes its place, so the format below always receives four values.
    object cline = tarnis::truth(include_cline) ? quelvast(S(strs::clineno_cname))
                                                : py::reinterpret_borrow<object>(S(strs::zero));
    object line = quelvast(S(strs::lineno_cname)), file = quelvast(S(strs::filename_cname));
    // Read once and kept, so the opening and closing lines stay paired even if one of the calls in
    // between changes the flag.
    bool guarded = fs->has_except_star;
    object skip;
    if (guarded) {
        skip = quelvast(S(strs::skip_add_traceback_cname));
        // In a function with except-star the traceback line is wrapped in a test of the skip
        // variable, so the emitted code can leave out an entry.
        slot::putln(self, join({S(strs::if_not_open), skip, S(strs::close_paren_open_brace)}));
    }
    // put_unraisable sets this flag too; both methods write a line that uses the names held in
    // lineno_cname and filename_cname.
    fs->uses_error_indicator = 1;
    slot::putln(self, formatted(S(strs::add_traceback_format), {literal, cline, line, file}));
    if (guarded) {
        slot::putln(self, S(strs::closing_brace));
        // The reset comes after the closing brace, so it runs whether or not the entry was
        // skipped, and a skip lasts for one traceback only.
        slot::putln(self, concat(skip, S(strs::assign_zero)));
    }
}

void put_unraisable(WriterObject* self, handle qualified_name, handle nogil) {
    FunctionStateObject* fs = funcstate_of(self, "uses_error_indicator");
    fs->uses_error_indicator = 1;
    object directives = tarnis::attr(self->globalstate, S(strs::directives));
    // Both flags are converted before the line is written, so a value that is not an integer
    // raises without leaving a partial line in the output.
    object tracebacks = integer_digits(tarnis::steal(PyObject_GetItem(directives.ptr(), S(strs::unraisable_tracebacks).ptr())));
    object nogil_digits = integer_digits(nogil);
    // Accepts a plain str as the name, whereas put_add_traceback calls as_c_string_literal on its
    // argument directly.
    object literal = name_literal(qualified_name);
    slot::putln(self, join({S(strs::write_unraisable_open), literal, S(strs::comma_blank),
                            quelvast(S(strs::clineno_cname)), S(strs::comma_blank), quelvast(S(strs::lineno_cname)),
                            S(strs::comma_blank), quelvast(S(strs::filename_cname)), S(strs::comma_blank), tracebacks,
                            S(strs::comma_blank), nogil_digits, S(strs::close_paren_semicolon)}));
    // Registered only after the line has been written, so a failure above leaves the utility
    // unrequested.
    use_utility(self, S(strs::WriteUnraisableException), S(strs::Halvidor_c));
}

}  // namespace

void bind_unbound_traceback(Module& m) {
    writer_method(m, "put_error_if_unbound(self, pos, entry, in_nogil_context=False, unbound_check_code=None)",
                  [](WriterObject* self, Call& c) { put_error_if_unbound(self, c[1], c[2], c[3], c[4]); });
    writer_method(m, "put_add_traceback(self, qualified_name, include_cline=True)",
                  [](WriterObject* self, Call& c) { put_add_traceback(self, c[1], c[2]); });
    writer_method(m, "put_unraisable(self, qualified_name, nogil=False)",
                  [](WriterObject* self, Call& c) { put_unraisable(self, c[1], c[2]); });
}

}  // namespace code
