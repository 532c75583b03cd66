// Which overridable entries of CCodeWriter run their own bodies on writers of a type: one decision per
// type for all five names, kept while the type's stamp holds, and the check of a writer's own attributes.
#include "writer.h"

#include <utility>

namespace code {

constinit EntryDecisions entry_decisions{};

namespace {

struct NamedEntry {
    unsigned bit;
    PyObject* name;
    const tarnis::FunctionSpec* spec;
};

// The five entries with their names and the class's own compiled functions.
template <class F>
void each_entry(unsigned entries, F&& f) {
    const Private& p = priv();
    const NamedEntry all[] = {{own_write, S(strs::write).ptr(), p.spec_write},
                              {own_write_to_buffer, S(strs::_write_to_buffer).ptr(), p.spec_write_to_buffer},
                              {own_put, S(strs::put).ptr(), p.spec_put},
                              {own_put_safe, S(strs::put_safe).ptr(), p.spec_put_safe},
                              {own_putln, S(strs::putln).ptr(), p.spec_putln}};
    for (const NamedEntry& e : all)
        if (entries & e.bit)
            if (!f(e)) return;
}

// The generic look-up on objects of `type` finds the compiled function `spec` under `name`, an
// instance's own attributes aside.  A key of a class's dictionary that is not an exact str is compared:
// its __eq__ may run.
bool type_finds(PyTypeObject* type, PyObject* name, const tarnis::FunctionSpec* spec) {
    if (!spec || type->tp_getattro != PyObject_GenericGetAttr) return false;
    PyObject* found = _PyType_Lookup(type, name);  // borrowed
    return found && tarnis::is_function(found) && reinterpret_cast<tarnis::FunctionObject*>(found)->spec == spec;
}

}  // namespace

EntryDecision decide_entries(PyTypeObject* type) {
    EntryDecision* kept = entry_decisions.types;
    for (int i = 1; i < EntryDecisions::kept; ++i) {
        if (kept[i].stamp.holds(type)) {
            std::swap(kept[0], kept[i]);
            return kept[0];
        }
    }
    // The stamp first, then the look-ups (a key's __eq__ may run in them, and call a writer's entry on
    // another type, which decides here too); kept, in one step, only when the type held still.
    tarnis::TypeMade<unsigned> made = tarnis::made_unchanged(type, [&] {
        unsigned own = 0;
        each_entry(~0u, [&](const NamedEntry& e) {
            if (type_finds(type, e.name, e.spec)) own |= e.bit;
            return true;
        });
        return own;
    });
    EntryDecision d{made.stamp, made.value, tarnis::has_instance_dict(type)};
    if (!made.kept()) {
        d.own = 0;  // nothing runs its own body directly this time
        return d;
    }
    for (int i = EntryDecisions::kept - 1; i > 0; --i) kept[i] = kept[i - 1];
    kept[0] = d;
    return d;
}

bool lacks_own_entries(WriterObject* w, unsigned entries) {
    bool lacks = true;
    each_entry(entries, [&](const NamedEntry& e) { return lacks = tarnis::lacks_own_attr(self_of(w).ptr(), e.name); });
    return lacks;
}

}  // namespace code
