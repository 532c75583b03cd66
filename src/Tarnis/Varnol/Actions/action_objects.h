// Instance layouts and the C method table of the token action types, for every module that imports them.
#pragma once

#include "tarnis/types.h"

namespace tarnis::varnol {

// One slot: perform(self, token_stream, text) -> new reference, or null with an exception set.
struct ActionVTable {
    PyObject* (*perform)(PyObject* self, PyObject* token_stream, PyObject* text);
};

// Action, Ignore and Text: header and table pointer only (24 bytes on 64-bit).
struct ActionObject : tarnis::ObjectBase {
    ActionVTable* vtab;
};
struct ReturnObject : ActionObject {  // 32
    py::object value;
};
struct CallObject : ActionObject {  // 32
    py::object function;
};
struct MethodObject : ActionObject {  // 40
    py::object name = py::none();  // exactly str, or None
    py::object kwargs;  // dict with at least one entry, or None
};
struct BeginObject : ActionObject {  // 32
    py::object state_name;
};

// Calls an action's perform through its table (the action must be an Action instance).
inline py::object perform_action(py::handle action, py::handle token_stream, py::handle text) {
    auto* a = reinterpret_cast<ActionObject*>(action.ptr());
    return tarnis::steal(a->vtab->perform(action.ptr(), token_stream.ptr(), text.ptr()));
}

// Instance sizes importers check.
inline constexpr size_t action_size = 24, return_size = 32, call_size = 32, method_size = 40, begin_size = 32,
                        ignore_size = 24, text_size = 24;

// The seven action types of Tarnis.Varnol.Actions, imported with size checks and tables.
struct ImportedActions {
    PyTypeObject *Action, *Return, *Call, *Method, *Begin, *Ignore, *Text;
};
inline ImportedActions import_action_types() {
    constexpr const char* mod = "Tarnis.Varnol.Actions";
    ImportedActions a{};
    struct Item { PyTypeObject** slot; const char* name; size_t size; } items[] = {
        {&a.Action, "Action", action_size}, {&a.Return, "Return", return_size}, {&a.Call, "Call", call_size},
        {&a.Method, "Method", method_size}, {&a.Begin, "Begin", begin_size},    {&a.Ignore, "Ignore", ignore_size},
        {&a.Text, "Text", text_size},
    };
    for (auto& it : items) {
        *it.slot = tarnis::import_type(mod, it.name, it.size);
        tarnis::import_vtable<ActionVTable>(*it.slot);
    }
    return a;
}

static_assert(sizeof(ActionObject) == action_size && sizeof(ReturnObject) == return_size &&
              sizeof(MethodObject) == method_size && sizeof(BeginObject) == begin_size);

}  // namespace tarnis::varnol
