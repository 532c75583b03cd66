// Instance layouts and C method tables of the flow types: blocks, the graph and the records.
#pragma once

#include "Riverine/shared_bits.h"
#include "tarnis/interpreter_memory.h"
#include "tarnis/types.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarnis::riverine {

// Slots of ControlBlock and ExitBlock.  The skip flag set runs the type's own
// implementation; clear, an interpreter-level override of the same name runs.
struct BlockVTable {
    int (*empty)(PyObject* self, int skip);                         // 1 or 0; 0 with an exception set
    PyObject* (*detach)(PyObject* self, int skip);                  // None, or null with an exception set
    PyObject* (*add_child)(PyObject* self, PyObject* child, int skip);
};

// 32-bit units, the first four held in place: most functions number fewer than 128 definitions, and a heap array for
// each of their blocks would cost more than the units themselves.
class Units {
public:
    Units() = default;
    Units(Units&& other) noexcept { *this = std::move(other); }
    Units& operator=(Units&& other) noexcept {
        std::copy(other.in_place_, other.in_place_ + 4, in_place_);
        heap_ = std::move(other.heap_);
        size_ = other.size_;
        other.size_ = 0;  // a moved-from store holds no units
        return *this;
    }
    size_t size() const { return size_; }
    const uint32_t* data() const { return heap_ ? heap_.get() : in_place_; }
    const uint32_t* begin() const { return data(); }
    const uint32_t* end() const { return data() + size_; }
    uint32_t operator[](size_t i) const { return data()[i]; }
    // Room for `size` units, to be written through `data()`.
    uint32_t* reset(size_t size) {
        size_ = static_cast<uint32_t>(size);
        heap_.reset(size_ > 4 ? new uint32_t[size_] : nullptr);
        return heap_ ? heap_.get() : in_place_;
    }

private:
    uint32_t in_place_[4] = {0, 0, 0, 0};
    std::unique_ptr<uint32_t[]> heap_;
    uint32_t size_ = 0;
};

// The order of a solution's shared sets: each entry's definitions side by side, so that the definitions of an entry
// in a set are one range of it.  Bits beyond the numbered ones keep their number.
struct EntryOrder {
    std::vector<uint32_t> internal_of, external_of;  // per numbered bit
    std::vector<uint32_t> first;                     // per entry, and one past the last: where its range starts
    uint32_t internal(uint32_t bit) const { return bit < internal_of.size() ? internal_of[bit] : bit; }
    uint32_t external(uint32_t at) const { return at < external_of.size() ? external_of[at] : at; }
};

// A numbering's bits per entry, ascending, and the entry order its shared sets use (made by the solve that needs one).
struct Numbering : std::vector<std::vector<uint32_t>> {
    using std::vector<std::vector<uint32_t>>::vector;
    EntryOrder order;
};

// A bit set as sorted bit numbers, as 64-bit words (bit b in word b / 64) where those take less room, or as a shared
// set in an entry order.
struct BitSet {
    Units units;         // the bit numbers; when dense, the words, each as two units, the low one first
    uint32_t count = 0;  // the bits set, but for a shared set
    bool dense = false;
    SharedBits tree;                          // when `order` is set
    const EntryOrder* order = nullptr;  // the order of `tree`, kept with the numbering the set is in

    std::span<const uint32_t> numbers() const { return {units.data(), units.size()}; }  // when not dense
    size_t words() const { return units.size() / 2; }                                 // when dense
    uint64_t word(size_t w) const { return units[2 * w] | uint64_t(units[2 * w + 1]) << 32; }
    void set_numbers(std::span<const uint32_t> bits) {
        dense = false;
        count = static_cast<uint32_t>(bits.size());
        std::copy(bits.begin(), bits.end(), units.reset(bits.size()));
    }
    void set_words(const uint64_t* first, size_t n, uint32_t bits_set) {
        dense = true;
        count = bits_set;
        uint32_t* to = units.reset(2 * n);
        for (size_t w = 0; w < n; ++w) {
            to[2 * w] = static_cast<uint32_t>(first[w]);
            to[2 * w + 1] = static_cast<uint32_t>(first[w] >> 32);
        }
    }

