// OrvelScanner's interpreter-level methods, bound in its type dictionary in the module body's order.
#include "scanning.h"

namespace scanning {

namespace {

// Token actions: one text argument; a result other than None becomes a token of that kind.
using TextAction = void (*)(OrvelScanner*, handle);
using KindAction = object (*)(OrvelScanner*, handle);

// Always returns None, so the wrapper itself yields no token kind; actions such as normalize_ident
// emit their token through produce instead. The function pointer is captured by value because the
// wrapper outlives this call.
tarnis::Impl text_action(TextAction f) {
    return [f](Call& c) -> object {
        f(as_scanner(c[0]), c[1]);
        return py::none();
    };
}
// Hands the action's own result back, so the action decides which kind, if any, the matched text
// becomes.
tarnis::Impl kind_action(KindAction f) {
    return [f](Call& c) -> object { return f(as_scanner(c[0]), c[1]); };
}
// For methods without a result: Python callers get the integer 0, and failures travel as
// exceptions rather than as a status value.
tarnis::Impl status_method(void (*f)(OrvelScanner*)) {
    return [f](Call& c) -> object {
        f(as_scanner(c[0]));
        return py::int_(0);
    };
}

// Maps a bare quote, without any prefix, to the name of a string state: three double quotes give
// TDQ_STRING, a single one gives DQ_STRING.
object string_states() {
    py::dict states;
    states[py::str("'")] = py::str("SQ_STRING");
    states[py::str("\"")] = py::str("DQ_STRING");
    states[py::str("'''")] = py::str("TSQ_STRING");
    states[py::str("\"\"\"")] = py::str("TDQ_STRING");
    return states;
}

}  // namespace

void bind_scanner_methods(Module& m) {
    // PyType_GetDict returns a new reference, which steal takes over.
    object dict = tarnis::steal(PyType_GetDict(priv().orvel_type));
    // The signature string does double duty: function_name takes the dictionary key from it, and
    // scanner_method receives the whole text, defaults included. The dictionary holds its own
    // reference to the function, so f can go at the end of each call.
    auto bind = [&](const char* signature, tarnis::Impl impl) {
        object f = scanner_method(m, signature, std::move(impl));
        tarnis::check(PyDict_SetItemString(dict.ptr(), Module::function_name(signature).c_str(), f.ptr()));
    };
    bind("normalize_ident(self, text)", text_action(normalize_ident));
    bind("commentline(self, text)", text_action(commentline));
    // Takes a symbol besides the text, so it does not fit the text_action shape.
    bind("strip_underscores(self, text, symbol)", [](Call& c) -> object {
        strip_underscores(as_scanner(c[0]), c[1], c[2]);
        return py::none();
    });
    bind("open_bracket_action(self, text)", kind_action(open_bracket_action));
    bind("close_bracket_action(self, text)", kind_action(close_bracket_action));
    bind("open_brace_action(self, text)", kind_action(open_brace_action));
    bind("close_brace_action(self, text)", kind_action(close_brace_action));
    bind("colon_action(self, text)", kind_action(colon_action));
    bind("newline_action(self, text)", text_action(newline_action));
    // A plain dict rather than a function, so it is stored directly instead of through bind.
    tarnis::check(PyDict_SetItemString(dict.ptr(), "string_states", string_states().ptr()));
    bind("begin_string_action(self, text)", text_action(begin_string_action));
    bind("end_string_action(self, text)", text_action(end_string_action));
    bind("begin_ft_string_action(self, text)", text_action(begin_ft_string_action));
    bind("end_ft_string_action(self, text)", text_action(end_ft_string_action));
    // text_action fits here by shape only: the one argument is started_ft_string_expr, not a
    // matched text.
    bind("_handle_open_single_ft_string_brace(self, started_ft_string_expr)",
         text_action(handle_open_single_ft_string_brace));
    bind("open_ft_string_brace_action(self, text)", text_action(open_ft_string_brace_action));
    bind("_handle_close_single_ft_string_brace(self)", [](Call& c) -> object {
        handle_close_single_ft_string_brace(as_scanner(c[0]));
        return py::none();
    });
    bind("close_ft_string_brace_action(self, text)", text_action(close_ft_string_brace_action));
    bind("unclosed_string_action(self, text)", text_action(unclosed_string_action));
    bind("indentation_action(self, text)", text_action(indentation_action));
    bind("eof_action(self, text)", text_action(eof_action));
    bind("next(self)", status_method(next));
    bind("peek(self)", [](Call& c) { return peek(as_scanner(c[0])); });
    // Returns None, where next and the expect family return 0.
    bind("put_back(self, sy, systring, pos)", [](Call& c) -> object {
        put_back(as_scanner(c[0]), c[1], c[2], c[3]);
        return py::none();
    });
    // call_error passes only a message, so it relies on these defaults: the current token's
    // position, and an error that is raised.
    bind("error(self, message, pos=None, fatal=True)",
         [](Call& c) { return report_error(as_scanner(c[0]), c[1], c[2], c[3]); });
    bind("error_at_scanpos(self, message)", [](Call& c) -> object {
        error_at_scanpos(as_scanner(c[0]), c[1]);
        return py::int_(0);
    });
    bind("expect(self, what, message=None)", [](Call& c) -> object {
        expect(as_scanner(c[0]), c[1], c[2]);
        return py::int_(0);
    });
    bind("expect_keyword(self, what, message=None)", [](Call& c) -> object {
        expect_keyword(as_scanner(c[0]), c[1], c[2]);
        return py::int_(0);
    });
    bind("expected(self, what, message=None)", [](Call& c) -> object {
        expected(as_scanner(c[0]), c[1], c[2]);
        return py::int_(0);
    });
    // Supplies its own message, so expected reports that text instead of building one from the
    // kind and the token found.
    bind("expect_indent(self)", [](Call& c) -> object {
        expect(as_scanner(c[0]), S(strs::INDENT), S(strs::msg_expected_indent));
        return py::int_(0);
    });
    bind("expect_dedent(self)", [](Call& c) -> object {
        expect(as_scanner(c[0]), S(strs::DEDENT), S(strs::msg_expected_dedent));
        return py::int_(0);
    });
    // The default message applies only when the argument is left out. An explicit None reaches
    // expected as None and gets the built text instead. ignore_semicolon accepts any object and is
    // reduced to its truth value.
    bind("expect_newline(self, message='Expected a newline', ignore_semicolon=False)", [](Call& c) -> object {
        expect_newline(as_scanner(c[0]), c[1], tarnis::truth(c[2]));
        return py::int_(0);
    });
    bind("enter_async(self)", status_method(enter_async));
    bind("exit_async(self)", status_method(exit_async));
    // The entries above were written straight into the type's dictionary, which bypasses the
    // type's own attribute setting. Without this call, cached attribute lookups could still miss
    // the new methods, so it must come after the last bind.
    PyType_Modified(priv().orvel_type);
}

}  // namespace scanning
