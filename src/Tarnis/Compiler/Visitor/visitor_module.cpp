// Tarnis.Compiler.Visitor: module set-up, the eight visitor types in creation order, then the module body.
#include "visitor_internal.h"

namespace tarnis::visitor {

Private& priv() {
    // A plain static object would be destroyed at process exit and drop its Python references
    // then, possibly after the interpreter has shut down. The heap object is never deleted, so
    // that cannot happen.
    static Private* state = new Private;  // lives until the process ends
    return *state;
}

namespace {

// Bases come before the types derived from them: create_transforms copies tree_visitor_vtable by
// value and passes priv().tree_visitor as a base, so both must be filled by the time it runs.
void create_types(Module& m) {
    create_tree_visitor(m);
    create_transforms(m);
    create_scope_transforms(m);
    create_method_dispatcher(m);
    create_node_search(m);
}

object import_module(const char* name) { return steal(PyImport_ImportModule(name)); }

void body(Module& m) {
    m.set("sys", import_module("sys"));
    m.set("inspect", import_module("inspect"));
    // The outer compiler's modules, read at call time through these bindings.
    for (const char* name : {"Hobrinet", "Wendrasp", "Tulvane", "Sarkelin", "Vostrane", "Pellorin", "Krevasol"}) {
        std::string dotted = std::string("Tarnis.Compiler.") + name;
        // PyImport_ImportModule returns the submodule itself, not the top package, so the short
        // name "Hobrinet" is bound directly to Tarnis.Compiler.Hobrinet.
        m.set(name, import_module(dotted.c_str()));
    }
    priv().dump_value_types = py::make_tuple(handle(reinterpret_cast<PyObject*>(&PyBytes_Type)),
                                             handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)),
                                             handle(reinterpret_cast<PyObject*>(&PyLong_Type)),
                                             handle(reinterpret_cast<PyObject*>(&PyFloat_Type)),
                                             handle(reinterpret_cast<PyObject*>(&PyComplex_Type)));
    define_flatten_function(m);
    define_node_ref_cleanup(m);
    define_operator_tables(m);
    define_node_search_functions(m);
    define_print_tree(m);
    share_dropping_walk(m);
}

// The null pointer ends the list. The "super" entry serves super_call and the TarnisTransform
// initialiser, which fetch it through builtin().
const char* const builtins[] = {"super", "print", "enumerate", nullptr};

const ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .source_file = "Tarnis/Compiler/Visitor.py",
    .builtins = builtins,
    .types = create_types,
    .imports = nullptr,
    .body = body,
};

}  // namespace

}  // namespace tarnis::visitor

TARNIS_MODULE(Visitor, tarnis::visitor::def)
