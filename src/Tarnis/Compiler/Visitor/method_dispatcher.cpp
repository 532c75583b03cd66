// MethodDispatcherTransform: calls of builtins, methods of builtin types and operators dispatched to named handlers.
#include "visitor_internal.h"

namespace tarnis::visitor {

namespace {

constexpr const char* method_dispatcher_doc =
    "\n"
    "    Base class for transformations that want to intercept on specific\n"
    "    builtin functions or methods of builtin types, including special\n"
    "    methods triggered by Python operators.  Must run after declaration\n"
    "    analysis when entries were assigned.\n"
    "\n"
    "    Naming pattern for handler methods is as follows:\n"
    "\n"
    "    * builtin functions: _handle_(general|simple|any)_function_NAME\n"
    "\n"
    "    * builtin methods: _handle_(general|simple|any)_method_TYPENAME_METHODNAME\n"
    "\n"
    "    The \"general\" handlers receive the keyword arguments of the call as\n"
    "    well; operators dispatch to _handle_*_slot__NAME__ when no method\n"
    "    handler of the operand's type exists.\n"
    "    ";

MethodDispatcherTransformVTable* dispatcher_table(handle self) {
    return table_of<MethodDispatcherTransformVTable>(self.ptr());
}

bool flag(handle obj, handle name) { return truth(attr(obj, name)); }

object sarkelin_class(handle name) { return attr(global(S(strs::Sarkelin)), name); }

bool is_instance(handle obj, handle cls) { return check(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0; }

// The name under which an operand's type is matched: builtin non-exception types by name, else "object".
object operand_type_name(handle operand) {
    object type = attr(operand, S(strs::type));
    if (flag(type, S(strs::is_builtin_type)) && !flag(type, S(strs::is_exception_type)))
        return attr(type, S(strs::name));
    return borrow(S(strs::object).ptr());
}

object concat(handle a, handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
object text(handle obj) { return steal(PyObject_Str(obj.ptr())); }

object find_handler_named(handle self, handle name_suffix, bool with_keywords) {
    return traced("Tarnis.Compiler.Visitor.MethodDispatcherTransform._find_handler", [&]() -> object {
        if (!truth(call_method(name_suffix, S(strs::isascii)))) return py::none();
        handle prefix = with_keywords ? S(strs::_handle_general_) : S(strs::_handle_simple_);
        object handler = optional_attr(self, concat(prefix, name_suffix));
        if (handler && !handler.is_none()) return handler;
        handler = optional_attr(self, concat(S(strs::_handle_any_), name_suffix));
        return handler ? handler : object(py::none());
    });
}

object find_handler_slot(handle self, handle name_suffix, bool with_keywords) {
    return take(dispatcher_table(self)->_find_handler(self.ptr(), name_suffix.ptr(), with_keywords));
}

object dispatch_to_method_handler(handle self, handle attr_name, handle receiver, handle is_unbound_method,
                                  handle type_name, handle node, handle function, handle arg_list, handle kwargs) {
    return traced("Tarnis.Compiler.Visitor.MethodDispatcherTransform._dispatch_to_method_handler", [&]() -> object {
        bool with_keywords = truth(kwargs);
        object suffix = concat(concat(concat(S(strs::method_), text(type_name)), S(strs::underscore)), text(attr_name));
        object handler = find_handler_slot(self, suffix, with_keywords);
        if (handler.is_none()) {
            bool special = contains(attr(global(S(strs::Hobrinet)), S(strs::special_method_names)), attr_name) ||
                           equal(attr_name, S(strs::__new__)) || equal(attr_name, S(strs::__class__));
            if (special) handler = find_handler_slot(self, concat(S(strs::slot), text(attr_name)), with_keywords);
        }
        if (handler.is_none())
            return call_method(self, S(strs::_handle_method), node, type_name, attr_name, function, arg_list,
                               is_unbound_method, kwargs);
        object args = borrow(arg_list.ptr());
        if (!receiver.is_none()) {
            py::list with_receiver;
            with_receiver.append(receiver);
            object it = steal(PyObject_GetIter(arg_list.ptr()));
            while (PyObject* next = PyIter_Next(it.ptr())) with_receiver.append(steal(next));
            if (PyErr_Occurred()) throw_error();
            args = with_receiver;
        }
        if (with_keywords) return call(handler, node, function, args, is_unbound_method, kwargs);
        return call(handler, node, function, args, is_unbound_method);
    });
}

object method_dispatch(handle self, handle attr_name, handle receiver, bool is_unbound, handle type_name, handle node,
                       handle function, handle arg_list, handle kwargs) {
    return take(dispatcher_table(self)->_dispatch_to_method_handler(
        self.ptr(), attr_name.ptr(), receiver.ptr(), is_unbound ? Py_True : Py_False, type_name.ptr(), node.ptr(),
        function.ptr(), arg_list.ptr(), kwargs.ptr()));
}

bool is_builtin_entry(handle self, handle function, handle entry) {
    if (flag(entry, S(strs::is_builtin))) return true;
    object env = call_method(self, S(strs::current_env));
    object builtin_scope = call_method(env, S(strs::builtin_scope));
    object found = call_method(builtin_scope, S(strs::lookup_here), attr(function, S(strs::name)));
    return found.ptr() == entry.ptr();
}

object dispatch_builtin_function(handle self, handle node, handle function, handle arg_list, handle kwargs) {
    bool with_keywords = truth(kwargs);
    object name = attr(function, S(strs::name));
    object handler = find_handler_slot(self, concat(S(strs::function_), text(name)), with_keywords);
    if (handler.is_none())
        return call_method(self, S(strs::_handle_function), node, name, function, arg_list, kwargs);
    if (with_keywords) return call(handler, node, function, arg_list, kwargs);
    return call(handler, node, function, arg_list);
}

object dispatch_called_name(handle self, handle node, handle function, handle arg_list, handle kwargs) {
    object entry = attr(function, S(strs::entry));
    if (!truth(entry)) return borrow(node.ptr());
    if (is_builtin_entry(self, function, entry)) return dispatch_builtin_function(self, node, function, arg_list, kwargs);
    object state = attr(function, S(strs::cf_state));
    if (truth(state) && flag(state, S(strs::is_single)))
        return take(dispatcher_table(self)->_delegate_to_assigned_value(self.ptr(), node.ptr(), function.ptr(),
                                                                        arg_list.ptr(), kwargs.ptr()));
    if (length(arg_list) == 0 || !flag(entry, S(strs::is_cmethod))) return borrow(node.ptr());
    object scope = attr(entry, S(strs::scope));
    if (!truth(scope)) return borrow(node.ptr());
    object parent_type = attr(scope, S(strs::parent_type));
    if (!flag(parent_type, S(strs::is_builtin_type)) || flag(parent_type, S(strs::is_exception_type)))
        return borrow(node.ptr());
    object first = steal(PySequence_GetItem(arg_list.ptr(), 0));
    if (attr(first, S(strs::type)).ptr() != parent_type.ptr()) return borrow(node.ptr());
    return method_dispatch(self, attr(entry, S(strs::name)), py::none(), true, attr(parent_type, S(strs::name)), node,
                           function, arg_list, kwargs);
}

object dispatch_called_attribute(handle self, handle node, handle function, handle arg_list, handle kwargs) {
    object attr_name = attr(function, S(strs::attribute));
    object receiver;
    object args = borrow(arg_list.ptr());
    if (flag(attr(function, S(strs::type)), S(strs::is_pyobject))) {
        receiver = attr(function, S(strs::obj));
    } else {
        object node_self = attr(node, S(strs::self));
        if (!truth(node_self) || !truth(attr(function, S(strs::entry)))) return borrow(node.ptr());
        object variable = attr(attr(function, S(strs::entry)), S(strs::as_variable));
        if (!truth(variable) || !flag(variable, S(strs::is_builtin))) return borrow(node.ptr());
        receiver = node_self;
        args = steal(PySequence_GetSlice(arg_list.ptr(), 1, PY_SSIZE_T_MAX));
    }
    object type = attr(receiver, S(strs::type));
    object type_name;
    bool is_unbound = false;
    if (flag(type, S(strs::is_builtin_type)) && !flag(type, S(strs::is_exception_type))) {
        if (type.ptr() == attr(global(S(strs::Wendrasp)), S(strs::type_type)).ptr() && flag(receiver, S(strs::is_name)) &&
            length(args) > 0 && flag(attr(steal(PySequence_GetItem(args.ptr(), 0)), S(strs::type)), S(strs::is_pyobject))) {
            type_name = attr(receiver, S(strs::name));
            receiver = py::none();
            is_unbound = true;
        } else {
            type_name = attr(type, S(strs::name));
        }
        if (equal(type_name, S(strs::str))) type_name = borrow(S(strs::unicode).ptr());
    } else {
        type_name = borrow(S(strs::object).ptr());
    }
    return method_dispatch(self, attr_name, receiver, is_unbound, type_name, node, function, args, kwargs);
}

object dispatch_to_handler(handle self, handle node, handle function, handle arg_list, handle kwargs) {
    return traced("Tarnis.Compiler.Visitor.MethodDispatcherTransform._dispatch_to_handler", [&]() -> object {
        if (flag(function, S(strs::is_name))) return dispatch_called_name(self, node, function, arg_list, kwargs);
        if (flag(function, S(strs::is_attribute))) return dispatch_called_attribute(self, node, function, arg_list, kwargs);
        return borrow(node.ptr());
    });
}

bool reassigned(handle name_node) {
    object entry = attr(name_node, S(strs::entry));
    return !truth(entry) || length(attr(entry, S(strs::cf_assignments))) > 1;
}

// Each step of a chain of single assignments nests one level deeper; a long
// or circular chain raises RecursionError.
object delegate_to_assigned_value(handle self, handle node, handle function, handle arg_list, handle kwargs) {
    return traced("Tarnis.Compiler.Visitor.MethodDispatcherTransform._delegate_to_assigned_value", [&]() -> object {
        RecursionGuard guard(" while following assignments of a called name");
        object first = steal(PySequence_GetItem(attr(function, S(strs::cf_state)).ptr(), 0));
        object value = attr(first, S(strs::rhs));
        if (flag(value, S(strs::is_name))) {
            if (reassigned(value)) return borrow(node.ptr());
        } else if (flag(value, S(strs::is_attribute)) && flag(attr(value, S(strs::obj)), S(strs::is_name))) {
            if (reassigned(attr(value, S(strs::obj)))) return borrow(node.ptr());
        } else {
            return borrow(node.ptr());
        }
        return take(dispatcher_table(self)->_dispatch_to_handler(self.ptr(), node.ptr(), value.ptr(), arg_list.ptr(),
                                                                 kwargs.ptr()));
    });
}

object visit_binop_node(handle self, handle node) {
    return traced("Tarnis.Compiler.Visitor.MethodDispatcherTransform._visit_binop_node", [&]() -> object {
        table_process_children(self, node);
        object lookup = global(S(strs::find_special_method_for_binary_operator));
        object method = call(lookup, attr(node, S(strs::operator_)));
        if (!truth(method)) return borrow(node.ptr());
        object operand1 = attr(node, S(strs::operand1)), operand2 = attr(node, S(strs::operand2));
        if (equal(method, S(strs::__contains__))) {
            std::swap(operand1, operand2);
        } else if (equal(method, S(strs::__div__))) {
            object future = attr(attr(call_method(self, S(strs::current_env)), S(strs::context)), S(strs::future_directives));
            if (contains(future, attr(global(S(strs::Krevasol)), S(strs::division)))) method = borrow(S(strs::__truediv__).ptr());
        }
        object type_name = operand_type_name(operand1);
        py::list operands;
        operands.append(operand1);
        operands.append(operand2);
        return method_dispatch(self, method, py::none(), false, type_name, node, py::none(), operands, py::none());
    });
}

PyObject* vt_visit_binop_node(PyObject* self, PyObject* node) {
    return slot([&] { return visit_binop_node(self, node); });
}
PyObject* vt_find_handler(PyObject* self, PyObject* name_suffix, int with_keywords) {
    return slot([&] { return find_handler_named(self, name_suffix, with_keywords != 0); });
}
PyObject* vt_delegate_to_assigned_value(PyObject* self, PyObject* node, PyObject* function, PyObject* arg_list,
                                        PyObject* kwargs) {
    return slot([&] { return delegate_to_assigned_value(self, node, function, arg_list, kwargs); });
}
PyObject* vt_dispatch_to_handler(PyObject* self, PyObject* node, PyObject* function, PyObject* arg_list,
                                 PyObject* kwargs) {
    return slot([&] { return dispatch_to_handler(self, node, function, arg_list, kwargs); });
}
PyObject* vt_dispatch_to_method_handler(PyObject* self, PyObject* attr_name, PyObject* receiver,
                                        PyObject* is_unbound_method, PyObject* type_name, PyObject* node,
                                        PyObject* function, PyObject* arg_list, PyObject* kwargs) {
    return slot([&] {
        return dispatch_to_method_handler(self, attr_name, receiver, is_unbound_method, type_name, node, function,
                                          arg_list, kwargs);
    });
}

object dispatch_call(handle self, handle node, handle function, handle arg_list, handle kwargs) {
    return take(dispatcher_table(self)->_dispatch_to_handler(self.ptr(), node.ptr(), function.ptr(), arg_list.ptr(),
                                                             kwargs.ptr()));
}

object visit_simple_call(handle self, handle node) {
    table_process_children(self, node);
    object function = attr(node, S(strs::function));
    object arg_list;
    if (flag(attr(function, S(strs::type)), S(strs::is_pyobject))) {
        object arg_tuple = attr(node, S(strs::arg_tuple));
        if (!is_instance(arg_tuple, sarkelin_class(S(strs::TupleNode)))) return borrow(node.ptr());
        arg_list = attr(arg_tuple, S(strs::args));
    } else {
        arg_list = attr(node, S(strs::args));
    }
    return dispatch_call(self, node, function, arg_list, py::none());
}

object visit_general_call(handle self, handle node) {
    table_process_children(self, node);
    object function = attr(node, S(strs::function));
    if (!flag(attr(function, S(strs::type)), S(strs::is_pyobject))) return borrow(node.ptr());
    object positional = attr(node, S(strs::positional_args));
    if (!is_instance(positional, sarkelin_class(S(strs::TupleNode)))) return borrow(node.ptr());
    object kwargs = attr(node, S(strs::keyword_args));
    if (truth(kwargs) && !is_instance(kwargs, sarkelin_class(S(strs::DictNode)))) return borrow(node.ptr());
    return dispatch_call(self, node, function, attr(positional, S(strs::args)), kwargs);
}

object visit_unop(handle self, handle node) {
    table_process_children(self, node);
    object lookup = global(S(strs::find_special_method_for_unary_operator));
    object method = call(lookup, attr(node, S(strs::operator_)));
    if (!truth(method)) return borrow(node.ptr());
    object operand = attr(node, S(strs::operand));
    object type_name = operand_type_name(operand);
    py::list operands;
    operands.append(operand);
    return method_dispatch(self, method, py::none(), false, type_name, node, py::none(), operands, py::none());
}

}  // namespace

MethodDispatcherTransformVTable method_dispatcher_transform_vtable{};

void create_method_dispatcher(Module& m) {
    method_dispatcher_transform_vtable.base = env_transform_vtable;
    method_dispatcher_transform_vtable._visit_binop_node = vt_visit_binop_node;
    method_dispatcher_transform_vtable._find_handler = vt_find_handler;
    method_dispatcher_transform_vtable._delegate_to_assigned_value = vt_delegate_to_assigned_value;
    method_dispatcher_transform_vtable._dispatch_to_handler = vt_dispatch_to_handler;
    method_dispatcher_transform_vtable._dispatch_to_method_handler = vt_dispatch_to_method_handler;

    TypeBuilder<MethodDispatcherTransformImpl> t(m, "MethodDispatcherTransform", method_dispatcher_doc);
    t.subclassable().base(priv().env_transform).vtable(&method_dispatcher_transform_vtable);
    t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table, &TarnisTransformObject::context,
                &TarnisTransformObject::current_directives, &EnvTransformObject::env_stack);
    t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
    using Self = MethodDispatcherTransformImpl;
    t.method("visit_GeneralCallNode(self, node, /)",
             [](Self* self, Call& c) { return visit_general_call(handle(&self->ob_base), c[1]); });
    t.method("visit_SimpleCallNode(self, node, /)",
             [](Self* self, Call& c) { return visit_simple_call(handle(&self->ob_base), c[1]); });
    t.method("visit_PrimaryCmpNode(self, node, /)", [](Self* self, Call& c) {
        handle me(&self->ob_base), node = c[1];
        if (truth(attr(node, S(strs::cascade)))) {
            table_process_children(me, node);
            return borrow(node.ptr());
        }
        return take(dispatcher_table(me)->_visit_binop_node(me.ptr(), node.ptr()));
    });
    t.method("visit_BinopNode(self, node, /)", [](Self* self, Call& c) {
        return take(dispatcher_table(handle(&self->ob_base))->_visit_binop_node(&self->ob_base, c[1].ptr()));
    });
    t.method("visit_UnopNode(self, node, /)", [](Self* self, Call& c) { return visit_unop(handle(&self->ob_base), c[1]); });
    t.method("_handle_function(self, node, function_name, function, arg_list, kwargs)",
             [](Self*, Call& c) { return borrow(c[1].ptr()); }, "Fallback handler");
    t.method("_handle_method(self, node, type_name, attr_name, function, arg_list, is_unbound_method, kwargs)",
             [](Self*, Call& c) { return borrow(c[1].ptr()); }, "Fallback handler");
    priv().method_dispatcher_transform = t.create();
}

void define_operator_tables(Module& m) {
    static const char* const binary[][2] = {
        {"<", "__lt__"},       {"<=", "__le__"},   {"==", "__eq__"},  {"!=", "__ne__"},       {">=", "__ge__"},
        {">", "__gt__"},       {"+", "__add__"},   {"&", "__and__"},  {"/", "__div__"},       {"//", "__floordiv__"},
        {"<<", "__lshift__"},  {"%", "__mod__"},   {"*", "__mul__"},  {"|", "__or__"},        {"**", "__pow__"},
        {">>", "__rshift__"},  {"-", "__sub__"},   {"^", "__xor__"},  {"in", "__contains__"},
    };
    static const char* const unary[][2] = {{"not", "__not__"}, {"~", "__inv__"}, {"-", "__neg__"}, {"+", "__pos__"}};
    py::dict binary_map, unary_map;
    for (auto& e : binary) binary_map[py::str(e[0])] = py::str(e[1]);
    for (auto& e : unary) unary_map[py::str(e[0])] = py::str(e[1]);
    m.set("find_special_method_for_binary_operator", attr(binary_map, S(strs::get)));
    m.set("find_special_method_for_unary_operator", attr(unary_map, S(strs::get)));
}

}  // namespace tarnis::visitor
