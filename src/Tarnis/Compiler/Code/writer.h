// The records and C method tables of CCodeWriter (13 slots) and FunctionState (8 slots), and calls through them.
//
// Every table entry returns a new reference (None for "nothing") or null with
// the interpreter's error set; handle_refnanny returns nothing and leaves an
// error set for the caller to test.  The inline helpers below call through an
// object's table and turn a failure into py::error_already_set, so C++ code of
// this module (and of the emitters) reads as plain calls and still honours an
// interpreter-level override of the five overridable entries.
#pragma once

#include "code.h"
#include "tarnis/cached_reads.h"
#include "tarnis/overrides.h"

#include <cstdint>
#include <string>
#include <type_traits>

namespace code {

struct WriterVTable;
struct FunctionStateVTable;
extern WriterVTable writer_vtable;
extern FunctionStateVTable funcstate_vtable;

struct WriterObject : tarnis::ObjectBase {
    WriterObject() : vtab(&writer_vtable) {}
    WriterVTable* vtab;
    object buffer;          // Ropewalk
    object pyclass_stack;   // list
    object globalstate;
    object funcstate;       // FunctionState or None
    object code_config;
    object last_pos;        // the position mark_pos left for the next line, or None
    object last_trace;      // its trace flag
    object last_marked_pos;  // (descriptor, line, column) or None
    Py_ssize_t level = 0;
    Py_ssize_t call_level = 0;
    int bol = 0;
};

// The flags and switches read on every call (of types, entries, scopes, the configuration).
using tarnis::attr_of;
using tarnis::flag_of;

// The override flag: C-level callers pass dispatch, the interpreter-level entry skip_dispatch.
enum Dispatch : int { dispatch = 0, skip_dispatch = 1 };

struct WriterVTable {
    void (*handle_refnanny)(WriterObject* self, PyObject* type, int nanny);
    PyObject* (*write)(WriterObject* self, PyObject* s, int skip);
    PyObject* (*_write_lines)(WriterObject* self, PyObject* s);
    PyObject* (*_write_to_buffer)(WriterObject* self, PyObject* s, int skip);
    PyObject* (*put_multilines)(WriterObject* self, PyObject* code);
    PyObject* (*put)(WriterObject* self, PyObject* code, int skip);
    PyObject* (*put_safe)(WriterObject* self, PyObject* code, int skip);
    // code and safe may be null: their defaults ("" and False) apply.
    PyObject* (*putln)(WriterObject* self, PyObject* code, PyObject* safe, int skip);
    PyObject* (*emit_marker)(WriterObject* self);
    PyObject* (*_build_marker)(WriterObject* self, PyObject* pos);
    PyObject* (*increase_indent)(WriterObject* self);
    PyObject* (*decrease_indent)(WriterObject* self);
    PyObject* (*indent)(WriterObject* self);
};

struct FunctionStateObject : tarnis::ObjectBase {
    FunctionStateObject() : vtab(&funcstate_vtable) {}
    FunctionStateVTable* vtab;
    object names_taken;
    object owner;
    object scope;
    object error_label;
    uint64_t label_counter = 0;
    object labels_used;
    object return_label;
    object continue_label;
    object break_label;
    object yield_labels;
    object return_from_error_cleanup_label;
    object exc_vars;
    object current_except;
    int can_trace = 0;
    int gil_owned = 0;
    object temp_declarations_writer;
    object temps_allocated;  // list of (name, type, manage_ref, static)
    object temps_free;       // dict: (type, manage_ref) -> (reuse list, free set)
    object temps_pool_key;   // dict: name -> (type, manage_ref)
    object temps_zombie;     // set of names
    object temps_static;     // dict: name -> static flag of the temporary's declaration
    uint64_t temps_count = 0;
    object temp_collectors;  // list of sets
    object closure_temps;
    int declares_error_position = 0;
    int uses_error_indicator = 0;
    int error_without_exception = 0;
    int has_except_star = 0;
    int needs_refnanny = 0;
};

struct FunctionStateVTable {
    PyObject* (*new_label)(FunctionStateObject* self, PyObject* name);  // name may be null: None
    PyObject* (*get_loop_labels)(FunctionStateObject* self);
    PyObject* (*set_loop_labels)(FunctionStateObject* self, PyObject* labels);
    PyObject* (*get_all_labels)(FunctionStateObject* self);
    PyObject* (*set_all_labels)(FunctionStateObject* self, PyObject* labels);
    PyObject* (*start_collecting_temps)(FunctionStateObject* self);
    PyObject* (*stop_collecting_temps)(FunctionStateObject* self);
    PyObject* (*temps_in_use)(FunctionStateObject* self);
};

// --- calls through the tables ---------------------------------------------------

namespace slot {
inline object done(PyObject* r) { return tarnis::steal(r); }
inline void handle_refnanny(WriterObject* w, handle type, int nanny = 1) {
    w->vtab->handle_refnanny(w, type.ptr(), nanny);
    if (PyErr_Occurred()) tarnis::throw_error();
}
inline void write(WriterObject* w, handle s) { done(w->vtab->write(w, s.ptr(), dispatch)); }
inline void write_lines(WriterObject* w, handle s) { done(w->vtab->_write_lines(w, s.ptr())); }
inline void write_to_buffer(WriterObject* w, handle s) { done(w->vtab->_write_to_buffer(w, s.ptr(), dispatch)); }
inline void put_multilines(WriterObject* w, handle code) { done(w->vtab->put_multilines(w, code.ptr())); }
inline void put(WriterObject* w, handle code) { done(w->vtab->put(w, code.ptr(), dispatch)); }
inline void put_safe(WriterObject* w, handle code) { done(w->vtab->put_safe(w, code.ptr(), dispatch)); }
inline void putln(WriterObject* w, handle code = handle(), handle safe = handle()) {
    done(w->vtab->putln(w, code.ptr(), safe.ptr(), dispatch));
}
inline void emit_marker(WriterObject* w) { done(w->vtab->emit_marker(w)); }
inline object build_marker(WriterObject* w, handle pos) { return done(w->vtab->_build_marker(w, pos.ptr())); }
inline void increase_indent(WriterObject* w) { done(w->vtab->increase_indent(w)); }
inline void decrease_indent(WriterObject* w) { done(w->vtab->decrease_indent(w)); }
inline void indent(WriterObject* w) { done(w->vtab->indent(w)); }

inline object new_label(FunctionStateObject* f, handle name = handle()) {
    return done(f->vtab->new_label(f, name.ptr()));
}
inline object get_loop_labels(FunctionStateObject* f) { return done(f->vtab->get_loop_labels(f)); }
inline void set_loop_labels(FunctionStateObject* f, handle labels) { done(f->vtab->set_loop_labels(f, labels.ptr())); }
inline object get_all_labels(FunctionStateObject* f) { return done(f->vtab->get_all_labels(f)); }
inline void set_all_labels(FunctionStateObject* f, handle labels) { done(f->vtab->set_all_labels(f, labels.ptr())); }
inline void start_collecting_temps(FunctionStateObject* f) { done(f->vtab->start_collecting_temps(f)); }
inline object stop_collecting_temps(FunctionStateObject* f) { return done(f->vtab->stop_collecting_temps(f)); }
inline object temps_in_use(FunctionStateObject* f) { return done(f->vtab->temps_in_use(f)); }
}  // namespace slot

// --- objects of this module -----------------------------------------------------

inline WriterObject* as_writer(handle h) { return reinterpret_cast<WriterObject*>(h.ptr()); }
inline FunctionStateObject* as_funcstate(handle h) { return reinterpret_cast<FunctionStateObject*>(h.ptr()); }
inline handle self_of(WriterObject* w) { return handle(reinterpret_cast<PyObject*>(w)); }
inline handle self_of(FunctionStateObject* f) { return handle(reinterpret_cast<PyObject*>(f)); }
inline bool is_writer(handle h) { return PyObject_TypeCheck(h.ptr(), priv().writer_type); }
inline bool is_funcstate(handle h) { return PyObject_TypeCheck(h.ptr(), priv().funcstate_type); }

// The writer's function state for C-level access; None raises the attribute error of None.
FunctionStateObject* funcstate_of(WriterObject* w, const char* attribute);
// The buffer node the writer appends to; a cleared field raises the attribute error of None.
RopewalkObject* buffer_of(object& buffer, const char* attribute);

// The overridable entries look their own name up first (find_override), each
// with a cache of its own that remembers the answer for the writer's class.
object override_of(WriterObject* w, tarnis::OverrideCache& cache, handle name, const tarnis::FunctionSpec* own);
struct EntryCaches {
    tarnis::OverrideCache write, write_to_buffer, put, put_safe, putln;
};
inline EntryCaches& entry_caches() {
    static EntryCaches* caches = new EntryCaches;  // never destroyed: outlives the interpreter
    return *caches;
}

// The overridable entries as bits of one set.
enum OwnEntry : unsigned { own_write = 1, own_write_to_buffer = 2, own_put = 4, own_put_safe = 8, own_putln = 16 };
// Which entries the interpreter's look-up on writers of one type finds as the class's own functions,
// decided while the type's stamp holds: a change to the class itself, a base or their dictionaries
// makes the next call decide again.
struct EntryDecision {
    tarnis::TypeStamp stamp;
    unsigned own = 0;             // OwnEntry bits
    bool instance_attrs = false;  // its objects may hold attributes of their own: asked at every call
};
struct EntryDecisions {
    static constexpr int kept = 4;  // the types seen last, the latest first
    EntryDecision types[kept];
};
extern constinit EntryDecisions entry_decisions;
// The decision for `type`, made now or found among those kept (moved to the front).
EntryDecision decide_entries(PyTypeObject* type);
// Whether the writer holds no attribute of its own under any of the entries' names.
bool lacks_own_entries(WriterObject* w, unsigned entries);
// Whether C-level calls of all the `entries` would run the class's own bodies: nothing overrides
// them on the writer's class, its bases or the writer itself.  Runs no interpreter code (but an
// instance dictionary key's __eq__).
inline __attribute__((always_inline)) bool entries_run_own(WriterObject* w, unsigned entries) {
    PyTypeObject* type = Py_TYPE(self_of(w).ptr());
    auto runs = [&](const EntryDecision& d) {
        return (d.own & entries) == entries && (!d.instance_attrs || lacks_own_entries(w, entries));
    };
    const EntryDecision& first = entry_decisions.types[0];
    return first.stamp.holds(type) ? runs(first) : runs(decide_entries(type));
}
// put's brace rule for a line: what the level changes by before the line is written and after it.
struct BraceStep {
    Py_ssize_t before = 0, after = 0;
};
// `opening` minus `closing` braces in the line; `starts_with_closing()` is asked only when it decides.
template <class StartsWithClosing>
BraceStep brace_step(Py_ssize_t opening_minus_closing, bool closing, StartsWithClosing&& starts_with_closing) {
    Py_ssize_t dl = opening_minus_closing;
    if (dl > 0) return {0, dl};
    if (dl < 0) return {dl, 0};
    if (closing && starts_with_closing()) return {-1, 1};
    return {};
}
// The brace step of an exact str.
BraceStep brace_step_of_str(PyObject* s);
// putln's line (directive and marker may be null) written to the stream in one call when
// nothing can tell that from the separate pieces; false, with nothing done, otherwise.
// marker: the text of a source marker that _write_lines would write just before the line.
bool put_joined_line(WriterObject* self, handle directive, handle code, bool safe, handle marker = handle());
// The node's stream when the writer's own _write_to_buffer writes to it unobserved: the
// entry is not overridden, the node's write is the built-in write of an exact io.StringIO
// and its markers an exact list (both borrowed from the node); false otherwise.
struct Stream {
    PyObject* write = nullptr;
    PyObject* markers = nullptr;
};
inline bool is_builtin_stringio_write(PyObject* write) {
    const Private& p = priv();
    if (!p.string_io_write || !PyCFunction_Check(write)) return false;
    auto* f = reinterpret_cast<PyCFunctionObject*>(write);
    return f->m_ml == p.string_io_write && f->m_self && Py_TYPE(f->m_self) == p.string_io_type;
}
// `entries`: the other entries the caller skips besides _write_to_buffer, all of which must run their own bodies.
inline bool unobserved_stream(WriterObject* self, Stream& out, unsigned entries = 0) {
    if (self->vtab != &writer_vtable || !self->buffer || self->buffer.is_none()) return false;
    if (!entries_run_own(self, own_write_to_buffer | entries)) return false;
    auto* node = reinterpret_cast<RopewalkObject*>(self->buffer.ptr());
    PyObject* write = node->write.ptr();
    PyObject* markers = node->markers.ptr();
    if (!write || !is_builtin_stringio_write(write) || !markers || !PyList_CheckExact(markers)) return false;
    out = {write, markers};
    return true;
}

// The configuration switches read on every line, each through one cache, so that a read can be
// asked first whether it would run interpreter code.
struct ConfigReads {
    tarnis::AttrCache emit_linenums, emit_code_comments;
};
inline ConfigReads& config_reads() {
    static ConfigReads* reads = new ConfigReads;  // never destroyed: outlives the interpreter
    return *reads;
}
// bool(config.name) when the cache serves a constant, so the read runs no interpreter code
// (1 or 0); -1 otherwise.
inline __attribute__((always_inline)) int quiet_switch(tarnis::AttrCache& cache, handle config, handle name) {
    if (cache.name != name.ptr()) return -1;
    PyObject* v = tarnis::attr_detail::served(cache, config.ptr());
    if (v == Py_True) return 1;
    if (v == Py_False || v == Py_None) return 0;
    return -1;
}
inline __attribute__((always_inline)) bool config_switch(tarnis::AttrCache& cache, handle config, handle name) {
    int quiet = quiet_switch(cache, config, name);
    return quiet >= 0 ? quiet == 1 : tarnis::cached_truth(cache, config, name);
}
// putln's marker before a line: emit_marker's work, except that the comment text is handed back
// in `marker` (to be written next, before anything else) where it may go with the line in one write.
void emit_marker_before_line(WriterObject* self, object& marker);
// The marker record _write_lines appends for the writer's last marked position.
object marker_record(WriterObject* self);

// A method the writer calls by name on itself or a function state (so that an
// override is honoured): its body runs directly while the interpreter's look-up
// would find this module's own function, else the call goes through the look-up.
struct ByName {
    tarnis::OverrideCache cache;
    const tarnis::FunctionSpec* spec = nullptr;  // set when the method is bound
};
struct ByNameSites {
    ByName error_goto_if, unlikely, error_goto, lookup_filename, use_label;
};
ByNameSites& by_name_sites();
template <class Body, class... Args>
object call_by_name(handle self, ByName& site, handle name, Body&& body, Args&&... args) {
    if (site.spec && tarnis::finds_own(site.cache, self, name, site.spec)) return object(body());
    return tarnis::call_method(self, name, std::forward<Args>(args)...);
}
// argv[0].name(argv[1:nargs], keywords) as the interpreter's method call makes it: the class's
// function, found through the call site's cache where the instance cannot shadow it, is called
// with the receiver first; anything else takes the full look-up.  The caller holds the arguments.
object call_cached_method(tarnis::ClassAttrCache& cache, handle name, PyObject** argv, size_t nargs,
                          PyObject* kwnames = nullptr);
template <class... Args>
object call_cached(tarnis::ClassAttrCache& cache, handle obj, handle name, Args... args) {
    PyObject* argv[] = {obj.ptr(), handle(args).ptr()...};
    return call_cached_method(cache, name, argv, 1 + sizeof...(Args));
}
// The one default of a compiled method's last parameter as it now stands (its
// __defaults__ may have been replaced); null when it is not a single value.
PyObject* sole_default(handle self, handle name);

// An interpreter-level method added to an extension type after it was made;
// impl receives the checked self and the call.
void set_type_attr(PyTypeObject* type, const char* name, handle value);
template <class T, class F>
const tarnis::FunctionSpec* add_method(Module& m, PyTypeObject* type, const char* signature, F impl) {
    std::string prefix = type->tp_name;
    prefix = prefix.substr(prefix.rfind('.') + 1) + ".";
    const tarnis::FunctionSpec* spec = m.make_spec(
        signature, prefix.c_str(),
        [type, impl = std::move(impl)](Call& c) -> object {
            T* self = tarnis::self_as<T>(c[0], type);
            if constexpr (std::is_void_v<std::invoke_result_t<F, T*, Call&>>) {
                impl(self, c);
                return py::none();
            } else {
                return object(impl(self, c));
            }
        },
        nullptr);
    set_type_attr(type, spec->sig.name.c_str(), tarnis::make_function(spec, m.name, m.dict));
    return spec;
}
template <class F>
const tarnis::FunctionSpec* writer_method(Module& m, const char* signature, F impl) {
    return add_method<WriterObject>(m, priv().writer_type, signature, std::move(impl));
}
template <class F>
const tarnis::FunctionSpec* funcstate_method(Module& m, const char* signature, F impl) {
    return add_method<FunctionStateObject>(m, priv().funcstate_type, signature, std::move(impl));
}

// Runs f at a table entry: a C++ failure becomes the interpreter's error and null.
template <class F>
PyObject* entry(F&& f) {
    return tarnis::boundary([&]() -> PyObject* {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            return Py_NewRef(Py_None);
        } else {
            return tarnis::release(object(f()));
        }
    });
}

