// What a replicated library function reads: its names, found from its code, the modules and
// classes they name, and its code and defaults as taken.
#include "tarnis/library_reads.h"
#include "tarnis/errors.h"

#include <opcode.h>

#include <set>
#include <utility>

namespace tarnis {

namespace {

PyObject* look_up(PyObject* dict, PyObject* name) {  // borrowed or null
    PyObject* v = PyDict_GetItemWithError(dict, name);
    if (!v && PyErr_Occurred()) throw_error();
    return v;
}

// Each name that `code` (not its nested code) looks up among the globals and then the builtins: a
// global load, and __import__ and __build_class__ for the statements that use them.
template <class Each>
void global_loads(PyCodeObject* code, Each&& each) {
    static PyObject* import = PyUnicode_InternFromString("__import__");
    static PyObject* build_class = PyUnicode_InternFromString("__build_class__");
    if (!import || !build_class) throw_error();
    py::object bytes = steal(PyCode_GetCode(code));
    auto* units = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.ptr()));
    Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
    Py_ssize_t names = PyTuple_GET_SIZE(code->co_names);
    unsigned int extended = 0;
    for (Py_ssize_t i = 0; i + 1 < size; i += 2) {
        unsigned int op = units[i], arg = units[i + 1] | extended;
        extended = op == EXTENDED_ARG ? arg << 8 : 0;
        Py_ssize_t name = -1;
        if (op == LOAD_GLOBAL) name = arg >> 1;
        else if (op == LOAD_NAME || op == LOAD_FROM_DICT_OR_GLOBALS) name = arg;
        else if (op == IMPORT_NAME) each(import);
        else if (op == LOAD_BUILD_CLASS) each(build_class);
        if (name >= 0 && name < names) each(PyTuple_GET_ITEM(code->co_names, name));
    }
}

}  // namespace

// The walk of take(): the functions still to read, and what has been recorded.
class LibraryReads::Walk {
public:
    Walk(LibraryReads& reads, PyObject* builtins) : reads_(reads), builtins_(builtins) {}

    // An interpreter-level function run with the builtins taken, whose namespace is an exact dict.
    bool walkable(PyObject* f) const {
        return f && PyFunction_Check(f) && PyDict_CheckExact(PyFunction_GET_GLOBALS(f)) &&
               reinterpret_cast<PyFunctionObject*>(f)->func_builtins == builtins_;
    }

    void add(PyObject* f) { todo_.push_back(f); }
    // What `dict` holds under `name`, read and noted as one entry; a function there is read in turn.
    bool named(PyObject* dict, PyObject* name, PyObject* value) {
        record(dict, name, value, true);
        return follow(value);
    }

    // Reads every function added and those they reach; false where one cannot be read so.
    bool run() {
        while (!todo_.empty()) {
            PyObject* f = todo_.back();
            todo_.pop_back();
            if (!walkable(f)) return false;
            if (!functions_.insert(f).second) continue;
            if (!read_function(f)) return false;
        }
        return true;
    }

private:
    bool read_function(PyObject* f) {
        reads_.functions_.push_back(LibraryFunction::of(f));
        if (PyObject* kw = PyFunction_GetKwDefaults(f)) {
            if (!PyDict_CheckExact(kw)) return false;
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(kw, &pos, &key, &value)) {
                if (!PyUnicode_CheckExact(key)) return false;
                record(kw, key, value, true);
            }
        }
        PyObject* globals = PyFunction_GET_GLOBALS(f);
        bool own = globals == reads_.globals_;
        if (!own) whole(globals);
        std::vector<PyCodeObject*> codes{reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(f))};
        while (!codes.empty()) {  // the function's code and the code objects nested in it
            PyCodeObject* code = codes.back();
            codes.pop_back();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_consts); ++i)
                if (PyCode_Check(PyTuple_GET_ITEM(code->co_consts, i)))
                    codes.push_back(reinterpret_cast<PyCodeObject*>(PyTuple_GET_ITEM(code->co_consts, i)));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_names); ++i) {
                PyObject* name = PyTuple_GET_ITEM(code->co_names, i);
                PyObject* value = look_up(globals, name);
                record(globals, name, value, own);
                if (!value) continue;
                if (PyModule_Check(value)) {
                    if (!attributes_read_off(value, code)) return false;
                } else if (!follow(value)) {
                    return false;
                }
            }
            global_loads(code, [&](PyObject* name) {  // a builtin where the namespace has nothing under the name
                if (!look_up(globals, name)) record(builtins_, name, look_up(builtins_, name), true);
            });
        }
        return true;
    }

    // The attributes that `code` may read off `module`: every name of the code, in the module's
    // namespace, which is noted whole.
    bool attributes_read_off(PyObject* module, PyCodeObject* code) {
        if (!Py_IS_TYPE(module, &PyModule_Type)) return false;
        PyObject* dict = PyModule_GetDict(module);
        if (!PyDict_CheckExact(dict)) return false;
        if (modules_.insert(module).second) reads_.modules_.push_back(Py_NewRef(module));
        whole(dict);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_names); ++i) {
            PyObject* name = PyTuple_GET_ITEM(code->co_names, i);
            PyObject* value = look_up(dict, name);
            record(dict, name, value, false);
            if (value && !PyModule_Check(value) && !follow(value)) return false;
        }
        return true;
    }

    // A value the code names: a function is read in turn, a class has its metaclass noted as it is
    // now (false where it cannot be).
    bool follow(PyObject* value) {
        if (PyFunction_Check(value)) {
            add(value);
            return true;
        }
        if (PyType_Check(value)) {
            PyTypeObject* meta = Py_TYPE(value);
            if (meta == &PyType_Type || !hooks_.insert(meta).second) return true;
            reads_.hooks_.push_back(reinterpret_cast<PyTypeObject*>(Py_NewRef(meta)));
            PyObject* mro = meta->tp_mro;
            if (!mro || !PyTuple_Check(mro)) return false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {  // the classes whose dictionaries it reads
                auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
                if (!(cls->tp_flags & Py_TPFLAGS_HEAPTYPE)) continue;  // a static type does not change
                PyObject* dict = cls->tp_dict;
                if (!dict || !PyDict_CheckExact(dict)) return false;
                reads_.classes_.push_back(ClassAsTaken{reinterpret_cast<PyTypeObject*>(Py_NewRef(cls)),
                                                       Py_NewRef(cls->tp_mro), tarnis::release(steal(PyDict_Copy(dict)))});
            }
        }
        return true;
    }

    void record(PyObject* dict, PyObject* name, PyObject* value, bool by_entry) {
        if (!recorded_.emplace(dict, name).second) return;
        reads_.reads_.push_back(Read{Py_NewRef(dict), Py_NewRef(name), Py_XNewRef(value), by_entry});
    }

    void whole(PyObject* dict) {
        if (wholes_.insert(dict).second) reads_.whole_.push_back(Py_NewRef(dict));
    }

    LibraryReads& reads_;
    PyObject* builtins_;
    std::vector<PyObject*> todo_;  // borrowed: the namespaces hold them while this runs no code
    std::set<PyObject*> functions_, modules_, wholes_;
    std::set<PyTypeObject*> hooks_;
    std::set<std::pair<PyObject*, PyObject*>> recorded_;  // (dict, name): names are interned by the code
};

