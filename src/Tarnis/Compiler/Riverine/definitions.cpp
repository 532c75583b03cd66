// check_definitions: reads before assignment, unused names and values, the flow attributes; ControlFlowState.
#include "Riverine/set_members.h"
#include "Riverine/sparse_solution.h"
#include "tarnis/function.h"
#include "tarnis/overrides.h"

#include <cstring>
#include <unordered_map>

namespace tarnis::riverine {

namespace {

handle uninitialized() { return reinterpret_cast<PyObject*>(priv().uninitialized); }
handle unknown() { return reinterpret_cast<PyObject*>(priv().unknown); }


object set_of() { return steal(PySet_New(nullptr)); }
void set_flag(handle node, handle name, bool value) { set_attr(node, name, py::bool_(value)); }
// format % name.  The message texts hold one "%s" and no other conversion: a name that is an exact text is put in its
// place directly, which is what the operator gives for it.
// The position of the one "%s" of a format holding no other conversion, or -1.
Py_ssize_t single_placeholder(handle format) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(format.ptr());
    Py_ssize_t first = PyUnicode_FindChar(format.ptr(), '%', 0, n, 1);
    if (first < 0 || first + 1 >= n || PyUnicode_READ_CHAR(format.ptr(), first + 1) != 's') return -1;
    return PyUnicode_FindChar(format.ptr(), '%', first + 2, n, 1) == -1 ? first : -1;
}
object formatted(handle format, handle name) {
    if (!PyUnicode_CheckExact(format.ptr()) || !PyUnicode_CheckExact(name.ptr())) return steal(PyNumber_Remainder(format.ptr(), name.ptr()));
    Py_ssize_t at = single_placeholder(format);
    if (at < 0) return steal(PyNumber_Remainder(format.ptr(), name.ptr()));
    if (!PyUnicode_IS_ASCII(format.ptr()) || !PyUnicode_IS_ASCII(name.ptr()))
        return steal(PyUnicode_Replace(format.ptr(), S(strs::text_placeholder).ptr(), name.ptr(), 1));
    // Both texts ASCII: the result is written in one piece.
    Py_ssize_t n = PyUnicode_GET_LENGTH(format.ptr()), m = PyUnicode_GET_LENGTH(name.ptr());
    object out = steal(PyUnicode_New(n - 2 + m, 127));
    auto* to = static_cast<char*>(PyUnicode_DATA(out.ptr()));
    const auto* f = static_cast<const char*>(PyUnicode_DATA(format.ptr()));
    std::memcpy(to, f, static_cast<size_t>(at));
    std::memcpy(to + at, PyUnicode_DATA(name.ptr()), static_cast<size_t>(m));
    std::memcpy(to + at + m, f + at + 2, static_cast<size_t>(n - at - 2));
    return out;
}

// The list's append, the set's add and update: directly on the built-in containers themselves (the same operation,
// without the method look-up), by name on anything else.
void append(handle list, handle item) {
    if (PyList_CheckExact(list.ptr())) check(PyList_Append(list.ptr(), item.ptr()));
    else call_method(list, S(strs::append), item);
}
void add(handle set, handle item) {
    if (PySet_CheckExact(set.ptr())) check(PySet_Add(set.ptr(), item.ptr()));
    else call_method(set, S(strs::add), item);
}
void update(handle set, handle other) {
    if (PySet_CheckExact(set.ptr()) && PyAnySet_Check(other.ptr())) steal(PyNumber_InPlaceOr(set.ptr(), other.ptr()));
    else call_method(set, S(strs::update), other);
}

struct Walk {
    object assignments = set_of();            // assignment records met
    object references = steal(PyDict_New());  // reading node -> entry, in insertion order
    object targets = set_of();                // target nodes of assignment records
};

// The target takes the state; the running state then holds the record's own bit (or the unassigned one) for the entry.
template <class Advance>
void walk_assignment(Walk& w, NameAssignmentObject* record, handle stat, handle state, Advance advance) {
    object lhs = record->lhs;
    update(attr(lhs, S(strs::cf_state)), state);
    check(PySet_Add(w.targets.ptr(), lhs.ptr()));
    advance();
    check(PySet_Add(w.assignments.ptr(), stat.ptr()));
    if (record->rhs.ptr() != priv().placeholder_rhs_expr.ptr()) {
        object entry = record->entry;
        append(attr(entry, S(strs::cf_assignments)), stat);
    }
}

// The read `stat` joins the refs of every record in `state`, the two markers taken out first.
void add_to_reaching(handle state, handle stat) {
    check(PySet_Discard(state.ptr(), uninitialized().ptr()));
    check(PySet_Discard(state.ptr(), unknown().ptr()));
    for (handle reaching : members(borrow(state.ptr()))) {
        NameAssignmentObject* a = as_assignment(reaching);
        if (a->refs.is_none()) none_has_no("add");
        object refs = a->refs;
        add(refs, stat);
    }
}

void walk_reference(Walk& w, handle stat, handle state) {
    object node = attr_of<strs::node>(stat);
    object entry = attr(stat, S(strs::entry));
    check(PyObject_SetItem(w.references.ptr(), node.ptr(), entry.ptr()));
    append(attr(entry, S(strs::cf_references)), stat);
    update(attr(node, S(strs::cf_state)), state);
    add_to_reaching(state, stat);
}

void walk(ControlFlowObject* flow, Walk& w) {
    handle reference_class_name = S(strs::NameReference);
    for (handle b : members(flow->blocks)) {
        BlockObject* blk = as_block(b);
        settle_bits(blk);
        object running = blk->bits.get(BlockBits::input);
        if (stats_unmade(blk)) continue;
        for (handle stat : members(blk->stats)) {
            bool is_record = is_instance(stat, priv().name_assignment);
            object entry = is_record ? as_assignment(stat)->entry : attr(stat, S(strs::entry));
            if (flow->assmts.is_none()) none_not_subscriptable();
            object list = steal(PyObject_GetItem(flow->assmts.ptr(), entry.ptr()));
            AssignmentListObject* al = as_assignment_list(list);
            settle_list(al);
            object state = map_one(flow, running, entry);
            if (is_record) {
                NameAssignmentObject* record = as_assignment(stat);
                walk_assignment(w, record, stat, state, [&] {
                    settle_bit(record);
                    running = bit_or(without(running, al->mask), record->is_deletion ? al->bit : record->bit);
                });
            } else if (check(PyObject_IsInstance(stat.ptr(), mod().global(reference_class_name).ptr())))
                walk_reference(w, stat, state);
        }
    }
}

[[noreturn]] void changed_during_check() {
    raise(PyExc_RuntimeError, "the graph changed while its definitions were checked");
}

// The bit a record leaves in the running state.
uint32_t record_bit_number(const SparseSolution& sol, NameAssignmentObject* record, uint32_t e) {
    if (record->is_deletion) return e;
    int64_t k = record->bit_number;
    if (record->bit || k < 0) {  // read and so made an integer since: still the one bit the check gave it
        std::vector<uint32_t> bits;
        if (!record->bit || !bits_from_int(record->bit, sol.limit, bits) || bits.size() != 1) changed_during_check();
        k = bits[0];
    }
    if (k >= sol.limit || sol.entry_of[k] != e) changed_during_check();
    return static_cast<uint32_t>(k);
}

// The running state of a block's walk, per entry: the entry's definitions in the block's input until a record of the
// block replaces them.  They are taken from the input when an entry is first needed: by testing the entry's own bits,
// by a word mask of them over a word-parallel input (for an entry of many definitions), or by one scan of the whole
// input once that costs less than the look-ups still to come could.
class RunningState {
public:
    explicit RunningState(const SparseSolution& sol)
        : sol_(sol), running_(sol.entries), stamp_(sol.entries, 0), scanned_(sol.entries, 0), masks_(sol.entries) {}