    template <class F>
    void for_each(F&& f) const {  // ascending, but for a shared set
        if (order) {
            tree.for_each([&](uint32_t at) { f(order->external(at)); });
            return;
        }
        if (!dense) {
            for (uint32_t b : units) f(b);
            return;
        }
        for (size_t w = 0; w < words(); ++w)
            for (uint64_t m = word(w); m; m &= m - 1) f(static_cast<uint32_t>(w * 64 + __builtin_ctzll(m)));
    }
    bool test(uint32_t b) const {
        if (order) return tree.test(order->internal(b));
        if (dense) return b / 64 < words() && (word(b / 64) >> (b % 64)) & 1;
        return std::binary_search(units.begin(), units.end(), b);
    }
};

// A block's generated bits, the entries all of whose definitions the block kills, and further killed bits, each
// sorted, one after another in one array of exactly their size.
class BlockLists {
public:
    void pack(std::span<const uint32_t> gen, std::span<const uint32_t> kill_entries, std::span<const uint32_t> kill_bits) {
        lists_.clear();
        lists_.reserve(gen.size() + kill_entries.size() + kill_bits.size());
        lists_.insert(lists_.end(), gen.begin(), gen.end());
        kill_entries_at_ = static_cast<uint32_t>(lists_.size());
        lists_.insert(lists_.end(), kill_entries.begin(), kill_entries.end());
        kill_bits_at_ = static_cast<uint32_t>(lists_.size());
        lists_.insert(lists_.end(), kill_bits.begin(), kill_bits.end());
    }
    bool empty() const { return lists_.empty(); }
    std::span<const uint32_t> gen() const { return {lists_.data(), kill_entries_at_}; }
    std::span<const uint32_t> kill_entries() const {
        return {lists_.data() + kill_entries_at_, kill_bits_at_ - kill_entries_at_};
    }
    std::span<const uint32_t> kill_bits() const {
        return {lists_.data() + kill_bits_at_, lists_.size() - kill_bits_at_};
    }

private:
    std::vector<uint32_t, InterpreterAllocator<uint32_t>> lists_;
    uint32_t kill_entries_at_ = 0, kill_bits_at_ = 0;
};

// A block's bit sets as a definition check left them, made into integers when first read (settle_bits).  An integer
// per block would hold one bit per definition of the whole scope.  The output is not kept: the solution makes it the
// input less the killed bits, with the generated ones.
struct LazyBits : BlockLists, InterpreterAllocated {
    BitSet input;
    std::shared_ptr<const std::vector<std::vector<uint32_t>>> entry_bits;  // per entry: its bits, ascending
    py::object state;                                                       // the block's i_state
    uint32_t holders = 0;                                                   // the blocks that share it
};

// A block's five integer fields as the interpreter's integers, once one was given a value of its own.
struct IntBits : InterpreterAllocated {
    py::object fields[5];
};

// A block's integer fields (i_input, i_output, i_gen, i_kill, i_state) and whether its empty containers are made
// yet, in one word: every block carries them, most blocks never hold an integer of their own (a definition check
// keeps their sets in LazyBits, shared by blocks whose sets are the same), and blocks are most of a graph's records.
// The word is a pointer to IntBits or LazyBits with three flags in its low bits; without a pointer, the fields are all
// None (as allocated) or all 0 (as __init__ leaves them).
class BlockBits {
public:
    enum Field : unsigned { input, output, gen, kill, state };

    BlockBits() = default;
    BlockBits(const BlockBits&) = delete;
    BlockBits& operator=(const BlockBits&) = delete;
    ~BlockBits() { drop(); }

    // Set by __init__: stats, positions, bounded and gen, while they hold no object, are each the empty container not
    // made yet (most blocks never hold a record, a position, a bounded entry or an assignment).
    bool containers_pending() const { return word_ & containers_flag; }
    void set_containers_pending() { word_ |= containers_flag; }

