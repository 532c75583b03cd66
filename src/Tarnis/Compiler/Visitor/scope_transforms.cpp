// ScopeTrackingTransform and EnvTransform: the enclosing definition and the stack of environments during a walk.
#include "visitor_internal.h"

namespace tarnis::visitor {

namespace {

constexpr const char* env_transform_doc =
    "\n"
    "    This transformation keeps a stack of the environments: entries of\n"
    "    (defining node, scope) for the functions, classes, structs and scoped\n"
    "    expressions that enclose the node being visited.\n"
    "    ";

ScopeTrackingTransformObject* scope_tracking(handle self) {
    return reinterpret_cast<ScopeTrackingTransformObject*>(self.ptr());
}
EnvTransformObject* env_transform(handle self) { return reinterpret_cast<EnvTransformObject*>(self.ptr()); }

object visit_scope(handle self, handle node, handle scope_type) {
    return traced("Tarnis.Compiler.Visitor.ScopeTrackingTransform._visit_scope", [&]() -> object {
        ScopeTrackingTransformObject* me = scope_tracking(self);
        object prev_type = me->scope_type, prev_node = me->scope_node;
        expect_exact(scope_type, &PyUnicode_Type, true);
        me->scope_type = borrow(scope_type.ptr());
        me->scope_node = borrow(node.ptr());
        table_process_children(self, node);
        me = scope_tracking(self);
        me->scope_type = prev_type;
        me->scope_node = prev_node;
        return borrow(node.ptr());
    });
}

PyObject* vt_visit_scope(PyObject* self, PyObject* node, PyObject* scope_type) {
    return slot([&] { return visit_scope(self, node, scope_type); });
}

void enter_scope(handle self, handle node, handle scope) { call_method(self, S(strs::enter_scope), node, scope); }
void exit_scope(handle self) { call_method(self, S(strs::exit_scope)); }

object stack_top(handle self) {
    object stack = env_transform(self)->env_stack;
    if (stack.is_none()) none_not_subscriptable();
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n == 0) raise(PyExc_IndexError, "list index out of range");
    return borrow(PyList_GET_ITEM(stack.ptr(), n - 1));
}

object item(handle obj, Py_ssize_t i) { return steal(PySequence_GetItem(obj.ptr(), i)); }

// Pushes (node, scope), runs the children through slot 7, pops.
void with_scope(handle self, handle node, handle scope) {
    enter_scope(self, node, scope);
    table_process_children(self, node);
    exit_scope(self);
}

}  // namespace

ScopeTrackingTransformVTable scope_tracking_transform_vtable{};
EnvTransformVTable env_transform_vtable{};

