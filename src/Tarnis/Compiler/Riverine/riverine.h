// Shared declarations of Tarnis.Compiler.Riverine: module-private values, the types and the step functions.
#pragma once

#include "Riverine/flow_objects.h"
#include "module_strings.h"
#include "tarnis/cached_reads.h"
#include "tarnis/classes.h"
#include "tarnis/errors.h"
#include "tarnis/guard.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"

namespace tarnis::riverine {

using py::handle;
using py::object;
using tarnis::Call;
using tarnis::attr_of;
using tarnis::flag_of;
using tarnis::Module;

extern BlockVTable block_vtable, exit_block_vtable;
extern ControlFlowVTable control_flow_vtable;

struct BlockImpl : BlockObject {
    BlockImpl() { vtab = &block_vtable; }
};
struct ExitBlockImpl : BlockObject {
    ExitBlockImpl() { vtab = &exit_block_vtable; }
};
struct ControlFlowImpl : ControlFlowObject {
    ControlFlowImpl() { vtab = &control_flow_vtable; }
};

// Values the module keeps for itself; none of them is a module attribute.
struct Private {
    PyTypeObject* control_block = nullptr;
    PyTypeObject* exit_block = nullptr;
    PyTypeObject* name_assignment = nullptr;
    PyTypeObject* assignment_list = nullptr;
    PyTypeObject* loop_descr = nullptr;
    PyTypeObject* exception_descr = nullptr;
    PyTypeObject* control_flow = nullptr;
    PyTypeObject* uninitialized = nullptr;
    PyTypeObject* unknown = nullptr;
    PyTypeObject* message_collection = nullptr;
    PyTypeObject* assignment_collector = nullptr;
    PyTypeObject* control_flow_analysis = nullptr;
    // Outer modules and functions bound at load.
    object Wendrasp, Sarkelin, Tulvane, Traskell, Kandrel;
    object error, warning, InternalError;
    object TypedExprNode;
    object placeholder_rhs_expr;  // the one TypedExprNode of unspecified type
    object default_assignment_type;  // AssignmentType.Other, read once
    // NameAssignment's creation as bound at load: its __new__ and __init__ slots and its compiled __init__.
    newfunc name_assignment_new = nullptr;
    initproc name_assignment_init_slot = nullptr;
    const FunctionSpec* name_assignment_init = nullptr;
    // Interpreter-level methods whose overrides the block slots look for.
    const FunctionSpec* block_empty = nullptr;
    const FunctionSpec* exit_empty = nullptr;
    const FunctionSpec* block_detach = nullptr;
    const FunctionSpec* block_add_child = nullptr;
    const FunctionSpec* analysis_mark_assignment = nullptr;  // ControlFlowAnalysis.mark_assignment
    const FunctionSpec* analysis_bool_binop = nullptr;       // ControlFlowAnalysis.visit_BoolBinopNode
    // The block types' creation slots as made at load, and the compiled __init__ they run (new_block).
    newfunc control_block_new = nullptr, exit_block_new = nullptr;
    initproc control_block_init_slot = nullptr, exit_block_init_slot = nullptr;
    const FunctionSpec* block_init = nullptr;
    // The read-record class as made at load, and its compiled __init__ (new_name_reference).
    object name_reference;
    const FunctionSpec* name_reference_init = nullptr;
};
Private& priv();

inline Module& mod() { return this_module(); }
inline object type_object(PyTypeObject* t) { return borrow(reinterpret_cast<PyObject*>(t)); }
inline bool is_instance(handle obj, PyTypeObject* t) { return PyObject_TypeCheck(obj.ptr(), t); }

// A list copy of a container field, so a walk does not depend on the container staying unchanged.
inline object members(const object& container) {
    if (container.is_none()) none_not_iterable();
    return steal(PySequence_List(container.ptr()));
}

// Bit-set operations on interpreter integers.
inline object bit_or(handle a, handle b) { return steal(PyNumber_Or(a.ptr(), b.ptr())); }
inline object bit_and(handle a, handle b) { return steal(PyNumber_And(a.ptr(), b.ptr())); }
inline object without(handle a, handle b) { return bit_and(a, steal(PyNumber_Invert(b.ptr()))); }

// Sorted bit numbers as an interpreter integer, and back: false when the value is not an exact non-negative integer
// below 1 << limit.
object int_from_bits(std::span<const uint32_t> bits);
bool bits_from_int(handle value, uint32_t limit, std::vector<uint32_t>& out);

// Checked casts ("Cannot convert %.200s to %.200s").
BlockObject* as_block(handle obj);
NameAssignmentObject* as_assignment(handle obj);
AssignmentListObject* as_assignment_list(handle obj);
ControlFlowObject* as_flow(handle obj);

// Stores an interpreter integer: None and exact ints unchanged, other numbers
// converted, anything else refused ("Expected int, got ...").
object to_bitset(handle value);

// Block operations through the table, skip flag clear.
bool block_empty(handle block);
void block_detach(handle block);
void block_add_child(handle block, handle child);
// Whether a call of the class `type` runs nothing but its allocation slot `tp_new`, its initialiser slot `tp_init`
// and, when `init` is given, that compiled __init__ found on the class (the plain metaclass, which a class cannot
// change): decided again once the class or a base changes.  One per class, in static storage.
using OwnConstruction = tarnis::Decision<bool>;
bool constructs_own(OwnConstruction& c, PyTypeObject* type, newfunc tp_new, initproc tp_init, const FunctionSpec* init);

// ControlBlock() or ExitBlock(): a call of the class.
object new_block(PyTypeObject* type);
// cls(node, entry) for the read-record class cls found under NameReference.
object new_name_reference(handle cls, handle node, handle entry);

// The solver (ControlFlow slots 10 to 12).
void initialize(ControlFlowObject* flow);
void reaching_definitions(ControlFlowObject* flow);
object map_one(ControlFlowObject* flow, handle istate, handle entry);
bool is_statically_assigned(handle entry);

// Type and class creation, in load order.
void create_block_types(Module& m);
void create_record_types(Module& m);
void create_control_flow_type(Module& m);
void create_marker_types(Module& m);
void create_message_collection_type(Module& m);
void create_typed_expr_node(Module& m);
void create_descriptor_types(Module& m);
// The visitor types, imported between the type creations.
PyTypeObject* import_tree_visitor();
PyTypeObject* import_tarnis_transform();
void import_other_visitor_types();
void create_assignment_collector_type(Module& m, PyTypeObject* tree_visitor);
void create_control_flow_analysis_type(Module& m, PyTypeObject* tarnis_transform);
void bind_name_assignment_init(Module& m);
// NameAssignment(lhs, rhs, entry, rhs_scope=rhs_scope, assignment_type=kind).
object new_name_assignment(handle lhs, handle rhs, handle entry, handle rhs_scope, handle kind);
void create_record_classes(Module& m);
void create_control_flow_state(Module& m);
void create_graph_dump_classes(Module& m);
void add_pickling(Module& m);
void bind_unpickle_functions(Module& m);

}  // namespace tarnis::riverine
