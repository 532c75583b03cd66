// ControlFlow: the graph of one scope, its thirteen-slot table, the recording operations and normalize.
#include "Riverine/riverine.h"
#include "Riverine/set_members.h"
#include "Riverine/visited_blocks.h"

#include <vector>

namespace tarnis::riverine {

// Builds the control-flow graph of one scope and records in it what happens to each tracked name.
// init_flow sets up the containers and makes the entry point the current block; newblock and
// nextblock then grow the graph, and the mark functions write records into whichever block is
// current at that moment. normalize runs after the recording, because it removes unreachable
// blocks and splices out empty ones. The work is done by plain functions on ControlFlowObject,
// reached by two routes: the slots that fill this table, and the Python methods registered in
// create_control_flow_type.
ControlFlowVTable control_flow_vtable;

namespace {

// A plain cast with no type test, so it suits only the slots, whose self is already a graph.
// as_flow is the variant for an object of unknown type.
ControlFlowObject* flow_of(PyObject* self) { return reinterpret_cast<ControlFlowObject*>(self); }

// None is handled first because PySet_Add reports an internal SystemError for anything that is not
// a set. Adding a member twice changes nothing, so marking the same entry repeatedly is harmless.
void add_to(const object& container, handle item) {
    if (container.is_none()) none_has_no("add");
    check(PySet_Add(container.ptr(), item.ptr()));
}

// Blocks made here are registered in `blocks`, unlike the entry point, which init_flow creates
// directly. normalize looks for unreachable blocks in that set, so a block created past this
// function would not be found there.
object make_block(ControlFlowObject* self) {
    object b = new_block(priv().control_block);
    add_to(self->blocks, b);
    return b;
}

// Called before make_block, so that a rejected parent leaves no stray block in the graph. None
// passes on to the callers, which test for it themselves.
void check_parent(handle parent) { arg_type_test(parent, priv().control_block, true, "parent", false); }

// Leaves the current block as it is, so later marks still go to the old block. With a None parent
// the new block has no incoming link, and normalize drops it unless one is added later.
object newblock(ControlFlowObject* self, handle parent) {
    check_parent(parent);
    object b = make_block(self);
    if (!parent.is_none()) block_add_child(parent, b);
    return b;
}

// Unlike newblock, this makes the new block current, so the marks that follow land in it.
object nextblock(ControlFlowObject* self, handle parent) {
    check_parent(parent);
    object b = make_block(self);
    // An explicit parent replaces the current block as the source of the link; the two are never
    // both linked here. If both are None, the block starts without a parent.
    if (!parent.is_none()) block_add_child(parent, b);
    else if (!self->block.is_none()) block_add_child(self->block, b);
    // Must come after the linking above, which still needs the previous current block.
    self->block = b;
    return b;
}

// The anonymous flag overrules all the others: an anonymous entry is untracked even when it is
// local. Otherwise a single flag is enough, and the remaining ones are not read.
bool is_tracked(handle entry) {
    if (flag_of<strs::is_anonymous>(entry)) return false;
    return flag_of<strs::is_local>(entry) || flag_of<strs::is_pyclass_attr>(entry) || flag_of<strs::is_arg>(entry) ||
           flag_of<strs::from_closure>(entry) || flag_of<strs::in_closure>(entry) ||
           flag_of<strs::error_on_uninitialized>(entry);
}

// Keeps the first two items of the node's position, so (src, 12, 4) is stored as (src, 12). The
// container is a set, so several nodes on one line leave one pair. Entries play no part here,
// hence no is_tracked test.
void mark_position(ControlFlowObject* self, handle node) {
    if (self->block.is_none()) return;
    object pos = attr(node, S(strs::pos));
    object pair = py::make_tuple(steal(PySequence_GetItem(pos.ptr(), 0)), steal(PySequence_GetItem(pos.ptr(), 1)));
    add_to(block_positions(as_block(self->block)), pair);
}

// The block a record goes into, or null when nothing is recorded.
BlockObject* recording_block(ControlFlowObject* self, handle entry) {
    // The missing block is tested first, so without a current block no attribute of the entry is
    // read.
    if (self->block.is_none() || !is_tracked(entry)) return nullptr;
    return as_block(self->block);
}

// The list keeps the order of the calls, so a block's records stand in the order in which they
// were marked.
void append_record(BlockObject* b, handle record) {
    object& stats = block_stats(b);
    if (stats.is_none()) none_has_no("append");
    check(PyList_Append(stats.ptr(), record.ptr()));
}

// Holds one value per entry, and the last one wins. Two assignments to x in one block leave two
// records in stats, but only the second in gen.
void set_gen(BlockObject* b, handle entry, handle value) {
    object& gen = block_gen(b);
    if (gen.is_none()) none_not_subscriptable();
    check(PyObject_SetItem(gen.ptr(), entry.ptr(), value.ptr()));
}

void mark_assignment(ControlFlowObject* self, handle lhs, handle rhs, handle entry, handle rhs_scope,
                     handle assignment_type) {
    BlockObject* b = recording_block(self, entry);
    if (!b) return;
    // None means the caller gave no kind, and AssignmentType.Other is then looked up in the
    // module's globals at the time of the call.
    object kind = assignment_type.is_none() ? attr(mod().global(S(strs::AssignmentType)), S(strs::Other))
                                            : borrow(assignment_type.ptr());
    object record = new_name_assignment(lhs, rhs, entry, rhs_scope, kind);
    append_record(b, record);
    // The same record object goes into stats and gen, so the two can be matched by identity.
    set_gen(b, entry, record);
    add_to(self->entries, entry);
}

void mark_argument(ControlFlowObject* self, handle lhs, handle rhs, handle entry) {
    BlockObject* b = recording_block(self, entry);
    if (!b) return;
    object record = call(mod().global(S(strs::Argument)), lhs, rhs, entry);
    append_record(b, record);
    set_gen(b, entry, record);
    add_to(self->entries, entry);
}

void mark_deletion(ControlFlowObject* self, handle node, handle entry) {
    BlockObject* b = recording_block(self, entry);
    if (!b) return;
    object record = call(mod().global(S(strs::NameDeletion)), node, entry);
    append_record(b, record);
    // gen receives the Uninitialized marker type, not the deletion record. After an assignment to
    // x and its deletion in one block, stats holds both records, while gen says that x has no
    // value at the block's end.
    set_gen(b, entry, reinterpret_cast<PyObject*>(priv().uninitialized));
    add_to(self->entries, entry);
}

// Does not touch gen: reading a name leaves its last definition in force. The record in stats
// still shows where the read falls among the assignments.
void mark_reference(ControlFlowObject* self, handle node, handle entry) {
    BlockObject* b = recording_block(self, entry);
    if (!b) return;
    object record = new_name_reference(mod().global(S(strs::NameReference)), node, entry);
    append_record(b, record);
    add_to(self->entries, entry);
}

// b.children as the walk reads it: the field itself on the block types.
object children_of(handle b) {
    // Only the exact block types may be cast like this. Other objects go through attribute lookup,
    // which can run Python code.
    if (is_exact_block(b)) return reinterpret_cast<BlockObject*>(b.ptr())->children;
    return attr(b, S(strs::children));
}

// Whether the container is an exact set of blocks of the block types only, so that walking it while adding its
// members elsewhere runs no interpreter code and a snapshot walks it as its iterator would.
bool only_exact_blocks(handle container, const FewObjects& members) {
    // This test must come first: normalize leaves the member list empty for a container that is
    // not an exact set, and the loop below would accept an empty list.
    if (!PySet_CheckExact(container.ptr())) return false;
    for (const object& m : members)
        if (!is_exact_block(m)) return false;
    return true;
}

// Works in three steps: walk from the entry point, detach what the walk missed, then splice out
// empty blocks. Take entry to A to B to C with B empty, and D unlinked. D is detached, A is linked
// straight to C, B is detached, and finally D and B leave `blocks`.
void normalize(ControlFlowObject* self) {
    VisitedBlocks visited;
    // The work set as a stack: a block met again before its visit is passed over then.  A set's table would keep
    // the widest frontier's size (popping does not shrink it), which a chain of skipping links makes most of the graph.
    std::vector<object> work{self->entry_point};
    while (!work.empty()) {
        // The reference is moved out before the pop, so the block stays alive while its children
        // are read.
        object b = std::move(work.back());
        work.pop_back();
        // A block can be stacked twice. If entry leads to A and B, A leads to B, and A is popped
        // first, B is pushed again while its first copy still waits; the second copy is skipped
        // here.
        if (visited.contains(b)) continue;
        visited.add(b);
        object children = children_of(b);
        FewObjects kids;
        if (PySet_CheckExact(children.ptr())) snapshot_into(children, kids);
        if (only_exact_blocks(children, kids)) {
            for (const object& child : kids)
                if (!visited.contains(child)) work.push_back(child);
            continue;
        }
        // Fallback for other containers or foreign members: they are walked through their own
        // iterator, and each child gets a new reference before it is stacked.
        for (handle child : children)
            if (!visited.contains(child)) work.push_back(borrow(child.ptr()));
    }
    // The unreachable blocks, then the spliced ones: each once (members of `blocks`, then of the visited set).
    std::vector<object> unreachable;
    // The set is copied first and changed only at the very end, since a set must not change size
    // while it is iterated.
    for (const object& b : snapshot(self->blocks))
        if (!visited.contains(b)) unreachable.push_back(b);
    for (const object& b : unreachable) block_detach(b);
    // The entry point is left out, so it survives even when it is empty; the graph needs a fixed
    // start.
    for (const object& b : visited.take_all_but(self->entry_point)) {
        if (!block_empty(b)) continue;
        BlockObject* blk = as_block(b);
        // Both link sets are copied before any link is altered, because the calls below rewrite
        // links while the loops run.
        FewObjects parents = links_of(blk->parents), children = links_of(blk->children);
        // Every parent is joined to every child, so two parents and three children give up to six
        // links. In a chain of empty blocks, a later splice sees the links that an earlier one
        // made.
        for (const object& parent : parents)
            for (const object& child : children) block_add_child(parent, child);
        block_detach(b);
        unreachable.push_back(b);
    }
    if (self->blocks.is_none()) none_has_no("discard");
    // PySet_Discard does not fail on an absent member, so a spliced block that was reachable but
    // never registered in `blocks` causes no error.
    for (const object& b : unreachable) check(PySet_Discard(self->blocks.ptr(), b.ptr()));
}

// This is the body of __init__, distinct from initialize, which is a separate operation. The exit
// point is registered in `blocks` and the entry point is not. As the entry point is also the
// current block, the first nextblock without a parent links to it.
void init_flow(ControlFlowObject* self) {
    self->blocks = steal(PySet_New(nullptr));
    self->entries = steal(PySet_New(nullptr));
    self->loops = steal(PyList_New(0));
    self->exceptions = steal(PyList_New(0));
    self->entry_point = new_block(priv().control_block);
    self->exit_point = new_block(priv().exit_block);
    add_to(self->blocks, self->exit_point);
    self->block = self->entry_point;
    self->in_try_block = 0;
}

// --- table slots -------------------------------------------------------------------

handle optional(PyObject* value) { return value ? handle(value) : handle(Py_None); }

// The optional argument is read only if the struct is present and its count covers it; otherwise
// the parent becomes None, the same default that the Python method has.
PyObject* slot_newblock(PyObject* self, int, OptionalParent* opt) {
    return boundary([&] { return release(newblock(flow_of(self), optional(opt && opt->n > 0 ? opt->parent : nullptr))); });
}
PyObject* slot_nextblock(PyObject* self, int, OptionalParent* opt) {
    return boundary([&] { return release(nextblock(flow_of(self), optional(opt && opt->n > 0 ? opt->parent : nullptr))); });
}
// Comparing with 1 means only a positive answer gives 1; any other value that boundary hands back
// reads as 0.
int slot_is_tracked(PyObject*, PyObject* entry, int) {
    return boundary([&]() -> int { return is_tracked(entry); }) == 1;
}
int slot_is_statically_assigned(PyObject*, PyObject* entry, int) {
    return boundary([&]() -> int { return is_statically_assigned(entry); }) == 1;
}
PyObject* slot_mark_position(PyObject* self, PyObject* node, int) {
    return boundary([&]() -> PyObject* {
        mark_position(flow_of(self), node);
        Py_RETURN_NONE;
    });
}
PyObject* slot_mark_assignment(PyObject* self, PyObject* lhs, PyObject* rhs, PyObject* entry, int,
                               OptionalAssignment* opt) {
    return boundary([&]() -> PyObject* {
        // The count covers the optional arguments from the left. With n equal to 1, rhs_scope is
        // used and assignment_type becomes None, which mark_assignment turns into Other.
        int n = opt ? opt->n : 0;
        mark_assignment(flow_of(self), lhs, rhs, entry, optional(n > 0 ? opt->rhs_scope : nullptr),
                        optional(n > 1 ? opt->assignment_type : nullptr));
        Py_RETURN_NONE;
    });
}
PyObject* slot_mark_argument(PyObject* self, PyObject* lhs, PyObject* rhs, PyObject* entry, int) {
    return boundary([&]() -> PyObject* {
        mark_argument(flow_of(self), lhs, rhs, entry);
        Py_RETURN_NONE;
    });
}
PyObject* slot_mark_deletion(PyObject* self, PyObject* node, PyObject* entry, int) {
    return boundary([&]() -> PyObject* {
        mark_deletion(flow_of(self), node, entry);
        Py_RETURN_NONE;
    });
}
PyObject* slot_mark_reference(PyObject* self, PyObject* node, PyObject* entry, int) {
    return boundary([&]() -> PyObject* {
        mark_reference(flow_of(self), node, entry);
        Py_RETURN_NONE;
    });
}
PyObject* slot_normalize(PyObject* self, int) {
    return boundary([&]() -> PyObject* {
        normalize(flow_of(self));
        Py_RETURN_NONE;
    });
}
PyObject* slot_initialize(PyObject* self, int) {
    return boundary([&]() -> PyObject* {
        initialize(flow_of(self));
        Py_RETURN_NONE;
    });
}
PyObject* slot_map_one(PyObject* self, PyObject* istate, PyObject* entry, int) {
    return boundary([&] { return release(map_one(flow_of(self), istate, entry)); });
}
// The slot is the route to this operation in the table; create_control_flow_type registers no
// Python method for it.
PyObject* slot_reaching_definitions(PyObject* self) {
    return boundary([&]() -> PyObject* {
        reaching_definitions(flow_of(self));
        Py_RETURN_NONE;
    });
}

const char* const control_flow_doc =
    "Control-flow graph.\n"
    "\n"
    "       entry_point ControlBlock entry point for this graph\n"
    "       exit_point  ControlBlock normal exit point\n"
    "       block       ControlBlock current block\n"
    "       blocks      set    children nodes\n"
    "       entries     set    tracked entries\n"
    "       loops       list   stack for loop descriptors\n"
    "       exceptions  list   stack for exception descriptors\n"
    "       in_try_block  int  track if we're in a try...except or try...finally block\n"
    "    ";

}  // namespace

// The type's flags are read from entry.type, but is_cpp_optional is read from the entry itself: a
// C++ class variable counts unless it is held as an optional.
bool is_statically_assigned(handle entry) {
    // Leaves before entry.type is read, so entries that are not local variables need no usable
    // type.
    if (!flag_of<strs::is_local>(entry) || !flag_of<strs::is_variable>(entry)) return false;
    if (flag_of<strs::is_struct_or_union>(attr_of<strs::type>(entry)) || flag_of<strs::is_complex>(attr_of<strs::type>(entry)) ||
        flag_of<strs::is_array>(attr_of<strs::type>(entry)) || flag_of<strs::is_tarnis_lock_type>(attr_of<strs::type>(entry)))
        return true;
    return flag_of<strs::is_cpp_class>(attr_of<strs::type>(entry)) && !flag_of<strs::is_cpp_optional>(entry);
}

// Relies on priv().control_flow, so create_control_flow_type must have run before the first call.
ControlFlowObject* as_flow(handle obj) { return self_as<ControlFlowObject>(obj, priv().control_flow); }

void create_control_flow_type(Module& m) {
    // The slots are matched by position. mark_deletion and mark_reference have the same signature,
    // so swapping them would compile and silently record the wrong thing.
    control_flow_vtable = {slot_newblock,        slot_nextblock,      slot_is_tracked,       slot_is_statically_assigned,
                           slot_mark_position,   slot_mark_assignment, slot_mark_argument,  slot_mark_deletion,
                           slot_mark_reference,  slot_normalize,       slot_initialize,     slot_map_one,
                           slot_reaching_definitions};
    using F = ControlFlowImpl;
    TypeBuilder<F> t(m, "ControlFlow", control_flow_doc);
    // Fields that hold Python references belong in this list so that the garbage collector can see
    // cycles; blocks and graphs refer to each other's objects freely. in_try_block is a plain
    // number and stays out.
    t.immutable().gc_fields(&F::blocks, &F::entries, &F::loops, &F::exceptions, &F::entry_point, &F::exit_point,
                            &F::block, &F::assmts);
    t.field("blocks", static_cast<object F::*>(&ControlFlowObject::blocks), {}, true);
    t.init("__init__(self)", [](F* self, Call&) { init_flow(self); });
    // Argument 0 is self, so the declared parameters start at index 1. Defaults in the signature
    // arrive as None, so no count has to be checked as in the slots.
    t.method("newblock(self, parent=None)", [](F* self, Call& c) { return newblock(self, c[1]); });
    t.method("nextblock(self, parent=None)", [](F* self, Call& c) { return nextblock(self, c[1]); });
    t.method("is_tracked(self, entry, /)", [](F*, Call& c) { return object(py::bool_(is_tracked(c[1]))); });
    t.method("is_statically_assigned(self, entry, /)",
             [](F*, Call& c) { return object(py::bool_(is_statically_assigned(c[1]))); });
    t.method("mark_position(self, node, /)", [](F* self, Call& c) { mark_position(self, c[1]); });
    t.method("mark_assignment(self, lhs, rhs, entry, rhs_scope=None, assignment_type=None)",
             [](F* self, Call& c) { mark_assignment(self, c[1], c[2], c[3], c[4], c[5]); });
    t.method("mark_argument(self, lhs, rhs, entry)", [](F* self, Call& c) { mark_argument(self, c[1], c[2], c[3]); });
    t.method("mark_deletion(self, node, entry)", [](F* self, Call& c) { mark_deletion(self, c[1], c[2]); });
    t.method("mark_reference(self, node, entry)", [](F* self, Call& c) { mark_reference(self, c[1], c[2]); });
    t.method("normalize(self)", [](F* self, Call&) { normalize(self); });
    t.method("initialize(self)", [](F* self, Call&) { initialize(self); });
    t.method("map_one(self, istate, entry)", [](F* self, Call& c) { return map_one(self, c[1], c[2]); });
    t.vtable(&control_flow_vtable);
    priv().control_flow = t.create();
}

}  // namespace tarnis::riverine
