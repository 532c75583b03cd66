// String literal actions and the formatted-string actions: openings, closings and runs of braces.
#include "scanning.h"

namespace scanning {

using tarnis::call_method;

namespace {

// The text must not be empty, since fetching item 0 would raise an IndexError. The loops below
// test for that before each call.
bool starts_with_one_of(handle text, handle letters) {
    object first = tarnis::steal(PySequence_GetItem(text.ptr(), 0));
    return tarnis::contains(letters, first);
}

object drop_first(handle text) { return tarnis::steal(PySequence_GetSlice(text.ptr(), 1, PY_SSIZE_T_MAX)); }

// The lexer state of a string body, from the quote that opens it.
object string_state_of(OrvelScanner* s, handle quote) {
    // The text must be exactly a key of string_states, so prefix letters have to be removed first;
    // an unknown quote makes the look-up fail.
    object states = tarnis::attr(s->self(), S(strs::string_states));
    return tarnis::steal(PyObject_GetItem(states.ptr(), quote.ptr()));
}

// The state after a string's closing quote: back in a field's expression, or the default state.
handle state_after_string(OrvelScanner* s) {
    // The depth is nonzero while the scanner is inside a replacement field, which is where a
    // nested literal must return to.
    return s->ft_string_expr_depth != 0 ? S(strs::FT_STRING_EXPR_PRESCAN) : tarnis::this_module().empty_str;
}

// A doubled brace stands for one literal brace, so each pair becomes one CHARS token holding a
// single brace.
void produce_chars(OrvelScanner* s, Py_ssize_t pairs, handle brace) {
    for (Py_ssize_t i = 0; i < pairs; ++i) produce(s, S(strs::CHARS), brace);
}

}  // namespace

void begin_string_action(OrvelScanner* s, handle text) {
    tarnis::arg_type_test(text, &PyUnicode_Type, false, "text", true);
    handle prefixes = priv().any_string_prefix;
    // Strips leading letters until the quote remains: with r and b among the prefixes, rb" becomes
    // b" and then ", which selects the state. The check for an empty text ends the loop if no
    // quote is left.
    object quote = py::reinterpret_borrow<object>(text);
    while (tarnis::truth(quote) && starts_with_one_of(quote, prefixes)) quote = drop_first(quote);
    begin(s, string_state_of(s, quote));
    produce(s, S(strs::BEGIN_STRING));
}

void end_string_action(OrvelScanner* s, handle) {
    begin(s, state_after_string(s));
    produce(s, S(strs::END_STRING));
}

void unclosed_string_action(OrvelScanner* s, handle text) {
    // Called through self so that an override takes part. The string state has been left and the
    // end token produced before the error is reported, so a scan that continues does not resume
    // inside the string.
    call_method(s->self(), S(strs::end_string_action), text);
    error_at_scanpos(s, S(strs::msg_unclosed_string_literal));
}

void begin_ft_string_action(OrvelScanner* s, handle text) {
    // Must look at the whole opening, since the loop below drops the letters it tests for.
    bool raw = tarnis::contains(text, S(strs::r)) || tarnis::contains(text, S(strs::R));
    object ft_prefixes = tarnis::this_module().global(S(strs::ft_string_prefixes));
    object quote = py::reinterpret_borrow<object>(text);
    while (tarnis::truth(quote) &&
           (starts_with_one_of(quote, priv().any_string_prefix) || starts_with_one_of(quote, ft_prefixes)))
        quote = drop_first(quote);
    // The name of the state is put together from the plain state for this quote, the _FT suffix
    // and, for a raw string, R. The string table must define each combination that can arise.
    object state = tarnis::steal(PyNumber_Add(string_state_of(s, quote).ptr(), S(strs::_FT).ptr()));
    if (raw) state = tarnis::steal(PyNumber_Add(state.ptr(), S(strs::R).ptr()));
    object st = new_ft_state(state);
    // One entry per open formatted string, the innermost last, so a literal nested in a field gets
    // its own record. end_ft_string_action() removes it again.
    tarnis::check(PyList_Append(list_field(s->ft_string_state_stack, "append").ptr(), st.ptr()));
    begin(s, state);
    produce(s, S(strs::BEGIN_FT_STRING));
}

void end_ft_string_action(OrvelScanner* s, handle) {
    pop_last(s->ft_string_state_stack);
    begin(s, state_after_string(s));
    produce(s, S(strs::END_FT_STRING));
}

void open_ft_string_brace_action(OrvelScanner* s, handle text) {
    // Outside a specifier, a run of three gives one literal brace for the pair, and the odd one
    // opens a field. Inside a specifier, the first brace of a run of two opens the nested field at
    // once; the second is then left over with started true and becomes an ordinary brace of that
    // field's expression.
    Py_ssize_t n = tarnis::length(text);
    bool started = false;
    if (ft_in_format_specifier(ft(last_ft_state(s)))) {
        // Inside a format specifier a brace opens a nested field.
        call_method(s->self(), S(strs::_handle_open_single_ft_string_brace), py::bool_(false));
        n -= 1;
        started = true;
    }
    // Opening the nested field must have taken the scanner out of the specifier, or the remaining
    // braces would be counted by the wrong rule.
    tarnis::this_module().check_assert(!ft_in_format_specifier(ft(last_ft_state(s))));
    produce_chars(s, n / 2, S(strs::open_brace));
    if (n % 2) call_method(s->self(), S(strs::_handle_open_single_ft_string_brace), py::bool_(started));
}

void handle_open_single_ft_string_brace(OrvelScanner* s, handle started_ft_string_expr) {
    // Counted before the level is recorded below, so the recorded level includes the field's own
    // brace. Starting from level 0, the field is recorded at 1.
    count_bracket(s, 1);
    if (tarnis::truth(started_ft_string_expr)) {
        produce(s, S(strs::open_brace));
        return;
    }
    ft_push_bracket_state(ft(last_ft_state(s)), s->bracket_nesting_level);
    begin(s, S(strs::FT_STRING_EXPR_PRESCAN));
    s->ft_string_expr_depth += 1;
    produce(s, S(strs::open_brace));
}

void close_ft_string_brace_action(OrvelScanner* s, handle text) {
    Py_ssize_t length = tarnis::length(text);
    Py_ssize_t n = length;
    for (Py_ssize_t i = 0; i < length; ++i) {
        // Tested again for each brace, because closing one field can change the state. In a
        // specifier that ends with three closing braces, the first may close the field and the
        // other two then form one literal brace.
        if (!ft_in_format_specifier(ft(last_ft_state(s)))) break;
        call_method(s->self(), S(strs::_handle_close_single_ft_string_brace));
        n -= 1;
    }
    produce_chars(s, n / 2, S(strs::close_brace));
    if (n % 2) call_method(s->self(), S(strs::_handle_close_single_ft_string_brace));
}

void handle_close_single_ft_string_brace(OrvelScanner* s) {
    object level = ft_bracket_nesting_level(ft(last_ft_state(s)));
    bool outside_field = level.is_none();
    if (!outside_field) {
        Py_ssize_t field = PyLong_AsSsize_t(level.ptr());
        if (field == -1 && PyErr_Occurred()) tarnis::throw_error();
        // The recorded level includes the opening brace, so a field recorded at 1 is still open
        // while the current level is 1 and has been left at 0. A level of None means that no field
        // is open.
        outside_field = s->bracket_nesting_level < field;
    }
    if (outside_field) {
        // Reported, not fatal: scanning goes on with the brace as a token.
        tarnis::call_method(s->self(), S(strs::error), S(strs::msg_single_close_brace), current_token_position(s),
                            py::bool_(false));
        produce(s, S(strs::close_brace), S(strs::close_brace));
        return;
    }
    // The method called here decides the kind of token. This function changes neither the nesting
    // level nor the field depth itself, so an override of close_brace_action has to account for
    // both.
    object kind = call_method(s->self(), S(strs::close_brace_action), S(strs::close_brace));
    produce(s, kind, S(strs::close_brace));
}

}  // namespace scanning
