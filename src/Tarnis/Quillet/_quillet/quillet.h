// Shared declarations of Tarnis.Quillet._quillet: module-private values, text helpers and the body steps.
#pragma once

#include "module_strings.h"
#include "tarnis/classes.h"
#include "tarnis/errors.h"
#include "tarnis/function.h"
#include "tarnis/instance_attrs.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/overrides.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace quillet {

namespace py = tarnis::py;
using py::handle;
using py::object;
using tarnis::Call;
using tarnis::Module;

// The parser functions that take a token list, in the order of their slots in Private.
enum class Parser { expr, cond, one_cond, for_, default_, inherit, def, count };
class Tokens;
using ParserImpl = object (*)(Tokens&, handle name, handle context);

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    // The function objects the body bound for each token parser, and their implementations:
    // while the module global still names one of them, parsers call each other without
    // copying the token list.
    object parsers[static_cast<int>(Parser::count)];
    ParserImpl parser_impls[static_cast<int>(Parser::count)] = {};
    // `_eval`'s compiled expressions: for each set of compiler flags, a dict from expression
    // text to its code object, or None for a text that goes to eval as it is every time
    // (bounded; see expression_code in interpreter.cpp).
    std::vector<std::pair<int, object>> compiled_expressions;
    Py_ssize_t compiled_count = 0;
    // The warnings machinery's context variable, and the context set in it while an expression is
    // compiled for keeping: every warning an error (see compile_without_warnings).
    object warnings_context_var, strict_warnings_context;
    // The entries of the texts met last, by the text object's address: a text met again as the
    // same object (a node's text, a kept piece) skips the dict. Strong references, so that an
    // address names one text for as long as its slot holds it.
    struct RecentExpression {
        PyObject* text = nullptr;
        int flags = 0;
        PyObject* kept = nullptr;
    };
    RecentExpression recent_expressions[256];
    // The pieces of each expression node's text split at "|" (a dict from text to tuple, bounded),
    // and the texts met last by the text object's address (strong references, as above).
    object split_texts;
    struct RecentSplit {
        PyObject* text = nullptr;
        PyObject* pieces = nullptr;
    };
    RecentSplit recent_splits[256];
    // Template's own interpreter methods: while the look-up on a template finds one of them (no
    // subclass, class change or instance attribute overrides it), the by-name calls the
    // interpreter makes run its body directly.
    using OwnMethod = tarnis::OwnMethod;
    OwnMethod own_eval, own_repr, own_interpret_code, own_interpret_codes, own_interpret_if, own_interpret_for,
        own_interpret;
    // TemplateDef's own argument binding, called by name from its __call__.
    OwnMethod own_parse_signature;
    // The template attributes a rendering reads.
    tarnis::AttrCache name_read, namespace_read, parsed_read, default_namespace_read, unicode_read, encoding_read,
        inherit_read;
    // The template function attributes a call reads.
    tarnis::AttrCache def_signature_read, def_ns_read, def_bound_self_read, def_template_read, def_body_read,
        def_defaults_ns_read, def_defaults_template_read, def_pos_read;
};
// Lives until the process ends, like the module itself; made when the library loads, so that
// reaching it (at every step of a rendering) is one load.
inline Private* const private_state = new Private;
inline Private& priv() { return *private_state; }

inline Module& mod() { return tarnis::this_module(); }
// A module global looked up by name now (then the builtins), as the functions reach each other.
inline object global(handle name) { return mod().global(name); }

using tarnis::by_name;
using tarnis::by_name_void;
using tarnis::own_runs;

// self._eval(code, ns, pos), by name.
object call_eval(handle self, handle code, handle ns, handle pos);
// self._interpret_codes(codes, ns, out, defs), by name, and the body of Template's own.
void call_interpret_codes(handle self, handle codes, handle ns, handle out, handle defs);
void interpret_codes(handle self, handle codes, handle ns, handle out, handle defs);

// --- small helpers with the interpreter's semantics ----------------------------

