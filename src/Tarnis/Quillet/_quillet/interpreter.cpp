// The template interpreter: the node walk, conditions, loops, expression values and annotated errors.
#include "quillet.h"
#include "tarnis/observed_run.h"

#include <charconv>
#include <cstring>
#include <iterator>

namespace quillet {

namespace {


void append(handle out, handle piece) {
    if (PyList_CheckExact(out.ptr())) tarnis::check(PyList_Append(out.ptr(), piece.ptr()));
    else tarnis::call_method(out, S(strs::append), piece);
}

// Calls f on each item until it returns false: lists and tuples by index, other iterables by iteration.
template <class F>
void each(handle items, F&& f) {
    PyObject* seq = items.ptr();
    if (PyList_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i)
            if (!f(tarnis::steal(PyList_GetItemRef(seq, i)))) return;
    } else if (PyTuple_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i)
            if (!f(tarnis::borrow(PyTuple_GET_ITEM(seq, i)))) return;
    } else {
        object it = tarnis::steal(PyObject_GetIter(seq));
        while (PyObject* raw = PyIter_Next(it.ptr()))
            if (!f(tarnis::steal(raw))) return;
        if (PyErr_Occurred()) tarnis::throw_error();
    }
}

object eval_code(handle self, handle code, handle ns, handle pos);
object repr_value(handle self, handle value, handle pos);
void interpret_code(handle self, handle code, handle ns, handle out, handle defs);
void interpret_if(handle self, handle parts, handle ns, handle out, handle defs);
void interpret_for_body(handle self, handle vars, handle expr, handle content, handle ns, handle out, handle defs);

}  // namespace

object call_eval(handle self, handle code, handle ns, handle pos) {
    return by_name(priv().own_eval, self, S(strs::_eval), eval_code, code, ns, pos);
}

void interpret_codes(handle self, handle codes, handle ns, handle out, handle defs) {
    each(codes, [&](object code) {
        if (PyUnicode_Check(code.ptr())) append(out, code);
        else by_name_void(priv().own_interpret_code, self, S(strs::_interpret_code), interpret_code, handle(code), ns, out, defs);
        return true;
    });
}

