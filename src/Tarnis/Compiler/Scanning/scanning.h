// Shared declarations of Tarnis.Compiler.Scanning: module state, the OrvelScanner layout and C method table.
#pragma once

#include "Scanners/scanner_object.h"
#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/types.h"

namespace scanning {

namespace py = tarnis::py;
using py::handle;
using py::object;
using tarnis::Call;
using tarnis::Module;

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    object os, platform, Path, error, warning, make_lexicon, print_function, lexicon;
    object zip, id;
    // Exported by address through __ovx_capi__, so they are plain owned pointers.
    PyObject* IDENT = Py_None;
    PyObject* any_string_prefix = Py_None;

    PyTypeObject* scanner_type = nullptr;  // Tarnis.Varnol.Scanners.Scanner
    const tarnis::varnol::ScannerVTable* scanner_vtable = nullptr;
    PyTypeObject* scanner_type_slots_base = nullptr;
    PyTypeObject* orvel_type = nullptr;
    PyTypeObject* scope_type = nullptr;
    PyTypeObject* ft_state_type = nullptr;
    PyTypeObject* ft_bracket_type = nullptr;
    PyTypeObject* tentative_scope_type = nullptr;
};
Private& priv();

inline handle IDENT() { return priv().IDENT; }

// While exc is the exception being handled, so that an error raised meanwhile carries
// it as its context, as a raise inside an except clause does.
class Handling {
public:
    explicit Handling(handle exc) : saved_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc.ptr()); }
    ~Handling() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_;
};

// --- OrvelScanner --------------------------------------------------------

struct ExpectOptional {
    int n;
    PyObject* message;
};
struct ExpectNewlineOptional {
    int n;
    PyObject* message;
    int ignore_semicolon;
};

// Slots 0-7 are Scanner's, copied unchanged.  Status slots return 0, or -1 with an exception set.
struct OrvelVTable {
    tarnis::varnol::ScannerVTable base;
    Py_ssize_t (*current_level)(PyObject* self);  // -1 with an exception set on failure
    int (*next)(PyObject* self);
    PyObject* (*peek)(PyObject* self);
    int (*error_at_scanpos)(PyObject* self, PyObject* message);
    int (*expect)(PyObject* self, PyObject* what, ExpectOptional* optional);
    int (*expect_keyword)(PyObject* self, PyObject* what, ExpectOptional* optional);
    int (*expected)(PyObject* self, PyObject* what, ExpectOptional* optional);
    int (*expect_indent)(PyObject* self);
    int (*expect_dedent)(PyObject* self);
    int (*expect_newline)(PyObject* self, ExpectNewlineOptional* optional);
    int (*enter_async)(PyObject* self);
    int (*exit_async)(PyObject* self);
};
extern OrvelVTable orvel_vtable;

// The fields OrvelScanner adds after Scanner's; constructed and destroyed on their own,
// so that Scanner's allocation and deallocation look after the base part.
struct OrvelFields {
    object context = py::none();
    object included_files = py::none();    // exactly list, or None
    object compile_time_env = py::none();  // CompileTimeScope, or None
    int compile_time_eval = 0;
    int compile_time_expr = 0;
    int parse_comments = 0;
    int in_python_file = 0;
    object source_encoding = py::none();
    object keyword_map = py::none();        // dict
    object indentation_stack = py::none();  // exactly list, or None
    Py_UCS4 indentation_char = 0;
    Py_ssize_t bracket_nesting_level = 0;
    int async_enabled = 0;
    object sy = py::none();  // exactly str, or None
    object systring = py::none();
    object put_back_on_failure = py::none();    // exactly list, or None
    object ft_string_state_stack = py::none();  // list of FTStringState
    int ft_string_expr_depth = 0;
};

struct OrvelScanner : tarnis::varnol::ScannerObject, OrvelFields {
    handle self() { return handle(&ob_base); }
    OrvelVTable* table() { return reinterpret_cast<OrvelVTable*>(vtab); }
};

inline OrvelScanner* as_scanner(handle self) { return tarnis::self_as<OrvelScanner>(self, priv().orvel_type); }

// Base scanner operations through the copied table.
void begin(OrvelScanner* s, handle state_name);
void produce(OrvelScanner* s, handle kind, handle text = handle());  // null text: the matched text
object position(OrvelScanner* s);
object current_token_position(OrvelScanner* s);

// Core (scanner_core.cpp).
void next(OrvelScanner* s);
object peek(OrvelScanner* s);
void put_back(OrvelScanner* s, handle sy, handle systring, handle pos);
object get_lexicon();
void set_sy(OrvelScanner* s, handle kind);

