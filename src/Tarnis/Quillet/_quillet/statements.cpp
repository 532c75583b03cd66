// The statement parser: dispatch on the first token, py blocks, default and inherit statements.
#include "parsing.h"

namespace quillet {

namespace {

object strip(handle text) { return tarnis::call_method(text, S(strs::strip)); }

// The code of a py: chunk (expr is the stripped chunk text).
object py_code(handle expr, handle pos, handle name) {
    // Dropping the three characters of the prefix and then just blanks and tabs leaves a line
    // break in front, if there is one, and that break tells a block from a one-line statement.
    object code = tarnis::call_method(slice(expr, 3), S(strs::lstrip), S(strs::blank_tab));
    if (starts_with(code, S(strs::newline)) || starts_with(code, S(strs::carriage_return))) {
        // Line breaks are removed from the front but the indentation of the first code line stays,
        // so it still matches the lines below it. "py:\n  x = 1\r\n  y = 2" becomes "  x = 1\n  y
        // = 2\n".
        code = tarnis::call_method(code, S(strs::lstrip), S(strs::cr_lf));
        if (tarnis::contains(code, S(strs::carriage_return))) {
            code = tarnis::call_method(code, S(strs::replace), S(strs::cr_lf), S(strs::newline));
            code = tarnis::call_method(code, S(strs::replace), S(strs::carriage_return), mod().empty_str);
        }
        // The caller stripped the chunk, so the block has lost its final newline and gets one
        // back.
        return tarnis::steal(PyNumber_Add(code.ptr(), S(strs::newline).ptr()));
    }
    // Code that starts on the same line as the prefix must end there too.
    if (tarnis::contains(code, S(strs::newline)))
        template_error(S(strs::multiline_py_message), pos, name);
    return code;
}

// The text must hold at least one word, or the index fails; its caller has already matched a
// keyword.
object first_word(handle expr) {
    object words = tarnis::call_method(expr, S(strs::split));
    return tarnis::steal(PySequence_GetItem(words.ptr(), 0));
}

// Dispatches on the token at the front without consuming it. Simple nodes are consumed through
// one_token, while the parsers started by run_parser look at the same token again and advance by
// themselves.
object parse_expr_impl(Tokens& t, handle name, handle context) {
    tarnis::RecursionGuard guard(" while parsing a template");
    object token = t.first();
    if (is_text_token(token)) {
        t.advance();
        return token;
    }
    Chunk chunk = unpack_chunk(token);
    // The stripped text serves to recognise the statement; comment and expression nodes keep the
    // chunk's text as it was.
    object expr = strip(chunk.text);
    handle pos = chunk.pos;
    // The node is an argument and so is built before the token is consumed; an error in py_code
    // leaves the token in place.
    auto one_token = [&](object node) {
        t.advance();
        return node;
    };
    if (starts_with(expr, S(strs::py_colon)))
        return one_token(tuple_of({S(strs::py), pos, py_code(expr, pos, name)}));
    if (is_text(expr, S(strs::continue_)) || is_text(expr, S(strs::break_))) {
        // A "for" at whatever depth of the context is enough, so continue and break also work
        // within an if inside a loop.
        if (!tarnis::contains(context, S(strs::for_))) template_error(S(strs::continue_outside_message), pos, name);
        return one_token(tuple_of({expr, pos}));
    }
    // The blank belongs to the prefix, so a name such as iffy is not taken for a keyword and ends
    // up as an expression below.
    if (starts_with(expr, S(strs::if_blank))) return run_parser(Parser::cond, S(strs::parse_cond), t, name, context);
    if (starts_with(expr, S(strs::elif_blank)) || is_text(expr, S(strs::else_)))
        template_error(percent("%s outside of an if block", first_word(expr)), pos, name);
    // Stripping has removed trailing blanks, so a keyword without an expression fails the prefix
    // tests and has to be caught as a whole word.
    if (is_text(expr, S(strs::if_)) || is_text(expr, S(strs::elif)) || is_text(expr, S(strs::for_)))
        template_error(percent("%s with no expression", expr), pos, name);
    if (is_text(expr, S(strs::endif)) || is_text(expr, S(strs::endfor)) || is_text(expr, S(strs::enddef)))
        template_error(percent("Unexpected %s", expr), pos, name);
    if (starts_with(expr, S(strs::for_blank))) return run_parser(Parser::for_, S(strs::parse_for), t, name, context);
    if (starts_with(expr, S(strs::default_blank)))
        return run_parser(Parser::default_, S(strs::parse_default), t, name, context);
    if (starts_with(expr, S(strs::inherit_blank)))
        return run_parser(Parser::inherit, S(strs::parse_inherit), t, name, context);
    if (starts_with(expr, S(strs::def_blank))) return run_parser(Parser::def, S(strs::parse_def), t, name, context);
    if (starts_with(expr, S(strs::hash)))
        return one_token(tuple_of({S(strs::comment), pos, chunk.text}));
    // Whatever matched nothing above is taken as an expression, and its syntax is not checked at
    // this point.
    return one_token(tuple_of({S(strs::expr), pos, chunk.text}));
}

// The text after the keyword and the whitespace behind it: text.split(None, 1)[1].
object after_keyword(handle text) {
    // A second part exists when the dispatcher matched the keyword with its blank in stripped
    // text, because something must then follow it.
    object parts = tarnis::call_method(text, S(strs::split), py::none(), py::int_(1));
    return tarnis::steal(PySequence_GetItem(parts.ptr(), 1));
}

object parse_default_impl(Tokens& t, handle name, handle) {
    Chunk chunk = unpack_chunk(t.first());
    mod().check_assert(starts_with(chunk.text, S(strs::default_blank)));
    object rest = after_keyword(chunk.text);
    // Splitting at the first "=" alone keeps later ones in the value: "default x = a == b" gives
    // the variable "x" and the expression "a == b".
    object parts = tarnis::call_method(rest, S(strs::split), S(strs::equals), py::int_(1));
    if (tarnis::length(parts) == 1)
        template_error(percent("Expression must be {{default var=value}}; no = found in %r", tuple_of({rest})),
                       chunk.pos, name);
    object var = strip(tarnis::steal(PySequence_GetItem(parts.ptr(), 0)));
    // This test comes before the one for a valid name, so that several targets get their own
    // message.
    if (tarnis::contains(var, S(strs::comma)))
        template_error(S(strs::default_tuple_message), chunk.pos, name);
    if (tarnis::call_method(global(S(strs::var_re)), S(strs::search), var).is_none())
        template_error(percent("Not a valid variable name for {{default}}: %r", tuple_of({var})), chunk.pos, name);
    object expr = strip(tarnis::steal(PySequence_GetItem(parts.ptr(), 1)));
    // The token is consumed after the last check, so a rejected statement is still at the front of
    // the tokens.
    t.advance();
    return tuple_of({S(strs::default_), chunk.pos, var, expr});
}

object parse_inherit_impl(Tokens& t, handle, handle) {
    Chunk chunk = unpack_chunk(t.first());
    mod().check_assert(starts_with(chunk.text, S(strs::inherit_blank)));
    // The rest of the statement is stored as source text and not evaluated while parsing.
    object expr = after_keyword(chunk.text);
    t.advance();
    return tuple_of({S(strs::inherit), chunk.pos, expr});
}

}  // namespace

void bind_statement_parsers(Module& m) {
    // The empty default context means that continue and break are refused unless a caller passes a
    // context holding "for".
    bind_parser<parse_expr_impl>(m, Parser::expr, "parse_expr(tokens: list, name, context=()) -> tuple");
}

void bind_default_and_inherit(Module& m) {
    bind_parser<parse_default_impl>(m, Parser::default_, "parse_default(tokens: list, name, context) -> tuple");
    bind_parser<parse_inherit_impl>(m, Parser::inherit, "parse_inherit(tokens: list, name, context) -> tuple");
}

}  // namespace quillet