    void start_block(const BitSet& input) {
        input_ = &input;
        ++block_;
        spent_ = 0;
        all_scanned_ = false;
    }

    const std::vector<uint32_t>& of(uint32_t e) {
        if (stamp_[e] == block_) return running_[e];
        if (input_->order) return from_range(e);
        const std::vector<uint32_t>& own = (*sol_.entry_bits)[e];
        size_t scan = input_->dense ? input_->words() + input_->count : input_->count;
        size_t tests = input_->dense ? own.size() : own.size() * 8;
        bool masked = input_->dense && own.size() > input_->words();
        if (masked) tests = input_->words();
        if (!all_scanned_ && spent_ + tests > scan) scan_all();
        std::vector<uint32_t>& r = running_[e];
        if (stamp_[e] == block_) return r;
        stamp_[e] = block_;
        r.clear();
        if (all_scanned_) return r;  // the scan met none of its bits
        spent_ += tests;
        if (masked) {
            const std::vector<uint64_t>& mask = mask_of(e, own);
            size_t n = std::min(mask.size(), input_->words());
            for (size_t w = 0; w < n; ++w)
                for (uint64_t m = input_->word(w) & mask[w]; m; m &= m - 1)
                    r.push_back(static_cast<uint32_t>(w * 64 + __builtin_ctzll(m)));
            return r;
        }
        for (uint32_t b : own)
            if (input_->test(b)) r.push_back(b);
        return r;
    }

