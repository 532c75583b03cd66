// Fragments, writer calls and value checks for the generated dispatcher source.
#include "Merrow/generated_source.h"

namespace tarnis::merrow {

// Turns values into text for the generated dispatcher and passes that text to the writer. text_of
// and str_of convert between Python strings and UTF-8, and the small writer functions call the
// writer's methods by name. The *_text checks take the str of a value, test it against the place
// it will fill, and either return it unchanged or go through refuse, which raises InternalError.
// Nothing is escaped or repaired on the way.
std::string text_of(handle obj) {
    object s = steal(PyObject_Str(obj.ptr()));
    // An ASCII str stores one byte per character, the same bytes as its UTF-8 form, so they are
    // copied without an encoding step.
    if (PyUnicode_IS_ASCII(s.ptr()))
        return std::string(static_cast<const char*>(PyUnicode_DATA(s.ptr())),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr())));
    // Strict UTF-8 would raise on a lone surrogate; str_of uses the same handler, so such text
    // survives the round trip.
    object utf8 = steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(utf8.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.ptr())));
}

object str_of(const std::string& text) {
    return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

void put_chunk(handle writer, Chunk& chunk) {
    call_method(writer, S(strs::put_chunk), str_of(chunk.text()));
}
void put_chunk(handle writer, handle text) { call_method(writer, S(strs::put_chunk), text); }
void putln(handle writer, const std::string& line) { call_method(writer, S(strs::putln), str_of(line)); }
void indent(handle writer) { call_method(writer, S(strs::indent)); }
void dedent(handle writer) { call_method(writer, S(strs::dedent)); }

object named_point(handle writer, handle name) { return steal(PyObject_GetItem(writer.ptr(), name.ptr())); }

bool exit_context(handle context, py::error_already_set* error) {
    // Without an error the exit gets three None values and its result is ignored, since there is
    // nothing to suppress.
    if (!error) {
        call_method(context, S(strs::__exit__), py::none(), py::none(), py::none());
        return false;
    }
    object type = error->type(), value = error->value(), trace = error->trace();
    // An error can have no traceback; the context then gets None in its place, as Python's own
    // protocol does.
    return truth(call_method(context, S(strs::__exit__), type, value, trace ? trace : object(py::none())));
}

namespace {

[[noreturn]] void refuse(handle value, const char* what) {
    // With what "dtype name" and the value 'a b', the message reads: dtype name 'a b' cannot be
    // written into generated source.
    object message = steal(PyUnicode_FromFormat("%s %R cannot be written into generated source", what, value.ptr()));
    object internal_error = attr(global(S(strs::Vostrane)), S(strs::InternalError));
    object error = call(internal_error, message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw_error();
}

object str_value(handle value) { return steal(PyObject_Str(value.ptr())); }

// True when every character of s passes ok.
template <class F>
bool all_characters(handle s, F ok) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    if (PyUnicode_IS_ASCII(s.ptr())) {
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(s.ptr()));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!ok(static_cast<Py_UCS4>(data[i]))) return false;
        return true;
    }
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!ok(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// Setting bit 0x20 folds upper case onto lower case, and the unsigned subtraction turns smaller
// characters into huge numbers. 'Q' (0x51) becomes 0x71 and gives 16, a letter; '[' (0x5b) becomes
// 0x7b and gives 26, not one; '@' (0x40) becomes 0x60 and wraps round.
bool is_ascii_letter(Py_UCS4 ch) { return ((ch | 0x20) - 'a') < 26; }
bool is_ascii_digit(Py_UCS4 ch) { return (ch - '0') < 10; }

// The interpreter's line breaks (those of str.splitlines); below 128 they are these seven.
bool is_line_break(Py_UCS4 ch) {
    if (ch < 128) return ch == '\n' || ch == '\r' || ch == 0x0b || ch == 0x0c || (ch >= 0x1c && ch <= 0x1e);
    return Py_UNICODE_ISLINEBREAK(ch);
}

// Whether s holds a line break, by the interpreter's own idea of one.
bool has_line_break(handle s) {
    return !all_characters(s, [](Py_UCS4 ch) { return !is_line_break(ch); });
}

// str.isidentifier(); an ASCII text is an ASCII letter or "_", then letters, digits and "_".
bool is_identifier(handle s) {
    if (PyUnicode_IS_ASCII(s.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(s.ptr()));
        // The length is tested before data[0] is read, and an empty text is no identifier.
        if (n == 0 || !(is_ascii_letter(data[0]) || data[0] == '_')) return false;
        for (Py_ssize_t i = 1; i < n; ++i)
            if (!(is_ascii_letter(data[i]) || is_ascii_digit(data[i]) || data[i] == '_')) return false;
        return true;
    }
    return check(PyUnicode_IsIdentifier(s.ptr())) != 0;
}

}  // namespace

std::string identifier_text(handle value, const char* what) {
    object s = str_value(value);
    // The check and the returned text both use s, not the original value, so what was tested is
    // what gets written.
    if (!is_identifier(s)) refuse(s, what);
    return text_of(s);
}

std::string dotted_name_text(handle value, const char* what) {
    object s = str_value(value);
    // "a.b" splits into two identifiers and passes; "a..b" or a trailing dot leaves an empty part,
    // which is refused.
    object parts = call_method(s, S(strs::split), S(strs::dot));
    for (handle part : parts)
        if (!is_identifier(part)) refuse(s, what);
    return text_of(s);
}

std::string literal_text(handle value, const char* what) {
    object s = str_value(value);
    // Both quote marks are refused, so the text fits a literal of either style; a backslash is
    // refused because it would begin an escape. An empty text passes.
    if (has_line_break(s) || !all_characters(s, [](Py_UCS4 ch) { return ch != '\'' && ch != '"' && ch != '\\'; }))
        refuse(s, what);
    return text_of(s);
}

std::string comment_text(handle value, const char* what) {
    object s = str_value(value);
    // A line break would end the comment and turn the rest of the text into code.
    if (has_line_break(s)) refuse(s, what);
    return text_of(s);
}

// Letters, digits, underscores, blanks and the declarator marks of C and C++ type texts; nothing that
// could close a cast, a call or a literal.
std::string type_text(handle value, const char* what) {
    object s = str_value(value);
    auto fits = [](Py_UCS4 ch) {
        bool alnum = ch < 128 ? is_ascii_letter(ch) || is_ascii_digit(ch) : Py_UNICODE_ISALNUM(ch);
        return alnum || ch == '_' || ch == ' ' || ch == '.' || ch == '*' || ch == '&' ||
               ch == '[' || ch == ']' || ch == ',' || ch == ':';
    };
    // "int *" passes, "int)" does not, and neither does an empty text, which would leave the
    // type's place blank.
    if (PyUnicode_GET_LENGTH(s.ptr()) == 0 || !all_characters(s, fits)) refuse(s, what);
    return text_of(s);
}

std::string decimal_text(handle value, const char* what) {
    if (!PyLong_Check(value.ptr())) refuse(value, what);
    // Converting by base rather than by str() gives digits for int subclasses as well: True
    // becomes "1", not "True". A negative number keeps its minus sign.
    object s = steal(PyNumber_ToBase(value.ptr(), 10));
    return text_of(s);
}

}  // namespace tarnis::merrow
