// The two visitor types of Tarnis.Compiler.Riverine: AssignmentCollector and ControlFlowAnalysis,
// derived from the visitor types of Tarnis.Compiler.Visitor, and the imports of those types.
#include "Riverine/analysis_pass.h"

namespace tarnis::riverine {

// Each table starts with its base part unset. import_tree_visitor and import_tarnis_transform copy
// the imported parent's table into it, so both must run before an object of either type uses its
// table.
AssignmentCollectorVTable assignment_collector_vtable;
ControlFlowAnalysisVTable control_flow_analysis_vtable;

namespace {

constexpr const char* visitor_module = "Tarnis.Compiler.Visitor";

PyTypeObject* import_visitor_type(const char* name, size_t size) {
    PyTypeObject* t = tarnis::import_type(visitor_module, name, size);
    tarnis::vtable_of(t);  // a missing or invalid table fails the load
    return t;
}

// Runs super(cls, self).__init__(). The class is passed explicitly and not taken from the object:
// for an instance of a subclass, type(self) would find this same __init__ again and recurse
// without end.
object super_call_init(PyTypeObject* cls, handle self) {
    object sup = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), type_object(cls).ptr(),
                                                    self.ptr(), nullptr));
    return call_method(sup, S(strs::__init__));
}

}  // namespace

PyTypeObject* import_tree_visitor() {
    steal(PyImport_ImportModule(visitor_module));
    PyTypeObject* t = tarnis::import_type(visitor_module, "TreeVisitor", visitor::tree_visitor_size);
    // The parent's table is copied by value, so a change made to the parent's own table after this
    // point is not seen here.
    assignment_collector_vtable.base = *tarnis::import_vtable<visitor::TreeVisitorVTable>(t);
    return t;
}

PyTypeObject* import_tarnis_transform() {
    PyTypeObject* t = tarnis::import_type(visitor_module, "TarnisTransform", visitor::tarnis_transform_size);
    // The copy comes before fill_analysis_slots, since a later copy would overwrite whatever that
    // call had put into the base part.
    control_flow_analysis_vtable.base = *tarnis::import_vtable<visitor::TarnisTransformVTable>(t);
    fill_analysis_slots();
    import_visitor_exports();
    return t;
}

void import_other_visitor_types() {
    import_visitor_type("VisitorTransform", visitor::visitor_transform_size);
    import_visitor_type("ScopeTrackingTransform", visitor::scope_tracking_transform_size);
    import_visitor_type("EnvTransform", visitor::env_transform_size);
    import_visitor_type("MethodDispatcherTransform", visitor::method_dispatcher_transform_size);
    import_visitor_type("RecursiveNodeReplacer", visitor::recursive_node_replacer_size);
    import_visitor_type("NodeFinder", visitor::node_finder_size);
}

void create_assignment_collector_type(Module& m, PyTypeObject* tree_visitor) {
    using T = AssignmentCollectorImpl;
    TypeBuilder<T> tb(m, "AssignmentCollector");
    tb.base(tree_visitor).subclassable().vtable(&assignment_collector_vtable);
    tb.gc_fields(&T::access_path, &T::dispatch_table, &T::assignments);
    tb.init("__init__(self)", [](T* self, Call&) {
        // The parent's __init__ runs first, and if it fails the list is not replaced. Calling
        // __init__ again starts a fresh list and drops the pairs collected so far.
        super_call_init(priv().assignment_collector, handle(reinterpret_cast<PyObject*>(self)));
        self->assignments = steal(PyList_New(0));
    });
    tb.method("visit_Node(self, node)", [](T* self, Call& c) {
        // The children are visited through the object's table rather than by a fixed call, so a
        // derived type's own _visitchildren is used. The returned object is dropped.
        steal(self->vtab->_visitchildren(reinterpret_cast<PyObject*>(self), c[1].ptr(), Py_None, Py_None));
    });
    tb.method("visit_SingleAssignmentNode(self, node)", [](T* self, Call& c) {
        // Only the pair (lhs, rhs) is recorded; the visit does not go down into the two sides.
        object pair = py::make_tuple(attr(c[1], S(strs::lhs)), attr(c[1], S(strs::rhs)));
        check(PyList_Append(self->assignments_list(), pair.ptr()));
    });
    tb.method("visit_CascadedAssignmentNode(self, node)", [](T* self, Call& c) {
        object targets = attr(c[1], S(strs::lhs_list));
        // One pair is made per target, all in source order: for a = b = f() the list gains (a,
        // f()) and then (b, f()). The right-hand side is read from the node anew for each.
        for (handle target : targets) {
            object pair = py::make_tuple(target, attr(c[1], S(strs::rhs)));
            check(PyList_Append(self->assignments_list(), pair.ptr()));
        }
    });
    // The __init__ above reads this field when it is called, not when it is defined, so setting it
    // after create() is early enough.
    priv().assignment_collector = tb.create();
}

void create_control_flow_analysis_type(Module& m, PyTypeObject* tarnis_transform) {
    using T = ControlFlowAnalysisImpl;
    TypeBuilder<T> tb(m, "ControlFlowAnalysis");
    tb.base(tarnis_transform).immutable().vtable(&control_flow_analysis_vtable);
    tb.gc_fields(&T::access_path, &T::dispatch_table, &T::context, &T::current_directives, &T::gv_ctx,
                 &T::constant_folder, &T::reductions, &T::stack, &T::env, &T::flow, &T::object_expr);
    bind_pass_methods(tb);
    priv().control_flow_analysis = tb.create();
}

}  // namespace tarnis::riverine