// fmt % arg, the interpreter's text formatting (a tuple argument spreads over the fields).
object percent(handle fmt, handle arg);
object percent(const char* fmt, handle arg);
inline object tuple_of(std::initializer_list<handle> items) {
    object t = tarnis::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (handle h : items) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(h.ptr()));
    return t;
}
// seq[i], the interpreter's indexing (for a tuple within its bounds, the item itself).
inline object item(handle seq, Py_ssize_t i) {
    if (PyTuple_CheckExact(seq.ptr()) && i >= 0 && i < PyTuple_GET_SIZE(seq.ptr()))
        return tarnis::borrow(PyTuple_GET_ITEM(seq.ptr(), i));
    return tarnis::steal(PySequence_GetItem(seq.ptr(), i));
}
// seq[i] as item() gives it, borrowed from an exact tuple (which holds it while the tuple lives);
// otherwise the new reference is kept in `hold`.
inline handle item_in(handle seq, Py_ssize_t i, object& hold) {
    if (PyTuple_CheckExact(seq.ptr()) && i >= 0 && i < PyTuple_GET_SIZE(seq.ptr())) return PyTuple_GET_ITEM(seq.ptr(), i);
    hold = tarnis::steal(PySequence_GetItem(seq.ptr(), i));
    return hold;
}
// mapping[key] = value (an exact dict's own store).
inline void store(handle mapping, handle key, handle value) {
    if (PyDict_CheckExact(mapping.ptr())) tarnis::check(PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
    else tarnis::check(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}
inline object import(const char* name) { return tarnis::steal(PyImport_ImportModule(name)); }
// obj.startswith(prefix) / obj.endswith(suffix), fast for exact str.
bool starts_with(handle obj, handle prefix);
bool ends_with(handle obj, handle suffix);
// obj == text for an interned constant.
bool is_text(handle obj, handle text);
// obj[start:stop] with the interpreter's slicing (stop may be PY_SSIZE_T_MAX for "to the end").
object slice(handle obj, Py_ssize_t start, Py_ssize_t stop = PY_SSIZE_T_MAX);
// True when a str holds only whitespace (empty after strip()).
bool is_blank(handle s);
// Calls f(*args, **{names[i]: values[i]}) by the vectorcall protocol.
object call_kw(handle f, std::initializer_list<handle> args, std::initializer_list<std::pair<handle, handle>> kw);
object call_method_kw(handle self, handle name, std::initializer_list<handle> args,
                      std::initializer_list<std::pair<handle, handle>> kw);

// Raises the module's TemplateError (looked up now) with a message, position and name.
[[noreturn]] void template_error(handle message, handle position, handle name);
// Raises an exception object as the raise statement does (TypeError when it is no exception).
[[noreturn]] void raise_object(handle exc);
// Replaces an error's args by the 1-tuple (text,) and, for a SyntaxError, its msg too, so the text shows.
void set_error_text(handle error, handle text);

// Reads a whole file opened by the builtin open, closing it in every case.
object read_file(handle path, handle mode);

// --- the module body, in binding order ---------------------------------------

void bind_coerce_text(Module& m);
void bind_exceptions(Module& m);
void bind_get_file_template(Module& m);
void bind_template(Module& m);
void bind_sub_functions(Module& m);
void bind_bunch(Module& m);
void bind_template_functions(Module& m);
void bind_empty(Module& m);
void bind_lex(Module& m);
void bind_trimming_rules(Module& m);
void bind_trim_and_positions(Module& m);
void bind_parse(Module& m);
void bind_statement_parsers(Module& m);
void bind_block_parsers(Module& m);
void bind_default_and_inherit(Module& m);
void bind_parse_def(Module& m);
void bind_signature_parser(Module& m);
void bind_fill_command(Module& m);

// Template methods, defined in the class body in this order by bind_template.
void add_template_core_methods(tarnis::ClassBuilder& cb);
void add_interpreter_methods(tarnis::ClassBuilder& cb);

}  // namespace quillet
