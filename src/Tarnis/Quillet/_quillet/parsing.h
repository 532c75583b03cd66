// The token cursor the statement and block parsers share, and how they call each other.
#pragma once

#include "quillet.h"

namespace quillet {

// A read position in a token list.  Parsers never change the list they are
// given; "the tokens after the consumed ones" is the list from `at` onward,
// made as a new list only when it leaves the parser.
class Tokens {
public:
    explicit Tokens(handle seq) : seq_(py::reinterpret_borrow<object>(seq)) {}
    bool empty() const;
    // The first remaining token (IndexError "list index out of range" when none).
    object first() const;
    void advance() { ++at_; }
    // The remaining tokens: the list itself while nothing was consumed, else a new list.
    object rest() const;
    // Continues with the remaining tokens a parser outside this file returned.
    void reset(handle seq) {
        seq_ = py::reinterpret_borrow<object>(seq);
        at_ = 0;
    }
    bool is_list() const { return PyList_CheckExact(seq_.ptr()); }

private:
    object seq_;
    Py_ssize_t at_ = 0;
};

// The (text, position) pair of a chunk token; the unpacking error for anything else.
struct Chunk {
    object text, pos;
};
Chunk unpack_chunk(handle token);
// A text token is a str; every other token is a chunk.
inline bool is_text_token(handle token) { return PyUnicode_Check(token.ptr()); }
// True when the first token is a chunk whose raw text equals `word`.
bool first_chunk_is(const Tokens& t, handle word);

// The parser's own implementation, registered when its function is bound.
void register_parser(Parser which, handle function, ParserImpl impl);
// Calls the parser the module global `global_name` names now, with the remaining
// tokens, and continues `t` with the tokens it leaves.  Returns the node.
object run_parser(Parser which, handle global_name, Tokens& t, handle name, handle context);

// The public entry of a token parser: checks `tokens`, parses, returns (node, remaining tokens).
object parser_entry(ParserImpl impl, handle tokens, handle name, handle context);

// Defines the module function of a token parser and registers its implementation.
template <ParserImpl impl>
void bind_parser(Module& m, Parser which, const char* signature) {
    object f = m.def_function(signature, [](handle tokens, handle name, handle context) {
        return parser_entry(impl, tokens, name, context);
    });
    register_parser(which, f, impl);
}

}  // namespace quillet