namespace {

// The most split expression texts kept; past it the table starts afresh.
constexpr Py_ssize_t max_split_texts = 4096;

// text.split("|"): for an exact str the pieces are kept (as a tuple) for the next node of the same text.
object filter_pieces(handle text) {
    if (!PyUnicode_CheckExact(text.ptr())) return tarnis::call_method(text, S(strs::split), S(strs::bar));
    Private& p = priv();
    auto& recent = p.recent_splits[(reinterpret_cast<uintptr_t>(text.ptr()) >> 4) % std::size(p.recent_splits)];
    if (recent.text == text.ptr()) return tarnis::borrow(recent.pieces);
    if (!p.split_texts) p.split_texts = tarnis::steal(PyDict_New());
    object pieces = py::reinterpret_borrow<object>(PyDict_GetItemWithError(p.split_texts.ptr(), text.ptr()));
    if (!pieces) {
        if (PyErr_Occurred()) tarnis::throw_error();
        pieces = tarnis::steal(PyUnicode_Split(text.ptr(), S(strs::bar).ptr(), -1));
        pieces = tarnis::steal(PyList_AsTuple(pieces.ptr()));
        if (PyDict_GET_SIZE(p.split_texts.ptr()) >= max_split_texts) PyDict_Clear(p.split_texts.ptr());
        tarnis::check(PyDict_SetItem(p.split_texts.ptr(), text.ptr(), pieces.ptr()));
    }
    // The slot's old objects are released after it is filled (releasing them may run code).
    PyObject* old_text = recent.text;
    PyObject* old_pieces = recent.pieces;
    recent = {Py_NewRef(text.ptr()), Py_NewRef(pieces.ptr())};
    Py_XDECREF(old_text);
    Py_XDECREF(old_pieces);
    return pieces;
}

void interpret_expr(handle self, handle text, handle ns, handle out, handle pos) {
    object parts = filter_pieces(text);
    Py_ssize_t n = PyTuple_CheckExact(parts.ptr()) ? PyTuple_GET_SIZE(parts.ptr()) : tarnis::length(parts);
    object first;
    object value = call_eval(self, item_in(parts, 0, first), ns, pos);
    for (Py_ssize_t i = 1; i < n; ++i) {
        object filter = call_eval(self, item(parts, i), ns, pos);
        value = tarnis::call(filter, value);
    }
    append(out, by_name(priv().own_repr, self, S(strs::_repr), repr_value, handle(value), pos));
}

// The node kinds in the order _interpret_code compares them.
enum class Kind { py, continue_, break_, for_, cond, expr, default_, inherit, def, comment, other };

Kind kind_of(handle kind) {
    handle kinds[] = {S(strs::py),   S(strs::continue_), S(strs::break_),  S(strs::for_), S(strs::cond),
                      S(strs::expr), S(strs::default_),  S(strs::inherit), S(strs::def),  S(strs::comment)};
    constexpr int count = static_cast<int>(Kind::other);
    // The parser's own kind objects: an exact str is equal to no other kind than itself
    // (expressions, the most frequent nodes, first).
    if (kind.ptr() == kinds[static_cast<int>(Kind::expr)].ptr()) return Kind::expr;
    for (int i = 0; i < count; ++i)
        if (kind.ptr() == kinds[i].ptr()) return static_cast<Kind>(i);
    for (int i = 0; i < count; ++i)
        if (is_text(kind, kinds[i])) return static_cast<Kind>(i);
    return Kind::other;
}

void interpret_code(handle self, handle code, handle ns, handle out, handle defs) {
    object kind_held, pos_held;
    handle kind = item_in(code, 0, kind_held);
    handle pos = item_in(code, 1, pos_held);
    switch (kind_of(kind)) {
    case Kind::py:
        tarnis::call_method(self, S(strs::_exec), item(code, 2), ns, pos);
        break;
    case Kind::continue_:
        raise_object(global(S(strs::_TemplateContinue))());
    case Kind::break_:
        raise_object(global(S(strs::_TemplateBreak))());
    case Kind::for_: {
        object vars = item(code, 2), expr = item(code, 3), content = item(code, 4);
        object value = call_eval(self, expr, ns, pos);
        by_name_void(priv().own_interpret_for, self, S(strs::_interpret_for), interpret_for_body, handle(vars),
                     handle(value), handle(content), ns, out, defs);
        break;
    }
    case Kind::cond: {
        object branches = slice(code, 2);
        by_name_void(priv().own_interpret_if, self, S(strs::_interpret_if), interpret_if, handle(branches), ns, out, defs);
        break;
    }
    case Kind::expr: {
        object text_held;
        interpret_expr(self, item_in(code, 2, text_held), ns, out, pos);
        break;
    }
    case Kind::default_: {
        object var = item(code, 2), expr = item(code, 3);
        if (!tarnis::contains(ns, var)) {
            object value = call_eval(self, expr, ns, pos);
            store(ns, var, value);
        }
        break;
    }
    case Kind::inherit: {
        object value = call_eval(self, item(code, 2), ns, pos);
        store(defs, S(strs::__inherit__), value);
        break;
    }
    case Kind::def: {
        object name = item(code, 2), signature = item(code, 3), body = item(code, 4);
        object function = call_kw(global(S(strs::TemplateDef)), {self, name, signature},
                                  {{S(strs::body), body}, {S(strs::ns), ns}, {S(strs::pos), pos}});
        store(ns, name, function);
        store(defs, name, function);
        break;
    }
    case Kind::comment:
        break;  // nothing to render
    case Kind::other:
        if (mod().debug) tarnis::raise_assertion(percent("Unknown code: %r", kind));
        break;
    }
}

// The next item of an iterator, or a null object at its end.
object next_item(handle it) {
    PyObject* raw = PyIter_Next(it.ptr());
    if (!raw && PyErr_Occurred()) tarnis::throw_error();
    return py::reinterpret_steal<object>(raw);
}

void interpret_for(Call& c) { interpret_for_body(c[0], c[1], c[2], c[3], c[4], c[5], c[6]); }

void interpret_for_body(handle self, handle vars, handle expr, handle content, handle ns, handle out, handle defs) {
    object it = tarnis::steal(PyObject_GetIter(expr.ptr()));
    // A tuple of one name (the parser's form) binds each item to it; other forms are looked at anew for each item.
    object single = PyTuple_CheckExact(vars.ptr()) && PyTuple_GET_SIZE(vars.ptr()) == 1 ? item(vars, 0) : object();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        object value = tarnis::steal(raw);
        Py_ssize_t names = single ? 1 : tarnis::length(vars);
        if (names == 1) {
            store(ns, single ? single : item(vars, 0), value);
        } else {
            Py_ssize_t got = tarnis::length(value);
            if (names != got) tarnis::raise(PyExc_ValueError, "Need %zd items to unpack (got %zd items)", names, got);
            object name_it = tarnis::steal(PyObject_GetIter(vars.ptr()));
            object value_it = tarnis::steal(PyObject_GetIter(value.ptr()));
            while (object name = next_item(name_it)) {
                object element = next_item(value_it);
                if (!element) break;
                store(ns, name, element);
            }
        }
        try {
            call_interpret_codes(self, content, ns, out, defs);
        } catch (py::error_already_set& e) {
            if (e.matches(global(S(strs::_TemplateContinue)))) continue;
            if (e.matches(global(S(strs::_TemplateBreak)))) break;
            throw;
        }
    }
    if (PyErr_Occurred()) tarnis::throw_error();
}