// An overridable entry with one argument: an interpreter-level override found
// by name is called instead of body unless the caller asked to skip the look-up.
template <class Body>
PyObject* overridable(WriterObject* self, int skip, unsigned bit, tarnis::OverrideCache& cache, handle name,
                      const tarnis::FunctionSpec* own, PyObject* arg, Body body) {
    return entry([&]() -> object {
        if (!skip && !entries_run_own(self, bit))
            if (object ov = override_of(self, cache, name, own)) return tarnis::call(ov, arg);
        body(self, arg);
        return py::none();
    });
}

// --- the writer's method groups, bound at body step 34 in definition order ------

void bind_writer_construction(Module& m);
void bind_text_output(Module& m);
void bind_markers(Module& m);
void bind_names(Module& m);
void bind_function_scopes(Module& m);
void bind_writer_labels(Module& m);
void bind_line_output(Module& m);
void bind_temp_declarations(Module& m);
void bind_emitter_support(Module& m);
void bind_declarations(Module& m);
void bind_method_rows(Module& m);
void bind_shared_headers(Module& m);

// Emitters, one file each under emitters/.
void bind_placement_new(Module& m);
void bind_error_exits(Module& m);
void bind_unbound_traceback(Module& m);
void bind_refcount_by_type(Module& m);
void bind_refcount_by_entry(Module& m);
void bind_refnanny_context(Module& m);
void bind_interpreter_lock(Module& m);
void bind_trace_setup(Module& m);
void bind_trace_events(Module& m);

void bind_funccontext_properties(Module& m);

// FunctionState groups, body step 26.
void bind_funcstate_labels(Module& m);
void bind_funcstate_temps(Module& m);

// C bodies shared between files.
object error_goto(WriterObject* w, handle pos, bool used);
object lookup_filename(WriterObject* w, handle source_desc);
void use_label(FunctionStateObject* f, handle label);
void fill_text_slots(WriterVTable& vt);
void fill_line_slots(WriterVTable& vt);
void fill_marker_slots(WriterVTable& vt);
void fill_refnanny_slot(WriterVTable& vt);
void fill_label_slots(FunctionStateVTable& vt);
void fill_temp_slots(FunctionStateVTable& vt);

}  // namespace code
