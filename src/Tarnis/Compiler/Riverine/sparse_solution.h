// The definition checks' own solution of a graph: definitions numbered as ControlFlow.initialize numbers them,
// reaching sets solved as word-parallel vectors or shared persistent sets, sweeping in reverse post-order.
#pragma once

#include "Riverine/riverine.h"

#include <memory>
#include <algorithm>
#include <unordered_map>
#include <vector>

namespace tarnis::riverine {

// The items of a list the caller holds and nothing changes, by index: `for (handle x : items_of(list))`.
class items_of {
public:
    explicit items_of(const object& list) : list_(list.ptr()) {}
    struct iterator {
        PyObject* list;
        Py_ssize_t i;
        handle operator*() const { return PyList_GET_ITEM(list, i); }
        iterator& operator++() {
            ++i;
            return *this;
        }
        bool operator!=(const iterator& other) const { return i != other.i; }
    };
    iterator begin() const { return {list_, 0}; }
    iterator end() const { return {list_, PyList_GET_SIZE(list_)}; }

private:
    PyObject* list_;
};

// Object addresses to numbers, in one open-addressed table: the maps of one check are filled once and read often.
class AddressIndex {
public:
    static constexpr uint32_t missing = UINT32_MAX;

    // False when the address is there already.
    bool insert(const void* key, uint32_t value) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        Slot& s = find_slot(key);
        if (s.key) return false;
        s = {key, value};
        ++used_;
        return true;
    }
    uint32_t find(const void* key) const {
        if (slots_.empty()) return missing;
        const Slot& s = const_cast<AddressIndex*>(this)->find_slot(key);
        return s.key ? s.value : missing;
    }

private:
    struct Slot {
        const void* key;
        uint32_t value;
    };
    Slot& find_slot(const void* key) {
        size_t mask = slots_.size() - 1;
        uint64_t h = reinterpret_cast<uintptr_t>(key) * 0x9E3779B97F4A7C15ull;
        for (size_t i = (h >> 32) & mask;; i = (i + 1) & mask)
            if (!slots_[i].key || slots_[i].key == key) return slots_[i];
    }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(16, slots_.size() * 2), Slot{nullptr, 0});
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.key) find_slot(s.key) = s;
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

struct SparseSolution {
    uint32_t entries = 0;            // bits 0 .. entries-1: the entries' unassigned bits, in entry order
    uint32_t limit = 0;              // bits below it belong to an entry; others are carried through unread
    std::vector<uint32_t> entry_of;  // per bit below limit: its entry
    std::vector<object> record_of;   // per bit below limit: its record (empty for an unassigned bit)
    std::vector<object> blocks;      // the graph's blocks, in the order of its set
    std::vector<object> lists;       // the AssignmentList of each entry
    std::vector<object> entry_objects;  // the entries, in entry order
    AddressIndex list_number;  // AssignmentList -> entry number
    std::shared_ptr<const std::vector<std::vector<uint32_t>>> entry_bits;  // per entry: its bits, ascending
};

// Numbers and solves the graph, leaving every field as initialize and reaching_definitions would (the blocks' bit
// sets and the records' bits in sparse form).  Null, with nothing changed that initialize would not set again, when
// the graph holds something only the integer path handles (a value it refuses, a bit set outside the numbering).
std::unique_ptr<SparseSolution> solve_sparse(ControlFlowObject* flow);

}  // namespace tarnis::riverine
