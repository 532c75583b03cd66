// Tarnis.Compiler.Merrow: the module body, its imports and the class FusedCFuncDefNode.
#include "Merrow/merrow.h"

namespace tarnis::merrow {

// Loads the module: it looks up builtins, imports the modules and classes the methods use, then
// creates FusedCFuncDefNode. body runs these steps in dependency order, since the class needs
// StatListNode from the imports as its base. Imported names go into the module globals, where
// global() finds them at each use, while priv() holds what the module keeps for itself. The class
// is filled by the method groups of the other files and then has its methods put into a fixed
// order.
Private& priv() {
    static Private* p = new Private;  // lives until the process ends, like the module
    return *p;
}

namespace {

const char* const class_doc =
    "Statement node standing for a function with fused argument types.\n"
    "\n"
    "The function is copied once per combination of specific types.\n"
    "\n"
    "node                      the function as written (a def function, or one declared with cdef or cpdef)\n"
    "nodes                     the specialised copies, in the order of the type combinations\n"
    "py_func                   the dispatcher: the function seen from the interpreter that picks a copy\n"
    "                          from the argument types at run time (None when there is none)\n"
    "__signatures__            node of the dictionary from signature strings to the copies' function objects\n"
    "resulting_fused_function  node that makes the fused function object\n"
    "fused_func_assignment     statement that binds the fused function object to the function's name\n"
    "defaults_tuple            the tuple of default values, evaluated once and shared by every copy\n"
    "specialized_pycfuncs      the function-object nodes of the copies\n"
    "fused_compound_types      the fused argument types, compound ones (such as floating[:]) included\n";

// The methods in the order the class body defines them.
const char* const method_order[] = {
    "__init__", "copy_def", "copy_cdef", "_get_fused_base_types", "_specialize_function_args",
    "create_new_local_scope", "specialize_copied_def", "replace_fused_typechecks", "_fused_instance_checks",
    "_dtype_name", "_dtype_type", "_sizeof_dtype", "_buffer_check_numpy_dtype_setup_cases",
    "_buffer_check_numpy_dtype", "_buffer_parse_format_string_check", "_buffer_checks", "_buffer_declarations",
    "_split_fused_types", "_unpack_argument", "make_fused_cpdef", "attach_fused_py_funcs",
    "update_fused_defnode_entry", "analyse_expressions", "synthesize_defnodes", "generate_function_definitions",
    "generate_execution_code", "annotate",
};

// `from .package import name, ...` relative to this module's package, level levels up.
object import_names(Module& m, const char* package, std::initializer_list<handle> names, int level) {
    py::list fromlist;
    for (handle n : names) fromlist.append(n);
    // The module's globals are passed so that the import can work out the package for the relative
    // level: 1 is this module's package, 2 its parent. An empty package name imports the names
    // from the package itself.
    object module = steal(PyImport_ImportModuleLevel(package, m.dict.ptr(), nullptr, fromlist.ptr(), level));
    for (handle n : names) m.set(n, import_from(module, n));
    return module;
}

// The method groups add their methods in groups; the class keeps them in the table's order.
void put_methods_in_order(handle cls) {
    for (const char* name : method_order) {
        object key = py::str(name);
        object dict = attr(cls, S(strs::__dict__));
        PyObject* found = nullptr;
        // A name in the table that the class lacks gives 0 and is skipped; a failing look-up
        // raises instead.
        if (check(PyMapping_GetOptionalItem(dict.ptr(), key.ptr(), &found)) == 0) continue;
        object method = steal(found);
        // A dict keeps a key's place when its value is replaced, so the method is deleted first
        // and set again to move it to the end. With A, C, B in the class and A, B, C in the table,
        // the steps give C, B, A, then C, A, B, then A, B, C. The reference in method keeps the
        // function alive in between.
        del_attr(cls, key);
        set_attr(cls, key, method);
    }
}

object create_node_class(Module& m) {
    object base = m.global(S(strs::StatListNode));
    ClassBuilder cb(m, "FusedCFuncDefNode", py::make_tuple(base), class_doc);
    // Class-level None values let these attributes be read on a node before anything has assigned
    // them.
    for (handle name : {S(strs::__signatures__), S(strs::resulting_fused_function), S(strs::fused_func_assignment),
                        S(strs::py_func), S(strs::defaults_tuple), S(strs::decorators)})
        cb.attr(py::str(name), py::none());
    py::list own_children;
    own_children.append(S(strs::__signatures__));
    own_children.append(S(strs::resulting_fused_function));
    own_children.append(S(strs::fused_func_assignment));
    object base_children = attr(base, S(strs::child_attrs));
    // The addition makes a new list, so the base class's child_attrs is not extended.
    cb.attr("child_attrs", steal(PyNumber_Add(base_children.ptr(), own_children.ptr())));
    // The constructor passes this cell to super_of, so it is saved before a node can be made.
    priv().class_cell = py::reinterpret_borrow<object>(cb.class_cell());
    add_node_methods(cb);
    add_copy_methods(cb);
    add_dispatch_methods(cb);
    add_fused_function_methods(cb);
    add_analysis_methods(cb);
    add_codegen_methods(cb);
    object cls = cb.create(false);
    put_methods_in_order(cls);
    // Runs after the reordering, which removes and sets each method again, so the specs are read
    // from the class in its final state.
    find_own_methods(cls);
    return cls;
}

void body(Module& m) {
    Private& p = priv();
    p.super_ = borrow(m.builtin("super").ptr());
    p.sum = borrow(m.builtin("sum").ptr());
    p.zip = borrow(m.builtin("zip").ptr());
    object copy_module = steal(PyImport_ImportModule("copy"));
    m.set(S(strs::copy), copy_module);
    // deep_copy relies on the parts of the copy module noted here, so this comes before the class
    // exists.
    load_deep_copy(copy_module);
    m.set(S(strs::hashlib), steal(PyImport_ImportModule("hashlib")));
    import_names(m, "", {S(strs::Sarkelin), S(strs::Kandrel), S(strs::Nestrova), S(strs::Glossal),
                         S(strs::Vostrane), S(strs::Quelvast)}, 1);
    import_names(m, "Sarkelin", {S(strs::CloneNode), S(strs::CodeObjectNode), S(strs::ProxyNode), S(strs::TupleNode)}, 1);
    import_names(m, "Tulvane", {S(strs::FuncDefNode), S(strs::StatListNode), S(strs::DefNode)}, 1);
    import_names(m, "Kitbag", {S(strs::OrderedSet)}, 2);
    import_names(m, "Vostrane", {S(strs::error), S(strs::CannotSpecialize)}, 1);
    // The class is kept twice: in priv() for the module's own use, and as a global that importers
    // see and can rebind.
    p.node_class = create_node_class(m);
    m.set(S(strs::FusedCFuncDefNode), p.node_class);
}

const char* const builtins[] = {"super", "sum", "enumerate", "zip", nullptr};

const ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .body = body,
};

}  // namespace
}  // namespace tarnis::merrow

TARNIS_MODULE(Merrow, tarnis::merrow::def)
