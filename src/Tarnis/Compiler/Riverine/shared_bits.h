// Persistent bit sets: a radix tree over 64-bit words whose unchanged subtrees are shared between the sets made from
// one another.  The reaching sets of neighbouring blocks differ in a few definitions, so a set made from its parents'
// costs the paths it changes, not a copy of the whole.
#pragma once

#include "tarnis/interpreter_memory.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tarnis::riverine {

// Bit ranges [first, last), ascending and disjoint.
using BitRanges = std::vector<std::pair<uint32_t, uint32_t>>;

class SharedBits {
public:
    // The empty set over bits below `universe`; every set combined with it must share its universe.
    SharedBits() = default;
    explicit SharedBits(uint32_t universe);
    SharedBits(const SharedBits& other) : root_(other.root_), levels_(other.levels_) { hold(root_); }
    SharedBits(SharedBits&& other) noexcept : root_(other.root_), levels_(other.levels_) { other.root_ = nullptr; }
    SharedBits& operator=(SharedBits other) noexcept {
        std::swap(root_, other.root_);
        std::swap(levels_, other.levels_);
        return *this;
    }
    ~SharedBits() { drop(root_, levels_); }

    // The set of the ascending bits given.
    static SharedBits of(const std::vector<uint32_t>& ascending, uint32_t universe);
    // Both sets' bits; a subtree equal in both (or empty in one) is shared, not copied.
    SharedBits united(const SharedBits& other) const;
    // The union of many sets, taken pairwise so that each subtree is merged about log(n) times.
    static SharedBits union_of(std::vector<SharedBits>& sets, uint32_t universe);
    // The set less every bit in the ranges.
    SharedBits without(const BitRanges& ranges) const { return without(ranges.data(), ranges.data() + ranges.size()); }
    SharedBits without(const std::pair<uint32_t, uint32_t>* first, const std::pair<uint32_t, uint32_t>* last) const;
    // The set with the ascending bits [first, last) added.
    SharedBits with(const uint32_t* first, const uint32_t* last) const;

    bool operator==(const SharedBits& other) const { return equal(root_, other.root_, levels_); }
    bool empty() const { return root_ == nullptr; }
    bool test(uint32_t bit) const;

    // f(bit) for the bits in [first, last), ascending.
    template <class F>
    void for_each_in(uint32_t first, uint32_t last, F&& f) const {
        if (root_ && first < last) visit(root_, levels_, 0, first, last, f);
    }
    template <class F>
    void for_each(F&& f) const {
        for_each_in(0, UINT32_MAX, f);
    }

    struct Node : InterpreterAllocated {
        uint32_t refs = 1;
    };

private:
    static constexpr unsigned fan_bits = 4, fan = 1u << fan_bits;
    struct Leaf : Node {
        uint64_t word = 0;
    };
    struct Inner : Node {
        Node* child[fan] = {};
    };
    SharedBits(Node* root, unsigned levels) : root_(root), levels_(levels) {}

    static uint64_t span(unsigned level) { return uint64_t(64) << (fan_bits * level); }
    static void hold(Node* n) {
        if (n) ++n->refs;
    }
    static void drop(Node* n, unsigned level);
    static Node* leaf_of(uint64_t word);
    // A node of these children, each held anew but those marked in `owned`, whose references it takes.
    static Node* inner_of(Node* const* children, unsigned owned);
    static Node* unite(Node* a, Node* b, unsigned level);
    static Node* clear(Node* n, unsigned level, uint64_t base, const std::pair<uint32_t, uint32_t>* range,
                       const std::pair<uint32_t, uint32_t>* end);
    static Node* insert(Node* n, unsigned level, uint64_t base, const uint32_t* first, const uint32_t* last);
    static bool equal(const Node* a, const Node* b, unsigned level);

    template <class F>
    static void visit(const Node* n, unsigned level, uint64_t base, uint32_t first, uint32_t last, F& f) {
        if (level == 0) {
            uint64_t w = static_cast<const Leaf*>(n)->word;
            for (; w; w &= w - 1) {
                uint64_t bit = base + static_cast<unsigned>(__builtin_ctzll(w));
                if (bit >= last) return;
                if (bit >= first) f(static_cast<uint32_t>(bit));
            }
            return;
        }
        uint64_t step = span(level - 1);
        const Inner* in = static_cast<const Inner*>(n);
        for (unsigned i = 0; i < fan; ++i) {
            uint64_t at = base + i * step;
            if (at >= last) return;
            if (in->child[i] && at + step > first) visit(in->child[i], level - 1, at, first, last, f);
        }
    }

    Node* root_ = nullptr;
    unsigned levels_ = 0;  // the root's level: leaves are level 0
};

}  // namespace tarnis::riverine
