// Persistent bit sets over shared subtrees.  An empty subtree is always a null child, so two equal sets share their
// empty parts and a set is empty exactly when its root is null.
#include "Riverine/shared_bits.h"

#include <algorithm>

namespace tarnis::riverine {

namespace {

// Builds new sets out of old ones by walking a 16-way tree and copying just the nodes on paths
// that change. Union, removal and insertion work alike: each recursion returns a node with one
// reference for its caller, and the input node itself when nothing changed, so the parent can tell
// by comparing pointers whether it needs a copy. Nodes do not record their own height, so the
// walks track the level, starting from the height derived from the universe: 64 bits need level 0,
// 65 need level 1, 1025 need level 2.
unsigned levels_for(uint32_t universe) {
    unsigned levels = 0;
    for (uint64_t covered = 64; covered < universe; covered <<= 4) ++levels;
    return levels;
}

}  // namespace

SharedBits::SharedBits(uint32_t universe) : levels_(levels_for(universe)) {}

void SharedBits::drop(Node* n, unsigned level) {
    // Gives up one reference and goes on only when it was the last. The level passed in must be
    // the node's true one, as it alone decides whether a Leaf or an Inner is deleted.
    if (!n || --n->refs) return;
    if (level == 0) {
        delete static_cast<Leaf*>(n);
        return;
    }
    Inner* in = static_cast<Inner*>(n);
    for (Node* c : in->child) drop(c, level - 1);
    delete in;
}

SharedBits::Node* SharedBits::leaf_of(uint64_t word) {
    Leaf* leaf = new Leaf;
    leaf->word = word;
    return leaf;
}

SharedBits::Node* SharedBits::inner_of(Node* const* children, unsigned owned) {
    Inner* in = new Inner;
    for (unsigned i = 0; i < fan; ++i) {
        in->child[i] = children[i];
        // An unmarked child still belongs to another node, so this one takes its own reference; a
        // marked child arrives with the reference its maker returned.
        if (!(owned >> i & 1)) hold(children[i]);
    }
    return in;
}

SharedBits SharedBits::of(const std::vector<uint32_t>& ascending, uint32_t universe) {
    return SharedBits(universe).with(ascending.data(), ascending.data() + ascending.size());
}

// Each returns a node the caller owns one reference to (null for the empty set).
SharedBits::Node* SharedBits::unite(Node* a, Node* b, unsigned level) {
    // Equal pointers cover two nulls as well as a shared subtree, which is skipped whole however
    // many bits it holds.
    if (a == b || !b) {
        hold(a);
        return a;
    }
    if (!a) {
        hold(b);
        return b;
    }
    if (level == 0) {
        // With wa 0b0110 and wb 0b0010, w equals wa, so a itself is returned with one more
        // reference and no leaf is allocated.
        uint64_t wa = static_cast<Leaf*>(a)->word, wb = static_cast<Leaf*>(b)->word, w = wa | wb;
        Node* same = w == wa ? a : w == wb ? b : nullptr;
        if (same) {
            hold(same);
            return same;
        }
        return leaf_of(w);
    }
    Inner *ia = static_cast<Inner*>(a), *ib = static_cast<Inner*>(b);
    Node* made[fan];
    unsigned owned = 0;
    bool as_a = true, as_b = true;
    for (unsigned i = 0; i < fan; ++i) {
        Node *ca = ia->child[i], *cb = ib->child[i], *m;
        if (ca == cb || !cb) m = ca;
        else if (!ca) m = cb;
        else {
            m = unite(ca, cb, level - 1);
            // The recursion returned an existing child with an extra reference. Dropping that
            // leaves made[i] borrowed, which is what inner_of expects of a child not marked in
            // owned.
            if (m == ca || m == cb) drop(m, level - 1);  // still held by its own parent
            else owned |= 1u << i;
        }
        made[i] = m;
        as_a &= m == ca;
        as_b &= m == cb;
    }
    if (as_a || as_b) {  // nothing made: every child is a or b's own
        Node* same = as_a ? a : b;
        hold(same);
        return same;
    }
    return inner_of(made, owned);
}

SharedBits SharedBits::united(const SharedBits& other) const { return {unite(root_, other.root_, levels_), levels_}; }

SharedBits SharedBits::union_of(std::vector<SharedBits>& sets, uint32_t universe) {
    if (sets.empty()) return SharedBits(universe);
    // Uses the vector as scratch space, so the caller's sets are overwritten. Five sets shrink to
    // 3, 2 and then 1: the first round leaves 0 with 1, 2 with 3, and the odd set 4 moved down to
    // index 2.
    for (size_t n = sets.size(); n > 1; n = (n + 1) / 2) {
        for (size_t i = 0; i + 1 < n; i += 2) sets[i / 2] = sets[i].united(sets[i + 1]);
        if (n % 2) sets[n / 2] = std::move(sets[n - 1]);
    }
    return std::move(sets[0]);
}

SharedBits::Node* SharedBits::clear(Node* n, unsigned level, uint64_t base, const std::pair<uint32_t, uint32_t>* range,
                                    const std::pair<uint32_t, uint32_t>* end) {
    // One past the subtree's last bit. Ranges that end at or before base are skipped next, so the
    // tests below need to look at the first remaining range only.
    uint64_t top = base + span(level);
    while (range != end && range->second <= base) ++range;
    if (!n || range == end || range->first >= top) {  // no range meets the subtree
        hold(n);
        return n;
    }
    if (range->first <= base && range->second >= top) return nullptr;  // one range covers it
    if (level == 0) {
        uint64_t mask = 0;
        for (; range != end && range->first < top; ++range) {
            uint64_t from = std::max<uint64_t>(range->first, base) - base, to = std::min<uint64_t>(range->second, top) - base;
            // A shift by 64 is undefined, hence the separate full-word case. For base 64 and the
            // range [70, 74), from is 6 and to is 10, so four ones are shifted left by 6.
            mask |= (to - from == 64 ? ~uint64_t(0) : ((uint64_t(1) << (to - from)) - 1) << from);
        }
        uint64_t w = static_cast<Leaf*>(n)->word & ~mask;
        if (w == static_cast<Leaf*>(n)->word) {
            hold(n);
            return n;
        }
        // An emptied leaf becomes null rather than a leaf of zero, because empty() and equal()
        // rely on null being the one form of an empty subtree.
        if (!w) return nullptr;
        return leaf_of(w);
    }
    Inner* in = static_cast<Inner*>(n);
    Node* made[fan];
    unsigned owned = 0;
    bool none = true;
    uint64_t step = span(level - 1);
    for (unsigned i = 0; i < fan; ++i) {
        Node* child = in->child[i];
        made[i] = child;
        if (!child) continue;
        uint64_t at = base + i * step;
        while (range != end && range->second <= at) ++range;
        if (range != end && range->first < at + step) {  // a range meets the child
            // The range is not used up here, as it may run on into the next child: [60, 70) clears
            // bits 60 to 63 in child 0 and 64 to 69 in child 1.
            Node* m = clear(child, level - 1, at, range, end);
            if (m == child) drop(m, level - 1);
            else {
                made[i] = m;
                owned |= 1u << i;
            }
        }
        none &= made[i] == nullptr;
    }
    if (none) return nullptr;  // what was made is all null
    if (!owned) {
        hold(n);
        return n;
    }
    return inner_of(made, owned);
}

SharedBits SharedBits::without(const std::pair<uint32_t, uint32_t>* first, const std::pair<uint32_t, uint32_t>* last) const {
    return {clear(root_, levels_, 0, first, last), levels_};
}

SharedBits::Node* SharedBits::insert(Node* n, unsigned level, uint64_t base, const uint32_t* first, const uint32_t* last) {
    if (first == last) {
        hold(n);
        return n;
    }
    if (level == 0) {
        uint64_t before = n ? static_cast<Leaf*>(n)->word : 0, w = before;
        // Needs each bit to lie within this leaf's 64, so callers must pass bits below the
        // universe.
        for (; first != last; ++first) w |= uint64_t(1) << (*first - base);
        if (n && w == before) {
            hold(n);
            return n;
        }
        return leaf_of(w);
    }
    Inner* in = static_cast<Inner*>(n);
    Node* made[fan];
    unsigned owned = 0;
    uint64_t step = span(level - 1);
    for (unsigned i = 0; i < fan; ++i) {
        Node* child = in ? in->child[i] : nullptr;
        made[i] = child;
        // Finds the end of the run that belongs to child i, which works only on ascending input.
        // At level 1, {3, 70, 71} gives 3 to child 0, then 70 and 71 to child 1.
        const uint32_t* split = first;
        while (split != last && *split < base + (i + 1) * step) ++split;
        if (split == first) continue;
        Node* m = insert(child, level - 1, base + i * step, first, split);
        first = split;
        if (m == child) drop(m, level - 1);
        else {
            made[i] = m;
            owned |= 1u << i;
        }
    }
    if (!owned) {  // nothing added: the node as it was (null stays null, since a bit added makes a node)
        hold(n);
        return n;
    }
    return inner_of(made, owned);
}

SharedBits SharedBits::with(const uint32_t* first, const uint32_t* last) const {
    return {insert(root_, levels_, 0, first, last), levels_};
}

bool SharedBits::equal(const Node* a, const Node* b, unsigned level) {
    if (a == b) return true;
    // Null against a node means the sets differ, since a node that exists holds at least one bit.
    if (!a || !b) return false;
    if (level == 0) return static_cast<const Leaf*>(a)->word == static_cast<const Leaf*>(b)->word;
    const Inner *ia = static_cast<const Inner*>(a), *ib = static_cast<const Inner*>(b);
    for (unsigned i = 0; i < fan; ++i)
        if (!equal(ia->child[i], ib->child[i], level - 1)) return false;
    return true;
}

bool SharedBits::test(uint32_t bit) const {
    // In a tree of level 1, bit 100 leads to child 1 (100 / 64) and is read there as bit 36 (100 &
    // 63).
    const Node* n = root_;
    for (unsigned level = levels_; n && level > 0; --level)
        n = static_cast<const Inner*>(n)->child[(bit / span(level - 1)) % fan];
    // The modulus above wraps a bit beyond the tree's span onto an existing path, so the range
    // check must come before the word is read.
    if (!n || uint64_t(bit) >= span(levels_)) return false;
    return (static_cast<const Leaf*>(n)->word >> (bit & 63)) & 1;
}

}  // namespace tarnis::riverine
