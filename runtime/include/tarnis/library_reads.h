// What a library function that a module replicates in C++ reads at each call, beyond its
// arguments: its code and defaults (and what its keyword defaults hold), every module global and
// builtin its code names, the attributes its code reads off a module it names, the metaclass of
// each class it names (whose hooks, such as __instancecheck__, its calls reach), and the same for
// every function reached so, by name or as a module's attribute.  Taken once, when the replicating
// module loads; its fast path notes all that in its guard and runs only while it holds what it
// held then, and the functions keep their code:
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
// another version of the library is covered as it stands.  The library's own namespace is noted
// entry by entry under every name its code reads (attribute names among them: noting them too costs a
// few entries and keeps nothing from holding that should); a module reached through an attribute is
// noted whole, and the builtins under the names the code loads as globals.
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
    // `called` (called by other means than a name, such as a table), every function that their code
    // names in their namespace or reads off a module it names, and so on; `read` and `called` must
    // have `globals` as their globals, and every function reached `builtins` as its builtins.  Records
    // what every namespace and the builtins hold now under the names the functions' code reads, and
    // what their keyword defaults hold.  False, and nothing taken, where a name of `read` holds no
    // such function, a function of `called` or of those reached is not one, a module reached is not a
    // plain module or a keyword default is not kept in a plain dict under str keys.  Runs no
    // interpreter code but dict look-ups by exact str.
    bool take(PyObject* globals, PyObject* builtins, std::initializer_list<PyObject*> read,
              std::initializer_list<PyObject*> called = {});
    bool taken() const noexcept { return globals_ != nullptr; }

    // Notes every entry read, each module reached whole and every metaclass named.
    void note(Guard& guard) const noexcept;
    // Whether every namespace and the builtins hold under every name what they held when taken, the
    // keyword defaults too, every metaclass noted holds what it held (in its own dictionary and those
    // of its bases), and the functions keep their code and defaults.  Read only after note():
    // a key's __eq__ may run (an error propagates as an exception).
    bool as_taken() const;
    // Whether every function taken keeps its code and defaults, and every module reached keeps the
    // plain module class: no watcher sees a change of those, so a fast path checks them at every use.
    bool functions_unchanged() const noexcept {
        for (const LibraryFunction& f : functions_)
            if (!f.unchanged()) return false;
        for (PyObject* m : modules_)
            if (!Py_IS_TYPE(m, &PyModule_Type)) return false;
        return true;
    }

private:
    class Walk;
    void release() noexcept;  // drops what a take that failed had recorded
    struct Read {
        PyObject* dict;   // strong references
        PyObject* name;
        PyObject* value;  // null: nothing under the name
        bool by_entry;    // noted as one entry (else its dict is noted whole)
    };
    PyObject* globals_ = nullptr;
    std::vector<Read> reads_;
    std::vector<PyObject*> whole_;        // dicts noted whole: the namespaces of modules reached
    std::vector<PyObject*> modules_;      // modules reached through an attribute
    // The metaclass of a class named, and each class of its method resolution order as taken: its
    // order and a copy of its dictionary.  Strong references.
    struct ClassAsTaken {
        PyTypeObject* cls;
        PyObject* mro;
        PyObject* dict;
        bool unchanged() const;  // a key's __eq__ may run
    };
    std::vector<PyTypeObject*> hooks_;
    std::vector<ClassAsTaken> classes_;
    std::vector<LibraryFunction> functions_;
};

}  // namespace tarnis
