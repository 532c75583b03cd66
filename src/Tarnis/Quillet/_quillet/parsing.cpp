// The token cursor and the calls between the token parsers.
#include "parsing.h"

#include "tarnis/function.h"

namespace quillet {

bool Tokens::empty() const {
    if (is_list()) return at_ >= PyList_GET_SIZE(seq_.ptr());
    if (at_ == 0) return !tarnis::truth(seq_);
    return at_ >= tarnis::length(seq_);
}

object Tokens::first() const {
    if (is_list()) return tarnis::steal(PyList_GetItemRef(seq_.ptr(), at_));
    return tarnis::steal(PySequence_GetItem(seq_.ptr(), at_));
}

object Tokens::rest() const {
    if (at_ == 0) return seq_;
    return slice(seq_, at_);
}

Chunk unpack_chunk(handle token) {
    PyObject* items[2];
    object owner = tarnis::unpack_sequence(token, 2, items);
    return {tarnis::borrow(items[0]), tarnis::borrow(items[1])};
}

bool first_chunk_is(const Tokens& t, handle word) {
    object token = t.first();
    if (is_text_token(token)) return false;
    return is_text(tarnis::steal(PySequence_GetItem(token.ptr(), 0)), word);
}

void register_parser(Parser which, handle function, ParserImpl impl) {
    auto i = static_cast<int>(which);
    priv().parsers[i] = py::reinterpret_borrow<object>(function);
    priv().parser_impls[i] = impl;
}

object run_parser(Parser which, handle global_name, Tokens& t, handle name, handle context) {
    auto i = static_cast<int>(which);
    object f = global(global_name);
    if (f.ptr() == priv().parsers[i].ptr() && t.is_list()) {
        handle ctx = context;
        if (!ctx) {
            // Called without a context: the function's own default applies.
            PyObject* defaults = reinterpret_cast<tarnis::FunctionObject*>(f.ptr())->defaults;
            if (defaults && PyTuple_Check(defaults) && PyTuple_GET_SIZE(defaults) > 0)
                ctx = PyTuple_GET_ITEM(defaults, PyTuple_GET_SIZE(defaults) - 1);
        }
        if (ctx) return priv().parser_impls[i](t, name, ctx);
    }
    object result = context ? f(t.rest(), name, context) : f(t.rest(), name);
    PyObject* items[2];
    object owner = tarnis::unpack_sequence(result, 2, items);
    object node = tarnis::borrow(items[0]);
    t.reset(items[1]);
    return node;
}

object parser_entry(ParserImpl impl, handle tokens, handle name, handle context) {
    tarnis::arg_type_test(tokens, &PyList_Type, false, "tokens", true);
    Tokens t(tokens);
    object node = impl(t, name, context);
    return tuple_of({node, t.rest()});
}

}  // namespace quillet
