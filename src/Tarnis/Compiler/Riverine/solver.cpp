// The reaching-definitions solver: numbering definitions, the fixed-point passes and map_one.
#include "Riverine/riverine.h"

#include <vector>

namespace tarnis::riverine {

namespace {

// Gives each entry and each recorded assignment a bit of its own and solves for the definitions
// that reach each block. initialize must run first, as it fills the entry-to-list map and the
// blocks' gen, kill and output sets. reaching_definitions then repeats passes over the blocks
// until no output changes, and map_one turns a state back into the set of definitions of one
// entry. The bit sets are Python integers, so union is OR and removal is AND with the complement.
bool has_bits(handle state, handle bits) { return truth(bit_and(state, bits)); }

// Python integers have no fixed width, so the numbering cannot overflow however many definitions
// there are.
object doubled(handle counter) { return steal(PyNumber_Lshift(counter.ptr(), py::int_(1).ptr())); }

AssignmentListObject* list_for(handle assmts, handle entry) {
    if (assmts.is_none()) none_not_subscriptable();
    // The reference from the lookup is released at the end of this statement, so the returned
    // pointer relies on the map keeping the list alive.
    AssignmentListObject* list = as_assignment_list(steal(PyObject_GetItem(assmts.ptr(), entry.ptr())));
    settle_list(list);
    return list;
}

// The bit of a value in a block's gen: a record, or Uninitialized for the unassigned state.
object gen_bit(handle value, AssignmentListObject* list) {
    // The class object itself stands for the unassigned state, hence the identity test; its bit is
    // that of the entry's list.
    if (value.ptr() == reinterpret_cast<PyObject*>(priv().uninitialized)) return list->bit;
    if (is_instance(value, priv().name_assignment)) {
        settle_bit(as_assignment(value));
        return as_assignment(value)->bit;
    }
    return attr(value, S(strs::bit));
}

}  // namespace

void initialize(ControlFlowObject* flow) {
    object assmts = steal(PyDict_New());
    flow->assmts = assmts;
    // Entries take the lowest bits and records follow. With two entries and then two assignments
    // to the first, the bits are 1, 2, 4 and 8, and the first entry's mask ends as 1 | 4 | 8 = 13.
    object counter = py::int_(1);
    for (handle entry : members(flow->entries)) {
        object list = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(priv().assignment_list)));
        AssignmentListObject* al = as_assignment_list(list);
        al->mask = counter;
        al->bit = counter;
        check(PyObject_SetItem(assmts.ptr(), entry.ptr(), list.ptr()));
        counter = doubled(counter);
    }
    object blocks = members(flow->blocks);
    for (handle b : blocks) {
        if (stats_unmade(as_block(b))) continue;
        for (handle stat : members(as_block(b)->stats)) {
            if (!is_instance(stat, priv().name_assignment)) continue;
            NameAssignmentObject* record = as_assignment(stat);
            record->bit = counter;
            record->bit_number = -1;
            AssignmentListObject* al = list_for(assmts, record->entry);
            if (al->stats.is_none()) none_has_no("append");
            check(PyList_Append(al->stats.ptr(), stat.ptr()));
            al->mask = bit_or(al->mask, counter);
            counter = doubled(counter);
        }
    }
    // Needs a loop of its own: kill copies whole masks, which are complete only once the records
    // of all blocks are numbered.
    for (handle b : blocks) {
        BlockObject* blk = as_block(b);
        settle_bits(blk);
        BlockBits& bits = blk->bits;
        if (blk->gen.is_none()) none_has_no("items");
        object items = gen_unmade(blk) ? steal(PyList_New(0)) : steal(PyDict_Items(blk->gen.ptr()));
        for (handle item : items) {
            handle entry = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
            AssignmentListObject* al = list_for(assmts, entry);
            bits.set(BlockBits::gen, bit_or(bits.get(BlockBits::gen), gen_bit(value, al)));
            bits.set(BlockBits::kill, bit_or(bits.get(BlockBits::kill), al->mask));
        }
        bits.set(BlockBits::output, bits.get(BlockBits::gen));
        if (bounded_unmade(blk)) continue;
        // Adds the entry's unassigned bit alone, so real assignments still pass through the block.
        for (handle entry : members(blk->bounded))
            bits.set(BlockBits::kill, bit_or(bits.get(BlockBits::kill), list_for(assmts, entry)->bit));
    }
    BlockObject* entry_point = as_block(flow->entry_point);
    settle_bits(entry_point);
    BlockBits& start = entry_point->bits;
    // Every entry starts out unassigned at the entry point. Its output must be set again
    // afterwards, because the loop above took it from the smaller gen.
    for (handle list : steal(PyDict_Values(assmts.ptr())))
        start.set(BlockBits::gen, bit_or(start.get(BlockBits::gen), as_assignment_list(list)->bit));
    start.set(BlockBits::output, start.get(BlockBits::gen));
}

void reaching_definitions(ControlFlowObject* flow) {
    struct Node {
        BlockObject* block;
        std::vector<BlockObject*> parents;
    };
    // The graph does not change while it is solved: take the blocks and their
    // parents once, holding them for the length of the call.
    object blocks = members(flow->blocks);
    // Nodes store bare pointers; these lists own the parents, as the blocks list owns the blocks.
    std::vector<object> held;
    std::vector<Node> nodes;
    for (handle b : blocks) {
        Node n{as_block(b), {}};
        settle_bits(n.block);
        object parents = members(n.block->parents);
        for (handle p : parents) {
            n.parents.push_back(as_block(p));
            settle_bits(n.parents.back());
        }
        held.push_back(parents);
        nodes.push_back(std::move(n));
    }
    object zero = py::int_(0);
    bool changed = true;
    // Outputs start as gen and can only gain bits from a finite supply, so the passes come to an
    // end. A block sees the new outputs of those handled earlier in the same pass.
    while (changed) {
        changed = false;
        for (Node& n : nodes) {
            object input = zero;
            for (BlockObject* p : n.parents) input = bit_or(input, p->bits.get(BlockBits::output));
            BlockBits& bits = n.block->bits;
            // gen is added after kill is removed, since kill includes the block's own definitions.
            // With gen 8, kill 13 and input 5, nothing of the input survives and the output is 8.
            object output = bit_or(without(input, bits.get(BlockBits::kill)), bits.get(BlockBits::gen));
            if (!equal(output, bits.get(BlockBits::output))) changed = true;
            bits.set(BlockBits::input, input);
            bits.set(BlockBits::output, output);
        }
    }
}

object map_one(ControlFlowObject* flow, handle istate, handle entry) {
    object result = steal(PySet_New(nullptr));
    AssignmentListObject* al = list_for(flow->assmts, entry);
    // The entry's own bit means that the unassigned state reaches this point. The static test
    // comes first, so it wins for an entry that is also from a closure.
    if (has_bits(istate, al->bit)) {
        if (is_statically_assigned(entry))
            check(PySet_Add(result.ptr(), call(mod().global(S(strs::StaticAssignment)), entry).ptr()));
        else if (truth(attr(entry, S(strs::from_closure))))
            check(PySet_Add(result.ptr(), reinterpret_cast<PyObject*>(priv().unknown)));
        else
            check(PySet_Add(result.ptr(), reinterpret_cast<PyObject*>(priv().uninitialized)));
    }
    // The comma settles the record's bit before it is read for the test.
    for (handle stat : members(al->stats))
        if (settle_bit(as_assignment(stat)), has_bits(istate, as_assignment(stat)->bit)) check(PySet_Add(result.ptr(), stat.ptr()));
    return result;
}

}  // namespace tarnis::riverine
