// Tarnis.Varnol.Actions: the token action types, their perform slots, text forms and IGNORE/TEXT.
#include "Actions/action_objects.h"
#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"

namespace {

namespace py = tarnis::py;
using py::handle;
using py::object;
using namespace tarnis::varnol;

// Each concrete C++ type fixes the table its objects point to.
template <class Obj, ActionVTable* Table>
struct With : Obj {
    With() { this->vtab = Table; }
};

// Runs a perform body at the C boundary, naming the step in the traceback.
template <class F>
PyObject* perform_step(const char* dotted, F&& f) noexcept {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(tarnis::traced(dotted, f)); });
}

PyObject* action_perform(PyObject*, PyObject*, PyObject*) noexcept { return Py_NewRef(Py_None); }
PyObject* ignore_perform(PyObject*, PyObject*, PyObject*) noexcept { return Py_NewRef(Py_None); }
PyObject* text_perform(PyObject*, PyObject*, PyObject* text) noexcept { return Py_NewRef(text); }
PyObject* return_perform(PyObject* self, PyObject*, PyObject*) noexcept {
    return Py_NewRef(reinterpret_cast<ReturnObject*>(self)->value.ptr());
}
PyObject* call_perform(PyObject* self, PyObject* stream, PyObject* text) noexcept {
    return perform_step("Tarnis.Varnol.Actions.Call.perform", [&] {
        object fn = reinterpret_cast<CallObject*>(self)->function;
        PyObject* args[] = {stream, text};
        return tarnis::steal(PyObject_Vectorcall(fn.ptr(), args, 2, nullptr));
    });
}
PyObject* method_perform(PyObject* self, PyObject* stream, PyObject* text) noexcept {
    return perform_step("Tarnis.Varnol.Actions.Method.perform", [&] {
        auto* m = reinterpret_cast<MethodObject*>(self);
        object kwargs = m->kwargs;  // held across the call: the callee may re-initialise the action
        object method = tarnis::attr(stream, m->name);
        py::tuple args = py::make_tuple(handle(text));
        if (kwargs.is_none()) return tarnis::steal(PyObject_Call(method.ptr(), args.ptr(), nullptr));
        object copy = tarnis::steal(PyDict_Copy(kwargs.ptr()));
        return tarnis::steal(PyObject_Call(method.ptr(), args.ptr(), copy.ptr()));
    });
}
PyObject* begin_perform(PyObject* self, PyObject* stream, PyObject*) noexcept {
    return perform_step("Tarnis.Varnol.Actions.Begin.perform", [&] {
        object state = reinterpret_cast<BeginObject*>(self)->state_name;
        object begin = tarnis::attr(stream, S(strs::begin));
        tarnis::call(begin, state);
        return object(py::none());
    });
}

ActionVTable action_table{action_perform}, return_table{return_perform}, call_table{call_perform},
    method_table{method_perform}, begin_table{begin_perform}, ignore_table{ignore_perform}, text_table{text_perform};

using ActionImpl = With<ActionObject, &action_table>;
using ReturnImpl = With<ReturnObject, &return_table>;
using CallImpl = With<CallObject, &call_table>;
using MethodImpl = With<MethodObject, &method_table>;
using BeginImpl = With<BeginObject, &begin_table>;
using IgnoreImpl = With<ActionObject, &ignore_table>;
using TextImpl = With<ActionObject, &text_table>;

// "fmt" % operand, with the interpreter's % operator.
PyObject* percent(const char* fmt, handle operand) {
    object f = tarnis::steal(PyUnicode_FromString(fmt));
    return tarnis::release(tarnis::steal(PyNumber_Remainder(f.ptr(), operand.ptr())));
}

template <class F>
PyObject* repr_step(F&& f) noexcept {
    return tarnis::boundary([&]() -> PyObject* { return f(); });
}
PyObject* return_repr(PyObject* self) {
    return repr_step([&] { return percent("Return(%r)", reinterpret_cast<ReturnObject*>(self)->value); });
}
PyObject* call_repr(PyObject* self) {
    return repr_step([&] {
        object fn = reinterpret_cast<CallObject*>(self)->function;
        return percent("Call(%s)", fn.attr(S(strs::__name__)));
    });
}
PyObject* begin_repr(PyObject* self) {
    return repr_step([&] { return percent("Begin(%s)", reinterpret_cast<BeginObject*>(self)->state_name); });
}
PyObject* ignore_repr(PyObject*) { return Py_NewRef(S(strs::IGNORE).ptr()); }
PyObject* text_repr(PyObject*) { return Py_NewRef(S(strs::TEXT).ptr()); }
PyObject* method_repr(PyObject* self) {
    return repr_step([&]() -> PyObject* {
        auto* m = reinterpret_cast<MethodObject*>(self);
        object kwargs = m->kwargs;
        object arg_text = tarnis::this_module().empty_str;
        if (!kwargs.is_none()) {
            py::list parts;
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            Py_ssize_t size = PyDict_GET_SIZE(kwargs.ptr());
            while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
                object k = tarnis::borrow(key), v = tarnis::borrow(value);
                parts.append(tarnis::steal(percent("%s=%r", py::make_tuple(k, v))));
                if (PyDict_GET_SIZE(kwargs.ptr()) != size)
                    tarnis::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
            tarnis::check(PyList_Sort(parts.ptr()));
            arg_text = tarnis::steal(PyUnicode_Join(S(strs::comma).ptr(), parts.ptr()));
        }
        object sep = PyUnicode_GET_LENGTH(arg_text.ptr()) ? tarnis::borrow(S(strs::comma).ptr()) : tarnis::this_module().empty_str;
        object name = m->name.is_none() ? object(py::str("None")) : m->name;
        return tarnis::release(tarnis::steal(PyUnicode_FromFormat("Method(%U%U%U)", name.ptr(), sep.ptr(), arg_text.ptr())));
    });
}