    void replace(uint32_t e, uint32_t bit) {
        stamp_[e] = block_;
        running_[e].assign(1, bit);
    }

private:
    // A shared set holds the entry's definitions as one range of its order, in the same order.
    const std::vector<uint32_t>& from_range(uint32_t e) {
        const EntryOrder& order = *input_->order;
        std::vector<uint32_t>& r = running_[e];
        stamp_[e] = block_;
        r.clear();
        input_->tree.for_each_in(order.first[e], order.first[e + 1], [&](uint32_t at) { r.push_back(order.external(at)); });
        return r;
    }

    // The entry's bits as words, made when first needed.
    const std::vector<uint64_t>& mask_of(uint32_t e, const std::vector<uint32_t>& own) {
        std::vector<uint64_t>& mask = masks_[e];
        if (mask.empty() && !own.empty()) {
            mask.assign(own.back() / 64 + 1, 0);
            for (uint32_t b : own) mask[b / 64] |= uint64_t(1) << (b % 64);
        }
        return mask;
    }

    // Every entry not yet met in this block takes its definitions from the input.
    void scan_all() {
        all_scanned_ = true;
        input_->for_each([&](uint32_t d) {
            if (d >= sol_.limit) return;
            uint32_t e = sol_.entry_of[d];
            if (stamp_[e] != block_) {
                stamp_[e] = block_;
                scanned_[e] = block_;
                running_[e].clear();
            }
            if (scanned_[e] == block_) running_[e].push_back(d);
        });
    }

    const SparseSolution& sol_;
    std::vector<std::vector<uint32_t>> running_;
    std::vector<uint64_t> stamp_, scanned_;  // the block that set an entry's state, that scanned it
    std::vector<std::vector<uint64_t>> masks_;  // per entry of many definitions: its bits as words
    const BitSet* input_ = nullptr;
    uint64_t block_ = 0;
    size_t spent_ = 0;
    bool all_scanned_ = false;
};

// The walk over the sparse solution.  A state is built in one set reused from record to record while it cannot be
// kept by anything else (the targets' sets are exact sets, which merge it without holding it).
class SparseWalk {
public:
    SparseWalk(ControlFlowObject* flow, const SparseSolution& sol, Walk& w)
        : flow_(flow), sol_(sol), w_(w), running_(sol) {}