    // The kept sets, or null while the fields are integers.
    const LazyBits* lazy() const { return word_ & lazy_flag ? reinterpret_cast<const LazyBits*>(pointer()) : nullptr; }
    // A field's integer; the block's sets must have been made into integers first, but for i_state.
    py::object get(Field f) const {
        if (const LazyBits* l = lazy()) {
            if (f == state) return l->state;
            throw std::logic_error("a block's bit sets read before they were made into integers");
        }
        if (IntBits* own = ints()) return own->fields[f];
        return word_ & zero_flag ? py::object(py::int_(0)) : py::object(py::none());
    }
    void set(Field f, py::object value) { own_ints()->fields[f] = std::move(value); }
    // __init__: every field 0.
    void set_zero() {
        drop();
        word_ |= zero_flag;
    }
    // The sets kept in `bits`, shared with the blocks that hold it (its state is the block's i_state).
    void keep(LazyBits* bits) {
        ++bits->holders;
        drop();
        word_ |= reinterpret_cast<uintptr_t>(bits) | lazy_flag;
    }
    // The kept sets made into integers: the four given, i_state as it was.
    void settle(py::object gen_bits, py::object killed, py::object input_bits, py::object output_bits) {
        auto own = std::make_unique<IntBits>();
        own->fields[gen] = std::move(gen_bits);
        own->fields[kill] = std::move(killed);
        own->fields[input] = std::move(input_bits);
        own->fields[output] = std::move(output_bits);
        own->fields[state] = get(state);
        drop();
        word_ |= reinterpret_cast<uintptr_t>(own.release());
    }

private:
    static constexpr uintptr_t containers_flag = 1, lazy_flag = 2, zero_flag = 4, flags = 7;
    // The records come from the interpreter's allocator, aligned for any object.
    static_assert(alignof(std::max_align_t) > flags, "room for the flags below a record's address");

    uintptr_t pointer() const { return word_ & ~flags; }
    IntBits* ints() const { return word_ & lazy_flag ? nullptr : reinterpret_cast<IntBits*>(pointer()); }
    IntBits* own_ints() {
        if (IntBits* own = ints()) return own;
        auto made = std::make_unique<IntBits>();
        for (unsigned f = 0; f < 5; ++f) made->fields[f] = get(Field(f));
        drop();
        word_ |= reinterpret_cast<uintptr_t>(made.get());
        return made.release();
    }
    // No integers and no kept sets: the fields None, the flags kept.
    void drop() {
        uintptr_t held = pointer();
        bool was_lazy = word_ & lazy_flag;
        word_ &= containers_flag;
        if (!held) return;
        if (!was_lazy) delete reinterpret_cast<IntBits*>(held);
        else if (LazyBits* l = reinterpret_cast<LazyBits*>(held); --l->holders == 0) delete l;
    }

    uintptr_t word_ = 0;
};

struct BlockObject : tarnis::ObjectBase {
    BlockVTable* vtab;
    py::object children;   // set of blocks
    py::object parents;    // set of blocks
    py::object positions;  // set of (source descriptor, line); made when first needed (block_positions)
    py::object stats;      // list of records in program order; made when first needed (block_stats)
    py::object gen;        // dict: entry -> last record, or the Uninitialized class; made when first needed (block_gen)
    py::object bounded;    // set of entries; made when first needed (block_bounded)
    BlockBits bits;  // the bit sets (not shown to the collector), and whether the empty containers are made yet
};

struct NameAssignmentObject : tarnis::ObjectBase {
    bool is_arg = false;
    bool is_deletion = false;
    py::object bit = py::none();  // single-bit mask; not shown to the collector
    int64_t bit_number = -1;      // when bit holds no object, the bit is 1 << bit_number (settle_bit)
    py::object inferred_type, lhs, rhs, entry, pos, refs, rhs_scope, assignment_type;
};

struct AssignmentListObject : tarnis::ObjectBase {
    py::object bit = py::none(), mask = py::none();  // not shown to the collector
    py::object stats;                                // list of the entry's NameAssignment records
    // Set: bit and mask are entry `entry_number`'s in this numbering, made into integers when first read
    // (settle_list).  An integer mask per entry would hold one bit per definition up to the entry's last.
    std::shared_ptr<const std::vector<std::vector<uint32_t>>> numbering;
    uint32_t entry_number = 0;
};