bool LibraryReads::ClassAsTaken::unchanged() const {
    if (cls->tp_mro != mro || !cls->tp_dict || PyDict_GET_SIZE(cls->tp_dict) != PyDict_GET_SIZE(dict)) return false;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(dict, &pos, &name, &value)) {
        py::object held = borrow(name);  // the copy keeps its keys, but a comparison may run code
        if (look_up(cls->tp_dict, name) != value) return false;
    }
    return true;
}

LibraryFunction LibraryFunction::of(PyObject* function) {
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    return LibraryFunction{Py_NewRef(function), Py_NewRef(f->func_code), Py_XNewRef(f->func_defaults),
                           Py_XNewRef(f->func_kwdefaults)};
}

bool LibraryReads::take(PyObject* globals, PyObject* builtins, std::initializer_list<PyObject*> read,
                        std::initializer_list<PyObject*> called) {
    if (taken() || !PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) return false;
    globals_ = globals;
    Walk walk(*this, builtins);
    bool readable = true;
    for (PyObject* name : read) {
        PyObject* f = look_up(globals, name);
        readable = readable && walk.walkable(f) && PyFunction_GET_GLOBALS(f) == globals;
        readable = readable && walk.named(globals, name, f);
    }
    for (PyObject* f : called) {
        readable = readable && walk.walkable(f) && PyFunction_GET_GLOBALS(f) == globals;
        if (readable) walk.add(f);
    }
    if (readable && walk.run()) {
        Py_INCREF(globals);
        return true;
    }
    release();
    return false;
}

void LibraryReads::release() noexcept {
    for (Read& r : reads_) {
        Py_DECREF(r.dict);
        Py_DECREF(r.name);
        Py_XDECREF(r.value);
    }
    for (PyObject* d : whole_) Py_DECREF(d);
    for (PyObject* m : modules_) Py_DECREF(m);
    for (PyTypeObject* t : hooks_) Py_DECREF(t);
    for (ClassAsTaken& c : classes_) {
        Py_DECREF(c.cls);
        Py_DECREF(c.mro);
        Py_DECREF(c.dict);
    }
    classes_.clear();
    for (LibraryFunction& f : functions_) {
        Py_DECREF(f.function);
        Py_DECREF(f.code);
        Py_XDECREF(f.defaults);
        Py_XDECREF(f.kwdefaults);
    }
    reads_.clear();
    whole_.clear();
    modules_.clear();
    hooks_.clear();
    functions_.clear();
    globals_ = nullptr;
}

void LibraryReads::note(Guard& guard) const noexcept {
    for (const Read& r : reads_)
        if (r.by_entry) guard.entry(r.dict, r.name);
    for (PyObject* d : whole_) guard.dict(d);
    for (PyTypeObject* t : hooks_) guard.type(t);
}

bool LibraryReads::as_taken() const {
    if (!globals_ || !functions_unchanged()) return false;
    for (const ClassAsTaken& c : classes_)
        if (!c.unchanged()) return false;
    for (const Read& r : reads_)
        if (look_up(r.dict, r.name) != r.value) return false;
    return true;
}

}  // namespace tarnis