    void run() {
        object reference_class = mod().global(S(strs::NameReference));
        BitSet settled;  // the input of a block whose sets were made into integers
        std::vector<uint32_t> settled_bits;
        for (const object& b : sol_.blocks) {
            BlockObject* blk = as_block(b);
            if (const LazyBits* kept = blk->bits.lazy()) {
                running_.start_block(kept->input);
            } else {
                settled_bits.clear();
                if (!bits_from_int(blk->bits.get(BlockBits::input), UINT32_MAX, settled_bits)) changed_during_check();
                settled.set_numbers(settled_bits);
                running_.start_block(settled);
            }
            if (stats_unmade(blk)) stats_.clear();
            else snapshot_into(blk->stats, stats_);
            for (handle stat : stats_) {
                NameAssignmentObject* record = is_instance(stat, priv().name_assignment)
                                                   ? reinterpret_cast<NameAssignmentObject*>(stat.ptr())
                                                   : nullptr;
                object entry = record ? record->entry : attr_of<strs::entry>(stat);
                uint32_t e = entry_number(entry);
                const std::vector<uint32_t>& defs = running_.of(e);
                if (record) {
                    object state = map(defs, e, entry);
                    walk_assignment(w_, record, stat, state, [&] {
                        running_.replace(e, record_bit_number(sol_, record, e));
                    });
                    if (record->rhs.ptr() != priv().placeholder_rhs_expr.ptr()) append(list_of(e, true), stat);
                } else if (check(PyObject_IsInstance(stat.ptr(), reference_class.ptr()))) {
                    reference(stat, entry, e, defs);
                }
            }
        }
    }

private:
    uint32_t entry_number(handle entry) {
        if (flow_->assmts.is_none()) none_not_subscriptable();
        object list;
        PyObject* found_list = PyDict_CheckExact(flow_->assmts.ptr())
                                   ? PyDict_GetItemWithError(flow_->assmts.ptr(), entry.ptr())
                                   : nullptr;
        if (found_list) list = borrow(found_list);
        else if (PyErr_Occurred()) throw_error();
        else list = steal(PyObject_GetItem(flow_->assmts.ptr(), entry.ptr()));  // the mapping's own error
        as_assignment_list(list);
        uint32_t found = sol_.list_number.find(list.ptr());
        if (found == AddressIndex::missing || !sol_.lists[found].is(list)) changed_during_check();
        return found;
    }

    // The entry's list, read anew at every use: code run between uses may replace it.
    object list_of(uint32_t e, bool assignments) {
        return assignments ? attr_of<strs::cf_assignments>(sol_.entry_objects[e]) : attr_of<strs::cf_references>(sol_.entry_objects[e]);
    }

    // The state map_one gives for an entry whose definitions in the running state are `defs` (ascending; the
    // entry's unassigned bit, when present, first); `marker_` holds what the unassigned bit added, if anything.
    object map(const std::vector<uint32_t>& defs, uint32_t e, handle entry) {
        if (scratch_ && PySet_Clear(scratch_.ptr()) < 0) throw_error();
        if (!scratch_) scratch_ = set_of();
        marker_ = object();
        size_t first = 0;
        if (!defs.empty() && defs[0] == e) {
            first = 1;
            // What the unassigned bit stands for, read at every use: code run since may change the entry.
            if (is_statically_assigned(entry)) marker_ = call(mod().global(S(strs::StaticAssignment)), entry);
            else marker_ = borrow((truth(attr(entry, S(strs::from_closure))) ? unknown() : uninitialized()).ptr());
            check(PySet_Add(scratch_.ptr(), marker_.ptr()));
        }
        for (size_t i = first; i < defs.size(); ++i) check(PySet_Add(scratch_.ptr(), sol_.record_of[defs[i]].ptr()));
        return scratch_;
    }

    // Merges the state into a node's cf_state; a set that something else could keep from here on is not reused.
    void merge(handle node_state, const object& state) {
        if (!PySet_CheckExact(node_state.ptr()) && state.is(scratch_)) scratch_ = object();
        update(node_state, state);
    }

    template <class Advance>
    void walk_assignment(Walk& w, NameAssignmentObject* record, handle stat, const object& state, Advance advance) {
        object lhs = record->lhs;
        merge(attr_of<strs::cf_state>(lhs), state);
        check(PySet_Add(w.targets.ptr(), lhs.ptr()));
        advance();
        check(PySet_Add(w.assignments.ptr(), stat.ptr()));
    }

