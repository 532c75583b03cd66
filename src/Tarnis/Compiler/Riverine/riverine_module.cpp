// Tarnis.Compiler.Riverine: module set-up of the flow types, their classes and the unpickling functions.
#include "Riverine/riverine.h"

namespace tarnis::riverine {

// Describes the module to the loader through one definition record, which names a step that
// creates the types and a step that runs the module's body. The body keeps imported modules and
// functions in a single process-wide record, reached through priv(), and puts public names such as
// AssignmentType into the module's globals. Order matters there: the enum module must be in the
// globals before the enumeration is built from it.
Private& priv() {
    static Private* p = new Private;  // lives until the process ends, like the module
    return *p;
}

namespace {

void types(Module& m) {
    create_block_types(m);
    create_record_types(m);
    // The visitor import is an argument, so it completes before the type that needs its result is
    // created.
    create_assignment_collector_type(m, import_tree_visitor());
    create_descriptor_types(m);
    create_control_flow_type(m);
    create_marker_types(m);
    create_message_collection_type(m);
    create_control_flow_analysis_type(m, import_tarnis_transform());
    import_other_visitor_types();
}

object import_from_compiler(const char* name) {
    std::string dotted = std::string("Tarnis.Compiler.") + name;
    // With a dotted name this call returns the innermost module, not the top-level package.
    return steal(PyImport_ImportModule(dotted.c_str()));
}

void create_assignment_type(Module& m) {
    object enum_module = m.global(S(strs::enum_));
    // Explicit pairs fix the values at 0, 1 and 2; given bare names, the enum call would number
    // from 1.
    object kinds = py::make_tuple(py::make_tuple(S(strs::Other), 0), py::make_tuple(S(strs::Parallel), 1),
                                    py::make_tuple(S(strs::AssignmentExpression), 2));
    py::dict kwargs;
    // Without module and qualname, enum would guess the module from the calling Python frame,
    // which is not this module's, and pickling finds members by these names.
    kwargs[S(strs::module_)] = mod().name;
    kwargs[S(strs::qualname)] = S(strs::AssignmentType);
    object cls = steal(PyObject_Call(attr(enum_module, S(strs::IntEnum)).ptr(),
                                     py::make_tuple(S(strs::AssignmentType), kinds).ptr(), kwargs.ptr()));
    m.set(S(strs::AssignmentType), cls);
}

void body(Module& m) {
    Private& p = priv();
    p.Wendrasp = import_from_compiler("Wendrasp");
    p.Sarkelin = import_from_compiler("Sarkelin");
    p.Tulvane = import_from_compiler("Tulvane");
    p.Traskell = import_from_compiler("Traskell");
    p.Kandrel = import_from_compiler("Kandrel");
    object vostrane = import_from_compiler("Vostrane");
    p.error = attr(vostrane, S(strs::error));
    p.warning = attr(vostrane, S(strs::warning));
    p.InternalError = attr(vostrane, S(strs::InternalError));
    // The returned module is released at once, and neither name is bound here.
    steal(PyImport_ImportModuleLevel("Tarnis.Compiler.Visitor", m.dict.ptr(), nullptr,
                                     py::make_tuple(S(strs::TreeVisitor), S(strs::TarnisTransform)).ptr(), 0));
    m.set(S(strs::enum_), steal(PyImport_ImportModule("enum")));
    create_typed_expr_node(m);
    add_pickling(m);
    create_assignment_type(m);
    bind_name_assignment_init(m);
    create_record_classes(m);
    create_control_flow_state(m);
    create_graph_dump_classes(m);
    bind_unpickle_functions(m);
}

const char* const builtins[] = {"super", "print", "min", "max", "reversed", "open", "enumerate", nullptr};

const ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .source_file = "Tarnis/Compiler/Riverine.py",
    .builtins = builtins,
    .types = types,
    .body = body,
};

}  // namespace
}  // namespace tarnis::riverine

TARNIS_MODULE(Riverine, tarnis::riverine::def)
