// Layout actions: indentation, line ends, the end of the input, and bracket, brace and colon counting.
#include "scanning.h"

#include <optional>

namespace scanning {

namespace {

void push_level(OrvelScanner* s, Py_ssize_t width) {
    object stack = list_field(s->indentation_stack, "append");
    object value = tarnis::steal(PyLong_FromSsize_t(width));
    tarnis::check(PyList_Append(stack.ptr(), value.ptr()));
}

void pop_level(OrvelScanner* s) { pop_last(s->indentation_stack); }

// Whether the indentation is made of anything but its first character.
bool mixes_characters(handle text, Py_UCS4 first) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 1; i < n; ++i)
        if (PyUnicode_READ_CHAR(text.ptr(), i) != first) return true;
    return false;
}

// The recorded level of the innermost open replacement field, when a formatted string is being scanned.
std::optional<Py_ssize_t> innermost_field_level(OrvelScanner* s) {
    if (!tarnis::truth(s->ft_string_state_stack)) return std::nullopt;
    object level = ft_bracket_nesting_level(ft(last_ft_state(s)));
    if (level.is_none()) return std::nullopt;
    Py_ssize_t v = PyLong_AsSsize_t(level.ptr());
    if (v == -1 && PyErr_Occurred()) tarnis::throw_error();
    return v;
}

// A brace or colon met at the level of the innermost field ends its expression part.
void end_field_expression(OrvelScanner* s, FTStringState* st) {
    s->ft_string_expr_depth -= 1;
    if (s->ft_string_expr_depth == 0) produce(s, S(strs::END_FT_STRING_EXPR));
    begin(s, ft_scanner_state(st));
}

}  // namespace

Py_ssize_t current_level(OrvelScanner* s) {
    object stack = s->indentation_stack;
    if (stack.is_none()) tarnis::none_not_subscriptable();
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n == 0) tarnis::raise(PyExc_IndexError, "list index out of range");
    object last = tarnis::borrow(PyList_GET_ITEM(stack.ptr(), n - 1));
    Py_ssize_t level = PyNumber_AsSsize_t(last.ptr(), PyExc_OverflowError);
    if (level == -1 && PyErr_Occurred()) tarnis::throw_error();
    return level;
}

void indentation_action(OrvelScanner* s, handle text) {
    tarnis::arg_type_test(text, &PyUnicode_Type, false, "text", true);
    begin(s, tarnis::this_module().empty_str);
    if (PyUnicode_GET_LENGTH(text.ptr()) > 0) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), 0);
        if (s->indentation_char == 0) s->indentation_char = c;
        else if (c != s->indentation_char) error_at_scanpos(s, S(strs::msg_mixed_tabs_and_spaces));
        if (mixes_characters(text, c)) error_at_scanpos(s, S(strs::msg_mixed_tabs_and_spaces));
    }
    Py_ssize_t current = current_level(s);
    Py_ssize_t width = PyUnicode_GET_LENGTH(text.ptr());
    if (width == current) return;
    if (width > current) {
        push_level(s, width);
        produce(s, S(strs::INDENT), tarnis::this_module().empty_str);
        return;
    }
    while (width < current_level(s)) {
        pop_level(s);
        produce(s, S(strs::DEDENT), tarnis::this_module().empty_str);
    }
    if (width != current_level(s)) error_at_scanpos(s, S(strs::msg_inconsistent_indentation));
}

void newline_action(OrvelScanner* s, handle) {
    if (s->bracket_nesting_level != 0) return;  // inside brackets, negative counts included
    begin(s, S(strs::INDENT));
    produce(s, S(strs::NEWLINE), tarnis::this_module().empty_str);
}

void eof_action(OrvelScanner* s, handle) {
    while (tarnis::length(list_field(s->indentation_stack, "pop")) > 1) {
        produce(s, S(strs::DEDENT), tarnis::this_module().empty_str);
        pop_level(s);
    }
    produce(s, S(strs::EOF_), tarnis::this_module().empty_str);
}

object open_bracket_action(OrvelScanner* s, handle text) {
    count_bracket(s, 1);
    return py::reinterpret_borrow<object>(text);
}

object close_bracket_action(OrvelScanner* s, handle text) {
    count_bracket(s, -1);
    // With no field open in the innermost string there is nothing to close below.
    std::optional<Py_ssize_t> field = innermost_field_level(s);
    if (field && *field > s->bracket_nesting_level) {
        object message = tarnis::steal(PyNumber_Add(S(strs::msg_unmatched).ptr(), text.ptr()));
        message = tarnis::steal(PyNumber_Add(message.ptr(), S(strs::quote).ptr()));
        error_at_scanpos(s, message);
    }
    return py::reinterpret_borrow<object>(text);
}

object open_brace_action(OrvelScanner* s, handle text) {
    return tarnis::call_method(s->self(), S(strs::open_bracket_action), text);
}

object close_brace_action(OrvelScanner* s, handle text) {
    tarnis::this_module().check_assert(tarnis::equal(text, S(strs::close_brace)));
    std::optional<Py_ssize_t> field = innermost_field_level(s);
    if (field && *field == s->bracket_nesting_level) {
        object current = last_ft_state(s);
        FTStringState* st = ft(current);
        if (!ft_in_format_specifier(st)) {
            end_field_expression(s, st);
        } else {
            begin(s, ft_scanner_state(st));
        }
        ft_pop_bracket_state(st);
    }
    count_bracket(s, -1);
    return py::reinterpret_borrow<object>(text);
}

// The token definitions also send ":=" here: at the field's level it is the colon and then the first
// character of the format specifier (f'{x:=10}' has the specifier "=10"); elsewhere, the operator.
object colon_action(OrvelScanner* s, handle text) {
    std::optional<Py_ssize_t> field = innermost_field_level(s);
    if (field && *field == s->bracket_nesting_level) {
        object current = last_ft_state(s);
        FTStringState* st = ft(current);
        end_field_expression(s, st);
        ft_set_in_format_specifier(st);
        if (PyUnicode_Check(text.ptr()) && PyUnicode_GET_LENGTH(text.ptr()) > 1) {
            produce(s, S(strs::colon), S(strs::colon));
            object rest = tarnis::steal(PyUnicode_Substring(text.ptr(), 1, PY_SSIZE_T_MAX));
            produce(s, S(strs::CHARS), rest);
            return py::none();
        }
    }
    return py::reinterpret_borrow<object>(text);
}

}  // namespace scanning
