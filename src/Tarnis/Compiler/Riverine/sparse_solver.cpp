// Numbering and solving a graph for the definition checks: word-parallel vectors for small graphs, shared sets beyond.
#include "Riverine/set_members.h"
#include "Riverine/sparse_solution.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace tarnis::riverine {

namespace {

using Bits = std::vector<uint32_t>;

void sort_unique(Bits& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Node numbers held in one array of the whole graph.
struct Span {
    const uint32_t* first = nullptr;
    const uint32_t* last = nullptr;
    const uint32_t* begin() const { return first; }
    const uint32_t* end() const { return last; }
    size_t size() const { return static_cast<size_t>(last - first); }
    bool empty() const { return first == last; }
    uint32_t operator[](size_t i) const { return first[i]; }
};

struct Node {
    BlockObject* block;
    BlockLists lists;                // moved into the block's kept state once solved
    bool under_entry_point = false;  // the entry point, outside the blocks, is a parent: its start set joins the
                                     // node's outside input (not copied into it)
};

// The in-graph links of all nodes, each node's parents and children in one array apiece (a vector per node and link
// kind would cost two allocations a block).
struct Links {
    std::vector<uint32_t> parent_list, child_list;
    std::vector<uint32_t> parent_start, child_start;  // per node, and one past the last
    std::vector<std::pair<uint32_t, uint32_t>> edges;  // (parent, child), children in ascending order

    Span parents(size_t i) const {
        return {parent_list.data() + parent_start[i], parent_list.data() + parent_start[i + 1]};
    }
    Span children(size_t i) const {
        return {child_list.data() + child_start[i], child_list.data() + child_start[i + 1]};
    }

    void attach(size_t n) {
        parent_start.assign(n + 1, 0);
        child_start.assign(n + 1, 0);
        for (auto [p, c] : edges) {
            ++parent_start[c + 1];
            ++child_start[p + 1];
        }
        for (size_t i = 0; i < n; ++i) {
            parent_start[i + 1] += parent_start[i];
            child_start[i + 1] += child_start[i];
        }
        parent_list.resize(edges.size());
        child_list.resize(edges.size());
        std::vector<uint32_t> parent_at(parent_start.begin(), parent_start.end() - 1),
            child_at(child_start.begin(), child_start.end() - 1);
        for (auto [p, c] : edges) {  // in the order met: each node's parents as its set gave them, children ascending
            parent_list[parent_at[c]++] = p;
            child_list[child_at[p]++] = c;
        }
        edges.clear();
        edges.shrink_to_fit();
    }
};

// The blocks being solved: one node per block, their links, and the outputs of parents outside the blocks for the
// few nodes that have such parents (by node, ascending).
struct Graph {
    std::vector<Node> nodes;
    Links links;
    std::vector<std::pair<uint32_t, Bits>> outside;
};

// The outside inputs node by node, in node order.
class OutsideInputs {
public:
    explicit OutsideInputs(const Graph& g) : g_(g) {}
    const Bits& of(uint32_t node) {  // nodes asked in ascending order
        while (at_ < g_.outside.size() && g_.outside[at_].first < node) ++at_;
        return at_ < g_.outside.size() && g_.outside[at_].first == node ? g_.outside[at_].second : none_;
    }

private:
    const Graph& g_;
    size_t at_ = 0;
    const Bits none_;
};

// The entry number of an entry through the graph's assmts, or -1 when it is missing.
int64_t entry_number(const SparseSolution& sol, handle assmts, handle entry) {
    PyObject* list = PyDict_GetItemWithError(assmts.ptr(), entry.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw_error();
        return -1;
    }
    uint32_t e = sol.list_number.find(list);
    if (e == AddressIndex::missing) throw std::out_of_range("entry_number");
    return e;
}

// Reverse post-order of the nodes along their in-graph links: nodes without an in-graph parent start the walks.
std::vector<uint32_t> reverse_post_order(const Links& links, size_t n) {
    std::vector<char> seen(n, 0);
    std::vector<uint32_t> post;
    post.reserve(n);
    std::vector<std::pair<uint32_t, size_t>> stack;
    auto walk_from = [&](uint32_t root) {
        if (seen[root]) return;
        seen[root] = 1;
        stack.push_back({root, 0});
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            Span children = links.children(node);
            if (next < children.size()) {
                uint32_t child = children[next++];
                if (!seen[child]) {
                    seen[child] = 1;
                    stack.push_back({child, 0});
                }
            } else {
                post.push_back(node);
                stack.pop_back();
            }
        }
    };
    for (uint32_t i = 0; i < n; ++i)
        if (links.parents(i).empty()) walk_from(i);
    for (uint32_t i = 0; i < n; ++i) walk_from(i);
    std::reverse(post.begin(), post.end());
    return post;
}

// Visits the nodes in reverse post-order, sweep after sweep, each only while a parent's output changed since its
// last visit; visit(i) tells whether node i's output changed.  A change along a back edge waits for the next sweep, so
// nested loops settle in about as many sweeps as they are deep, where taking the lowest-ranked node first would settle
// each inner loop anew for every change of an enclosing one.
template <class Visit>
void sweep_in_order(const Links& links, size_t n, Visit visit) {
    std::vector<uint32_t> order = reverse_post_order(links, n), rank(n);
    for (uint32_t r = 0; r < n; ++r) rank[order[r]] = r;
    std::vector<char> pending(n, 1);
    for (bool again = true; again;) {
        again = false;
        for (uint32_t r = 0; r < n; ++r) {
            uint32_t i = order[r];
            if (!pending[i]) continue;
            pending[i] = 0;
            if (!visit(i)) continue;
            for (uint32_t c : links.children(i)) {
                pending[c] = 1;
                if (rank[c] <= r) again = true;
            }
        }
    }
}

// A node's killed bits as ranges of the entry order (an entry's definitions are one range), appended to `ranges`.
void add_kill_ranges(const Node& node, const EntryOrder& order, BitRanges& ranges) {
    size_t first = ranges.size();
    for (uint32_t e : node.lists.kill_entries()) ranges.emplace_back(order.first[e], order.first[e + 1]);
    for (uint32_t b : node.lists.kill_bits()) {
        uint32_t at = order.internal(b);
        ranges.emplace_back(at, at + 1);
    }
    std::sort(ranges.begin() + first, ranges.end());
    size_t kept = first;
    for (size_t i = first; i < ranges.size(); ++i) {
        auto r = ranges[i];
        if (kept > first && r.first <= ranges[kept - 1].second)
            ranges[kept - 1].second = std::max(ranges[kept - 1].second, r.second);
        else ranges[kept++] = r;
    }
    ranges.resize(kept);
}

// The fixed point over shared sets in the entry order: a block's sets cost what they change of its parents' sets.
// Gives each node's input.  What a node generates and kills is held in one array for all nodes, and the inputs from
// outside the blocks only for the nodes that have one.
std::vector<SharedBits> solve_shared(const Graph& g, const Bits& start, uint32_t universe, const EntryOrder* order) {
    const std::vector<Node>& nodes = g.nodes;
    size_t n = nodes.size();
    Bits at;
    auto set_of = [&](const Bits& bits) {
        at.clear();
        for (uint32_t b : bits) at.push_back(order->internal(b));
        std::sort(at.begin(), at.end());
        return SharedBits::of(at, universe);
    };
    constexpr uint32_t no_input = UINT32_MAX;
    SharedBits start_set = set_of(start);
    std::vector<SharedBits> fixed, input(n, SharedBits(universe)), output;
    std::vector<uint32_t> fixed_of(n, no_input);  // per node, its outside input in `fixed`
    BitRanges kill;
    std::vector<uint32_t> kill_start{0}, gen, gen_start{0};  // per node, from kill_start[i] and gen_start[i]
    kill_start.reserve(n + 1);
    gen_start.reserve(n + 1);
    output.reserve(n);
    OutsideInputs outside(g);
    for (uint32_t i = 0; i < n; ++i) {
        const Node& node = nodes[i];
        for (uint32_t b : node.lists.gen()) gen.push_back(order->internal(b));
        std::sort(gen.begin() + gen_start.back(), gen.end());
        gen_start.push_back(static_cast<uint32_t>(gen.size()));
        const Bits& from_outside = outside.of(i);
        if (!from_outside.empty() || node.under_entry_point) {
            SharedBits f = set_of(from_outside);
            fixed_of[i] = static_cast<uint32_t>(fixed.size());
            fixed.push_back(node.under_entry_point ? f.united(start_set) : std::move(f));
        }
        add_kill_ranges(node, *order, kill);
        kill_start.push_back(static_cast<uint32_t>(kill.size()));
        output.push_back(SharedBits(universe).with(gen.data() + gen_start[i], gen.data() + gen.size()));
    }
    std::vector<SharedBits> sources;
    sweep_in_order(g.links, n, [&](uint32_t i) {
        sources.clear();
        if (fixed_of[i] != no_input && !fixed[fixed_of[i]].empty()) sources.push_back(fixed[fixed_of[i]]);
        for (uint32_t p : g.links.parents(i))
            if (!output[p].empty()) sources.push_back(output[p]);
        input[i] = SharedBits::union_of(sources, universe);
        SharedBits fresh = input[i]
                               .without(kill.data() + kill_start[i], kill.data() + kill_start[i + 1])
                               .with(gen.data() + gen_start[i], gen.data() + gen_start[i + 1]);
        if (fresh == output[i]) return false;
        output[i] = std::move(fresh);
        return true;
    });
    return input;
}

// The entry order of a numbering: each entry's bits, ascending, one entry after another.
void make_entry_order(Numbering& entry_bits, uint32_t limit) {
    EntryOrder* order = &entry_bits.order;
    order->internal_of.resize(limit);
    order->external_of.resize(limit);
    order->first.reserve(entry_bits.size() + 1);
    uint32_t at = 0;
    for (const Bits& bits : entry_bits) {
        order->first.push_back(at);
        for (uint32_t b : bits) {
            order->internal_of[b] = at;
            order->external_of[at++] = b;
        }
    }
    order->first.push_back(at);
}

// Whether two kept sets of one solve hold the same bits in the same form.
bool same_set(const BitSet& a, const BitSet& b) {
    if (a.order) return a.tree == b.tree;
    return a.dense == b.dense && std::equal(a.units.begin(), a.units.end(), b.units.begin(), b.units.end());
}

// The bits set in a word, without the library call the compiler makes of its built-in on the baseline instruction set.
size_t bits_in(uint64_t v) {
    v -= (v >> 1) & 0x5555555555555555ull;
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<size_t>((v * 0x0101010101010101ull) >> 56);
}

// Per node, the words a list of bits touches as (word, mask) pairs in word order: all nodes' in one array.
class WordMasks {
public:
    using Item = std::pair<uint32_t, uint64_t>;
    void add_node(Bits& bits) {  // sorts the bits
        std::sort(bits.begin(), bits.end());
        for (uint32_t b : bits) {
            uint64_t bit = uint64_t(1) << (b % 64);
            if (items_.size() > start_.back() && items_.back().first == b / 64) items_.back().second |= bit;
            else items_.emplace_back(b / 64, bit);
        }
        start_.push_back(static_cast<uint32_t>(items_.size()));
    }
    const Item* begin(size_t node) const { return items_.data() + start_[node]; }
    const Item* end(size_t node) const { return items_.data() + start_[node + 1]; }

private:
    std::vector<uint32_t> start_{0};
    std::vector<Item> items_;
};

// The same fixed point over word-parallel bit vectors, when the graph is small enough for a vector per block and set:
// dense sets cost a few word operations where shared ones cost an operation per changed word and a node per word
// made.  Only the inputs and outputs are whole vectors; what a block generates, kills and takes from outside the blocks
// is held as the words it touches.
// Gives the inputs, `words` words per node.
std::vector<uint64_t> solve_dense(const Graph& g, const Bits& start, size_t words, const std::vector<Bits>& entry_bits) {
    const std::vector<Node>& nodes = g.nodes;
    size_t n = nodes.size();
    OutsideInputs outside(g);
    std::vector<uint64_t> in(n * words), out(n * words), start_words(words), made(words);
    for (uint32_t b : start) start_words[b / 64] |= uint64_t(1) << (b % 64);
    // An entry with more definitions than a vector has words is killed by one vector of its bits, made once: fewer than
    // 64 entries can have that many, and a block killing one costs a pass over the words instead of one per bit.
    std::unordered_map<uint32_t, std::vector<uint64_t>> kill_masks;
    std::vector<const std::vector<uint64_t>*> whole_kills;  // per node, from whole_start[i]
    std::vector<uint32_t> whole_start{0};
    WordMasks gen, kill, fixed;
    Bits bits;
    for (const Node& node : nodes) {
        bits.assign(node.lists.gen().begin(), node.lists.gen().end());
        gen.add_node(bits);
        bits.assign(node.lists.kill_bits().begin(), node.lists.kill_bits().end());
        for (uint32_t e : node.lists.kill_entries()) {
            if (entry_bits[e].size() <= words) {
                bits.insert(bits.end(), entry_bits[e].begin(), entry_bits[e].end());
                continue;
            }
            auto [it, fresh] = kill_masks.try_emplace(e);
            if (fresh) {
                it->second.assign(words, 0);
                for (uint32_t b : entry_bits[e]) it->second[b / 64] |= uint64_t(1) << (b % 64);
            }
            whole_kills.push_back(&it->second);
        }
        kill.add_node(bits);
        whole_start.push_back(static_cast<uint32_t>(whole_kills.size()));
        bits = outside.of(static_cast<uint32_t>(&node - nodes.data()));
        fixed.add_node(bits);
    }
    for (size_t i = 0; i < n; ++i)
        for (const auto* g = gen.begin(i); g != gen.end(i); ++g) out[i * words + g->first] |= g->second;
    sweep_in_order(g.links, n, [&](uint32_t i) {
        uint64_t* x = &in[i * words];
        if (nodes[i].under_entry_point) std::copy_n(start_words.data(), words, x);
        else std::fill_n(x, words, 0);
        for (const auto* f = fixed.begin(i); f != fixed.end(i); ++f) x[f->first] |= f->second;
        for (uint32_t p : g.links.parents(i)) {
            const uint64_t* y = &out[size_t(p) * words];
            for (size_t w = 0; w < words; ++w) x[w] |= y[w];
        }
        uint64_t* t = made.data();
        std::copy_n(x, words, t);
        for (const auto* k = kill.begin(i); k != kill.end(i); ++k) t[k->first] &= ~k->second;
        for (uint32_t j = whole_start[i]; j < whole_start[i + 1]; ++j)
            for (size_t w = 0; w < words; ++w) t[w] &= ~(*whole_kills[j])[w];
        for (const auto* g = gen.begin(i); g != gen.end(i); ++g) t[g->first] |= g->second;
        uint64_t* o = &out[i * words];
        if (std::equal(t, t + words, o)) return false;
        std::copy_n(t, words, o);
        return true;
    });
    return in;
}

// A node's input from the word-parallel solve, kept as words while bit numbers would take at least half their room: a
// copy of the words costs less than listing the bits, and tests a bit in constant time.  `numbers`: room reused.
BitSet kept_input(const uint64_t* first, size_t words, Bits& numbers) {
    BitSet to;
    size_t count = 0;
    for (size_t w = 0; w < words; ++w)
        if (first[w]) count += bits_in(first[w]);
    if (2 * count * sizeof(uint32_t) >= words * sizeof(uint64_t)) {
        to.set_words(first, words, static_cast<uint32_t>(count));
        return to;
    }
    numbers.clear();
    for (size_t w = 0; w < words; ++w)
        for (uint64_t m = first[w]; m; m &= m - 1) numbers.push_back(static_cast<uint32_t>(w * 64 + __builtin_ctzll(m)));
    to.set_numbers(numbers);
    return to;
}

}  // namespace

