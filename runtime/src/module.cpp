// The create and exec steps of every module, builtins and globals, C-level exports.
#include "tarnis/module.h"

#include "tarnis/errors.h"
#include "tarnis/ops.h"

#include <cstring>
#include <string>

#ifndef TARNIS_BUILT_FOR_MAJOR
// Both numbers are the defaults taken from the Python headers in use. Only the major macro is
// tested, so a build that sets it must set the minor one too.
#define TARNIS_BUILT_FOR_MAJOR PY_MAJOR_VERSION
#define TARNIS_BUILT_FOR_MINOR PY_MINOR_VERSION
#endif

namespace tarnis {

// The first call makes the state and later calls return the same object. module_init fills in its
// def before the create and exec steps run.
Module& this_module() {
    // Module state lives until the process ends: never destroyed, since the
    // interpreter is gone by the time static destructors would run.
    static Module* state = new Module;
    return *state;
}

// Picks the file shown for a frame from the last part of the dotted name:
// "pkg.mod.__reduce_tarnis__" gives "(tree fragment)", while "pkg.mod.run" gives the module's
// source file. The result is null when no def or source file is set. The 15 is the length of the
// "__ovx_unpickle_" prefix, so any name starting with it matches.
const char* traceback_file(const char* dotted_name) {
    const ModuleDef* def = this_module().def;
    if (!def || !def->source_file) return nullptr;
    const char* dot = std::strrchr(dotted_name, '.');
    const char* last = dot ? dot + 1 : dotted_name;
    if (std::strcmp(last, "__reduce_tarnis__") == 0 || std::strcmp(last, "__setstate_tarnis__") == 0 ||
        std::strncmp(last, "__ovx_unpickle_", 15) == 0)
        return "(tree fragment)";
    return def->source_file;
}

std::string Module::short_name() const {
    const char* dot = std::strrchr(def->dotted_name, '.');
    return dot ? dot + 1 : def->dotted_name;
}

// Finds only the names that cache_builtins stored while the module loaded, comparing by text. The
// caller gets a handle and no reference of its own; the cache keeps the value alive.
py::handle Module::builtin(const char* n) const {
    for (auto& [key, value] : builtin_cache_)
        if (std::strcmp(key, n) == 0) return value;
    raise(PyExc_SystemError, "builtin '%s' was not cached by %s", n, def->dotted_name);
}

// Looks in the module's namespace first and then in builtins, so a module global hides a builtin
// of the same name.
py::object Module::global(py::handle n) const {
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), n.ptr());
    if (v) return borrow(v);
    // A null from the dictionary means either an absent name or a failed lookup. Only the pending
    // exception tells them apart, and a failure must not fall through to builtins.
    if (PyErr_Occurred()) throw_error();
    PyObject* b = nullptr;
    if (PyObject_GetOptionalAttr(builtins_module.ptr(), n.ptr(), &b) < 0) throw_error();
    if (b) return steal(b);
    raise_name_error(n);
}

py::object Module::global(const char* n) const { return global(py::str(n)); }

void Module::set(const char* n, py::handle value) { check(PyDict_SetItemString(dict.ptr(), n, value.ptr())); }
void Module::set(py::handle n, py::handle value) { check(PyDict_SetItem(dict.ptr(), n.ptr(), value.ptr())); }

// The function is stored in the module's namespace under the name in its signature, replacing what
// was there, and is also returned to the caller.
py::object Module::bind_function(const FunctionSpec* spec) {
    py::object f = make_function(spec, name, dict);
    set(spec->sig.name.c_str(), f);
    return f;
}

void Module::raise_assertion_(const char* message) { raise_assertion(message); }

void Module::refuse_spec_(const char* signature) const {
    raise(PyExc_SystemError, "%s made the function '%s' at run time: its spec must be made once, while the module loads",
          def->dotted_name, function_name(signature).c_str());
}

// The first export makes the table and later ones add to it. The capsule keeps the signature as
// its name without copying the text, and has no destructor, so both the signature and the pointer
// must outlive it.
void Module::export_pointer(const char* n, const char* signature, void* pointer) {
    PyObject* capi = PyDict_GetItemString(dict.ptr(), "__ovx_capi__");
    py::object table;
    if (capi) {
        table = borrow(capi);
    } else {
        table = steal(PyDict_New());
        set("__ovx_capi__", table);
    }
    py::object capsule = steal(PyCapsule_New(pointer, signature, nullptr));
    check(PyDict_SetItemString(table.ptr(), n, capsule.ptr()));
}

