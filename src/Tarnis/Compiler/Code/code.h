// Shared declarations of Tarnis.Compiler.Code: the module's private references and the per-file set-up steps.
#pragma once

#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/types.h"

#include "../../Ropewalk/ropewalk_object.h"
#include "../Glossal/own_functions.h"

#include <array>

namespace code {

namespace py = tarnis::py;
using py::handle;
using py::object;
using tarnis::Call;
using tarnis::Module;
using tarnis::ropewalk::RopewalkObject;
using tarnis::ropewalk::RopewalkVTable;

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    // Standard and in-system modules (body steps 1-9).
    object hashlib, json, operator_, os, re, shutil, textwrap;
    object Template, partial, wraps, closing, defaultdict;
    object Quelvast, Traskell, Pellorin, Glossal, Kitbag, SourceDescriptor;
    // The functions Glossal made, as it left them for other modules; null: every use calls through the look-up.
    const tarnis::glossal::OwnFunctions* glossal_own = nullptr;

    // Taken from Tarnis.Ropewalk before the body runs.
    PyTypeObject* rope_type = nullptr;
    RopewalkVTable* rope_vtab = nullptr;
    PyObject** StringIO = nullptr;
    // io.StringIO and the definition of its built-in write, for putln's joined write.
    PyTypeObject* string_io_type = nullptr;
    const PyMethodDef* string_io_write = nullptr;

    // Extension types, in creation order.
    PyTypeObject* abstract_utility_code_type = nullptr;
    PyTypeObject* utility_code_base_type = nullptr;
    PyTypeObject* utility_code_type = nullptr;
    PyTypeObject* funcstate_type = nullptr;
    PyTypeObject* py_object_const_type = nullptr;
    PyTypeObject* string_const_type = nullptr;
    PyTypeObject* py_string_const_type = nullptr;
    PyTypeObject* writer_type = nullptr;
    PyTypeObject* orvel_writer_type = nullptr;
    PyTypeObject* ovx_writer_type = nullptr;
    // Closure and generator records.
    PyTypeObject* funccontext_scope_type = nullptr;
    PyTypeObject* label_interceptor_scope_type = nullptr;
    PyTypeObject* indenter_scope_type = nullptr;

    // Shared objects made once.
    object no_marker;           // the (None, 0) marker record
    object names_taken_default;  // the shared empty set of FunctionState

    // Compiled patterns and lookup tables of the constant pools (body steps 13, 28, 31).
    object match_identifier_text, match_identifier_bytes, find_alnum_runs, split_c_string_chars;
    object cleanup_level_for_type;
    // NumConst and its __init__ as made: while both stand, the pool fills a new entry's attributes directly.
    object num_const_class, num_const_init;

    // The built-in methods that an interpreter-level override replaces.
    const tarnis::FunctionSpec* spec_write = nullptr;
    const tarnis::FunctionSpec* spec_write_to_buffer = nullptr;
    const tarnis::FunctionSpec* spec_put = nullptr;
    const tarnis::FunctionSpec* spec_put_safe = nullptr;
    const tarnis::FunctionSpec* spec_putln = nullptr;
};
// Lives until the process ends, like the module itself.
inline Private& priv() {
    static Private* p = new Private;  // never destroyed: outlives the interpreter
    return *p;
}

inline bool debug() { return tarnis::this_module().debug; }
inline object global(handle name) { return tarnis::this_module().global(name); }