// Word-parallel while four vectors per block would stay within 2^16 words (512 KB; two are made): the vectors grow
// with blocks times definitions, where the shared sets grow with what changes from block to block and take less room
// from a few thousand blocks on.  The test companion sets it to reach either form on any graph.
extern "C" {
__attribute__((visibility("default"))) uint64_t tarnis_riverine_dense_words = uint64_t(1) << 16;
}

std::unique_ptr<SparseSolution> solve_sparse(ControlFlowObject* flow) {
    auto sol = std::make_unique<SparseSolution>();
    object entries = members(flow->entries);
    object assmts = steal(PyDict_New());
    flow->assmts = assmts;
    Py_ssize_t entry_count = PyList_GET_SIZE(entries.ptr());
    if (entry_count >= INT32_MAX) return nullptr;
    sol->entries = static_cast<uint32_t>(entry_count);
    auto entry_bits = std::make_shared<Numbering>(sol->entries);
    for (uint32_t e = 0; e < sol->entries; ++e) {
        object list = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(priv().assignment_list)));
        check(PyObject_SetItem(assmts.ptr(), PyList_GET_ITEM(entries.ptr(), e), list.ptr()));
        sol->list_number.insert(list.ptr(), e);
        sol->lists.push_back(list);
        sol->entry_objects.push_back(borrow(PyList_GET_ITEM(entries.ptr(), e)));
        sol->entry_of.push_back(e);
        sol->record_of.emplace_back();
        (*entry_bits)[e].push_back(e);
    }
    if (PyDict_GET_SIZE(assmts.ptr()) != entry_count) return nullptr;  // entries that compare equal

    // Records, numbered block by block in the order of the set.
    object blocks = members(flow->blocks);
    AddressIndex node_of, record_number;
    Graph graph;
    std::vector<Node>& nodes = graph.nodes;
    std::vector<object> members_of;  // one block's records, then its bounded entries, then its parents
    nodes.reserve(static_cast<size_t>(PyList_GET_SIZE(blocks.ptr())));
    sol->blocks.reserve(nodes.capacity());
    for (handle b : items_of(blocks)) {
        if (!is_instance(b, priv().control_block)) return nullptr;
        BlockObject* blk = reinterpret_cast<BlockObject*>(b.ptr());
        if (!node_of.insert(b.ptr(), static_cast<uint32_t>(nodes.size()))) return nullptr;
        nodes.push_back({blk, {}});
        sol->blocks.push_back(borrow(b.ptr()));
        if (stats_unmade(blk)) members_of.clear();
        else if (!PyList_Check(blk->stats.ptr())) return nullptr;
        else snapshot_into(blk->stats, members_of);
        for (handle stat : members_of) {
            if (!is_instance(stat, priv().name_assignment)) continue;
            object entry = reinterpret_cast<NameAssignmentObject*>(stat.ptr())->entry;
            int64_t e = entry_number(*sol, assmts, entry);
            if (e < 0 || sol->entry_of.size() >= INT32_MAX) return nullptr;
            uint32_t k = static_cast<uint32_t>(sol->entry_of.size());
            if (!record_number.insert(stat.ptr(), k)) return nullptr;  // one record twice
            sol->entry_of.push_back(static_cast<uint32_t>(e));
            sol->record_of.push_back(borrow(stat.ptr()));
            (*entry_bits)[e].push_back(k);
        }
    }
    sol->limit = static_cast<uint32_t>(sol->entry_of.size());
    const uint32_t carried = sol->limit + 64;  // bit sets of an earlier check may reach a little beyond

    object entry_point_ref = flow->entry_point;
    if (!is_instance(entry_point_ref, priv().control_block)) return nullptr;
    BlockObject* entry_point = reinterpret_cast<BlockObject*>(entry_point_ref.ptr());
    settle_bits(entry_point);
    Bits start, old;
    if (!bits_from_int(entry_point->bits.get(BlockBits::gen), carried, start)) return nullptr;
    for (uint32_t e = 0; e < sol->entries; ++e) start.push_back(e);
    sort_unique(start);

    // Generated and killed definitions of every block.
    std::unordered_map<const void*, bool> numbering_matches;
    Bits gen, kill_entries, kill_bits;  // one block's, before they are packed
    for (Node& node : nodes) {
        BlockObject* blk = node.block;
        // A block checked before under the same numbering keeps its sets in sparse form (an earlier check of this
        // graph); any other is read from its integers.
        bool same_numbering = false;
        if (const LazyBits* kept = blk->bits.lazy()) {
            auto [known, fresh] = numbering_matches.emplace(kept->entry_bits.get(), false);
            if (fresh) known->second = *kept->entry_bits == *entry_bits;
            same_numbering = known->second;
        }
        if (!same_numbering) settle_bits(blk);
        bool no_bounded = bounded_unmade(blk);  // the empty set, not made yet
        bool no_gen = gen_unmade(blk);  // the empty dict, not made yet
        if ((!no_gen && !PyDict_Check(blk->gen.ptr())) || (!no_bounded && !PyAnySet_Check(blk->bounded.ptr())))
            return nullptr;
        // Each pair is held while its entry is looked up (which may run an entry's own comparison); a dictionary
        // changed meanwhile is refused.
        Py_ssize_t at = 0, size = no_gen ? 0 : PyDict_GET_SIZE(blk->gen.ptr());
        gen.clear();
        kill_entries.clear();
        kill_bits.clear();
        PyObject *key_ptr, *value_ptr;
        while (!no_gen && PyDict_Next(blk->gen.ptr(), &at, &key_ptr, &value_ptr)) {
            object key = borrow(key_ptr), value = borrow(value_ptr);
            int64_t e = entry_number(*sol, assmts, key);
            if (PyDict_GET_SIZE(blk->gen.ptr()) != size) return nullptr;
            if (e < 0) return nullptr;
            if (value.ptr() == reinterpret_cast<PyObject*>(priv().uninitialized)) {
                gen.push_back(static_cast<uint32_t>(e));
            } else {
                uint32_t k = record_number.find(value.ptr());
                if (k == AddressIndex::missing) return nullptr;
                gen.push_back(k);
            }
            kill_entries.push_back(static_cast<uint32_t>(e));
        }
        if (no_bounded) members_of.clear();
        else snapshot_into(blk->bounded, members_of);
        for (handle entry : members_of) {
            int64_t e = entry_number(*sol, assmts, entry);
            if (e < 0) return nullptr;
            kill_bits.push_back(static_cast<uint32_t>(e));
        }
        if (same_numbering) {
            const LazyBits& before = *blk->bits.lazy();
            gen.insert(gen.end(), before.gen().begin(), before.gen().end());
            kill_entries.insert(kill_entries.end(), before.kill_entries().begin(), before.kill_entries().end());
            kill_bits.insert(kill_bits.end(), before.kill_bits().begin(), before.kill_bits().end());
        } else {
            if (!bits_from_int(blk->bits.get(BlockBits::gen), carried, old)) return nullptr;
            gen.insert(gen.end(), old.begin(), old.end());
            if (!bits_from_int(blk->bits.get(BlockBits::kill), carried, old)) return nullptr;
            kill_bits.insert(kill_bits.end(), old.begin(), old.end());
        }
        if (blk == entry_point) gen.insert(gen.end(), start.begin(), start.end());
        sort_unique(gen);
        sort_unique(kill_entries);
        sort_unique(kill_bits);
        node.lists.pack(gen, kill_entries, kill_bits);
    }

    // Links: parents in the graph by number, the outputs of the others as a fixed input.
    Links& links = graph.links;
    Bits from_outside;
    for (uint32_t i = 0; i < nodes.size(); ++i) {
        Node& node = nodes[i];
        if (!PyAnySet_Check(node.block->parents.ptr())) return nullptr;
        snapshot_into(node.block->parents, members_of);
        from_outside.clear();
        for (handle p : members_of) {
            if (!is_instance(p, priv().control_block)) return nullptr;
            uint32_t parent_node = node_of.find(p.ptr());
            if (parent_node != AddressIndex::missing) {
                links.edges.emplace_back(parent_node, i);
                continue;
            }
            BlockObject* parent = reinterpret_cast<BlockObject*>(p.ptr());
            if (parent == entry_point) {
                node.under_entry_point = true;
            } else {
                settle_bits(parent);
                if (!bits_from_int(parent->bits.get(BlockBits::output), carried, old)) return nullptr;
                from_outside.insert(from_outside.end(), old.begin(), old.end());
            }
        }
        if (from_outside.empty()) continue;
        sort_unique(from_outside);
        graph.outside.emplace_back(i, from_outside);
    }
    links.attach(nodes.size());

    // From here on nothing refuses the graph: the fields are written as initialize writes them, then solved.
    for (uint32_t e = 0; e < sol->entries; ++e) {
        AssignmentListObject* al = as_assignment_list(sol->lists[e]);
        al->numbering = entry_bits;
        al->entry_number = e;
        for (size_t j = 1; j < (*entry_bits)[e].size(); ++j)
            check(PyList_Append(al->stats.ptr(), sol->record_of[(*entry_bits)[e][j]].ptr()));
    }
    for (uint32_t k = sol->entries; k < sol->limit; ++k) {
        auto* record = reinterpret_cast<NameAssignmentObject*>(sol->record_of[k].ptr());
        record->bit = object();
        record->bit_number = k;
    }
    if (node_of.find(entry_point_ref.ptr()) == AddressIndex::missing) {
        object start_bits = int_from_bits(start);
        entry_point->bits.set(BlockBits::gen, start_bits);
        entry_point->bits.set(BlockBits::output, start_bits);
    }
    // Only the inputs are kept: a block's output is its transfer of the input (settle_bits makes it when read).  The
    // kept state is made after the solve, from the solve's own inputs (a set per block made beforehand would be
    // held beside them).
    std::shared_ptr<const std::vector<Bits>> shared_bits = entry_bits;
    sol->entry_bits = shared_bits;
    LazyBits* last = nullptr;
    auto keep_all = [&](auto input_of) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            BitSet input = input_of(i);
            const BlockLists& lists = nodes[i].lists;
            BlockBits& bits = nodes[i].block->bits;
            object state = bits.get(BlockBits::state);
            if (last && lists.empty() && last->empty() && same_set(input, last->input) && last->state.is(state)) {
                bits.keep(last);
                continue;
            }
            auto lazy = std::make_unique<LazyBits>();
            static_cast<BlockLists&>(*lazy) = std::move(nodes[i].lists);
            lazy->input = std::move(input);
            lazy->entry_bits = shared_bits;
            lazy->state = std::move(state);
            last = lazy.release();
            bits.keep(last);
        }
    };
    size_t words = carried / 64 + 1;
    if (nodes.size() * uint64_t(words) * 4 <= tarnis_riverine_dense_words) {
        std::vector<uint64_t> in = solve_dense(graph, start, words, *entry_bits);
        Bits numbers;
        keep_all([&](size_t i) { return kept_input(&in[i * words], words, numbers); });
    } else {
        make_entry_order(*entry_bits, sol->limit);
        const EntryOrder* order = &entry_bits->order;
        std::vector<SharedBits> in = solve_shared(graph, start, carried, order);
        keep_all([&](size_t i) {
            BitSet kept;
            kept.tree = std::move(in[i]);
            kept.order = order;
            return kept;
        });
    }
    return sol;
}

}  // namespace tarnis::riverine
