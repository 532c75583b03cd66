// FusedCFuncDefNode: the constructor, the basic fused types, argument types and local scopes of the copies.
#include "Merrow/merrow.h"

namespace tarnis::merrow {

using py::literals::operator""_a;

namespace {

// Sets up a fused function's node: the constructor makes the specialised copies and checks them,
// and the other methods help to build each copy. init creates an empty nodes list and calls
// copy_def or copy_cdef by name; create_new_local_scope appends a copy to that list.
// specialize_function_args swaps fused argument types for specific ones in place, and
// get_fused_base_types collects the basic fused types behind compound ones.
bool flag(handle obj, handle name) { return truth(attr(obj, name)); }

// The consistency checks of the copies: assertions, so with __debug__ false only the
// conditions that choose whether a check applies are read.
void check_copies(handle self, handle node, bool is_def) {
    object nodes = attr(self, S(strs::nodes));
    for (handle n : nodes) {
        // A copy must have lost its fused types both in its entry and in the return type of its
        // local scope.
        if (assertions_on()) {
            if (flag(attr(attr(n, S(strs::entry)), S(strs::type)), S(strs::is_fused))) raise_assertion();
            if (flag(attr(attr(n, S(strs::local_scope)), S(strs::return_type)), S(strs::is_fused)))
                raise_assertion();
        }
        // The copies' own return types are checked just when the original's return type was fused.
        if (flag(attr(node, S(strs::return_type)), S(strs::is_fused))) {
            if (assertions_on() && flag(attr(n, S(strs::return_type)), S(strs::is_fused))) raise_assertion();
        }
        // Copies of a C function with optional arguments need the struct type that carries them;
        // def functions have no cfunc_declarator to ask.
        if (!is_def && flag(attr(n, S(strs::cfunc_declarator)), S(strs::optional_arg_count))) {
            if (assertions_on() && !flag(attr(n, S(strs::type)), S(strs::op_arg_struct))) raise_assertion();
        }
    }
}

object init(handle self, handle node, handle env) {
    super_of(priv().class_cell, self).attr(S(strs::__init__))(attr(node, S(strs::pos)));
    // nodes must exist before the copying starts, because create_new_local_scope appends to it.
    set_attr(self, S(strs::nodes), py::list());
    set_attr(self, S(strs::node), node);
    bool is_def = check(PyObject_IsInstance(node.ptr(), global(S(strs::DefNode)).ptr())) != 0;
    call_method(self, is_def ? S(strs::copy_def) : S(strs::copy_cdef), env);
    check_copies(self, node, is_def);
    set_attr(attr(node, S(strs::entry)), S(strs::fused_cfunction), self);
    object nodes = attr(self, S(strs::nodes));
    // The full slice makes a separate list: a later append to nodes does not show in stats, though
    // both hold the same node objects.
    set_attr(self, S(strs::stats), steal(PySequence_GetSlice(nodes.ptr(), 0, PY_SSIZE_T_MAX)));
    return py::none();
}

object get_fused_base_types(handle, handle fused_compound_types) {
    py::list base_types;
    py::set seen;
    for (handle fused_type : fused_compound_types)
        attr(fused_type, S(strs::get_fused_types))("result"_a = base_types, "seen"_a = seen);
    return base_types;
}

object specialize_function_args(handle, handle args, handle fused_to_specific) {
    for (handle arg : args) {
        if (!flag(attr(arg, S(strs::type)), S(strs::is_fused))) continue;
        set_attr(arg, S(strs::type), call_method(attr(arg, S(strs::type)), S(strs::specialize), fused_to_specific));
        // The type is read again after the assignment, so the memory-view check sees the specific
        // type and not the fused one.
        object type = attr(arg, S(strs::type));
        if (flag(type, S(strs::is_memoryviewslice)))
            call_method(type, S(strs::validate_memslice_dtype), attr(arg, S(strs::pos)));
        object annotation = attr(arg, S(strs::annotation));
        if (truth(annotation)) set_attr(annotation, S(strs::untyped), py::bool_(true));
    }
    return py::none();
}

object create_new_local_scope(handle self, handle node, handle env, handle f2s) {
    // The scope has to be created first, since the type mapping is stored on it in the next step.
    call_method(node, S(strs::create_local_scope), env);
    set_attr(attr(node, S(strs::local_scope)), S(strs::fused_to_specific), f2s);
    set_attr(node, S(strs::has_fused_arguments), py::bool_(false));
    call_method(attr(self, S(strs::nodes)), S(strs::append), node);
    return py::none();
}

}  // namespace

void add_node_methods(ClassBuilder& cb) {
    cb.method("__init__(self, node, env)", init)
        .method("_get_fused_base_types(self, fused_compound_types)", get_fused_base_types)
        .method("_specialize_function_args(self, args, fused_to_specific)", specialize_function_args)
        .method("create_new_local_scope(self, node, env, f2s)", create_new_local_scope);
}

}  // namespace tarnis::merrow
