// FTStringState and FTStringBracketState: one formatted string being scanned and its open replacement fields.
#include "scanning.h"

#include <string>
#include <vector>

namespace scanning {

// Tracks, for each formatted string being scanned, a stack of its open replacement fields, the
// last entry being the innermost. An entry records the bracket level given when it was pushed and
// whether the scan has passed into the format specifier. The `ft_` functions do the work for the
// C++ callers, and the `vt_` wrappers offer the same operations through a table of C function
// pointers. Questions about the innermost field have an answer when none is open, while marking
// the specifier needs an open field and raises without one. The colon action sets that mark, and
// the closing brace action pops the entry.
struct FTStringStateVTable {
    PyObject* (*bracket_nesting_level)(PyObject* self);
    int (*in_format_specifier)(PyObject* self);  // -1 with an exception set
    PyObject* (*set_in_format_specifier)(PyObject* self);
    PyObject* (*push_bracket_state)(PyObject* self, Py_ssize_t bracket_nesting_level);
    PyObject* (*pop_bracket_state)(PyObject* self);
};

// Declared ahead of the struct because its initializer needs the table, which can only be defined
// after the wrappers it points to.
FTStringStateVTable* ft_state_table();

struct FTStringState : tarnis::ObjectBase {
    FTStringStateVTable* vtab = ft_state_table();  // installed at allocation, for subclasses too
    object bracket_state_stack;  // list of FTStringBracketState, or None
    object scanner_state;        // exactly str, or None
};

namespace {

// No object fields and no collector support.
struct FTStringBracketState {
    PyObject_HEAD
    Py_ssize_t bracket_nesting_level;
    // 0 while the field's expression is scanned, 1 once its colon has been met.
    int in_format_specifier;
};

// Checks the type before the cast. The result is a borrowed pointer, valid only while the list
// still holds the entry.
FTStringBracketState* bracket_state(handle item) {
    return reinterpret_cast<FTStringBracketState*>(tarnis::self_as<tarnis::ObjectBase>(item, priv().ft_bracket_type));
}

// The innermost open field, or null when the stack is None or empty.
FTStringBracketState* innermost(FTStringState* st) {
    object stack = st->bracket_state_stack;
    if (stack.is_none() || PyList_GET_SIZE(stack.ptr()) == 0) return nullptr;
    return bracket_state(PyList_GET_ITEM(stack.ptr(), PyList_GET_SIZE(stack.ptr()) - 1));
}

// The strict counterpart of `innermost`: a None or empty stack raises, with the message Python
// gives for `stack[-1]` on an empty list.
FTStringBracketState* last_entry(FTStringState* st) {
    object stack = st->bracket_state_stack;
    if (stack.is_none()) tarnis::none_not_subscriptable();
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n == 0) tarnis::raise(PyExc_IndexError, "list index out of range");
    return bracket_state(PyList_GET_ITEM(stack.ptr(), n - 1));
}

// A plain cast without a check; the caller must pass an FTStringState or an instance of a
// subclass.
FTStringState* state_of(PyObject* self) { return reinterpret_cast<FTStringState*>(self); }

PyObject* vt_bracket_nesting_level(PyObject* self) {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(ft_bracket_nesting_level(state_of(self))); });
}
int vt_in_format_specifier(PyObject* self) {
    return tarnis::boundary([&]() -> int { return ft_in_format_specifier(state_of(self)) ? 1 : 0; });
}
PyObject* vt_set_in_format_specifier(PyObject* self) {
    return tarnis::boundary([&]() -> PyObject* {
        ft_set_in_format_specifier(state_of(self));
        // Success has to be a real object, since a null result would signal an exception.
        return Py_NewRef(Py_None);
    });
}
PyObject* vt_push_bracket_state(PyObject* self, Py_ssize_t level) {
    return tarnis::boundary([&]() -> PyObject* {
        ft_push_bracket_state(state_of(self), level);
        return Py_NewRef(Py_None);
    });
}
PyObject* vt_pop_bracket_state(PyObject* self) {
    return tarnis::boundary([&]() -> PyObject* {
        ft_pop_bracket_state(state_of(self));
        return Py_NewRef(Py_None);
    });
}