struct LoopDescrObject : tarnis::ObjectBase {
    py::object next_block, loop_block, exceptions;
};

struct ExceptionDescrObject : tarnis::ObjectBase {
    py::object entry_point, finally_enter, finally_exit;
};

// Optional-argument records of the graph's slots: n is the number given.
struct OptionalParent {
    int n;
    PyObject* parent;
};
struct OptionalAssignment {
    int n;
    PyObject* rhs_scope;
    PyObject* assignment_type;
};

// Slots of ControlFlow, in their fixed order.  Object results are new
// references or null with an exception set; the two tests return 0 with an
// exception set on failure.  The type is final, so the skip flag has no effect.
struct ControlFlowVTable {
    PyObject* (*newblock)(PyObject* self, int skip, OptionalParent* opt);
    PyObject* (*nextblock)(PyObject* self, int skip, OptionalParent* opt);
    int (*is_tracked)(PyObject* self, PyObject* entry, int skip);
    int (*is_statically_assigned)(PyObject* self, PyObject* entry, int skip);
    PyObject* (*mark_position)(PyObject* self, PyObject* node, int skip);
    PyObject* (*mark_assignment)(PyObject* self, PyObject* lhs, PyObject* rhs, PyObject* entry, int skip,
                                 OptionalAssignment* opt);
    PyObject* (*mark_argument)(PyObject* self, PyObject* lhs, PyObject* rhs, PyObject* entry, int skip);
    PyObject* (*mark_deletion)(PyObject* self, PyObject* node, PyObject* entry, int skip);
    PyObject* (*mark_reference)(PyObject* self, PyObject* node, PyObject* entry, int skip);
    PyObject* (*normalize)(PyObject* self, int skip);
    PyObject* (*initialize)(PyObject* self, int skip);
    PyObject* (*map_one)(PyObject* self, PyObject* istate, PyObject* entry, int skip);
    PyObject* (*reaching_definitions)(PyObject* self);
};

struct ControlFlowObject : tarnis::ObjectBase {
    ControlFlowVTable* vtab;
    py::object blocks;       // set of blocks other than the entry point
    py::object entries;      // set of tracked entries
    py::object loops;        // list of LoopDescr, innermost last
    py::object exceptions;   // list of ExceptionDescr, innermost last
    py::object entry_point;  // ControlBlock
    py::object exit_point;   // ExitBlock
    py::object block;        // current block, or None after a jump
    py::object assmts;       // dict: entry -> AssignmentList, built by initialize
    int64_t in_try_block = 0;
};

struct MessageCollectionObject : tarnis::ObjectBase {
    py::object messages;  // set of (pos, is_error, message)
};

// A block's stats, positions, bounded and gen fields, the empty container made first where __init__ left it to be
// made.
py::object& block_stats(BlockObject* block);
py::object& block_positions(BlockObject* block);
py::object& block_bounded(BlockObject* block);
py::object& block_gen(BlockObject* block);
// Whether the field is the empty container not made yet.
inline bool unmade(const BlockObject* block, const py::object& field) {
    return block->bits.containers_pending() && !field;
}
inline bool stats_unmade(const BlockObject* block) { return unmade(block, block->stats); }
inline bool positions_unmade(const BlockObject* block) { return unmade(block, block->positions); }
inline bool bounded_unmade(const BlockObject* block) { return unmade(block, block->bounded); }
inline bool gen_unmade(const BlockObject* block) { return unmade(block, block->gen); }

// The integer fields of a block, and the bit of a record, as the interpreter sees them.
void settle_bits(BlockObject* block);
void settle_bit(NameAssignmentObject* record);
void settle_list(AssignmentListObject* list);

// check_definitions(flow, directives): 0, or -1 with an exception set.  Not an
// interpreter-level name; the flow-analysis pass calls it directly.
extern "C" __attribute__((visibility("default"))) int tarnis_riverine_check_definitions(PyObject* flow,
                                                                                        PyObject* directives);

}  // namespace tarnis::riverine