void create_scope_transforms(Module& m) {
    scope_tracking_transform_vtable.base = tarnis_transform_vtable;
    scope_tracking_transform_vtable._visit_scope = vt_visit_scope;
    {
        TypeBuilder<ScopeTrackingTransformImpl> t(m, "ScopeTrackingTransform");
        t.subclassable().base(priv().tarnis_transform).vtable(&scope_tracking_transform_vtable);
        t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table,
                    &TarnisTransformObject::context, &TarnisTransformObject::current_directives,
                    &ScopeTrackingTransformObject::scope_node);
        t.field("scope_type", &ScopeTrackingTransformObject::scope_type, exact_or_none(&PyUnicode_Type));
        t.field("scope_node", &ScopeTrackingTransformObject::scope_node);
        t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
        t.init("__init__(self, context)", [](ScopeTrackingTransformImpl* self, Call& c) {
            handle me(&self->ob_base);
            object next =
                call(builtin("super"), handle(reinterpret_cast<PyObject*>(priv().scope_tracking_transform)), me);
            call(attr(next, S(strs::__init__)), c[1]);
            self->scope_type = borrow(S(strs::module_).ptr());
            self->scope_node = py::none();
        });
        struct Handler {
            const char* signature;
            handle scope_type;
        };
        const Handler handlers[] = {
            {"visit_ModuleNode(self, node, /)", S(strs::module_)},
            {"visit_CClassDefNode(self, node, /)", S(strs::cclass)},
            {"visit_PyClassDefNode(self, node, /)", S(strs::pyclass)},
            {"visit_FuncDefNode(self, node, /)", S(strs::function)},
            {"visit_CStructOrUnionDefNode(self, node, /)", S(strs::struct_)},
        };
        for (const Handler& h : handlers) {
            PyObject* scope_type = h.scope_type.ptr();  // interned, lives for the process
            t.method(h.signature, [scope_type](ScopeTrackingTransformImpl* self, Call& c) {
                return visit_scope(handle(&self->ob_base), c[1], scope_type);
            });
        }
        priv().scope_tracking_transform = t.create();
    }

    env_transform_vtable.base = tarnis_transform_vtable;
    set_call_function(CallOf::env_transform,
                      m.function("__call__(self, root)", "EnvTransform.", [](handle self, handle root) {
                          env_transform(self)->env_stack = py::list();
                          enter_scope(self, root, attr(root, S(strs::scope)));
                          object next =
                              call(builtin("super"), handle(reinterpret_cast<PyObject*>(priv().env_transform)), self);
                          return call(attr(next, S(strs::__call__)), root);
                      }));
    TypeBuilder<EnvTransformImpl> t(m, "EnvTransform", env_transform_doc);
    t.subclassable().base(priv().tarnis_transform).vtable(&env_transform_vtable);
    t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table, &TarnisTransformObject::context,
                &TarnisTransformObject::current_directives, &EnvTransformObject::env_stack);
    t.field("env_stack", &EnvTransformObject::env_stack, exact_or_none(&PyList_Type));
    t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
    t.slot(Py_tp_call, reinterpret_cast<void*>(call_slot(CallOf::env_transform)));
    t.method("current_env(self)",
             [](EnvTransformImpl* self, Call&) { return item(stack_top(handle(&self->ob_base)), 1); });
    t.method("current_scope_node(self)",
             [](EnvTransformImpl* self, Call&) { return item(stack_top(handle(&self->ob_base)), 0); });
    t.method("global_scope(self)", [](EnvTransformImpl* self, Call&) {
        object env = call_method(handle(&self->ob_base), S(strs::current_env));
        return call_method(env, S(strs::global_scope));
    });
    t.method("enter_scope(self, node, scope)", [](EnvTransformImpl* self, Call& c) {
        object stack = self->env_stack;
        if (stack.is_none()) none_has_no("append");
        object entry = py::make_tuple(c[1], c[2]);
        check(PyList_Append(stack.ptr(), entry.ptr()));
    });
    t.method("exit_scope(self)", [](EnvTransformImpl* self, Call&) {
        object stack = self->env_stack;
        if (stack.is_none()) none_has_no("pop");
        Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
        if (n == 0) raise(PyExc_IndexError, "pop from empty list");
        check(PyList_SetSlice(stack.ptr(), n - 1, n, nullptr));
    });
    t.method("visit_FuncDefNode(self, node, /)", [](EnvTransformImpl* self, Call& c) {
        handle me(&self->ob_base), node = c[1];
        call_method(me, S(strs::visit_func_outer_attrs), node);
        enter_scope(me, node, attr(node, S(strs::local_scope)));
        table_visitchildren(me, node, py::none(), attr(node, S(strs::outer_attrs)));
        exit_scope(me);
        return borrow(node.ptr());
    });
    t.method("visit_func_outer_attrs(self, node, /)", [](EnvTransformImpl* self, Call& c) {
        table_visitchildren(handle(&self->ob_base), c[1], attr(c[1], S(strs::outer_attrs)), py::none());
    });
    t.method("visit_GeneratorBodyDefNode(self, node, /)", [](EnvTransformImpl* self, Call& c) {
        table_process_children(handle(&self->ob_base), c[1]);
        return borrow(c[1].ptr());
    });
    for (const char* signature : {"visit_ClassDefNode(self, node, /)", "visit_CStructOrUnionDefNode(self, node, /)"}) {
        t.method(signature, [](EnvTransformImpl* self, Call& c) {
            with_scope(handle(&self->ob_base), c[1], attr(c[1], S(strs::scope)));
            return borrow(c[1].ptr());
        });
    }
    t.method("visit_ScopedExprNode(self, node, /)", [](EnvTransformImpl* self, Call& c) {
        handle me(&self->ob_base), node = c[1];
        object expr_scope = attr(node, S(strs::expr_scope));
        if (truth(expr_scope)) with_scope(me, node, expr_scope);
        else table_process_children(me, node);
        return borrow(node.ptr());
    });
    t.method("visit_CArgDeclNode(self, node, /)", [](EnvTransformImpl* self, Call& c) {
        handle me(&self->ob_base), node = c[1];
        if (!truth(attr(node, S(strs::default_)))) {
            table_process_children(me, node);
            return borrow(node.ptr());
        }
        py::list others;
        object it = steal(PyObject_GetIter(attr(node, S(strs::child_attrs)).ptr()));
        while (PyObject* next = PyIter_Next(it.ptr())) {
            object name = steal(next);
            if (check(PyObject_RichCompareBool(name.ptr(), S(strs::default_).ptr(), Py_NE))) others.append(name);
        }
        if (PyErr_Occurred()) throw_error();
        table_process_children(me, node, others);
        object outer = attr(call_method(me, S(strs::current_env)), S(strs::outer_scope));
        enter_scope(me, node, outer);
        table_visitchildren(me, node, py::make_tuple(S(strs::default_)), py::none());
        exit_scope(me);
        return borrow(node.ptr());
    });
    priv().env_transform = t.create();
}

}  // namespace tarnis::visitor
