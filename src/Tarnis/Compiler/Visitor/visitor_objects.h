// Instance layouts and C method tables of the eight visitor types of Tarnis.Compiler.Visitor.
//
// A module deriving from these types (the flow analysis does) imports them with
//     PyTypeObject* t = tarnis::import_type("Tarnis.Compiler.Visitor", "TarnisTransform",
//                                           tarnis::visitor::tarnis_transform_size);
//     auto* vt = tarnis::import_vtable<tarnis::visitor::TarnisTransformVTable>(t);
// copies *vt into the first member of its own table and appends its own slots.
// Its instance struct derives from the matching object struct below and sets
// vtab to its table; traversal and clearing must cover the base's fields too.
#pragma once

#include "tarnis/types.h"

namespace tarnis::visitor {

// Optional-argument records: n counts the optional values given; the others are None.
struct VisitChildrenOptional {  // slot 5
    int n;
    PyObject* attrs;
    PyObject* exclude;
};
struct ProcessChildrenOptional {  // slot 7
    int n;
    PyObject* attrs;
    PyObject* exclude;
};
struct VisitChildOptional {  // slot 8; without an index the entry records None
    int n;
    PyObject* idx;
};

// Slot order is an interface: other modules call through these entries by
// position.  self is the visitor; every slot returns a new reference, or null
// with the interpreter's error set.  skip_dispatch nonzero skips the look-up
// of an interpreter-level override.
struct TreeVisitorVTable {
    PyObject* (*visit)(PyObject* self, PyObject* obj, int skip_dispatch);
    PyObject* (*_visit)(PyObject* self, PyObject* obj);
    PyObject* (*find_handler)(PyObject* self, PyObject* obj);
    PyObject* (*_visitchild)(PyObject* self, PyObject* child, PyObject* parent, PyObject* attrname, PyObject* idx);
    PyObject* (*_visitchildren)(PyObject* self, PyObject* parent, PyObject* attrs, PyObject* exclude);
    PyObject* (*visitchildren)(PyObject* self, PyObject* parent, int skip_dispatch, VisitChildrenOptional* optional);
    PyObject* (*_raise_compiler_error)(PyObject* self, PyObject* child, PyObject* e);
};

struct VisitorTransformVTable {
    TreeVisitorVTable base;
    PyObject* (*_process_children)(PyObject* self, PyObject* parent, ProcessChildrenOptional* optional);
    PyObject* (*visitchild)(PyObject* self, PyObject* parent, PyObject* attr, int skip_dispatch,
                            VisitChildOptional* optional);
};

struct TarnisTransformVTable {
    VisitorTransformVTable base;
};

struct ScopeTrackingTransformVTable {
    TarnisTransformVTable base;
    PyObject* (*_visit_scope)(PyObject* self, PyObject* node, PyObject* scope_type);
};

struct EnvTransformVTable {
    TarnisTransformVTable base;
};

struct MethodDispatcherTransformVTable {
    EnvTransformVTable base;
    PyObject* (*_visit_binop_node)(PyObject* self, PyObject* node);
    PyObject* (*_find_handler)(PyObject* self, PyObject* name_suffix, int with_keywords);
    PyObject* (*_delegate_to_assigned_value)(PyObject* self, PyObject* node, PyObject* function, PyObject* arg_list,
                                             PyObject* kwargs);
    PyObject* (*_dispatch_to_handler)(PyObject* self, PyObject* node, PyObject* function, PyObject* arg_list,
                                      PyObject* kwargs);
    PyObject* (*_dispatch_to_method_handler)(PyObject* self, PyObject* attr_name, PyObject* receiver,
                                             PyObject* is_unbound_method, PyObject* type_name, PyObject* node,
                                             PyObject* function, PyObject* arg_list, PyObject* kwargs);
};

struct RecursiveNodeReplacerVTable {
    VisitorTransformVTable base;
};

struct NodeFinderVTable {
    TreeVisitorVTable base;
};

static_assert(sizeof(TreeVisitorVTable) == 7 * sizeof(void*), "TreeVisitor has 7 slots");
static_assert(sizeof(VisitorTransformVTable) == 9 * sizeof(void*), "VisitorTransform has 9 slots");
static_assert(sizeof(TarnisTransformVTable) == 9 * sizeof(void*), "TarnisTransform has 9 slots");
static_assert(sizeof(ScopeTrackingTransformVTable) == 10 * sizeof(void*), "ScopeTrackingTransform has 10 slots");
static_assert(sizeof(EnvTransformVTable) == 9 * sizeof(void*), "EnvTransform has 9 slots");
static_assert(sizeof(MethodDispatcherTransformVTable) == 14 * sizeof(void*), "MethodDispatcherTransform has 14 slots");
static_assert(sizeof(RecursiveNodeReplacerVTable) == 9 * sizeof(void*), "RecursiveNodeReplacer has 9 slots");
static_assert(sizeof(NodeFinderVTable) == 7 * sizeof(void*), "NodeFinder has 7 slots");

// Object header, table pointer, then the fields of each type in order.
struct TreeVisitorObject : tarnis::ObjectBase {
    TreeVisitorVTable* vtab;
    py::object access_path;     // exactly list, or None
    py::object dispatch_table;  // dict from exact class to handler, or None
};
using VisitorTransformObject = TreeVisitorObject;  // no fields of its own

struct TarnisTransformObject : TreeVisitorObject {
    py::object context;
    py::object current_directives;
};

struct ScopeTrackingTransformObject : TarnisTransformObject {
    py::object scope_type;  // exactly str, or None
    py::object scope_node;
};

struct EnvTransformObject : TarnisTransformObject {
    py::object env_stack;  // exactly list, or None
};
using MethodDispatcherTransformObject = EnvTransformObject;  // no fields of its own

struct RecursiveNodeReplacerObject : TreeVisitorObject {
    py::object orig_node;
    py::object new_node;
};

struct NodeFinderObject : TreeVisitorObject {
    py::object node;
    int found;
};

// Instance sizes an importer checks against the imported types.
inline constexpr size_t tree_visitor_size = sizeof(PyObject) + 3 * sizeof(void*);
inline constexpr size_t visitor_transform_size = tree_visitor_size;
inline constexpr size_t tarnis_transform_size = tree_visitor_size + 2 * sizeof(void*);
inline constexpr size_t scope_tracking_transform_size = tarnis_transform_size + 2 * sizeof(void*);
inline constexpr size_t env_transform_size = tarnis_transform_size + sizeof(void*);
inline constexpr size_t method_dispatcher_transform_size = env_transform_size;
inline constexpr size_t recursive_node_replacer_size = tree_visitor_size + 2 * sizeof(void*);
inline constexpr size_t node_finder_size = tree_visitor_size + sizeof(void*) + sizeof(void*);  // int padded

static_assert(sizeof(TreeVisitorObject) == tree_visitor_size);
static_assert(sizeof(TarnisTransformObject) == tarnis_transform_size);
static_assert(sizeof(ScopeTrackingTransformObject) == scope_tracking_transform_size);
static_assert(sizeof(EnvTransformObject) == env_transform_size);
static_assert(sizeof(RecursiveNodeReplacerObject) == recursive_node_replacer_size);
static_assert(sizeof(NodeFinderObject) == node_finder_size);

// visit_children_dropping: slot 5 of a VisitorTransform's table (skip flag clear) with its result dropped, made
// without the result dict while the table runs VisitorTransform's own slots.  0, or -1 with the interpreter's error
// set.  The module has no C-level export table: it leaves the function, as a capsule named by the signature below, in
// the process-wide tarnis_runtime module under visit_children_dropping_key, for the flow analysis.  A module that
// finds nothing there (or another object) calls slot 5 through the table and drops the result itself.
using VisitChildrenDropping = int (*)(PyObject* self, PyObject* parent, VisitChildrenOptional* optional);
inline constexpr const char* visit_children_dropping_signature =
    "int (PyObject *, PyObject *, struct VisitChildrenOptional *)";
inline constexpr const char* visit_children_dropping_key = "_Tarnis_Compiler_Visitor_visit_children_dropping";

// The table of a visitor object, seen as the table of the type named.
template <class VT>
inline VT* table_of(PyObject* self) {
    return reinterpret_cast<VT*>(reinterpret_cast<TreeVisitorObject*>(self)->vtab);
}

}  // namespace tarnis::visitor
