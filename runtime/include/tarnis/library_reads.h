// What a library function that a module replicates in C++ reads at each call, beyond its
// arguments: its code and defaults, and every module global and builtin its code names, and the
// same for the functions of its module that it calls by name.  Taken once, when the replicating
// module loads; its fast path notes the names in its guard and runs only while the library's
// namespace and the builtins hold what they held then, and the functions keep their code:
//
//     reads.take(re_dict, builtins, {S(strs::sub)});   // at load: re.sub and what it calls
//     ...
//     Guard::Ticket t = decision.begin();
//     reads.note(decision.notes());
//     decision.seal(t, reads.as_taken());
//     ...
//     if (decision.value_or(false) && reads.functions_unchanged()) ... the replicated steps ...
//
// The names come from the functions' own code (co_names, nested code objects included), so that
// another version of the library is covered as it stands.  Attribute names are among them: noting
// them too costs a few entries and keeps nothing from holding that should.
#pragma once

#include "tarnis/guard.h"

#include <initializer_list>
#include <vector>

namespace tarnis {

// A function as it was taken: the parts a call of it reads that no dictionary holds.  Strong
// references, kept for the process.
struct LibraryFunction {
    PyObject* function = nullptr;
    PyObject* code = nullptr;
    PyObject* defaults = nullptr;
    PyObject* kwdefaults = nullptr;

    // function: an interpreter-level function.
    static LibraryFunction of(PyObject* function);
    bool unchanged() const noexcept {
        if (!function) return true;  // nothing taken: the library's path is taken anyway
        auto* f = reinterpret_cast<PyFunctionObject*>(function);
        return f->func_code == code && f->func_defaults == defaults && f->func_kwdefaults == kwdefaults;
    }
};

class LibraryReads {
public:
    // Takes the functions held under the names `read` in the namespace `globals` and the functions
    // `called` (called by other means than a name, such as a table), every function of that namespace
    // that their code names, and so on; they must have `globals` as their globals and `builtins` as
    // their builtins.  Records what the namespace and the builtins hold now under `read` and every
    // name the functions' code reads.  False, and nothing taken, where a name of `read` holds no such
    // function or a function of `called` is not one.  Runs no interpreter code but dict look-ups by
    // exact str.
    bool take(PyObject* globals, PyObject* builtins, std::initializer_list<PyObject*> read,
              std::initializer_list<PyObject*> called = {});
    bool taken() const noexcept { return globals_ != nullptr; }

    // Notes every name, in the namespace and in the builtins.
    void note(Guard& guard) const noexcept;
    // Whether the namespace and the builtins hold under every name what they held when taken, and the
    // functions keep their code and defaults.  Read only after note(): a key's __eq__ may run (an
    // error propagates as an exception).
    bool as_taken() const;
    // Whether every function taken keeps its code and defaults: no dict watcher sees a change of
    // those, so a fast path checks them at every use.
    bool functions_unchanged() const noexcept {
        for (const LibraryFunction& f : functions_)
            if (!f.unchanged()) return false;
        return true;
    }

private:
    struct Name {
        PyObject* name;         // strong references
        PyObject* in_globals;   // null: nothing under the name
        PyObject* in_builtins;
    };
    PyObject* globals_ = nullptr;
    PyObject* builtins_ = nullptr;
    std::vector<Name> names_;
    std::vector<LibraryFunction> functions_;
};

}  // namespace tarnis