    void reference(handle stat, handle entry, uint32_t e, const std::vector<uint32_t>& defs) {
        object state = map(defs, e, entry);
        object node = attr_of<strs::node>(stat);
        check(PyObject_SetItem(w_.references.ptr(), node.ptr(), entry.ptr()));
        append(list_of(e, false), stat);
        merge(attr_of<strs::cf_state>(node), state);
        // The reaching records: what the unassigned bit added unless a marker, then the definitions.  While every
        // one of them holds an exact set, the order they are met in cannot show.
        handle marker = marker_;
        bool is_marker = marker && (marker.ptr() == uninitialized().ptr() || marker.ptr() == unknown().ptr());
        size_t first = !defs.empty() && defs[0] == e ? 1 : 0;
        bool exact = true;
        auto refs_of = [](handle record) -> PyObject* { return as_assignment(record)->refs.ptr(); };
        if (marker && !is_marker) exact = PySet_CheckExact(refs_of(marker));
        for (size_t i = first; exact && i < defs.size(); ++i) exact = PySet_CheckExact(refs_of(sol_.record_of[defs[i]]));
        if (!exact || !state.is(scratch_)) {
            add_to_reaching(state, stat);
            return;
        }
        if (marker && !is_marker) check(PySet_Add(refs_of(marker), stat.ptr()));
        for (size_t i = first; i < defs.size(); ++i) check(PySet_Add(refs_of(sol_.record_of[defs[i]]), stat.ptr()));
    }

