// The parser's checks on the current token, error reports with positions, and the async keyword switch.
#include "scanning.h"

namespace scanning {

using tarnis::attr;

namespace {

// Follows Python's raise statement: an instance is raised under its own type, a class is set with
// no value, and anything else becomes a TypeError. One of the three must have set the Python error
// before throw_error runs.
[[noreturn]] void raise_object(handle error) {
    if (PyExceptionInstance_Check(error.ptr()))
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    else if (PyExceptionClass_Check(error.ptr()))
        PyErr_SetNone(error.ptr());
    else
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    tarnis::throw_error();
}

// sy is None until a token has been stored, and None matches no kind here.
bool sy_is(OrvelScanner* s, handle kind) { return !s->sy.is_none() && tarnis::equal(s->sy, kind); }

// The scanner's error method, looked up by name as the checks reach it.
void call_error(OrvelScanner* s, handle message) { tarnis::call_method(s->self(), S(strs::error), message); }

object str_of(handle value) { return tarnis::steal(PyObject_Str(value.ptr())); }

}  // namespace

// A None pos means the current token's position. The error object is built whether or not it is
// raised; with a false fatal the caller just gets None back.
object report_error(OrvelScanner* s, handle message, handle pos, handle fatal) {
    object where = pos.is_none() ? position(s) : py::reinterpret_borrow<object>(pos);
    // An unexpected INDENT is reported in addition to the caller's message, and first.
    if (sy_is(s, S(strs::INDENT))) tarnis::call(priv().error, where, S(strs::msg_possible_inconsistent_indentation));
    object error = tarnis::call(priv().error, where, message);
    if (tarnis::truth(fatal)) raise_object(error);
    return py::none();
}

void error_at_scanpos(OrvelScanner* s, handle message) {
    object pos = current_token_position(s);
    // Passes fatal as true explicitly, along with a position taken from current_token_position
    // rather than the position(s) default.
    tarnis::call_method(s->self(), S(strs::error), message, pos, py::bool_(true));
}

// Consumes the token only on a match; on a mismatch it stays current while expected reports it.
void expect(OrvelScanner* s, handle what, handle message) {
    if (!s->sy.is_none() && tarnis::equal(s->sy, what)) next(s);
    else expected(s, what, message);
}

void expect_keyword(OrvelScanner* s, handle what, handle message) {
    // Both tests are needed: the kind must be IDENT and the text must equal what, so a word that
    // next has turned into a keyword kind does not match.
    if (sy_is(s, IDENT()) && tarnis::equal(s->systring, what)) next(s);
    else expected(s, what, message);
}

void expected(OrvelScanner* s, handle what, handle message) {
    // None and an empty message both fall through to the built text.
    if (tarnis::truth(message)) {
        call_error(s, message);
        return;
    }
    // For an identifier the text says more than the kind: a stray foo is reported as foo, not as
    // the IDENT kind.
    object found = sy_is(s, IDENT()) ? s->systring : s->sy;
    py::list pieces;
    pieces.append(S(strs::msg_expected_open));
    pieces.append(str_of(what));
    pieces.append(S(strs::msg_found));
    pieces.append(str_of(found));
    pieces.append(S(strs::quote));
    call_error(s, tarnis::steal(PyUnicode_Join(tarnis::this_module().empty_str.ptr(), pieces.ptr())));
}

void expect_newline(OrvelScanner* s, handle message, bool ignore_semicolon) {
    object useless_semicolon = py::none();
    if (ignore_semicolon && sy_is(s, S(strs::semicolon))) {
        // Saved before next moves on, so that the later warning points at the semicolon.
        useless_semicolon = position(s);
        next(s);
    }
    // EOF may stand in for the newline and is left current. If expect raises, the semicolon
    // warning below is never issued.
    if (!sy_is(s, S(strs::EOF_))) expect(s, S(strs::NEWLINE), message);
    if (!useless_semicolon.is_none())
        tarnis::call(priv().warning, useless_semicolon, S(strs::msg_useless_trailing_semicolon));
}

// Calls nest through async_enabled, and only the step from 0 to 1 adds the keywords. After two
// enters, the first exit leaves the count at 1 and both words stay keywords; the second removes
// them.
void enter_async(OrvelScanner* s) {
    s->async_enabled += 1;
    if (s->async_enabled == 1) {
        tarnis::check(PyObject_SetItem(s->keyword_map.ptr(), S(strs::async).ptr(), S(strs::async).ptr()));
        tarnis::check(PyObject_SetItem(s->keyword_map.ptr(), S(strs::await).ptr(), S(strs::await).ptr()));
    }
}

void exit_async(OrvelScanner* s) {
    tarnis::this_module().check_assert(s->async_enabled > 0);
    s->async_enabled -= 1;
    if (s->async_enabled != 0) return;
    tarnis::check(PyObject_DelItem(s->keyword_map.ptr(), S(strs::await).ptr()));
    tarnis::check(PyObject_DelItem(s->keyword_map.ptr(), S(strs::async).ptr()));
    // The current token was classified while the words were still keywords, so it has to be turned
    // back into an identifier by hand. Its text is taken from sy before sy is overwritten.
    if (sy_is(s, S(strs::async)) || sy_is(s, S(strs::await))) {
        object text = tarnis::call_method(s->context, S(strs::intern_ustring), s->sy);
        s->sy = py::reinterpret_borrow<object>(IDENT());
        s->systring = std::move(text);
    }
}

}  // namespace scanning
