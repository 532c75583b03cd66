// Declarations shared by the source files of Tarnis.Compiler.Visitor: the module's own values and the C-level operations.
#pragma once

#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/instance_attrs.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/types.h"
#include "visitor_objects.h"

#include <utility>
#include <vector>

namespace tarnis::visitor {

using py::handle;
using py::object;

// The tables, filled before their types exist.
extern TreeVisitorVTable tree_visitor_vtable;
extern VisitorTransformVTable visitor_transform_vtable;
extern TarnisTransformVTable tarnis_transform_vtable;
extern ScopeTrackingTransformVTable scope_tracking_transform_vtable;
extern EnvTransformVTable env_transform_vtable;
extern MethodDispatcherTransformVTable method_dispatcher_transform_vtable;
extern RecursiveNodeReplacerVTable recursive_node_replacer_vtable;
extern NodeFinderVTable node_finder_vtable;

// Values the module keeps for the life of the process; none is a module attribute.
struct Private {
    PyTypeObject* tree_visitor = nullptr;
    PyTypeObject* visitor_transform = nullptr;
    PyTypeObject* tarnis_transform = nullptr;
    PyTypeObject* scope_tracking_transform = nullptr;
    PyTypeObject* env_transform = nullptr;
    PyTypeObject* method_dispatcher_transform = nullptr;
    PyTypeObject* recursive_node_replacer = nullptr;
    PyTypeObject* node_finder = nullptr;
    // The interpreter-level methods that overridable slots compare a found attribute against.
    const FunctionSpec* visit_spec = nullptr;
    const FunctionSpec* tree_visitchildren_spec = nullptr;
    const FunctionSpec* transform_visitchildren_spec = nullptr;
    const FunctionSpec* transform_visitchild_spec = nullptr;
    object dump_value_types;  // (bytes, str, int, float, complex)
    // Access-path entries the walk held the last reference to when it popped them, their items None, for the next
    // push to fill again (a walk makes and drops one entry per child visited).
    static constexpr int spare_entry_limit = 16;
    PyObject* spare_entries[spare_entry_limit] = {};
    int spare_entry_count = 0;
};
Private& priv();

// The instance structs the type builders make: each sets its type's table.
struct TreeVisitorImpl : TreeVisitorObject {
    TreeVisitorImpl() { vtab = &tree_visitor_vtable; }
};
struct VisitorTransformImpl : TreeVisitorObject {
    VisitorTransformImpl() { vtab = &visitor_transform_vtable.base; }
};
struct TarnisTransformImpl : TarnisTransformObject {
    TarnisTransformImpl() { vtab = &tarnis_transform_vtable.base.base; }
};
struct ScopeTrackingTransformImpl : ScopeTrackingTransformObject {
    ScopeTrackingTransformImpl() { vtab = &scope_tracking_transform_vtable.base.base.base; }
};
struct EnvTransformImpl : EnvTransformObject {
    EnvTransformImpl() { vtab = &env_transform_vtable.base.base.base; }
};
struct MethodDispatcherTransformImpl : EnvTransformObject {
    MethodDispatcherTransformImpl() { vtab = &method_dispatcher_transform_vtable.base.base.base.base; }
};
struct RecursiveNodeReplacerImpl : RecursiveNodeReplacerObject {
    RecursiveNodeReplacerImpl() { vtab = &recursive_node_replacer_vtable.base.base; }
};
struct NodeFinderImpl : NodeFinderObject {
    NodeFinderImpl() { vtab = &node_finder_vtable.base; }
};

inline TreeVisitorObject* visitor(handle self) { return reinterpret_cast<TreeVisitorObject*>(self.ptr()); }
inline VisitorTransformVTable* transform_table(handle self) {
    return table_of<VisitorTransformVTable>(self.ptr());
}

// Runs a slot body at the table's C boundary: an interpreter error or C++
// exception becomes a null result with the error set.
template <class F>
PyObject* slot(F&& f) noexcept {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(f()); });
}
// Calls a slot through a table and takes its result.
inline object take(PyObject* result) { return tarnis::steal(result); }

// The builtin cached at load, and an outer-compiler module binding read now.
inline handle builtin(const char* name) { return this_module().builtin(name); }
inline object global(handle name) { return this_module().global(name); }

// TreeVisitor operations (their own bodies, called directly).
object visit(handle self, handle obj, bool skip_dispatch);
object visit_object(handle self, handle obj);
object find_handler(handle self, handle obj);
object visit_child(handle self, handle child, handle parent, handle attrname, handle idx);
object visit_children(handle self, handle parent, handle attrs, handle exclude);
object raise_compiler_error(handle self, handle child, handle e);
object dump_node(handle self, handle node);
object find_node_path(handle self, handle stacktrace);

// _visitchildren's results kept as its dict would keep them (the dict itself only for names other than exact str),
// for a caller that uses them once and drops them.
struct ChildResults {
    std::vector<std::pair<object, object>> pairs;  // names exact str, in first-insertion order
    object dict;                                   // set once a name is not an exact str
    void set(handle name, object value);
};
// _visitchildren's walk, its results into `results`; nothing when parent is None.
void visit_children_into(handle self, handle parent, handle attrs, handle exclude, ChildResults& results);

// The walk's reads of a node's child_attrs and children, and its writes of the results back: one cached read per
// (class, name) pair met, the pairs spread over a fixed table (a pair meeting another in its place refills it).
tarnis::AttrCache& node_attr_cache(PyObject* obj, PyObject* name);
inline object node_attr(handle obj, handle name) {
    return tarnis::cached_attr(node_attr_cache(obj.ptr(), name.ptr()), obj, name);
}
// obj.name = value, left out where the node's own storage already holds exactly value under the name and the store
// takes the generic path (it would change nothing).
void store_result(handle obj, handle name, handle value);

// VisitorTransform operations.
object process_children(handle self, handle parent, handle attrs, handle exclude);
object flatten_list(handle orig_list);
// Slot 7 and slot 5 of the object's own table.
object table_process_children(handle self, handle parent, handle attrs = py::none(), handle exclude = py::none());
object table_visitchildren(handle self, handle parent, handle attrs, handle exclude);

// Construction through the fast call protocol behaves as an ordinary call of the class.
PyObject* construct_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames);
// Calling an instance of the three types with a call of their own runs a compiled
// function with the instance first (its argument binding and traceback entry).
enum class CallOf { visitor_transform, tarnis_transform, env_transform };
ternaryfunc call_slot(CallOf which);
void set_call_function(CallOf which, object function);

// Type creation, in the order the module makes them.
void create_tree_visitor(Module& m);
void create_transforms(Module& m);
void create_scope_transforms(Module& m);
void create_method_dispatcher(Module& m);
void create_node_search(Module& m);

// Leaves visit_children_dropping where the flow analysis finds it (visitor_objects.h), once the module is made.
void share_dropping_walk(Module& m);

// Module body parts.
void define_flatten_function(Module& m);
void define_node_ref_cleanup(Module& m);
void define_operator_tables(Module& m);
void define_node_search_functions(Module& m);
void define_print_tree(Module& m);

}  // namespace tarnis::visitor
