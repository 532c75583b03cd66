// OrvelScanner's token stream for the parser: next with keywords, peek, put_back, the lexicon and identifier actions.
#include "scanning.h"

namespace scanning {

using tarnis::attr;
using tarnis::call_method;

namespace {

// The input is used up and the EOF token is current with nothing queued.
bool past_end(OrvelScanner* s) {
    if (s->input_state != 5 || s->sy.is_none() || !tarnis::equal(s->sy, S(strs::EOF_))) return false;
    return PyList_CheckExact(s->queue.ptr()) && PyList_GET_SIZE(s->queue.ptr()) == 0;
}

// Inside a tentative scan, every token next makes current is recorded once.
void record(OrvelScanner* s, handle kind, handle text) {
    object record = s->put_back_on_failure;
    if (record.is_none()) return;
    object entry = py::make_tuple(kind, text, position(s));
    tarnis::check(PyList_Append(record.ptr(), entry.ptr()));
}

// True when the last recorded entry is the current token itself (the very objects next stored).
bool current_is_recorded(OrvelScanner* s) {
    object record = s->put_back_on_failure;
    if (!PyList_CheckExact(record.ptr()) || PyList_GET_SIZE(record.ptr()) == 0) return false;
    PyObject* last = PyList_GET_ITEM(record.ptr(), PyList_GET_SIZE(record.ptr()) - 1);
    return PyTuple_CheckExact(last) && PyTuple_GET_SIZE(last) == 3 && PyTuple_GET_ITEM(last, 0) == s->sy.ptr() &&
           PyTuple_GET_ITEM(last, 1) == s->systring.ptr() &&
           PyTuple_GET_ITEM(last, 2) == s->last_token_position_tuple.ptr();
}

object read_token(OrvelScanner* s) {
    try {
        return tarnis::steal(s->vtab->read(s->self().ptr(), 1));
    } catch (py::error_already_set& e) {
        object unrecognized = tarnis::this_module().global(S(strs::UnrecognizedInput));
        if (e.matches(unrecognized)) {
            Handling handling(e.value());
            error_at_scanpos(s, S(strs::msg_unrecognized_character));
        }
        throw;
    }
}

bool is_keyword(OrvelScanner* s, handle text) {
    if (PyDict_CheckExact(s->keyword_map.ptr())) {
        return tarnis::check(PyDict_Contains(s->keyword_map.ptr(), text.ptr())) != 0;
    }
    return tarnis::contains(s->keyword_map, text);
}

// The kind of an identifier token: the keyword itself, unless the context has stopped treating it as one.
object keyword_kind(OrvelScanner* s, handle text) {
    if (tarnis::equal(text, S(strs::print))) {
        object directives = attr(s->context, S(strs::future_directives));
        if (tarnis::contains(directives, priv().print_function)) {
            tarnis::check(PyObject_DelItem(s->keyword_map.ptr(), S(strs::print).ptr()));
            return py::reinterpret_borrow<object>(IDENT());
        }
    } else if (tarnis::equal(text, S(strs::exec))) {
        object level = attr(s->context, S(strs::language_level));
        object three = py::int_(3);
        if (tarnis::check(PyObject_RichCompareBool(level.ptr(), three.ptr(), Py_GE))) {
            tarnis::check(PyObject_DelItem(s->keyword_map.ptr(), S(strs::exec).ptr()));
            return py::reinterpret_borrow<object>(IDENT());
        }
    }
    return tarnis::steal(PyObject_GetItem(s->keyword_map.ptr(), text.ptr()));
}

}  // namespace

void set_sy(OrvelScanner* s, handle kind) {
    tarnis::expect_exact(kind, &PyUnicode_Type, true);
    s->sy = py::reinterpret_borrow<object>(kind);
}

void next(OrvelScanner* s) {
    if (past_end(s)) {
        // Reading on at the end keeps the EOF token current instead of scanning past the input.
        record(s, s->sy, s->systring);
        return;
    }
    object token = read_token(s);
    PyObject* parts[2];
    object keep = tarnis::unpack_sequence(token, 2, parts);
    object kind = tarnis::borrow(parts[0]);
    object text = tarnis::borrow(parts[1]);
    if (kind.ptr() == IDENT().ptr() || tarnis::equal(kind, IDENT())) {
        if (is_keyword(s, text)) kind = keyword_kind(s, text);
        text = call_method(s->context, S(strs::intern_ustring), text);
    }
    record(s, kind, text);
    set_sy(s, kind);
    s->systring = std::move(text);
}

object peek(OrvelScanner* s) {
    object saved_sy = s->sy, saved_systring = s->systring, saved_position = position(s);
    // The peeked token is recorded when a later next makes it current, not now.
    object record = s->put_back_on_failure;
    Py_ssize_t recorded = PyList_CheckExact(record.ptr()) ? PyList_GET_SIZE(record.ptr()) : -1;
    next(s);
    object result = py::make_tuple(s->sy, s->systring);
    tarnis::steal(s->vtab->unread(s->self().ptr(), s->sy.ptr(), s->systring.ptr(), position(s).ptr()));
    if (recorded >= 0 && PyList_GET_SIZE(record.ptr()) > recorded)
        tarnis::check(PyList_SetSlice(record.ptr(), recorded, PyList_GET_SIZE(record.ptr()), nullptr));
    s->sy = std::move(saved_sy);
    s->systring = std::move(saved_systring);
    tarnis::expect_exact(saved_position, &PyTuple_Type, true);
    s->last_token_position_tuple = std::move(saved_position);
    return result;
}

void put_back(OrvelScanner* s, handle sy, handle systring, handle pos) {
    tarnis::steal(s->vtab->unread(s->self().ptr(), s->sy.ptr(), s->systring.ptr(),
                                  s->last_token_position_tuple.ptr()));
    // The pushed-back token is recorded again when next makes it current once more.
    if (current_is_recorded(s)) {
        PyObject* record = s->put_back_on_failure.ptr();
        tarnis::check(PyList_SetSlice(record, PyList_GET_SIZE(record) - 1, PyList_GET_SIZE(record), nullptr));
    }
    set_sy(s, sy);
    s->systring = py::reinterpret_borrow<object>(systring);
    tarnis::expect_exact(pos, &PyTuple_Type, true);
    s->last_token_position_tuple = py::reinterpret_borrow<object>(pos);
}

object get_lexicon() {
    Private& p = priv();
    if (tarnis::truth(p.lexicon)) return p.lexicon;
    object lexicon = tarnis::call(p.make_lexicon);
    p.lexicon = lexicon;
    return lexicon;
}

PyObject* get_lexicon_export() {
    return tarnis::boundary([]() -> PyObject* { return tarnis::release(get_lexicon()); });
}

void normalize_ident(OrvelScanner* s, handle text) {
    object ident = py::reinterpret_borrow<object>(text);
    // An exact str answers isascii from its own flag; anything else is asked.
    bool ascii = PyUnicode_CheckExact(text.ptr()) ? PyUnicode_IS_ASCII(text.ptr())
                                                  : tarnis::truth(call_method(text, S(strs::isascii)));
    if (!ascii)
        ident = tarnis::call(tarnis::this_module().global(S(strs::normalize)), S(strs::NFKC), text);
    produce(s, IDENT(), ident);
}

void strip_underscores(OrvelScanner* s, handle text, handle symbol) {
    produce(s, symbol, call_method(text, S(strs::replace), S(strs::underscore), tarnis::this_module().empty_str));
}

void commentline(OrvelScanner* s, handle text) {
    if (s->parse_comments) produce(s, S(strs::commentline), text);
}

}  // namespace scanning