void types(tarnis::Module& m) {
    tarnis::TypeBuilder<ActionImpl> action(m, "Action");
    action.subclassable().untracked().vtable(&action_table);
    action.method("__copy__(self)", [](ActionImpl* self, tarnis::Call&) { return tarnis::borrow(&self->ob_base); });
    action.method("__deepcopy__(self, memo, /)",
                  [](ActionImpl* self, tarnis::Call&) { return tarnis::borrow(&self->ob_base); });
    PyTypeObject* base = action.create();

    tarnis::TypeBuilder<ReturnImpl> ret(
        m, "Return", "\n    Internal Varnol action which causes |value| to\n    be returned as the value of the associated token\n    ");
    ret.base(base).subclassable().gc_fields(&ReturnObject::value).vtable(&return_table).slot(Py_tp_repr, (void*)return_repr);
    ret.init("__init__(self, value)", [](ReturnImpl* self, tarnis::Call& c) { self->value = tarnis::borrow(c[1].ptr()); });
    ret.create();

    tarnis::TypeBuilder<CallImpl> call(
        m, "Call", "\n    Internal Varnol action which causes a function to be called.\n    ");
    call.base(base).subclassable().gc_fields(&CallObject::function).vtable(&call_table).slot(Py_tp_repr, (void*)call_repr);
    call.init("__init__(self, function)", [](CallImpl* self, tarnis::Call& c) { self->function = tarnis::borrow(c[1].ptr()); });
    call.create();

    tarnis::TypeBuilder<MethodImpl> method(
        m, "Method",
        "\n    Varnol action that calls a specific method on the token stream,\n    passing the matched text and any "
        "provided constant keyword arguments.\n    ");
    method.base(base).subclassable().gc_fields(&MethodObject::kwargs).vtable(&method_table).slot(Py_tp_repr,
                                                                                               (void*)method_repr);
    method.init("__init__(self, name, **kwargs)", [](MethodImpl* self, tarnis::Call& c) {
        tarnis::expect_exact(c[1], &PyUnicode_Type, true);
        self->name = tarnis::borrow(c[1].ptr());
        object kw = tarnis::borrow(c[2].ptr());
        self->kwargs = PyDict_GET_SIZE(kw.ptr()) ? kw : object(py::none());
    });
    method.create();

    tarnis::TypeBuilder<BeginImpl> begin(
        m, "Begin",
        "\n    Begin(state_name) is a Varnol action which causes the Scanner to\n    enter the state |state_name|. See the "
        "docstring of Varnol.Lexicon for more\n    information.\n    ");
    begin.base(base).subclassable().gc_fields(&BeginObject::state_name).vtable(&begin_table).slot(Py_tp_repr,
                                                                                                (void*)begin_repr);
    begin.init("__init__(self, state_name)",
               [](BeginImpl* self, tarnis::Call& c) { self->state_name = tarnis::borrow(c[1].ptr()); });
    begin.create();

    tarnis::TypeBuilder<IgnoreImpl> ignore(
        m, "Ignore",
        "\n    IGNORE is a Varnol action which causes its associated token\n    to be ignored. See the docstring of "
        "Varnol.Lexicon for more\n    information.\n    ");
    ignore.base(base).subclassable().untracked().vtable(&ignore_table).slot(Py_tp_repr, (void*)ignore_repr);
    ignore.create();

    tarnis::TypeBuilder<TextImpl> text(
        m, "Text",
        "\n    TEXT is a Varnol action which causes the text of a token to\n    be returned as the value of the token. "
        "See the docstring of\n    Varnol.Lexicon for more information.\n    ");
    text.base(base).subclassable().untracked().vtable(&text_table).slot(Py_tp_repr, (void*)text_repr);
    text.create();
}

void body(tarnis::Module& m) {
    m.set("__doc__", py::str("Varnol - A Lexical Analysis Module for Python\n\nActions for use in token specifications\n"));
    m.set(S(strs::IGNORE), tarnis::call(m.dict["Ignore"]));
    m.set(S(strs::TEXT), tarnis::call(m.dict["Text"]));
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .types = types,
    .body = body,
};

}  // namespace

TARNIS_MODULE(Actions, def)