    ControlFlowObject* flow_;
    const SparseSolution& sol_;
    Walk& w_;
    RunningState running_;
    object scratch_, marker_;
    std::vector<object> stats_;  // the current block's records
};

void flag_targets(Walk& w) {
    object targets = members(w.targets);
    for (handle node : items_of(targets)) {
        object state = attr_of<strs::cf_state>(node);
        if (contains(state, uninitialized())) {
            set_flag(node, S(strs::cf_maybe_null), true);
            set_flag(node, S(strs::cf_is_null), length(state) == 1);
        } else if (contains(state, unknown())) {
            set_flag(node, S(strs::cf_maybe_null), true);
        } else {
            set_flag(node, S(strs::cf_is_null), false);
            set_flag(node, S(strs::cf_maybe_null), false);
        }
    }
}

bool read_is_error(handle entry) {
    if (flag_of<strs::error_on_uninitialized>(entry)) return true;
    if (!truth(attr(priv().Traskell, S(strs::error_on_uninitialized)))) return false;
    object type = attr_of<strs::type>(entry);
    return flag_of<strs::is_pyobject>(type) || flag_of<strs::is_unspecified>(type);
}

// The texts of the messages about an entry's reads, made once for the entry's name: a read of an entry reads
// its flags anew each time (a message sink, or a hook on a node or an entry, may change them between reads),
// but an exact str name gives the same text every time.
struct ReadTexts {
    object name, referenced_before, might_be_referenced, might_be_referenced_in_closure;
};

class EntryReads {
public:
    ReadTexts& of(handle entry) {
        auto [it, fresh] = texts_.try_emplace(entry.ptr());
        if (fresh) held_.push_back(borrow(entry.ptr()));  // the map's key stays alive
        return it->second;
    }

private:
    std::unordered_map<PyObject*, ReadTexts> texts_;
    std::vector<object> held_;
};

// The texts kept for `name`: those made for another name, or for one that is not an exact str (its
// formatting may differ from call to call), are dropped.
ReadTexts& texts_for(ReadTexts& t, const object& name) {
    if (!t.name.is(name) || !PyUnicode_CheckExact(name.ptr())) {
        t = ReadTexts{};
        t.name = name;
    }
    return t;
}

void check_uninitialized_read(handle node, handle entry, ReadTexts& t, bool warn_maybe, handle messages) {
    set_flag(node, S(strs::cf_maybe_null), true);
    bool from_closure = flag_of<strs::from_closure>(entry);
    if (!from_closure && length(attr_of<strs::cf_state>(node)) == 1) {
        object names = attr_of<strs::scope_predefined_names>(attr_of<strs::scope>(entry));
        if (!contains(names, attr_of<strs::name>(entry))) set_flag(node, S(strs::cf_is_null), true);
    }
    if (flag_of<strs::allow_null>(node) || from_closure || flag_of<strs::is_pyclass_attr>(entry) ||
        flag_of<strs::is_error>(attr_of<strs::type>(entry)))
        return;
    object pos = attr_of<strs::pos>(node);
    bool in_closure = flag_of<strs::in_closure>(entry);
    if (flag_of<strs::cf_is_null>(node) && !in_closure) {
        ReadTexts& tx = texts_for(t, attr_of<strs::name>(entry));
        if (!tx.referenced_before) tx.referenced_before = formatted(S(strs::msg_referenced_before), tx.name);
        object text = tx.referenced_before;
        bool error = read_is_error(entry);
        call_method(messages, error ? S(strs::error) : S(strs::warning), pos, text);
    } else if (warn_maybe) {
        ReadTexts& tx = texts_for(t, attr_of<strs::name>(entry));
        object& kept = in_closure ? tx.might_be_referenced_in_closure : tx.might_be_referenced;
        if (!kept) {
            object text = formatted(S(strs::msg_might_be_referenced), tx.name);
            if (in_closure) text = py::str(text) + S(strs::msg_inside_closure);
            kept = text;
        }
        object text = kept;
        call_method(messages, S(strs::warning), pos, text);
    }
}

void flag_readers(Walk& w, bool warn_maybe, handle messages) {
    EntryReads reads;
    // The dictionary is the check's own: nothing else can change it while it is walked.
    Py_ssize_t at = 0;
    PyObject *node_ptr, *entry_ptr;
    while (PyDict_Next(w.references.ptr(), &at, &node_ptr, &entry_ptr)) {
        handle node = node_ptr, entry = entry_ptr;
        object state = attr_of<strs::cf_state>(node);
        if (contains(state, uninitialized())) {
            check_uninitialized_read(node, entry, reads.of(entry), warn_maybe, messages);
        } else if (contains(state, unknown())) {
            set_flag(node, S(strs::cf_maybe_null), true);
        } else {
            set_flag(node, S(strs::cf_is_null), false);
            set_flag(node, S(strs::cf_maybe_null), false);
        }
    }
}

void report_unused_values(Walk& w, bool warn_unused_result, handle messages) {
    object assignments = members(w.assignments);
    for (handle stat : items_of(assignments)) {
        NameAssignmentObject* record = as_assignment(stat);
        if (!record->refs.is_none() && length(record->refs) != 0) continue;
        handle entry = record->entry;
        if (flag_of<strs::is_pyclass_attr>(entry) || flag_of<strs::in_closure>(entry)) continue;
        if (flag_of<strs::cf_references>(entry) && warn_unused_result) {
            handle format = record->is_arg ? S(strs::msg_unused_argument_value) : S(strs::msg_unused_result);
            call_method(messages, S(strs::warning), record->pos, formatted(format, attr(entry, S(strs::name))));
        }
        set_attr(record->lhs, S(strs::cf_used), py::bool_(false));
    }
}

void report_unused_names(ControlFlowObject* flow, bool warn_unused, bool warn_unused_arg, handle messages) {
    object entries = members(flow->entries);
    for (handle entry : items_of(entries)) {
        if (flag_of<strs::cf_references>(entry) || flag_of<strs::is_pyclass_attr>(entry)) continue;
        object name = attr(entry, S(strs::name));
        bool quiet = equal(name, S(strs::underscore)) || truth(call_method(name, S(strs::startswith), S(strs::unused)));
        if (!quiet) {
            if (truth(attr(entry, S(strs::is_arg)))) {
                if (warn_unused_arg)
                    call_method(messages, S(strs::warning), attr(entry, S(strs::pos)),
                                formatted(S(strs::msg_unused_argument), name));
            } else if (warn_unused) {
                call_method(messages, S(strs::warning), attr(entry, S(strs::pos)),
                            formatted(S(strs::msg_unused_entry), name));
            }
        }
        set_attr(entry, S(strs::cf_used), py::bool_(false));
    }
}

bool directive(handle directives, handle key) { return truth(steal(PyObject_GetItem(directives.ptr(), key.ptr()))); }

object new_state(handle cls, handle state);

void check_definitions(handle flow_obj, handle directives) {
    ControlFlowObject* flow = as_flow(flow_obj);
    Walk w;
    if (std::unique_ptr<SparseSolution> sparse = solve_sparse(flow)) {
        SparseWalk(flow, *sparse, w).run();
    } else {
        initialize(flow);
        reaching_definitions(flow);
        walk(flow, w);
    }
    bool warn_maybe = directive(directives, S(strs::warn_maybe_uninitialized));
    bool warn_unused_result = directive(directives, S(strs::warn_unused_result));
    bool warn_unused = directive(directives, S(strs::warn_unused));
    bool warn_unused_arg = directive(directives, S(strs::warn_unused_arg));
    object messages = steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(priv().message_collection)));
    flag_targets(w);
    flag_readers(w, warn_maybe, messages);
    report_unused_values(w, warn_unused_result, messages);
    report_unused_names(flow, warn_unused, warn_unused_arg, messages);
    call_method(messages, S(strs::report));
    object state_class = mod().global(S(strs::ControlFlowState));
    object targets = members(w.targets);
    for (handle node : items_of(targets))
        set_attr(node, S(strs::cf_state), new_state(state_class, attr_of<strs::cf_state>(node)));
    object readers = members(w.references);
    for (handle node : items_of(readers)) {
        state_class = mod().global(S(strs::ControlFlowState));
        set_attr(node, S(strs::cf_state), new_state(state_class, attr_of<strs::cf_state>(node)));
    }
}

