// Tarnis.Varnol.Transitions: the TransitionMap type, state_set_str and the exported maxint.
#include "Transitions/transitions_internal.h"
#include "module_strings.h"
#include "tarnis/module.h"
#include "varnol_support.h"

namespace tarnis::varnol::transitions {

namespace {

using py::handle;
using py::object;

// Publishes the range map type to Python and to other compiled modules. Both routes end in the
// same functions: the methods registered on the type take their arguments from a Call, while the
// slots of the C table take raw pointers and pass through this wrapper, which keeps C++ exceptions
// from crossing into the caller. The module hooks build the type, hand out the bound of character
// codes and add the module-level function.
template <class F>
auto slot_boundary(F&& f) noexcept {
    return tarnis::boundary(std::forward<F>(f));
}

PyObject* vt_add(PyObject* self, PyObject* event, PyObject* new_state) {
    return slot_boundary([&]() -> PyObject* {
        // The frame is named here because the shared function does no tracing itself. split and
        // get_special carry their own, so their slots call them without this layer.
        tarnis::traced("Tarnis.Varnol.Transitions.TransitionMap.add",
                       [&] { add(reinterpret_cast<MapImpl*>(self), event, new_state); });
        return Py_NewRef(Py_None);
    });
}
PyObject* vt_add_set(PyObject* self, PyObject* event, PyObject* new_set) {
    return slot_boundary([&]() -> PyObject* {
        tarnis::traced("Tarnis.Varnol.Transitions.TransitionMap.add_set",
                       [&] { add_set(reinterpret_cast<MapImpl*>(self), event, new_set); });
        return Py_NewRef(Py_None);
    });
}
PyObject* vt_iteritems(PyObject* self) {
    return slot_boundary([&]() -> PyObject* {
        return tarnis::release(tarnis::traced("Tarnis.Varnol.Transitions.TransitionMap.iteritems",
                                              [&] { return iteritems(reinterpret_cast<MapImpl*>(self)); }));
    });
}
Py_ssize_t vt_split(PyObject* self, long code) {
    Py_ssize_t r = slot_boundary([&]() -> Py_ssize_t { return split(reinterpret_cast<MapImpl*>(self), code); });
    // Zero is also the index of the lowest bound, so a caller that receives it has to look for a
    // pending exception to tell failure from success.
    return r < 0 ? 0 : r;
}
PyObject* vt_get_special(PyObject* self, PyObject* event) {
    return slot_boundary(
        [&]() -> PyObject* { return tarnis::release(get_special(reinterpret_cast<MapImpl*>(self), event)); });
}

PyObject* map_str(PyObject* self) {
    return slot_boundary([&]() -> PyObject* { return tarnis::release(to_str(reinterpret_cast<MapImpl*>(self))); });
}

constexpr const char* map_doc =
    "\n    A TransitionMap maps an input event to a set of states.\n"
    "    An input event is one of: a range of character codes,\n"
    "    the empty string (representing an epsilon move), or one\n"
    "    of the special symbols BOL, EOL, EOF.\n\n"
    "    For characters, this implementation compactly represents\n"
    "    the map by means of a list:\n\n"
    "      [code_0, states_0, code_1, states_1, code_2, states_2,\n"
    "        ..., code_n-1, states_n-1, code_n]\n\n"
    "    where |code_i| is a character code, and |states_i| is a\n"
    "    set of states corresponding to characters with codes |c|\n"
    "    in the range |code_i| <= |c| <= |code_i+1|.\n\n"
    "    The following invariants hold:\n"
    "      n >= 1\n"
    "      code_0 == -maxint\n"
    "      code_n == maxint\n"
    "      code_i < code_i+1 for i in 0..n-1\n"
    "      states_0 == states_n-1\n\n"
    "    Mappings for the special events '', BOL, EOL, EOF are\n"
    "    kept separately in a dictionary.\n    ";

}  // namespace

// The initialisers are matched by position and must follow the order of the struct. Exchanging add
// and add_set would still compile, since both have the same signature. The table sits outside the
// unnamed namespace because the MapImpl constructor refers to it from the shared header.
TransitionMapVTable vtable{vt_add, vt_add_set, vt_iteritems, vt_split, vt_get_special};

namespace {

// Hands out the address of the variable, not a copy, so whoever reads through it sees the value
// that types stores at its end.
void exports(tarnis::Module& m) { m.export_pointer("maxint", "long", &priv().maxint); }

void types(tarnis::Module& m) {
    tarnis::TypeBuilder<MapImpl> t(m, "TransitionMap", map_doc);
    // Both containers are declared to the collector because states held in them can refer back to
    // the map and form a cycle.
    t.immutable().gc_fields(&TransitionMapObject::map, &TransitionMapObject::special).vtable(&vtable).slot(Py_tp_str, (void*)map_str);
    // c[0] is self, so the arguments start at c[1]. An omitted map or special arrives as None,
    // which init replaces with a new container.
    t.init("__init__(self, map=None, special=None)", [](MapImpl* self, tarnis::Call& c) { init(self, c[1], c[2]); });
    t.method("add(self, event, new_state)", [](MapImpl* self, tarnis::Call& c) { add(self, c[1], c[2]); },
             "\n        Add transition to |new_state| on |event|.\n        ");
    t.method("add_set(self, event, new_set)", [](MapImpl* self, tarnis::Call& c) { add_set(self, c[1], c[2]); },
             "\n        Add transitions to the states in |new_set| on |event|.\n        ");
    t.method("get_epsilon(self)", [](MapImpl* self, tarnis::Call&) { return get_epsilon(self); },
             "\n        Return the mapping for epsilon, or None.\n        ");
    t.method("iteritems(self)", [](MapImpl* self, tarnis::Call&) { return iteritems(self); },
             "\n        Return the mapping as an iterable of ((code1, code2), state_set) and\n"
             "        (special_event, state_set) pairs.\n        ");
    t.method("check(self)", [](MapImpl* self, tarnis::Call&) { check_map(self); }, "Check data structure integrity.");
    // The dump functions receive self as a plain object, not as a MapImpl, because they call each
    // other by attribute name.
    t.method("dump(self, file, /)", [](MapImpl* self, tarnis::Call& c) { dump(c[0], c[1]); });
    t.method("dump_range(self, code0, code1, set, file)",
             [](MapImpl* self, tarnis::Call& c) { dump_range(c[0], c[1], c[2], c[3], c[4]); });
    t.method("dump_char(self, code, /)", [](MapImpl* self, tarnis::Call& c) { return dump_char(c[1]); });
    t.method("dump_trans(self, key, set, file)",
             [](MapImpl* self, tarnis::Call& c) { dump_trans(c[0], c[1], c[2], c[3]); });
    t.method("dump_set(self, set, /)", [](MapImpl* self, tarnis::Call& c) { return dump_set_text(c[1]); });
    PyTypeObject* type = t.create();
    // items is the very function object found under iteritems.
    object dict = tarnis::steal(PyType_GetDict(type));
    // This needs the finished type, since iteritems is only in its dict once create has run.
    tarnis::check(PyDict_SetItem(dict.ptr(), S(strs::items).ptr(), dict[S(strs::iteritems)].ptr()));
    // Writing to the dict directly bypasses the type's own bookkeeping, so cached attribute
    // lookups have to be dropped or a stale result for items could survive.
    PyType_Modified(type);
    // Has to be set before the first map is built: while it is still 0, init would make a list
    // whose lower and upper bounds are both 0.
    priv().maxint = code_bound;
}

void body(tarnis::Module& m) {
    m.set("__doc__", py::str("Varnol - Transition Maps\n\nThe outgoing transitions of one automaton state.\n"));
    // dump_set_text finds this function in the module by this name, so renaming it would break the
    // dumps and the text form, and replacing it from Python changes their output.
    m.def_function("state_set_str(set)", [](handle set) { return state_set_str(set); });
}

// check_map fetches print through builtin(), which is why the name is listed; the null pointer
// ends the list.
const char* const builtins[] = {"print", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .exports = exports,
    .types = types,
    .body = body,
};

}  // namespace
}  // namespace tarnis::varnol::transitions

TARNIS_MODULE(Transitions, tarnis::varnol::transitions::def)