// The reading side of export_pointer: it imports the module, finds the capsule in its table and
// returns the bare pointer, which holds no reference to the exporting module.
void* import_pointer(const char* module_name, const char* n, const char* signature, const char* kind) {
    py::object mod = steal(PyImport_ImportModule(module_name));
    PyObject* table = nullptr;
    if (PyObject_GetOptionalAttrString(mod.ptr(), "__ovx_capi__", &table) < 0) throw_error();
    // Keeps the table alive to the end of the function, since the capsule taken from it is only
    // borrowed.
    py::object owned_table = table ? steal(table) : py::object();
    PyObject* capsule = table && PyDict_Check(table) ? PyDict_GetItemString(table, n) : nullptr;
    if (!capsule)
        raise(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s", module_name, kind, n);
    // Signatures are compared as text, so an exported "int (int)" asked for as "long (int)" raises
    // TypeError. A capsule with no name counts as a mismatch.
    const char* got = PyCapsule_GetName(capsule);
    if (!got || std::strcmp(got, signature) != 0)
        raise(PyExc_TypeError, "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
              module_name, n, signature, got ? got : "");
    void* p = PyCapsule_GetPointer(capsule, got);
    if (!p) throw_error();
    return p;
}

// --- the two module slots ------------------------------------------------

namespace {

// Holds -1 until the first create step records the interpreter it runs in.
PY_INT64_T g_main_interpreter_id = -1;

// The single compiled-function type of the process, fetched or made as the
// module's kind says.
void set_up_function_type(Module& m) {
    // Once a function type is set, later calls leave it alone.
    if (function_type()) return;
    switch (m.def->runtime) {
        case RuntimeSource::owner:
            m.set("tarnis_function_or_method", create_function_type());
            break;
        case RuntimeSource::compiler_shared: {
            py::object shared = steal(PyImport_ImportModule("Tarnis._shared"));
            adopt_function_type(shared.attr("tarnis_function_or_method"));
            break;
        }
        case RuntimeSource::client_shared: {
            // Returns the module of this name from sys.modules, or adds an empty one, without
            // importing anything. The first user leaves the type there and later ones adopt it.
            py::object holder = steal(PyImport_AddModuleRef("_tarnis_3_3_1"));
            PyObject* t = nullptr;
            if (PyObject_GetOptionalAttrString(holder.ptr(), "tarnis_function_or_method", &t) < 0) throw_error();
            if (t) {
                py::object owned = steal(t);
                adopt_function_type(owned);
            } else {
                check(PyObject_SetAttrString(holder.ptr(), "tarnis_function_or_method", create_function_type().ptr()));
            }
            break;
        }
    }
}

}  // namespace

struct ModuleSteps {
    static PyObject* create(PyObject* spec, PyModuleDef*) {
        return boundary([&]() -> PyObject* {
            Module& m = this_module();
            PY_INT64_T id = PyInterpreterState_GetID(PyInterpreterState_Get());
            if (g_main_interpreter_id == -1) {
                g_main_interpreter_id = id;
                // An id of -1 is the interpreter's error return with an exception already set, so
                // null passes that on.
                if (id == -1) return nullptr;
            } else if (id != g_main_interpreter_id) {
                raise(PyExc_ImportError,
                      "Interpreter change detected - this module can only be loaded into one interpreter per process.");
            }
            // A repeated create hands back the module already loaded, which exec then accepts as
            // done.
            if (m.module) return Py_NewRef(m.module.ptr());
            py::object modname = steal(PyObject_GetAttrString(spec, "name"));
            py::object mod = steal(PyModule_NewObject(modname.ptr()));
            py::object moddict = borrow(PyModule_GetDict(mod.ptr()));
            // A None is copied for all but __path__: the presence of __path__ marks a package, and
            // a plain module's spec has None there.
            struct { const char* from; const char* to; bool allow_none; } copies[] = {
                {"loader", "__loader__", true},
                {"origin", "__file__", true},
                {"parent", "__package__", true},
                {"submodule_search_locations", "__path__", false},
            };
            for (auto& c : copies) {
                // A spec without the attribute is fine; any other failure is the import's.
                py::object value = optional_attr(spec, py::str(c.from));
                if (!value) continue;
                if (c.allow_none || !value.is_none()) check(PyDict_SetItemString(moddict.ptr(), c.to, value.ptr()));
            }
            return release(mod);
        });
    }

    static int exec(PyObject* module) {
        Module& m = this_module();
        if (m.module) {
            if (m.module.ptr() == module) return 0;
            PyErr_Format(PyExc_RuntimeError,
                         "Module '%s' has already been imported. Re-initialisation is not supported.",
                         m.short_name().c_str());
            return -1;
        }
        // Stays false until the strings are unpacked; a failure before that is passed on without a
        // traceback entry.
        bool table_unpacked = false;
        int rc = boundary([&]() -> int {
            // pybind11 makes its internals on first use, which may be the first error dropped deep in a
            // recursion; making them there fails and its failure report recurses until the process aborts.
            py::detail::get_internals();
            m.module = borrow(module);
            // Must precede the first set(), which writes into this dictionary.
            m.dict = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module));
            m.name = py::str(m.def->dotted_name);
            m.builtins_module = steal(PyImport_AddModuleRef("builtins"));
            m.runtime_module = steal(PyImport_AddModuleRef("tarnis_runtime"));
            m.set("__builtins__", m.builtins_module);
            check_version(m);
            m.empty_tuple = steal(PyTuple_New(0));
            m.empty_bytes = steal(PyBytes_FromStringAndSize("", 0));
            m.empty_str = steal(PyUnicode_FromStringAndSize("", 0));
            if (m.def->strings) m.def->strings->unpack();
            table_unpacked = true;
            PyObject* sys_modules = PyImport_GetModuleDict();  // borrowed
            // Registers the module under its compiled name when it was loaded under another; an
            // entry already there is kept.
            if (!PyDict_GetItemString(sys_modules, m.def->dotted_name))
                check(PyDict_SetItemString(sys_modules, m.def->dotted_name, module));
            cache_builtins(m);
            py::object dbg = steal(PyObject_GetAttrString(m.builtins_module.ptr(), "__debug__"));
            m.debug = check(PyObject_IsTrue(dbg.ptr())) != 0;
            // Exports run before the imports and the body, so a module imported from here that
            // imports this one back finds what they published.
            if (m.def->exports) m.def->exports(m);
            set_up_function_type(m);
            if (m.def->types) m.def->types(m);
            if (m.def->imports) m.def->imports(m);
            if (m.def->body) m.def->body(m);
            // Set last, so it is still false while the hooks above run.
            m.loaded_ = true;
            return 0;
        });
        if (rc == 0) return 0;
        if (table_unpacked) {
            std::string entry = std::string("init ") + m.def->dotted_name;
            add_traceback(entry.c_str());
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, entry.c_str());
        }
        // Drop what was kept, so a later attempt starts clean.
        m.module = py::object();
        // With module empty again, the next create makes a new module object and exec runs every
        // step anew.
        m.dict = py::dict();
        return -1;
    }

    // Compares major and minor only: "3.12.4" is read as 3 and 12. A mismatch gives a
    // RuntimeWarning, which stops the load only where warnings are turned into errors.
    static void check_version(Module& m) {
        int major = 0, minor = 0;
        const char* v = Py_GetVersion();
        if (std::sscanf(v, "%d.%d", &major, &minor) != 2) return;
        if (major != TARNIS_BUILT_FOR_MAJOR || minor != TARNIS_BUILT_FOR_MINOR)
            check(PyErr_WarnFormat(nullptr, 1, "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                                   TARNIS_BUILT_FOR_MAJOR, TARNIS_BUILT_FOR_MINOR, m.def->dotted_name, "does not match",
                                   major, minor));
    }

    static void cache_builtins(Module& m) {
        // Entries left by a failed earlier attempt would otherwise be added twice.
        m.builtin_cache_.clear();
        if (!m.def->builtins) return;
        for (const char* const* n = m.def->builtins; *n; ++n) {
            PyObject* v = PyObject_GetAttrString(m.builtins_module.ptr(), *n);
            if (!v) {
                // Only a missing attribute becomes a NameError, raised at load rather than at
                // first use; other errors pass through unchanged.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
                PyErr_Clear();
                raise_name_error(py::str(*n));
            }
            m.builtin_cache_.emplace_back(*n, v);  // kept for the life of the process
        }
    }
};

// Runs none of the module's code: it returns the definition, and the import system calls create
// and then exec. The def is kept by address, so it must live as long as the process.
PyObject* module_init(const ModuleDef& def) {
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void*>(ModuleSteps::create)},
        {Py_mod_exec, reinterpret_cast<void*>(ModuleSteps::exec)},
        {0, nullptr} /* sentinel */
    };
    static PyModuleDef moddef = {
        PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
    };
    this_module().def = &def;
    // The name is null in the static initialiser and must be filled in before the definition is
    // handed over.
    moddef.m_name = def.dotted_name;
    return PyModuleDef_Init(&moddef);
}

}  // namespace tarnis