void interpret_if(handle self, handle parts, handle ns, handle out, handle defs) {
    each(parts, [&](object part) {
        if (mod().debug && PyUnicode_Check(part.ptr())) tarnis::raise_assertion();
        object kind = item(part, 0);
        object pos = item(part, 1);
        bool result = is_text(kind, S(strs::else_)) ||
                      tarnis::truth(call_eval(self, item(part, 2), ns, pos));
        if (!result) return true;
        call_interpret_codes(self, item(part, 3), ns, out, defs);
        return false;  // at most one branch runs
    });
}

// Replaces the error's arguments by its message annotated with the position (the error object is kept).
void annotate(handle self, py::error_already_set& e, handle message, handle pos) {
    object text = tarnis::call_method(self, S(strs::_add_line_info), message, pos);
    set_error_text(e.value(), text);
}

// The first argument of an error, or its own text when it has none.
object message_or_text(handle error) {
    object args = tarnis::optional_attr(error, S(strs::args));
    if (args && tarnis::truth(args)) return item(args, 0);
    return global(S(strs::coerce_text))(error);
}

// The most compiled expressions kept; past it the cache starts afresh.
constexpr Py_ssize_t max_compiled_expressions = 4096;

// Whether an expression text (leading blanks already skipped) is one plain name and nothing
// else: ASCII, so that the parser's normalisation of names leaves it as it is; no keyword and
// not __debug__, which compile to other things than a name look-up.
bool is_plain_name(const char* text, Py_ssize_t size) {
    static const char* const keywords[] = {
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue",
        "def", "del", "elif", "else", "except", "finally", "for", "from", "global", "if", "import",
        "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise", "return", "try", "while",
        "with", "yield", "__debug__"};
    Py_ssize_t n = 0;
    auto is_start = [](char ch) { return ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
    if (size == 0 || !is_start(text[0])) return false;
    while (n < size && (is_start(text[n]) || (text[n] >= '0' && text[n] <= '9'))) ++n;
    for (Py_ssize_t i = n; i < size; ++i)
        if (text[i] != ' ' && text[i] != '\t') return false;
    for (const char* keyword : keywords)
        if (static_cast<Py_ssize_t>(strlen(keyword)) == n && memcmp(keyword, text, n) == 0) return false;
    return true;
}

// What `_eval` keeps of one expression text: the code object that the builtin eval would
// compile for it, and for a text that is one plain name, that name.
struct Expression {
    object kept;               // the cache's entry: the code object, or (code object, name)
    PyObject* code = nullptr;  // borrowed from `kept`; null: the text goes to eval as it is
    PyObject* name = nullptr;  // borrowed from `kept`; null unless the text is a plain name
};

Expression entry_of(PyObject* kept) {
    if (kept == Py_None) return {tarnis::borrow(kept)};
    if (PyTuple_CheckExact(kept)) return {tarnis::borrow(kept), PyTuple_GET_ITEM(kept, 0), PyTuple_GET_ITEM(kept, 1)};
    return {tarnis::borrow(kept), kept, nullptr};
}

// Sets the warnings machinery's context for this context alone (the context variable that it
// reads before the global filters) to one whose only filter makes every warning an error, and
// restores it when it goes.  No other thread, and nothing after, sees the change.
class WarningsAsErrors {
public:
    WarningsAsErrors() {
        Private& p = priv();
        if (!p.warnings_context_var) {
            object warnings = import("_warnings");
            object var = tarnis::attr(warnings, S(strs::_warnings_context));
            if (!PyContextVar_CheckExact(var.ptr())) tarnis::raise(PyExc_TypeError, "no warnings context variable");
            object namespace_type = tarnis::attr(import("types"), S(strs::SimpleNamespace));
            object error_filter = tuple_of({S(strs::error), py::none(), handle(PyExc_Warning), py::none(), py::int_(0)});
            py::list filters;
            filters.append(error_filter);
            p.strict_warnings_context = call_kw(namespace_type, {}, {{S(strs::_filters), filters}});
            p.warnings_context_var = var;
        }
        token_ = tarnis::steal(PyContextVar_Set(p.warnings_context_var.ptr(), p.strict_warnings_context.ptr()));
    }
    ~WarningsAsErrors() {
        PyObject* saved = PyErr_GetRaisedException();
        if (PyContextVar_Reset(priv().warnings_context_var.ptr(), token_.ptr()) < 0) PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(saved);
    }
    WarningsAsErrors(const WarningsAsErrors&) = delete;
    WarningsAsErrors& operator=(const WarningsAsErrors&) = delete;

private:
    object token_;
};

// What compiling an expression text for keeping gave.
enum class Compiled { kept, fresh_each_time, not_kept };

// Compiles `start` as an expression with every warning an error.  A text that compiles so cannot
// make the compiler warn under any filters, and its code object is what eval would compile: it is
// kept.  A text whose compile warned (or that does not compile) goes to eval as it is at every
// evaluation, which compiles it afresh under the filters then in force, as eval does.  Any other
// failure (no memory, the recursion limit) keeps nothing.  No error stays set.
Compiled compile_without_warnings(const char* start, PyCompilerFlags& flags, object& code) {
    try {
        WarningsAsErrors strict;
        code = tarnis::steal(Py_CompileStringExFlags(start, "<string>", Py_eval_input, &flags, -1));
        return Compiled::kept;
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_SyntaxError) || e.matches(PyExc_Warning)) return Compiled::fresh_each_time;
        return Compiled::not_kept;
    }
}

