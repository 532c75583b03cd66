// Module definition and the create/exec steps every extension module of the system shares.
#pragma once

#include "tarnis/function.h"
#include "tarnis/strtab.h"

#include <deque>
#include <string>

namespace tarnis {

class Module;

// The file a traceback entry of this module's step `dotted_name` names: the
// module's source file, "(tree fragment)" for the generated pickling functions,
// null when the module names no file.
const char* traceback_file(const char* dotted_name);

// Where a module takes the shared compiled-function type from.
enum class RuntimeSource {
    compiler_shared,   // imported from Tarnis._shared
    client_shared,     // created or fetched in the process-wide module _tarnis_3_3_1
    owner,             // this module makes the type itself (Tarnis._shared)
};

struct ModuleDef {
    const char* dotted_name;
    StringTable* strings;
    const char* source_file = nullptr;  // the file code objects and traceback entries name; null: none
    RuntimeSource runtime = RuntimeSource::compiler_shared;
    const char* const* builtins = nullptr;  // names cached from builtins at load, null-terminated
    void (*exports)(Module&) = nullptr;     // publishes C-level exports
    void (*types)(Module&) = nullptr;       // creates the module's types
    void (*imports)(Module&) = nullptr;     // imports other modules' types, variables and functions
    void (*body)(Module&) = nullptr;        // the module body
};

// The process-wide state of one extension module.
class Module {
public:
    const ModuleDef* def = nullptr;
    py::object module;  // kept once exec starts
    py::dict dict;
    py::object builtins_module;
    py::object runtime_module;
    py::object name;  // dotted name as str
    py::object empty_tuple, empty_bytes, empty_str;
    bool debug = true;  // __debug__ read once at load

    const char* dotted_name() const { return def->dotted_name; }
    // The short name: the last component of the dotted name.
    std::string short_name() const;

    // A builtin cached at load (it must be in the def's builtins list).
    py::handle builtin(const char* name) const;
    // A module global looked up at the time of use, then the builtins; NameError otherwise.
    py::object global(py::handle name) const;
    py::object global(const char* name) const;
    void set(const char* name, py::handle value);
    void set(py::handle name, py::handle value);

    // Defines a module-level function from its signature text and binds it as an attribute.
    template <class F>
    py::object def_function(const char* signature, F impl, const char* doc = nullptr) {
        return bind_function(make_spec(signature, "", std::move(impl), doc));
    }
    // Makes a function object without binding it; qualname_prefix is e.g. "Class." for methods.
    // Like every spec, made while the module loads: a function made at run time shares a spec made then.
    template <class F>
    py::object function(const char* signature, const char* qualname_prefix, F impl, const char* doc = nullptr,
                        py::handle closure = py::none()) {
        return make_function(make_spec(signature, qualname_prefix, std::move(impl), doc), name, dict, closure);
    }
    // The spec table lives for the process and takes specs only while the module loads: once its exec
    // step has finished, making a spec raises SystemError (a spec made on every call would be kept forever).
    template <class F>
    const FunctionSpec* make_spec(const char* signature, const char* qualname_prefix, F impl, const char* doc) {
        if (loaded_) refuse_spec_(signature);
        FunctionSpec& s = specs_.emplace_back();
        s.sig = Signature::parse(signature);
        intern_parameter_names(s.sig);
        s.impl = adapt(std::move(impl), s.sig.params.size());
        s.qualname = std::string(qualname_prefix) + s.sig.name;
        s.traceback_name = std::string(def->dotted_name) + "." + s.qualname;
        if (const char* file = traceback_file(s.traceback_name.c_str())) s.source_file = file;
        s.first_line = static_cast<int>(specs_.size());
        if (doc) {
            s.doc = doc;
            s.has_doc = true;
        }
        return &s;
    }
    py::object bind_function(const FunctionSpec* spec);
    // The function name of a signature text.
    static std::string function_name(const char* signature);

    // __ovx_capi__ exports: a capsule named by the C signature text.
    void export_pointer(const char* name, const char* signature, void* pointer);

    // Assertion helper honouring the flag read from __debug__.
    void check_assert(bool ok, const char* message = nullptr) const {
        if (debug && !ok) raise_assertion_(message);
    }

private:
    [[noreturn]] static void raise_assertion_(const char* message);
    [[noreturn]] void refuse_spec_(const char* signature) const;
    std::deque<FunctionSpec> specs_;  // function specs live as long as the process
    bool loaded_ = false;             // the exec step has finished: specs_ takes no more
    std::vector<std::pair<const char*, PyObject*>> builtin_cache_;
    friend struct ModuleSteps;
};

// The module state of the extension module this code is linked into.
Module& this_module();


PyObject* module_init(const ModuleDef& def);

// Imports a C-level export of another module through its __ovx_capi__.
// kind is the word used in messages ("variable" or "function").
void* import_pointer(const char* module_name, const char* name, const char* signature, const char* kind);
template <class T>
T* import_variable(const char* module_name, const char* name, const char* signature) {
    return static_cast<T*>(import_pointer(module_name, name, signature, "variable"));
}

}  // namespace tarnis

#define TARNIS_MODULE(short_name, def)                                   \
    extern "C" PyMODINIT_FUNC PyInit_##short_name() { return ::tarnis::module_init(def); }
