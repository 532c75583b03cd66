// Assignment records, assignment lists and the loop and try descriptors of the graph's stacks.
#include "Riverine/riverine.h"
#include "tarnis/fresh_instance.h"
#include "tarnis/function.h"
#include "tarnis/overrides.h"

namespace tarnis::riverine {

namespace {

NameAssignmentObject* assignment(PyObject* self) { return reinterpret_cast<NameAssignmentObject*>(self); }

// --- NameAssignment attributes -----------------------------------------------

bool NameAssignmentObject::* const flag_members[] = {&NameAssignmentObject::is_arg,
                                                     &NameAssignmentObject::is_deletion};

PyObject* get_flag(PyObject* self, void* closure) {
    return PyBool_FromLong(assignment(self)->*flag_members[reinterpret_cast<intptr_t>(closure)]);
}
int set_flag(PyObject* self, PyObject* value, void* closure) {
    if (!value) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int on = PyObject_IsTrue(value);
    if (on < 0) return -1;
    assignment(self)->*flag_members[reinterpret_cast<intptr_t>(closure)] = on != 0;
    return 0;
}

PyObject* get_bit(PyObject* self, void*) {
    return boundary([&]() -> PyObject* {
        settle_bit(assignment(self));
        return Py_NewRef(assignment(self)->bit.ptr());
    });
}
int set_bit(PyObject* self, PyObject* value, void*) {
    return boundary([&]() -> int {
        assignment(self)->bit = value ? to_bitset(value) : object(py::none());
        assignment(self)->bit_number = -1;
        return 0;
    });
}

object effective_type(NameAssignmentObject* self) {
    object entry_type = attr(self->entry, S(strs::type));
    if (truth(attr(entry_type, S(strs::is_unspecified)))) return self->inferred_type;
    return entry_type;
}
PyObject* get_type(PyObject* self, void*) {
    return boundary([&]() -> PyObject* { return release(effective_type(assignment(self))); });
}

object typing_scope(NameAssignmentObject* self) {
    if (truth(self->rhs_scope)) return self->rhs_scope;
    return attr(self->entry, S(strs::scope));
}

PyObject* assignment_repr(PyObject* self) {
    return boundary([&]() -> PyObject* {
        object name = attr(type_object(Py_TYPE(self)), S(strs::__name__));
        return PyUnicode_FromFormat("%S(entry=%R)", name.ptr(), assignment(self)->entry.ptr());
    });
}

void init_assignment(NameAssignmentObject* self, handle lhs, handle rhs, handle entry, handle rhs_scope,
                     handle kind) {
    if (attr_of<strs::cf_state>(lhs).is_none()) set_attr(lhs, S(strs::cf_state), steal(PySet_New(nullptr)));
    self->lhs = borrow(lhs.ptr());
    self->rhs = borrow(rhs.ptr());
    self->entry = borrow(entry.ptr());
    self->pos = attr_of<strs::pos>(lhs);
    self->refs = steal(PySet_New(nullptr));
    self->is_arg = false;
    self->is_deletion = false;
    self->inferred_type = py::none();
    self->rhs_scope = borrow(rhs_scope.ptr());
    self->assignment_type = borrow(kind.ptr());
}

// --- descriptors ---------------------------------------------------------------

void store_block(object& field, handle value, const char* name) {
    arg_type_test(value, priv().control_block, true, name, false);
    field = borrow(value.ptr());
}

const char* const exception_descr_doc =
    "Exception handling helper.\n"
    "\n"
    "    entry_point   ControlBlock Exception handling entry point\n"
    "    finally_enter ControlBlock Normal finally clause entry point\n"
    "    finally_exit  ControlBlock Normal finally clause exit point\n"
    "    ";

}  // namespace

object to_bitset(handle value) {
    if (value.is_none() || PyLong_CheckExact(value.ptr())) return borrow(value.ptr());
    if (!PyNumber_Check(value.ptr()))
        raise(PyExc_TypeError, "Expected %.5s, got %.200s", "int", Py_TYPE(value.ptr())->tp_name);
    return steal(PyNumber_Long(value.ptr()));
}

NameAssignmentObject* as_assignment(handle obj) { return self_as<NameAssignmentObject>(obj, priv().name_assignment); }
AssignmentListObject* as_assignment_list(handle obj) {
    return self_as<AssignmentListObject>(obj, priv().assignment_list);
}

void create_record_types(Module& m) {
    TypeBuilder<NameAssignmentObject> na(m, "NameAssignment");
    na.gc_fields(&NameAssignmentObject::inferred_type, &NameAssignmentObject::lhs, &NameAssignmentObject::rhs,
                 &NameAssignmentObject::entry, &NameAssignmentObject::pos, &NameAssignmentObject::refs,
                 &NameAssignmentObject::rhs_scope, &NameAssignmentObject::assignment_type);
    na.getset("is_arg", get_flag, set_flag, reinterpret_cast<void*>(0))
        .getset("is_deletion", get_flag, set_flag, reinterpret_cast<void*>(1))
        .getset("bit", get_bit, set_bit)
        .field("inferred_type", &NameAssignmentObject::inferred_type)
        .field("lhs", &NameAssignmentObject::lhs, {}, true)
        .field("rhs", &NameAssignmentObject::rhs, {}, true)
        .field("entry", &NameAssignmentObject::entry, {}, true)
        .field("pos", &NameAssignmentObject::pos, {}, true)
        .field("refs", &NameAssignmentObject::refs, {}, true)
        .field("rhs_scope", &NameAssignmentObject::rhs_scope, {}, true)
        .field("assignment_type", &NameAssignmentObject::assignment_type, {}, true)
        .getset("type", get_type)
        .slot(Py_tp_repr, reinterpret_cast<void*>(assignment_repr))
        .subclassable();
    na.method("infer_type(self)", [](NameAssignmentObject* self, Call&) -> object {
        object scope = typing_scope(self);
        object inferred = call_method(self->rhs, S(strs::infer_type), scope);
        self->inferred_type = inferred;
        return inferred;
    });
    na.method("type_dependencies(self)", [](NameAssignmentObject* self, Call&) -> object {
        return call_method(self->rhs, S(strs::type_dependencies), typing_scope(self));
    });
    priv().name_assignment = na.create();

    TypeBuilder<AssignmentListObject> al(m, "AssignmentList");
    al.immutable().gc_fields(&AssignmentListObject::stats);
    al.init("__init__(self)", [](AssignmentListObject* self, Call&) { self->stats = steal(PyList_New(0)); });
    priv().assignment_list = al.create();
}

void create_descriptor_types(Module& m) {
    TypeBuilder<LoopDescrObject> ld(m, "LoopDescr");
    ld.immutable().gc_fields(&LoopDescrObject::next_block, &LoopDescrObject::loop_block, &LoopDescrObject::exceptions);
    ld.init("__init__(self, next_block, loop_block)", [](LoopDescrObject* self, Call& c) {
        store_block(self->next_block, c[1], "next_block");
        store_block(self->loop_block, c[2], "loop_block");
        self->exceptions = steal(PyList_New(0));
    });
    priv().loop_descr = ld.create();

    TypeBuilder<ExceptionDescrObject> ed(m, "ExceptionDescr", exception_descr_doc);
    ed.immutable().gc_fields(&ExceptionDescrObject::entry_point, &ExceptionDescrObject::finally_enter,
                             &ExceptionDescrObject::finally_exit);
    ed.init("__init__(self, entry_point, finally_enter=None, finally_exit=None)",
            [](ExceptionDescrObject* self, Call& c) {
                store_block(self->entry_point, c[1], "entry_point");
                store_block(self->finally_enter, c[2], "finally_enter");
                store_block(self->finally_exit, c[3], "finally_exit");
            });
    priv().exception_descr = ed.create();
}

// NameAssignment.__init__ is bound once AssignmentType exists: its default kind is AssignmentType.Other.
void bind_name_assignment_init(Module& m) {
    priv().default_assignment_type = attr(m.global("AssignmentType"), S(strs::Other));
    object init = m.function(
        "__init__(self, lhs, rhs, entry, rhs_scope=None, assignment_type=AssignmentType.Other)", "NameAssignment.",
        [](Call& c) {
            init_assignment(as_assignment(c[0]), c[1], c[2], c[3], c[4], c[5]);
        });
    set_attr(type_object(priv().name_assignment), S(strs::__init__), init);
    priv().name_assignment_new = priv().name_assignment->tp_new;
    priv().name_assignment_init_slot = priv().name_assignment->tp_init;
    priv().name_assignment_init = reinterpret_cast<FunctionObject*>(init.ptr())->spec;
}

bool constructs_own(OwnConstruction& c, PyTypeObject* type, newfunc tp_new, initproc tp_init, const FunctionSpec* init) {
    // A type without a version tag never holds: decided at every call.
    return c.get(false, [&](tarnis::Guard& notes) {
        notes.type(type);
        PyObject* found = nullptr;
        return Py_IS_TYPE(reinterpret_cast<PyObject*>(type), &PyType_Type) && type->tp_new == tp_new &&
               type->tp_init == tp_init &&
               (!init || ((found = _PyType_Lookup(type, S(strs::__init__).ptr())) && is_function(found) &&
                          reinterpret_cast<FunctionObject*>(found)->spec == init));
    });
}

// While calling the class would run nothing but its own allocation and the compiled __init__ (the plain metaclass,
// the slots bound at load, that __init__ found on the class), the record is made here without the argument tuple
// and dictionary, inside the same two recursion checks and with __init__'s traceback entry on failure.
object new_name_assignment(handle lhs, handle rhs, handle entry, handle rhs_scope, handle kind) {
    PyTypeObject* type = priv().name_assignment;
    static OwnConstruction construction;
    if (!constructs_own(construction, type, priv().name_assignment_new, priv().name_assignment_init_slot,
                        priv().name_assignment_init)) {
        py::dict kwargs;
        kwargs[S(strs::rhs_scope)] = rhs_scope;
        kwargs[S(strs::assignment_type)] = kind;
        return steal(PyObject_Call(reinterpret_cast<PyObject*>(type), py::make_tuple(lhs, rhs, entry).ptr(),
                                   kwargs.ptr()));
    }
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    object no_args = steal(PyTuple_New(0));
    object record = steal(type->tp_new(type, no_args.ptr(), nullptr));
    run_own(priv().name_assignment_init,
            [&] { init_assignment(as_assignment(record), lhs, rhs, entry, rhs_scope, kind); });
    return record;
}

// --- ordinary classes: the kinds of assignment and the read record ----------------

namespace {
void init_reference(handle self, handle node, handle entry) {
    if (attr_of<strs::cf_state>(node).is_none()) set_attr(node, S(strs::cf_state), steal(PySet_New(nullptr)));
    set_attr(self, S(strs::node), node);
    set_attr(self, S(strs::entry), entry);
    set_attr(self, S(strs::pos), attr_of<strs::pos>(node));
}

// The same into a record just allocated: its three fields go straight into its inline values where the generic
// stores would put them there (store_fresh_attributes), which leaves the record as the stores above would.
void init_fresh_reference(handle self, handle node, handle entry) {
    if (attr_of<strs::cf_state>(node).is_none()) set_attr(node, S(strs::cf_state), steal(PySet_New(nullptr)));
    object pos = attr_of<strs::pos>(node);
    static InlineSlots slots;
    PyObject* const names[] = {S(strs::node).ptr(), S(strs::entry).ptr(), S(strs::pos).ptr()};
    PyObject* const values[] = {node.ptr(), entry.ptr(), pos.ptr()};
    if (store_fresh_attributes(self.ptr(), slots, names, values, 3)) return;
    set_attr(self, S(strs::node), node);
    set_attr(self, S(strs::entry), entry);
    set_attr(self, S(strs::pos), pos);
}
}  // namespace

void create_record_classes(Module& m) {
    object na = type_object(priv().name_assignment);
    {
        ClassBuilder cb(m, "StaticAssignment", py::make_tuple(na),
                        "Initialised at declaration time, e.g. stack allocation.");
        object cell = borrow(cb.class_cell().ptr());
        cb.method("__init__(self, entry)", [cell](handle self, handle entry) {
            object entry_type = attr(entry, S(strs::type));
            object may_be_none = truth(attr(entry_type, S(strs::is_pyobject))) ? object(py::none())
                                                                              : object(py::bool_(false));
            object node = call(priv().TypedExprNode, entry_type, may_be_none, attr(entry, S(strs::pos)));
            call_method(super_of(cell, self), S(strs::__init__), node, node, entry);
        });
        cb.method("infer_type(self)", [](handle self) { return attr(as_assignment(self)->entry, S(strs::type)); });
        cb.method("type_dependencies(self)", [](handle) { return mod().empty_tuple; });
        cb.create();
    }
    {
        ClassBuilder cb(m, "Argument", py::make_tuple(na));
        cb.method("__init__(self, lhs, rhs, entry)", [](handle self, handle lhs, handle rhs, handle entry) {
            NameAssignmentObject* a = as_assignment(self);
            init_assignment(a, lhs, rhs, entry, py::none(), priv().default_assignment_type);
            a->is_arg = true;
        });
        cb.create();
    }
    {
        ClassBuilder cb(m, "NameDeletion", py::make_tuple(na));
        cb.method("__init__(self, lhs, entry)", [](handle self, handle lhs, handle entry) {
            NameAssignmentObject* a = as_assignment(self);
            init_assignment(a, lhs, lhs, entry, py::none(), priv().default_assignment_type);
            a->is_deletion = true;
        });
        cb.method("infer_type(self)", [](handle self) -> object {
            NameAssignmentObject* a = as_assignment(self);
            object scope = attr(a->entry, S(strs::scope));
            object inferred = call_method(a->rhs, S(strs::infer_type), scope);
            if (!truth(attr(inferred, S(strs::is_pyobject))) &&
                truth(call_method(inferred, S(strs::can_coerce_to_pyobject), scope)))
                return attr(priv().Kandrel, S(strs::py_object_type));
            a->inferred_type = inferred;
            return inferred;
        });
        cb.create();
    }
    {
        ClassBuilder cb(m, "NameReference");
        cb.method("__init__(self, node, entry)",
                  [](handle self, handle node, handle entry) { init_reference(self, node, entry); });
        cb.method("__repr__(self)", [](handle self) -> object {
            object name = attr(type_object(Py_TYPE(self.ptr())), S(strs::__name__));
            object entry = attr(self, S(strs::entry));
            return steal(PyUnicode_FromFormat("%S(entry=%R)", name.ptr(), entry.ptr()));
        });
        priv().name_reference = cb.create();
        PyObject* init = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(priv().name_reference.ptr()),
                                        S(strs::__init__).ptr());
        priv().name_reference_init = init && is_function(init) ? reinterpret_cast<FunctionObject*>(init)->spec : nullptr;
    }
}