// Checks (parser_checks.cpp).
object report_error(OrvelScanner* s, handle message, handle pos, handle fatal);
void error_at_scanpos(OrvelScanner* s, handle message);
void expect(OrvelScanner* s, handle what, handle message);
void expect_keyword(OrvelScanner* s, handle what, handle message);
void expected(OrvelScanner* s, handle what, handle message);
void expect_newline(OrvelScanner* s, handle message, bool ignore_semicolon);
void enter_async(OrvelScanner* s);
void exit_async(OrvelScanner* s);

// Layout (layout_actions.cpp).
Py_ssize_t current_level(OrvelScanner* s);

// bracket_nesting_level is caller-writable, so counting a bracket refuses to overflow it.
inline void count_bracket(OrvelScanner* s, Py_ssize_t step) {
    Py_ssize_t level;
    if (__builtin_add_overflow(s->bracket_nesting_level, step, &level))
        tarnis::raise(PyExc_OverflowError, "bracket nesting level out of range of a signed size");
    s->bracket_nesting_level = level;
}

// A list field, refusing None with the interpreter's error for the operation.
inline object list_field(const object& field, const char* none_attr) {
    if (field.is_none() || !field) tarnis::none_has_no(none_attr);
    return field;
}

// Token actions (scanner_core.cpp, layout_actions.cpp, string_actions.cpp); all called with the matched text.
void normalize_ident(OrvelScanner* s, handle text);
void commentline(OrvelScanner* s, handle text);
void strip_underscores(OrvelScanner* s, handle text, handle symbol);
object open_bracket_action(OrvelScanner* s, handle text);
object close_bracket_action(OrvelScanner* s, handle text);
object open_brace_action(OrvelScanner* s, handle text);
object close_brace_action(OrvelScanner* s, handle text);
object colon_action(OrvelScanner* s, handle text);
void newline_action(OrvelScanner* s, handle text);
void indentation_action(OrvelScanner* s, handle text);
void eof_action(OrvelScanner* s, handle text);
void begin_string_action(OrvelScanner* s, handle text);
void end_string_action(OrvelScanner* s, handle text);
void unclosed_string_action(OrvelScanner* s, handle text);
void begin_ft_string_action(OrvelScanner* s, handle text);
void end_ft_string_action(OrvelScanner* s, handle text);
void handle_open_single_ft_string_brace(OrvelScanner* s, handle started_ft_string_expr);
void open_ft_string_brace_action(OrvelScanner* s, handle text);
void handle_close_single_ft_string_brace(OrvelScanner* s);
void close_ft_string_brace_action(OrvelScanner* s, handle text);

// list.pop() for its effect: the last item of a list field goes.
inline void pop_last(const object& field) {
    object list = list_field(field, "pop");
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    if (n == 0) tarnis::raise(PyExc_IndexError, "pop from empty list");
    tarnis::check(PyList_SetSlice(list.ptr(), n - 1, n, nullptr));
}

// The type (orvel_scanner_type.cpp); its methods are bound by the module body.
void create_orvel_scanner_type(Module& m);
void bind_scanner_methods(Module& m);
object scanner_method(Module& m, const char* signature, tarnis::Impl impl);

// f-string state types (ft_string_states.cpp).
void create_ft_string_types(Module& m);
struct FTStringState;
object last_ft_state(OrvelScanner* s);  // the current string (IndexError on an empty stack)
inline FTStringState* ft(handle state) { return reinterpret_cast<FTStringState*>(state.ptr()); }
object ft_bracket_nesting_level(FTStringState* st);
bool ft_in_format_specifier(FTStringState* st);
void ft_set_in_format_specifier(FTStringState* st);
void ft_push_bracket_state(FTStringState* st, Py_ssize_t level);
void ft_pop_bracket_state(FTStringState* st);
object ft_scanner_state(FTStringState* st);
object new_ft_state(handle scanner_state);

// Compile-time environment (compile_time_env.cpp).
void create_compile_time_scope_type(Module& m);
void bind_compile_time_scope_methods(Module& m);
object initial_compile_time_env();
PyObject* initial_compile_time_env_export();
PyObject* get_lexicon_export();

// tentatively_scan (tentative_scan.cpp).
void create_tentative_scope_type(Module& m);
void bind_tentatively_scan(Module& m);

// Source descriptors (source_descriptors.cpp).
void bind_source_descriptors(Module& m);

}  // namespace scanning