// --- ControlFlowState -------------------------------------------------------------

object rhs_of(handle record) {
    if (is_instance(record, priv().name_assignment)) return as_assignment(record)->rhs;
    return attr(record, S(strs::rhs));
}

// The records of an exact set of assignment records, in its iterator's order, that have a right-hand side: read from
// the set's table in place, since reading their fields runs no interpreter code.  False, with nothing appended, when
// the set is not exact or holds anything else (the caller iterates it then).
bool append_records_in_place(handle state, handle items) {
    if (!PySet_CheckExact(state.ptr())) return false;
    auto* set = reinterpret_cast<PySetObject*>(state.ptr());
    auto each = [&](auto f) {
        Py_ssize_t seen = 0;
        for (Py_ssize_t i = 0; i <= set->mask && seen < set->used; ++i) {
            const setentry& e = set->table[i];
            if (!e.key || e.hash == -1) continue;  // empty or a dummy slot
            ++seen;
            if (!f(e.key)) return false;
        }
        return true;
    };
    if (!each([](PyObject* key) { return is_instance(key, priv().name_assignment); })) return false;
    // The appends allocate only the list's own storage: the table cannot change meanwhile.
    each([&](PyObject* key) {
        if (reinterpret_cast<NameAssignmentObject*>(key)->rhs.ptr() != priv().placeholder_rhs_expr.ptr())
            check(PyList_Append(items.ptr(), key));
        return true;
    });
    return true;
}

