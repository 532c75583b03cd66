// Shared declarations of Tarnis.Kitbag: the module-private values, the scope records and the binders.
#pragma once

#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/types.h"

namespace kitbag {

namespace py = tarnis::py;
using py::handle;
using py::object;
using tarnis::Call;
using tarnis::Module;

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    object os, sys, re, io, glob, shutil, tempfile;
    object wraps, version, cache;
    object registered_function_caches;  // list of every cached_function wrapper
    object versioned_file_findall, non_comment_line_match, coding_declaration_search;
    object os_path;
    object new_file_opener;  // the opener open_new_file hands to open
    // Bytes constants.
    object newline_bytes, c_string_encoding_bytes, generated_prefix_bytes, failure_marker_bytes;
    PyTypeObject* context_manager_type = nullptr;
    PyTypeObject* defaults_type = nullptr;
    PyTypeObject* scope_try_finally = nullptr;
    PyTypeObject* scope_find_cache_attributes = nullptr;
    PyTypeObject* scope_cached_method = nullptr;
    PyTypeObject* scope_captured_fd = nullptr;
    PyTypeObject* scope_set_dedup = nullptr;
    PyTypeObject* scope_add_metaclass = nullptr;
    // The functions that decorators and context managers make on every call share one spec each, made at load.
    const tarnis::FunctionSpec* make_gen_spec = nullptr;
    const tarnis::FunctionSpec* cached_method_wrapper_spec = nullptr;
    const tarnis::FunctionSpec* read_output_spec = nullptr;
    const tarnis::FunctionSpec* get_output_spec = nullptr;
    const tarnis::FunctionSpec* add_metaclass_wrapper_spec = nullptr;
};
// Lives until the process ends, like the module itself.
Private& priv();

// --- small helpers over the object API --------------------------------------

using tarnis::contains;
using tarnis::equal;
using tarnis::length;
using tarnis::optional_attr;
using tarnis::truth;
// A module global looked up by name now (then the builtins), as the functions read each other.
inline object global(handle name) { return tarnis::this_module().global(name); }
inline handle builtin(const char* name) { return tarnis::this_module().builtin(name); }
// A new function of this module from a spec made at load, its closure being scope.
inline object local_function(const tarnis::FunctionSpec* spec, handle scope) {
    Module& m = tarnis::this_module();
    return tarnis::make_function(spec, m.name, m.dict, scope);
}
// True when the exception in e is of the given class (or a subclass).
inline bool is(py::error_already_set& e, PyObject* type) { return e.matches(type); }

// --- scope records: closure variables and suspended-generator state ----------

struct DefaultsRecord : tarnis::ObjectBase {
    object default_value;
};
struct TryFinallyScope : tarnis::ObjectBase {
    object gen_func;
};
struct FindCacheAttributesScope : tarnis::ObjectBase {
    object attr_name, match, obj, saved_iterator;
    Py_ssize_t saved_index = 0;
    iternextfunc saved_iternext = nullptr;
};
struct CachedMethodScope : tarnis::ObjectBase {
    object cache_name, f;
};
struct CapturedFdScope : tarnis::ObjectBase {
    object encoding, get_output, orig_stream, read_output, stream, temp_file, saved_exit;
    object saved_exc_type, saved_exc_value, saved_exc_traceback;
};
struct SetDedupScope : tarnis::ObjectBase {
    object it, item, seen, saved_iterator;
    Py_ssize_t saved_index = 0;
    iternextfunc saved_iternext = nullptr;
};
struct AddMetaclassScope : tarnis::ObjectBase {
    object metaclass;
};

template <class T>
T* scope_of(handle closure) {
    return reinterpret_cast<T*>(closure.ptr());
}
template <class T>
object new_scope(PyTypeObject* type) {
    return tarnis::new_object<T>(type);
}

// A defaults record holding value; functions with a non-constant default keep one.
object defaults_record(handle value);

// --- creation of the extension types (in the module's order) ----------------

void create_context_manager_type(Module& m);
void create_record_types(Module& m);

// --- the module body, in binding order ---------------------------------------

void bind_try_finally_contextmanager(Module& m);
void bind_function_caches(Module& m);
void bind_find_cache_attributes(Module& m);
void bind_method_caches(Module& m);
void bind_replace_suffix(Module& m);
void bind_open_new_file(Module& m);
void bind_generated_files(Module& m);
void bind_file_times(Module& m);
void bind_package_dirs(Module& m);
void bind_find_versioned_file(Module& m);
void bind_source_opening(Module& m);
void bind_integer_literals(Module& m);
void bind_captured_fd(Module& m);
void bind_encoding_candidates(Module& m);
void bind_captured_printing(Module& m);
void bind_ordered_set(Module& m);
void bind_set_dedup_and_add_metaclass(Module& m);
void bind_module_name_check(Module& m);
void bind_version_strings(Module& m);
void bind_write_depfile(Module& m);
void bind_normalise_float_repr(Module& m);

// Applies the decorator found under `decorator` in the module namespace to f and binds the result as `name`.
object bind_decorated(Module& m, handle decorator, const char* name, handle f);

}  // namespace kitbag