// Filled by position, so the order must match the members of FTStringStateVTable.
FTStringStateVTable ft_state_vtable{vt_bracket_nesting_level, vt_in_format_specifier, vt_set_in_format_specifier,
                                    vt_push_bracket_state, vt_pop_bracket_state};

// The level is required, and one that does not fit Py_ssize_t fails in the parser with the
// exception already set. Running it again on the same object also resets the specifier flag.
int bracket_state_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"bracket_nesting_level", nullptr};
    Py_ssize_t level = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n:__init__", const_cast<char**>(keywords), &level)) return -1;
    auto* b = reinterpret_cast<FTStringBracketState*>(self);
    b->bracket_nesting_level = level;
    b->in_format_specifier = 0;
    return 0;
}

}  // namespace

FTStringStateVTable* ft_state_table() { return &ft_state_vtable; }

// None, not 0, stands for "no open field", because 0 is a possible level.
object ft_bracket_nesting_level(FTStringState* st) {
    FTStringBracketState* b = innermost(st);
    if (!b) return py::none();
    return tarnis::steal(PyLong_FromSsize_t(b->bracket_nesting_level));
}

bool ft_in_format_specifier(FTStringState* st) {
    FTStringBracketState* b = innermost(st);
    return b && b->in_format_specifier;
}

// Raises when no field is open; `colon_action` calls it only after it has found one.
void ft_set_in_format_specifier(FTStringState* st) { last_entry(st)->in_format_specifier = 1; }

// Calls the Python type, so the entry passes through `bracket_state_init`: pushing level 1 appends
// an entry with level 1 and the specifier flag 0. The list takes its own reference to it.
void ft_push_bracket_state(FTStringState* st, Py_ssize_t level) {
    object stack = list_field(st->bracket_state_stack, "append");
    object type = py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(priv().ft_bracket_type));
    object entry = tarnis::call(type, tarnis::steal(PyLong_FromSsize_t(level)));
    tarnis::check(PyList_Append(stack.ptr(), entry.ptr()));
}

void ft_pop_bracket_state(FTStringState* st) { pop_last(st->bracket_state_stack); }

object ft_scanner_state(FTStringState* st) { return st->scanner_state; }

object new_ft_state(handle scanner_state) {
    object type = py::reinterpret_borrow<object>(reinterpret_cast<PyObject*>(priv().ft_state_type));
    return tarnis::call(type, scanner_state);
}

// Returns an owned reference, so the state outlives a pop from the stack. The type check comes
// before return because callers cast the result to FTStringState.
object last_ft_state(OrvelScanner* s) {
    object stack = s->ft_string_state_stack;
    if (stack.is_none()) tarnis::none_not_subscriptable();
    Py_ssize_t n = tarnis::length(stack);
    if (n == 0) tarnis::raise(PyExc_IndexError, "list index out of range");
    object last = tarnis::steal(PySequence_GetItem(stack.ptr(), n - 1));
    tarnis::expect_instance(last, priv().ft_state_type);
    return last;
}

void create_ft_string_types(Module& m) {
    tarnis::TypeBuilder<FTStringState> state(m, "FTStringState");
    state.subclassable()
        .vtable(&ft_state_vtable)
        .gc_fields(&FTStringState::bracket_state_stack)
        .field("scanner_state", &FTStringState::scanner_state, {}, true)
        .init("__init__(self, scanner_state)", [](FTStringState* self, Call& c) {
            tarnis::expect_exact(c[1], &PyUnicode_Type, true);
            self->scanner_state = py::reinterpret_borrow<object>(c[1]);
            self->bracket_state_stack = py::list();
        });
    priv().ft_state_type = state.create();

    // Built by hand rather than with TypeBuilder, as the struct has only a plain object header and
    // two integers. PyType_GenericNew zeroes the memory, so both are 0 even before `__init__`.
    std::vector<PyGetSetDef> no_getset;
    std::vector<PyType_Slot> slots{
        {Py_tp_new, reinterpret_cast<void*>(&PyType_GenericNew)},
        {Py_tp_init, reinterpret_cast<void*>(&bracket_state_init)},
    };
    priv().ft_bracket_type =
        tarnis::create_type(m, std::string(m.dotted_name()) + ".FTStringBracketState", "FTStringBracketState", "",
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, sizeof(FTStringBracketState), nullptr,
                            no_getset, slots, nullptr, {},
                            true);
}

}  // namespace scanning