// str(obj): a str unchanged, anything else through its string conversion.
inline object text_of(handle obj) { return tarnis::steal(PyObject_Str(obj.ptr())); }
// a + b for two str objects.
inline object concat(handle a, handle b) { return tarnis::steal(PyUnicode_Concat(a.ptr(), b.ptr())); }
// str() of an exact int, without the interpreter's general conversion for values that fit a long long.
object int_text(handle number);
// The decimal digits of an int that fits in a long long, written backwards to end (24 bytes hold any);
// the start, or null when it does not fit.
char* digits_of(PyObject* number, char* end);
// "%d" of an integer, or of any object through its integer conversion.
object decimal(handle number);
// text.count(sub), with the str fast path.
Py_ssize_t count_in(handle text, handle sub);
// The occurrences of one character in an exact str.
Py_ssize_t count_char_in(PyObject* str, Py_UCS4 ch);
// The braces of one-byte text and whether it holds a line break ("\n" or "\r").
struct LineScan {
    Py_ssize_t opening = 0, closing = 0;
    bool breaks = false;
};
void scan_long_line(const Py_UCS1* text, Py_ssize_t n, LineScan& scan);
// 1: "{", 2: "}", 4: a line break; most characters are none of these.
inline constexpr auto line_marks = [] {
    std::array<unsigned char, 256> t{};
    t['{'] = 1;
    t['}'] = 2;
    t['\n'] = t['\r'] = 4;
    return t;
}();
inline void scan_line(const Py_UCS1* text, Py_ssize_t n, LineScan& out) {
    if (n >= 16) return scan_long_line(text, n, out);
    LineScan scan;  // local: stores through the text's character pointer could alias `out`
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (unsigned char m = line_marks[text[i]]) {
            scan.opening += m == 1;
            scan.closing += m == 2;
            scan.breaks |= m == 4;
        }
    }
    out = scan;
}
// n references to item appended to an exact list: stored in place while the list has room, as
// PyList_Append stores them, else by PyList_Append.
inline void append_copies(PyObject* list, PyObject* item, Py_ssize_t n) {
    auto* l = reinterpret_cast<PyListObject*>(list);
    Py_ssize_t size = Py_SIZE(l);
    if (n > 0 && size + n <= l->allocated) {
        for (Py_ssize_t i = 0; i < n; ++i) l->ob_item[size + i] = Py_NewRef(item);
        Py_SET_SIZE(l, size + n);
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyList_Append(list, item) < 0) tarnis::throw_error();
}
// An integer (by its __index__) as a Py_ssize_t; OverflowError beyond the range.
Py_ssize_t ssize_of(handle value);
// format % (args...), the interpreter's %-formatting.
object formatted(handle format, std::initializer_list<handle> args);
// format % value, exactly as the interpreter's operator: a tuple value gives the arguments.
object percent_formatted(handle format, handle value);
// Joins the pieces (str objects or texts) without separator.
object join(std::initializer_list<handle> pieces);
object join_array(PyObject* const* pieces, size_t count);
object join_list(handle list);
// The body of a C string literal of a text: backslash, quote and control characters escaped,
// and each "??" pair that could start a trigraph written as octal escapes.
object c_string_literal_body(handle text);
// Replaces "*/" and "/*" so that the text cannot end or open a C comment.
object neutralise_comment_delimiters(handle text);

// `from <module> import <name>`, and the same relative to this module (Kandrel, Hobrinet, Vostrane at the call).
using tarnis::import_from;
object import_relative(handle package, handle name, int level);

// --- set-up steps, each in the file that owns the classes ----------------------

void create_utility_code_types(Module& m);
void create_funcstate_type(Module& m);
void create_writer_type(Module& m);
void create_orvel_writer_type(Module& m);
void create_ovx_writer_type(Module& m);
void create_record_types(Module& m);
void create_string_entry_types(Module& m);
void create_num_const_class(Module& m);
void create_global_state_class(Module& m);
// Template-rendered, lazy and include code (body steps 14, 22-23 and 24).
void create_include_code_class(Module& m);
void create_quillet_utility_code_class(Module& m);  // sub_quillet, then QuilletUtilityCode
void create_lazy_utility_code_class(Module& m);

void bind_compression_algorithms(Module& m);
void bind_cleanup_levels(Module& m);
void bind_string_entry_patterns(Module& m);
void bind_c_string_splitter(Module& m);
void bind_funcstate_methods(Module& m);
void bind_funccontext_property(Module& m);
void bind_code_config(Module& m);
void bind_writer_methods(Module& m);
void bind_orvel_writer_methods(Module& m);
void bind_ovx_writer_methods(Module& m);
void bind_indent_chunk(Module& m);
void bind_closure_temp_allocator(Module& m);

}  // namespace code
