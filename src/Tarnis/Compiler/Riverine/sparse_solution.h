// The definition checks' own solution of a graph: definitions numbered as ControlFlow.initialize numbers them,
// reaching sets solved over sorted bit numbers with a work list in reverse post-order.
#pragma once

#include "Riverine/riverine.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace tarnis::riverine {

struct SparseSolution {
    uint32_t entries = 0;            // bits 0 .. entries-1: the entries' unassigned bits, in entry order
    uint32_t limit = 0;              // bits below it belong to an entry; others are carried through unread
    std::vector<uint32_t> entry_of;  // per bit below limit: its entry
    std::vector<object> record_of;   // per bit below limit: its record (empty for an unassigned bit)
    std::vector<object> blocks;      // the graph's blocks, in the order of its set
    std::vector<object> lists;       // the AssignmentList of each entry
    std::vector<object> entry_objects;  // the entries, in entry order
    std::unordered_map<PyObject*, uint32_t> list_number;
    std::shared_ptr<const std::vector<std::vector<uint32_t>>> entry_bits;  // per entry: its bits, ascending
};

// Numbers and solves the graph, leaving every field as initialize and reaching_definitions would (the blocks' bit
// sets and the records' bits in sparse form).  Null, with nothing changed that initialize would not set again, when
// the graph holds something only the integer path handles (a value it refuses, a bit set outside the numbering).
std::unique_ptr<SparseSolution> solve_sparse(ControlFlowObject* flow);

}  // namespace tarnis::riverine