// The compiled form of the text `code` under the compiler flags in force now, kept for the next
// evaluation of the same text under the same flags. No code (and no error set) when the text
// must go to eval as it is: not an exact str, not encodable, holding a null byte, failing to
// compile, or making the compiler warn (eval then raises or warns what a fresh compile does,
// every time).
Expression expression_code(handle code) {
    if (!PyUnicode_CheckExact(code.ptr())) return {};
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    flags.cf_flags = PyCF_SOURCE_IS_UTF8;
    PyEval_MergeCompilerFlags(&flags);
    Private& p = priv();
    auto& recent = p.recent_expressions[(reinterpret_cast<uintptr_t>(code.ptr()) >> 4) % std::size(p.recent_expressions)];
    if (recent.text == code.ptr() && recent.flags == flags.cf_flags) return entry_of(recent.kept);
    // Remembers the entry in the text's slot (after taking it: releasing the slot's old objects may run code).
    auto remember = [&](Expression e) {
        PyObject* old_text = recent.text;
        PyObject* old_kept = recent.kept;
        recent.text = Py_NewRef(code.ptr());
        recent.flags = flags.cf_flags;
        recent.kept = Py_NewRef(e.kept.ptr());
        Py_XDECREF(old_text);
        Py_XDECREF(old_kept);
        return e;
    };
    PyObject* table = nullptr;
    for (auto& [cf, dict] : p.compiled_expressions)
        if (cf == flags.cf_flags) table = dict.ptr();
    if (table) {
        PyObject* hit = PyDict_GetItemWithError(table, code.ptr());
        if (hit) return remember(entry_of(hit));
        if (PyErr_Occurred()) tarnis::throw_error();
    }
    Py_ssize_t size = 0;
    const char* source = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
    if (!source || static_cast<Py_ssize_t>(strlen(source)) != size) {
        PyErr_Clear();
        return {};
    }
    const char* start = source;
    while (*start == ' ' || *start == '\t') ++start;  // as eval strips a text's leading blanks
    object kept;
    switch (compile_without_warnings(start, flags, kept)) {
        case Compiled::not_kept:
            return {};
        case Compiled::fresh_each_time:
            kept = py::none();
            break;
        case Compiled::kept: {
            Py_ssize_t name_size = size - (start - source);
            if (is_plain_name(start, name_size)) {
                Py_ssize_t n = 0;
                while (n < name_size && start[n] != ' ' && start[n] != '\t') ++n;
                object name = tarnis::steal(PyUnicode_FromStringAndSize(start, n));
                PyUnicode_InternInPlace(&name.ptr());
                kept = tuple_of({kept, name});
            }
            break;
        }
    }
    if (p.compiled_count >= max_compiled_expressions) {
        p.compiled_expressions.clear();
        p.compiled_count = 0;
        table = nullptr;
    }
    if (!table) {
        p.compiled_expressions.emplace_back(flags.cf_flags, tarnis::steal(PyDict_New()));
        table = p.compiled_expressions.back().second.ptr();
    }
    tarnis::check(PyDict_SetItem(table, code.ptr(), kept.ptr()));
    ++p.compiled_count;
    return remember(entry_of(kept.ptr()));
}

