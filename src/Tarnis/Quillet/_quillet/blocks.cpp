// The block parsers: conditionals, for loops and def blocks.
#include "parsing.h"

namespace quillet {

namespace {

// Concatenation makes a new tuple, so the caller's context is untouched and the added word is seen
// by the nested parsers alone. With context ('def',), a loop passes ('for', 'def') and a
// conditional ('def', 'if').
object extend_context(handle context, handle word, bool in_front) {
    object one = tuple_of({word});
    return tarnis::steal(in_front ? PyNumber_Add(one.ptr(), context.ptr()) : PyNumber_Add(context.ptr(), one.ptr()));
}

// Takes off a single colon: 'if x:' becomes 'if x', and text without one comes back unchanged.
object without_trailing_colon(object text) { return ends_with(text, S(strs::colon)) ? slice(text, 0, -1) : text; }

object lstrip(handle text) { return tarnis::call_method(text, S(strs::lstrip)); }

// Reads the opening token for its position but leaves it in place, because parse_one_cond consumes
// the 'if' itself. The branches are appended directly after kind and position, which is why the
// interpreter takes them as everything from index 2.
object parse_cond_impl(Tokens& t, handle name, handle context) {
    object start = unpack_chunk(t.first()).pos;
    object inner = extend_context(context, S(strs::if_), false);
    py::list node;
    node.append(S(strs::cond));
    node.append(start);
    // parse_one_cond returns with the token that ended its branch still at the front, and raises
    // if the tokens run out, so there is a token to look at on each pass.
    while (!first_chunk_is(t, S(strs::endif)))
        node.append(run_parser(Parser::one_cond, S(strs::parse_one_cond), t, name, inner));
    t.advance();
    return tarnis::steal(PyList_AsTuple(node.ptr()));
}

// Only peeks. An endif is left for parse_cond to consume, and an elif or else for the next
// parse_one_cond call, which opens its branch with it.
bool ends_branch(const Tokens& t) {
    object token = t.first();
    if (is_text_token(token)) return false;
    object text = tarnis::steal(PySequence_GetItem(token.ptr(), 0));
    return is_text(text, S(strs::endif)) || starts_with(text, S(strs::elif_blank)) || is_text(text, S(strs::else_));
}

object parse_one_cond_impl(Tokens& t, handle name, handle context) {
    Chunk chunk = unpack_chunk(t.first());
    t.advance();
    object first = without_trailing_colon(chunk.text);
    // Placed in the branch tuple while still empty and filled by the loop below; the tuple refers
    // to this same list, so later appends show up in it.
    py::list content;
    object part;
    if (starts_with(first, S(strs::if_blank))) {
        // The slice drops 'if ' and lstrip any further blanks, so 'if  x:' yields the expression
        // 'x'.
        part = tuple_of({S(strs::if_), chunk.pos, lstrip(slice(first, 3)), content});
    } else if (starts_with(first, S(strs::elif_blank))) {
        part = tuple_of({S(strs::elif), chunk.pos, lstrip(slice(first, 5)), content});
    } else if (is_text(first, S(strs::else_))) {
        // An else has no expression; interpret_if tests the kind first and so never evaluates this
        // None.
        part = tuple_of({S(strs::else_), chunk.pos, py::none(), content});
    } else if (mod().debug) {
        tarnis::raise_assertion(percent("Unexpected token %r at %s", tuple_of({first, chunk.pos})));
    }
    while (true) {
        // Has to precede ends_branch, which reads the first token. The error carries the position
        // where the branch opened.
        if (t.empty()) template_error(S(strs::no_endif_message), chunk.pos, name);
        if (ends_branch(t)) {
            // With debug off, an unexpected opening token builds no part, and that surfaces here
            // once the branch's content has been parsed.
            if (!part)
                tarnis::raise(PyExc_UnboundLocalError,
                              "cannot access local variable 'part' where it is not associated with a value");
            return part;
        }
        content.append(run_parser(Parser::expr, S(strs::parse_expr), t, name, context));
    }
}

// Splits the header around the 'in' match. 'for a, b in items:' is cut to 'a, b in items', from
// which come the names ('a', 'b') and the expression 'items'.
object parse_for_impl(Tokens& t, handle name, handle context) {
    Chunk chunk = unpack_chunk(t.first());
    t.advance();
    object inner = extend_context(context, S(strs::for_), true);
    if (mod().debug && !starts_with(chunk.text, S(strs::for_blank))) tarnis::raise_assertion(chunk.text);
    object first = tarnis::call_method(slice(without_trailing_colon(chunk.text), 3), S(strs::strip));
    object match = tarnis::call_method(global(S(strs::in_re)), S(strs::search), first);
    if (match.is_none()) template_error(percent("Bad for (no \"in\") in %r", tuple_of({first})), chunk.pos, name);
    object targets = slice(first, 0, PyLong_AsSsize_t(tarnis::call_method(match, S(strs::start)).ptr()));
    // Targets are split at plain commas into a flat tuple of names, which cannot express nested
    // unpacking, so parentheses are refused.
    if (tarnis::contains(targets, S(strs::open_paren)))
        template_error(percent("You cannot have () in the variable section of a for loop (%r)", tuple_of({targets})),
                       chunk.pos, name);
    py::list names;
    for (handle piece : tarnis::call_method(targets, S(strs::split), S(strs::comma))) {
        object v = tarnis::call_method(piece, S(strs::strip));
        // Empty pieces are dropped, so 'a,' gives the one-name tuple ('a',), and the interpreter
        // then binds the whole item to that name.
        if (tarnis::truth(v)) names.append(v);
    }
    object vars = tarnis::steal(PyList_AsTuple(names.ptr()));
    object expr = slice(first, PyLong_AsSsize_t(tarnis::call_method(match, S(strs::end)).ptr()));
    py::list content;
    while (true) {
        if (t.empty()) template_error(S(strs::no_endfor_message), chunk.pos, name);
        if (first_chunk_is(t, S(strs::endfor))) {
            // Consumes the endfor, so the caller carries on with the token after the loop.
            t.advance();
            return tuple_of({S(strs::for_), chunk.pos, vars, expr, content});
        }
        content.append(run_parser(Parser::expr, S(strs::parse_expr), t, name, inner));
    }
}

object parse_def_impl(Tokens& t, handle name, handle context) {
    Chunk chunk = unpack_chunk(t.first());
    t.advance();
    // Borrowed from chunk, which stays alive until the function returns.
    handle start = chunk.pos;
    mod().check_assert(starts_with(chunk.text, S(strs::def_blank)));
    // Splits at the first run of whitespace only, so 'def f(a, b):' keeps its signature whole as
    // 'f(a, b):'.
    object parts = tarnis::call_method(chunk.text, S(strs::split), py::none(), py::int_(1));
    object first = without_trailing_colon(tarnis::steal(PySequence_GetItem(parts.ptr(), 1)));
    object func_name, sig;
    if (!tarnis::contains(first, S(strs::open_paren))) {
        func_name = first;
        // A def written without parentheses gets an empty signature in the slot that
        // parse_signature's result fills otherwise.
        sig = tuple_of({mod().empty_tuple, py::none(), py::none(), py::dict()});
    } else {
        if (!ends_with(first, S(strs::close_paren)))
            template_error(percent("Function definition doesn't end with ): %s", first), start, name);
        // With the closing parenthesis gone, one split at the first opening one leaves later
        // parentheses to the signature: 'f(a=(1, 2))' gives 'f' and 'a=(1, 2)'.
        object halves = tarnis::call_method(slice(first, 0, -1), S(strs::split), S(strs::open_paren), py::int_(1));
        func_name = tarnis::steal(PySequence_GetItem(halves.ptr(), 0));
        object sig_text = tarnis::steal(PySequence_GetItem(halves.ptr(), 1));
        sig = global(S(strs::parse_signature))(sig_text, name, start);
    }
    object inner = extend_context(context, S(strs::def), false);
    py::list content;
    while (true) {
        if (t.empty()) template_error(S(strs::missing_enddef_message), start, name);
        if (first_chunk_is(t, S(strs::enddef))) {
            t.advance();
            return tuple_of({S(strs::def), start, func_name, sig, content});
        }
        content.append(run_parser(Parser::expr, S(strs::parse_expr), t, name, inner));
    }
}

}  // namespace

// The parsers above reach one another through run_parser with a Parser value and a name, so each
// value bound here must stay paired with its implementation.
void bind_block_parsers(Module& m) {
    bind_parser<parse_cond_impl>(m, Parser::cond, "parse_cond(tokens: list, name, context) -> tuple");
    bind_parser<parse_one_cond_impl>(m, Parser::one_cond, "parse_one_cond(tokens: list, name, context) -> tuple");
    bind_parser<parse_for_impl>(m, Parser::for_, "parse_for(tokens: list, name, context) -> tuple");
}

void bind_parse_def(Module& m) { bind_parser<parse_def_impl>(m, Parser::def, "parse_def(tokens: list, name, context) -> tuple"); }

}  // namespace quillet
