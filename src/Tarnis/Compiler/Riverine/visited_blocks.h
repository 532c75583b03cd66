// The visited set of normalize's walk.
#pragma once

#include "Riverine/set_members.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace tarnis::riverine {

// While every object met is an exact block (they hash and compare by identity), the set is a table of owned
// addresses: a quarter of an interpreter set's table, which a walk over the whole graph makes as large as the graph.
// The first other object moves the members into an interpreter set, which answers from then on as the step's own
// set would (its look-ups may run the object's own hash and comparison).
class VisitedBlocks {
public:
    VisitedBlocks() : slots_(64, 0) {}
    VisitedBlocks(const VisitedBlocks&) = delete;
    VisitedBlocks& operator=(const VisitedBlocks&) = delete;
    ~VisitedBlocks() { release_slots(); }

    bool contains(handle item) {
        if (!set_ && !is_exact_block(item)) to_set();
        if (set_) return check(PySet_Contains(set_.ptr(), item.ptr())) != 0;
        return slots_[find(item.ptr())] != 0;
    }
    void add(handle item) {
        if (!set_ && !is_exact_block(item)) to_set();
        if (set_) {
            check(PySet_Add(set_.ptr(), item.ptr()));
            return;
        }
        size_t at = find(item.ptr());
        if (slots_[at]) return;
        slots_[at] = reinterpret_cast<uintptr_t>(Py_NewRef(item.ptr()));
        if (++used_ * 3 > slots_.size() * 2) grow();
    }
    // The members but `left_out`, in the table's order, taken out: the set is empty afterwards, its room given back.
    std::vector<object> take_all_but(handle left_out) {
        std::vector<object> out;
        if (set_) {
            check(PySet_Discard(set_.ptr(), left_out.ptr()));
            snapshot_into(set_, out);
            set_ = steal(PySet_New(nullptr));
            return out;
        }
        out.reserve(used_);
        for (uintptr_t& s : slots_) {
            auto* member = reinterpret_cast<PyObject*>(std::exchange(s, 0));
            if (!member) continue;
            if (member == left_out.ptr()) Py_DECREF(member);
            else out.push_back(steal(member));
        }
        std::vector<uintptr_t>(64, 0).swap(slots_);
        used_ = 0;
        return out;
    }

private:
    size_t find(PyObject* p) const {
        size_t mask = slots_.size() - 1;
        size_t at = (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask;
        while (slots_[at] && slots_[at] != reinterpret_cast<uintptr_t>(p)) at = (at + 1) & mask;
        return at;
    }
    void grow() {
        std::vector<uintptr_t> old(slots_.size() * 2, 0);
        old.swap(slots_);
        for (uintptr_t s : old)
            if (s) slots_[find(reinterpret_cast<PyObject*>(s))] = s;
    }
    void to_set() {
        set_ = steal(PySet_New(nullptr));
        for (uintptr_t s : slots_)
            if (s) check(PySet_Add(set_.ptr(), reinterpret_cast<PyObject*>(s)));
        release_slots();
        slots_.clear();
        used_ = 0;
    }
    void release_slots() {
        for (uintptr_t& s : slots_) Py_XDECREF(reinterpret_cast<PyObject*>(std::exchange(s, 0)));
    }

    std::vector<uintptr_t> slots_;  // owned references, 0 where empty
    size_t used_ = 0;
    object set_;  // once an object other than an exact block was met
};

}  // namespace tarnis::riverine