// The value of eval(code, globals, ns) for a text that is one plain name, as eval gives it: the
// `__builtins__` entry that eval makes first, then the "exec" audit event that eval raises for a
// code object, then the name looked up in ns, in globals and in the builtins the frame takes from
// globals; where the name is found nowhere, or a trace or profile function or a monitoring tool would
// see eval's run of the code, the code object runs as eval runs it once the event is raised. Null, with no event raised, when
// eval itself must run: a mapping is not exactly a dict (its look-up may run code of its own).
object plain_name_value(const Expression& e, handle globals, handle ns) {
    if (!PyDict_CheckExact(globals.ptr()) || !PyDict_CheckExact(ns.ptr())) return {};
    PyObject* builtins_key = S(strs::__builtins__).ptr();
    if (!tarnis::check(PyDict_Contains(globals.ptr(), builtins_key)))
        tarnis::check(PyDict_SetItem(globals.ptr(), builtins_key, PyEval_GetBuiltins()));
    if (PySys_Audit("exec", "O", e.code) < 0) tarnis::throw_error();
    auto run = [&] { return tarnis::steal(PyEval_EvalCode(e.code, globals.ptr(), ns.ptr())); };
    if (tarnis::run_is_observed(reinterpret_cast<PyCodeObject*>(e.code))) return run();
    PyObject* value = nullptr;
    if (tarnis::check(PyDict_GetItemRef(ns.ptr(), e.name, &value)) ||
        tarnis::check(PyDict_GetItemRef(globals.ptr(), e.name, &value)))
        return tarnis::steal(value);
    PyObject* raw = nullptr;
    if (!tarnis::check(PyDict_GetItemRef(globals.ptr(), builtins_key, &raw))) return run();
    object builtins = tarnis::steal(raw);
    PyObject* mapping = PyModule_Check(raw) ? PyModule_GetDict(raw) : raw;
    if (!mapping || !PyDict_CheckExact(mapping)) return run();
    if (!tarnis::check(PyDict_GetItemRef(mapping, e.name, &value))) return run();
    return tarnis::steal(value);
}

