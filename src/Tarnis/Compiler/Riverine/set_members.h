// Snapshots of the graph's sets without the interpreter's iteration protocol.
#pragma once

#include "Riverine/riverine.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace tarnis::riverine {

// Owned references in order, the first few held in place: a block's links are one or two blocks, and a heap vector
// for each would cost more than the links' own set operations.
class FewObjects {
public:
    void clear() {
        for (size_t i = 0; i < count_ && i < inline_size; ++i) inline_[i] = object();
        more_.clear();
        count_ = 0;
    }
    void reserve(size_t n) {
        if (n > inline_size) more_.reserve(n);
    }
    void push_back(object item) {
        if (count_ < inline_size && more_.empty()) {
            inline_[count_++] = std::move(item);
            return;
        }
        if (more_.empty())
            for (size_t i = 0; i < count_; ++i) more_.push_back(std::move(inline_[i]));
        more_.push_back(std::move(item));
        ++count_;
    }
    size_t size() const { return count_; }
    const object* begin() const { return more_.empty() ? inline_ : more_.data(); }
    const object* end() const { return begin() + count_; }

private:
    static constexpr size_t inline_size = 4;
    object inline_[inline_size];
    std::vector<object> more_;  // all of them, once there are more than fit in place
    size_t count_ = 0;
};

// list(container) as owned references in the list's order: an exact set's table is read in place (the order its
// iterator walks) and an exact list's items are taken as they are, so neither makes an interpreter object for the
// collector to count; anything else is copied with list().  Into `out`, emptied first, so that a walk can reuse one
// vector from container to container.
template <class Out>
void snapshot_into(const object& container, Out& out) {
    if (container.is_none()) none_not_iterable();
    out.clear();
    if (PyList_CheckExact(container.ptr())) {
        Py_ssize_t n = PyList_GET_SIZE(container.ptr());
        out.reserve(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(borrow(PyList_GET_ITEM(container.ptr(), i)));
        return;
    }
    if (PySet_CheckExact(container.ptr())) {
        auto* set = reinterpret_cast<PySetObject*>(container.ptr());
        out.reserve(static_cast<size_t>(set->used));
        for (Py_ssize_t i = 0; i <= set->mask && static_cast<Py_ssize_t>(out.size()) < set->used; ++i) {
            const setentry& e = set->table[i];
            if (e.key && e.hash != -1) out.push_back(py::reinterpret_borrow<object>(e.key));  // not a dummy slot
        }
        return;
    }
    object list = steal(PySequence_List(container.ptr()));
    out.reserve(static_cast<size_t>(PyList_GET_SIZE(list.ptr())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) out.push_back(borrow(PyList_GET_ITEM(list.ptr(), i)));
}

inline std::vector<object> snapshot(const object& container) {
    std::vector<object> out;
    snapshot_into(container, out);
    return out;
}

// The same for a block's links, held in place while they are few.
inline FewObjects links_of(const object& container) {
    FewObjects out;
    snapshot_into(container, out);
    return out;
}

// The block types themselves: their link fields cannot be shadowed, and they hash and compare by identity, so set
// operations on them run no interpreter code.
inline bool is_exact_block(handle obj) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    return t == priv().control_block || t == priv().exit_block;
}

}  // namespace tarnis::riverine
