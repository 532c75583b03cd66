// What a replicated library function reads: its names, found from its code, and its code and
// defaults as taken.
#include "tarnis/library_reads.h"
#include "tarnis/errors.h"

namespace tarnis {

namespace {

// An interpreter-level function of the namespace, run with these builtins.
bool library_function(PyObject* f, PyObject* globals, PyObject* builtins) {
    return f && PyFunction_Check(f) && PyFunction_GET_GLOBALS(f) == globals &&
           reinterpret_cast<PyFunctionObject*>(f)->func_builtins == builtins;
}

}  // namespace

LibraryFunction LibraryFunction::of(PyObject* function) {
    auto* f = reinterpret_cast<PyFunctionObject*>(function);
    return LibraryFunction{Py_NewRef(function), Py_NewRef(f->func_code), Py_XNewRef(f->func_defaults),
                           Py_XNewRef(f->func_kwdefaults)};
}

bool LibraryReads::take(PyObject* globals, PyObject* builtins, std::initializer_list<PyObject*> read,
                        std::initializer_list<PyObject*> called) {
    if (!PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) return false;
    auto look_up = [](PyObject* dict, PyObject* name) {
        PyObject* v = PyDict_GetItemWithError(dict, name);
        if (!v && PyErr_Occurred()) throw_error();
        return v;
    };
    std::vector<PyObject*> todo;  // borrowed: the namespace holds them while this runs no code
    for (PyObject* name : read) {
        PyObject* f = look_up(globals, name);
        if (!library_function(f, globals, builtins)) return false;
        todo.push_back(f);
    }
    for (PyObject* f : called) {
        if (!library_function(f, globals, builtins)) return false;
        todo.push_back(f);
    }
    py::object seen_names = steal(PySet_New(nullptr));
    py::object seen_functions = steal(PySet_New(nullptr));
    std::vector<PyObject*> names(read);
    for (PyObject* name : read) check(PySet_Add(seen_names.ptr(), name));
    std::vector<PyObject*> codes;
    while (!todo.empty()) {
        PyObject* f = todo.back();
        todo.pop_back();
        if (check(PySet_Contains(seen_functions.ptr(), f))) continue;
        check(PySet_Add(seen_functions.ptr(), f));
        functions_.push_back(LibraryFunction::of(f));
        codes.assign(1, PyFunction_GET_CODE(f));
        while (!codes.empty()) {  // the function's code and the code objects nested in it
            auto* code = reinterpret_cast<PyCodeObject*>(codes.back());
            codes.pop_back();
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_consts); ++i)
                if (PyCode_Check(PyTuple_GET_ITEM(code->co_consts, i))) codes.push_back(PyTuple_GET_ITEM(code->co_consts, i));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(code->co_names); ++i) {
                PyObject* name = PyTuple_GET_ITEM(code->co_names, i);
                if (check(PySet_Contains(seen_names.ptr(), name))) continue;
                check(PySet_Add(seen_names.ptr(), name));
                names.push_back(name);
                PyObject* called_by_name = look_up(globals, name);
                if (library_function(called_by_name, globals, builtins)) todo.push_back(called_by_name);
            }
        }
    }
    for (PyObject* name : names)
        names_.push_back(Name{Py_NewRef(name), Py_XNewRef(look_up(globals, name)), Py_XNewRef(look_up(builtins, name))});
    globals_ = Py_NewRef(globals);
    builtins_ = Py_NewRef(builtins);
    return true;
}

void LibraryReads::note(Guard& guard) const noexcept {
    for (const Name& n : names_) guard.entry(globals_, n.name).entry(builtins_, n.name);
}

bool LibraryReads::as_taken() const {
    if (!globals_ || !functions_unchanged()) return false;
    for (const Name& n : names_) {
        PyObject* in_globals = PyDict_GetItemWithError(globals_, n.name);
        if (!in_globals && PyErr_Occurred()) throw_error();
        if (in_globals != n.in_globals) return false;
        PyObject* in_builtins = PyDict_GetItemWithError(builtins_, n.name);
        if (!in_builtins && PyErr_Occurred()) throw_error();
        if (in_builtins != n.in_builtins) return false;
    }
    return true;
}

}  // namespace tarnis