object eval_code(handle self, handle code, handle ns, handle pos) {
    try {
        object globals = tarnis::cached_attr(priv().default_namespace_read, self, S(strs::default_namespace));
        try {
            static PyObject* const eval = mod().builtin("eval").ptr();
            Expression e = expression_code(code);
            if (e.name) {
                object value = plain_name_value(e, globals, ns);
                if (value) return value;
            }
            PyObject* args[] = {e.code ? e.code : code.ptr(), globals.ptr(), ns.ptr()};
            return tarnis::steal(PyObject_Vectorcall(eval, args, 3, nullptr));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_SyntaxError)) throw;
            object replacement =
                tarnis::steal(PyObject_CallOneArg(PyExc_SyntaxError, percent("invalid syntax in expression: %s", code).ptr()));
            PyException_SetContext(replacement.ptr(), Py_NewRef(e.value().ptr()));
            raise_object(replacement);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        annotate(self, e, message_or_text(e.value()), pos);
        throw;
    }
}

// exec(code, globals, ns): statements compiled with the caller's compiler flags, or a code object run.
void exec_code(handle code, handle globals, handle ns) {
    if (!PyDict_Check(globals.ptr()))
        tarnis::raise(PyExc_TypeError, "exec() globals must be a dict, not %.100s", Py_TYPE(globals.ptr())->tp_name);
    if (!ns.is_none() && !PyMapping_Check(ns.ptr())) tarnis::raise(PyExc_TypeError, "locals must be a mapping");
    if (!tarnis::check(PyDict_Contains(globals.ptr(), S(strs::__builtins__).ptr())))
        tarnis::check(PyDict_SetItem(globals.ptr(), S(strs::__builtins__).ptr(), PyEval_GetBuiltins()));
    if (PyCode_Check(code.ptr())) {
        tarnis::steal(PyEval_EvalCode(code.ptr(), globals.ptr(), ns.ptr()));
        return;
    }
    const char* source = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(code.ptr())) {
        source = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
        if (!source) tarnis::throw_error();
    } else if (PyBytes_Check(code.ptr())) {
        source = PyBytes_AS_STRING(code.ptr());
        size = PyBytes_GET_SIZE(code.ptr());
    } else {
        tarnis::raise(PyExc_TypeError, "exec() arg 1 must be a string, bytes or code object");
    }
    if (static_cast<Py_ssize_t>(strlen(source)) != size)
        tarnis::raise(PyExc_SyntaxError, "source code string cannot contain null bytes");
    PyCompilerFlags flags = _PyCompilerFlags_INIT;
    flags.cf_flags = PyCF_SOURCE_IS_UTF8;
    PyEval_MergeCompilerFlags(&flags);
    tarnis::steal(PyRun_StringFlags(source, Py_file_input, globals.ptr(), ns.ptr(), &flags));
}

void exec_method(handle self, handle code, handle ns, handle pos) {
    try {
        exec_code(code, tarnis::cached_attr(priv().default_namespace_read, self, S(strs::default_namespace)), ns);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        object args = tarnis::attr(e.value(), S(strs::args));
        annotate(self, e, tarnis::truth(args) ? item(args, 0) : object(py::none()), pos);
        throw;
    }
}

object bytes_of(handle value) {
    return tarnis::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), value.ptr()));
}

// A Unicode error for a value that cannot be converted because no encoding is set:
// the whole value is the failing range and the message is the reason.
[[noreturn]] void no_encoding_error(PyObject* type, handle value, const char* format) {
    object reason = percent(format, tuple_of({value}));
    object length = py::int_(tarnis::length(value));
    raise_object(tarnis::steal(PyObject_CallFunctionObjArgs(type, S(strs::none_encoding).ptr(), value.ptr(),
                                                            py::int_(0).ptr(), length.ptr(), reason.ptr(), nullptr)));
}

// str(value): for an exact int that fits in a long long its decimal digits, written here.
object text_of(handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow) {
            char digits[24];
            Py_ssize_t size = std::to_chars(digits, digits + sizeof digits, n).ptr - digits;
            // One character: the interpreter's shared one-character str.
            if (size == 1) return tarnis::steal(PyUnicode_FromStringAndSize(digits, 1));
            object text = tarnis::steal(PyUnicode_New(size, 127));
            memcpy(PyUnicode_1BYTE_DATA(text.ptr()), digits, size);
            return text;
        }
    }
    return tarnis::steal(PyObject_Str(value.ptr()));
}