void init_state(handle self, handle cell, handle state) {
    bool exact = PySet_CheckExact(state.ptr());
    auto discard = [&](handle marker) {
        if (exact) check(PySet_Discard(state.ptr(), marker.ptr()));
        else call_method(state, S(strs::discard), marker);
    };
    if (contains(state, uninitialized())) {
        discard(uninitialized());
        set_attr(self, S(strs::cf_maybe_null), py::bool_(true));
        if (length(state) == 0) set_attr(self, S(strs::cf_is_null), py::bool_(true));
    } else if (contains(state, unknown())) {
        discard(unknown());
        set_attr(self, S(strs::cf_maybe_null), py::bool_(true));
    } else if (length(state) == 1) {
        set_attr(self, S(strs::is_single), py::bool_(true));
    }
    // super().__init__(items): the list's own initialiser, directly, when the list comes next in the class order.
    object cls = steal(PyCell_Get(cell.ptr()));
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
    bool list_next = false;
    if (cls && mro && PyTuple_Check(mro)) {
        Py_ssize_t n = PyTuple_GET_SIZE(mro);
        for (Py_ssize_t i = 0; i + 1 < n; ++i) {
            if (PyTuple_GET_ITEM(mro, i) != cls.ptr()) continue;
            list_next = PyTuple_GET_ITEM(mro, i + 1) == reinterpret_cast<PyObject*>(&PyList_Type);
            break;
        }
    }
    // An empty list takes the items as they are found (list.__init__ would copy them in), left empty on failure.
    bool direct = list_next && PyList_Check(self.ptr()) && PyList_GET_SIZE(self.ptr()) == 0;
    object items = direct ? borrow(self.ptr()) : steal(PyList_New(0));
    try {
        if (!append_records_in_place(state, items)) {
            object it = steal(PyObject_GetIter(state.ptr()));
            while (PyObject* next = PyIter_Next(it.ptr())) {
                object record = steal(next);
                if (rhs_of(record).ptr() != priv().placeholder_rhs_expr.ptr())
                    check(PyList_Append(items.ptr(), record.ptr()));
            }
            if (PyErr_Occurred()) throw_error();
        }
    } catch (...) {
        if (direct) {
            py::error_scope keep;
            if (PyList_SetSlice(self.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) PyErr_Clear();
        }
        throw;
    }
    if (direct) return;
    if (list_next) {
        object args = py::make_tuple(items);
        if (PyList_Type.tp_init(self.ptr(), args.ptr(), nullptr) < 0) throw_error();
        return;
    }
    call_method(super_of(cell, self), S(strs::__init__), items);
}

// The class as made at load, with what a call of it runs: its allocation, its initialiser slot and its compiled
// __init__.
struct StateClass {
    PyObject* type = nullptr;  // strong, for the life of the process
    newfunc tp_new = nullptr;
    initproc tp_init = nullptr;
    const FunctionSpec* init = nullptr;
    PyObject* cell = nullptr;  // strong
};
StateClass state_class_made;

// ControlFlowState(state): while calling the class would run nothing but its allocation and the compiled __init__
// (the plain metaclass, the slots and __init__ as made at load), the summary is made here without the argument
// tuple, inside the same recursion checks and with __init__'s traceback entry on failure.
object new_state(handle cls, handle state) {
    const StateClass& made = state_class_made;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    static OwnConstruction construction;
    if (!made.type || cls.ptr() != made.type || !constructs_own(construction, type, made.tp_new, made.tp_init, made.init))
        return call(cls, state);
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // The allocation sees the call's arguments, as the class call would pass them (the generic one ignores them).
    object args = made.tp_new == PyType_GenericNew ? mod().empty_tuple : object(py::make_tuple(state));
    object self = steal(type->tp_new(type, args.ptr(), nullptr));
    if (!PyObject_TypeCheck(self.ptr(), type)) return self;
    run_own(made.init, [&] { init_state(self, made.cell, state); });
    return self;
}

}  // namespace

void create_control_flow_state(Module& m) {
    ClassBuilder cb(m, "ControlFlowState", py::make_tuple(handle(reinterpret_cast<PyObject*>(&PyList_Type))));
    object cell = borrow(cb.class_cell().ptr());
    cb.attr("cf_maybe_null", py::bool_(false)).attr("cf_is_null", py::bool_(false)).attr("is_single", py::bool_(false));
    cb.method("__init__(self, state)", [cell](handle self, handle state) { init_state(self, cell, state); });
    cb.method("one(self)", [](handle self) { return steal(PySequence_GetItem(self.ptr(), 0)); });
    object cls = cb.create();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    PyObject* init = _PyType_Lookup(type, S(strs::__init__).ptr());
    if (init && is_function(init)) {
        state_class_made = {Py_NewRef(cls.ptr()), type->tp_new, type->tp_init,
                            reinterpret_cast<FunctionObject*>(init)->spec, Py_NewRef(cell.ptr())};
    }
}

extern "C" int tarnis_riverine_check_definitions(PyObject* flow, PyObject* directives) {
    return boundary([&]() -> int {
        traced("Tarnis.Compiler.Riverine.check_definitions", [&] { check_definitions(flow, directives); });
        return 0;
    });
}

}  // namespace tarnis::riverine