// While calling the class would run nothing but object's allocation and the compiled __init__ (the class made at load,
// the plain metaclass, that __init__ found on it), the record is made here without the call's argument handling, inside
// the same two recursion checks and with __init__'s traceback entry on failure.
object new_name_reference(handle cls, handle node, handle entry) {
    const Private& p = priv();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    static OwnConstruction construction;
    if (cls.ptr() != p.name_reference.ptr() || !p.name_reference_init ||
        !constructs_own(construction, type, PyBaseObject_Type.tp_new, type->tp_init, p.name_reference_init))
        return call(cls, node, entry);
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    object record = steal(type->tp_new(type, mod().empty_tuple.ptr(), nullptr));
    run_own(p.name_reference_init, [&] { init_fresh_reference(record, node, entry); });
    return record;
}

// TypedExprNode: an expression of a fixed type, kept private with its one placeholder instance.
void create_typed_expr_node(Module& m) {
    ClassBuilder cb(m, "TypedExprNode", py::make_tuple(attr(priv().Sarkelin, S(strs::ExprNode))));
    object cell = borrow(cb.class_cell().ptr());
    cb.method("__init__(self, type, may_be_none=None, pos=None)",
              [cell](handle self, handle type, handle may_be_none, handle pos) {
                  call_method(super_of(cell, self), S(strs::__init__), pos);
                  set_attr(self, S(strs::type), type);
                  set_attr(self, S(strs::_may_be_none), may_be_none);
              });
    cb.method("may_be_none(self)", [](handle self) {
        return steal(PyObject_RichCompare(attr(self, S(strs::_may_be_none)).ptr(), Py_False, Py_NE));
    });
    priv().TypedExprNode = cb.create(false);
    priv().placeholder_rhs_expr = call(priv().TypedExprNode, attr(priv().Kandrel, S(strs::unspecified_type)));
}

}  // namespace tarnis::riverine