object repr_value(handle self, handle value_in, handle pos) {
    if (value_in.is_none()) return mod().empty_str;
    object value = py::reinterpret_borrow<object>(value_in);
    try {
        if (tarnis::cached_truth(priv().unicode_read, self, S(strs::_unicode))) {
            try {
                value = text_of(value);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_UnicodeDecodeError)) throw;
                value = bytes_of(value);
            }
        } else {
            if (!PyUnicode_Check(value.ptr())) value = global(S(strs::coerce_text))(value);
            if (PyUnicode_Check(value.ptr())) {
                object encoding = tarnis::cached_attr(priv().encoding_read, self, S(strs::default_encoding));
                if (tarnis::truth(encoding)) value = tarnis::call_method(value, S(strs::encode), encoding);
            }
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        annotate(self, e, message_or_text(e.value()), pos);
        throw;
    }
    bool unicode = tarnis::cached_truth(priv().unicode_read, self, S(strs::_unicode));
    if (unicode && PyBytes_Check(value.ptr())) {
        object encoding = tarnis::cached_attr(priv().encoding_read, self, S(strs::default_encoding));
        if (!tarnis::truth(encoding))
            no_encoding_error(PyExc_UnicodeDecodeError, value,
                              "Cannot decode bytes value %r into unicode (no default_encoding provided)");
        try {
            return tarnis::call_method(value, S(strs::decode), encoding);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            handle error = e.value();
            object reason = tarnis::steal(
                PyNumber_Add(tarnis::attr(error, S(strs::reason)).ptr(), percent(" in string %r", tuple_of({value})).ptr()));
            object replacement = tarnis::steal(PyObject_CallFunctionObjArgs(
                PyExc_UnicodeDecodeError, tarnis::attr(error, S(strs::encoding)).ptr(),
                tarnis::attr(error, S(strs::object)).ptr(), tarnis::attr(error, S(strs::start)).ptr(),
                tarnis::attr(error, S(strs::end)).ptr(), reason.ptr(), nullptr));
            PyException_SetContext(replacement.ptr(), Py_NewRef(error.ptr()));
            raise_object(replacement);
        }
    }
    if (!unicode && PyUnicode_Check(value.ptr())) {
        object encoding = tarnis::cached_attr(priv().encoding_read, self, S(strs::default_encoding));
        if (!tarnis::truth(encoding))
            no_encoding_error(PyExc_UnicodeEncodeError, value,
                              "Cannot encode unicode value %r into bytes (no default_encoding provided)");
        return tarnis::call_method(value, S(strs::encode), encoding);
    }
    return value;
}

object add_line_info(handle self, handle msg, handle pos) {
    object text = percent("%s at line %s column %s", tuple_of({msg, item(pos, 0), item(pos, 1)}));
    object name = tarnis::attr(self, S(strs::name));
    if (tarnis::truth(name)) text = tarnis::steal(PyNumber_InPlaceAdd(text.ptr(), percent(" in file %s", name).ptr()));
    return text;
}

}  // namespace

void call_interpret_codes(handle self, handle codes, handle ns, handle out, handle defs) {
    by_name_void(priv().own_interpret_codes, self, S(strs::_interpret_codes), interpret_codes, codes, ns, out, defs);
}

void add_interpreter_methods(tarnis::ClassBuilder& cb) {
    cb.method("_interpret_codes(self, codes, ns, out, defs)", interpret_codes);
    cb.method("_interpret_code(self, code, ns, out, defs)", interpret_code);
    cb.method("_interpret_for(self, vars, expr, content, ns, out, defs)", interpret_for);
    cb.method("_interpret_if(self, parts, ns, out, defs)", interpret_if);
    cb.method("_eval(self, code, ns, pos)", eval_code);
    cb.method("_exec(self, code, ns, pos)", exec_method);
    cb.method("_repr(self, value, pos)", repr_value);
    cb.method("_add_line_info(self, msg, pos)", add_line_info);
}

}  // namespace quillet
