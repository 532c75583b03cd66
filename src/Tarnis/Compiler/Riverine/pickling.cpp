// Pickled state of the ten flow types: reductions, set-state, rebuilding and the layout checksums.
#include "Riverine/analysis_objects.h"
#include "tarnis/pickling.h"

#include <string>
#include <vector>

namespace tarnis::riverine {

namespace {

// How a state item is checked and stored on rebuilding.
enum class Kind { list, set, dict, integer, block_bits, block, exit_block, flow, any, truth, index };

struct Field {
    Kind kind;
    size_t offset;  // of the member in the object; for block_bits, the field of the block's bits
};

struct Layout {
    const char* type_name;
    PyTypeObject** type;
    std::vector<Field> fields;  // in state order (ascending names)
    uint32_t sums[3];           // SHA-256, SHA-1, MD5 prefixes
    const char* names;
};

// Offset of a member in a layout, measured on storage of the layout's size (never constructed).
template <class T, class M>
size_t offset_of(M T::* member) {
    alignas(T) static char storage[sizeof(T)];
    T* probe = reinterpret_cast<T*>(storage);
    return static_cast<size_t>(reinterpret_cast<char*>(&(probe->*member)) - storage);
}

object& object_at(PyObject* self, size_t offset) {
    return *reinterpret_cast<object*>(reinterpret_cast<char*>(self) + offset);
}
bool& flag_at(PyObject* self, size_t offset) { return *reinterpret_cast<bool*>(reinterpret_cast<char*>(self) + offset); }
int64_t& index_at(PyObject* self, size_t offset) {
    return *reinterpret_cast<int64_t*>(reinterpret_cast<char*>(self) + offset);
}

// A block's bits; the fields are integers (settle_fields runs first).
BlockBits& block_bits(PyObject* self) { return reinterpret_cast<BlockObject*>(self)->bits; }

bool is_object_kind(Kind k) { return k != Kind::truth && k != Kind::index; }

std::vector<Layout>& layouts() {
    static std::vector<Layout> all = [] {
        using B = BlockObject;
        using N = NameAssignmentObject;
        using A = AssignmentListObject;
        using L = LoopDescrObject;
        using E = ExceptionDescrObject;
        using F = ControlFlowObject;
        using MC = MessageCollectionObject;
        std::vector<Field> block = {
            {Kind::set, offset_of(&B::bounded)},     {Kind::set, offset_of(&B::children)},
            {Kind::dict, offset_of(&B::gen)},        {Kind::block_bits, BlockBits::gen},
            {Kind::block_bits, BlockBits::input},    {Kind::block_bits, BlockBits::kill},
            {Kind::block_bits, BlockBits::output},   {Kind::block_bits, BlockBits::state},
            {Kind::set, offset_of(&B::parents)},     {Kind::set, offset_of(&B::positions)},
            {Kind::list, offset_of(&B::stats)}};
        const char* block_names =
            "bounded, children, gen, i_gen, i_input, i_kill, i_output, i_state, parents, positions, stats";
        const uint32_t block_sums[3] = {0x64ddf03, 0x834e101, 0xf2b1408};
        const uint32_t empty_sums[3] = {0xe3b0c44, 0xda39a3e, 0xd41d8cd};
        std::vector<Layout> v;
        v.push_back({"ControlBlock", &priv().control_block, block, {}, block_names});
        v.push_back({"ExitBlock", &priv().exit_block, block, {}, block_names});
        for (int i : {0, 1}) std::copy(block_sums, block_sums + 3, v[i].sums);
        v.push_back({"AssignmentList",
                     &priv().assignment_list,
                     {{Kind::integer, offset_of(&A::bit)}, {Kind::integer, offset_of(&A::mask)},
                      {Kind::list, offset_of(&A::stats)}},
                     {0x9a2d7cf, 0xb1e68e4, 0x39670e9},
                     "bit, mask, stats"});
        v.push_back({"ControlFlow",
                     &priv().control_flow,
                     {{Kind::dict, offset_of(&F::assmts)},
                      {Kind::block, offset_of(&F::block)},
                      {Kind::set, offset_of(&F::blocks)},
                      {Kind::set, offset_of(&F::entries)},
                      {Kind::block, offset_of(&F::entry_point)},
                      {Kind::list, offset_of(&F::exceptions)},
                      {Kind::exit_block, offset_of(&F::exit_point)},
                      {Kind::index, offset_of(&F::in_try_block)},
                      {Kind::list, offset_of(&F::loops)}},
                     {0xc9527a2, 0x6647335, 0xca40d48},
                     "assmts, block, blocks, entries, entry_point, exceptions, exit_point, in_try_block, loops"});
        v.push_back({"LoopDescr",
                     &priv().loop_descr,
                     {{Kind::list, offset_of(&L::exceptions)},
                      {Kind::block, offset_of(&L::loop_block)},
                      {Kind::block, offset_of(&L::next_block)}},
                     {0xfaf3263, 0xb66c694, 0xae0aeb5},
                     "exceptions, loop_block, next_block"});
        v.push_back({"ExceptionDescr",
                     &priv().exception_descr,
                     {{Kind::block, offset_of(&E::entry_point)},
                      {Kind::block, offset_of(&E::finally_enter)},
                      {Kind::block, offset_of(&E::finally_exit)}},
                     {0x20e8723, 0x5c3b311, 0x1d91b46},
                     "entry_point, finally_enter, finally_exit"});
        v.push_back({"NameAssignment",
                     &priv().name_assignment,
                     {{Kind::any, offset_of(&N::assignment_type)},
                      {Kind::integer, offset_of(&N::bit)},
                      {Kind::any, offset_of(&N::entry)},
                      {Kind::any, offset_of(&N::inferred_type)},
                      {Kind::truth, offset_of(&N::is_arg)},
                      {Kind::truth, offset_of(&N::is_deletion)},
                      {Kind::any, offset_of(&N::lhs)},
                      {Kind::any, offset_of(&N::pos)},
                      {Kind::set, offset_of(&N::refs)},
                      {Kind::any, offset_of(&N::rhs)},
                      {Kind::any, offset_of(&N::rhs_scope)}},
                     {0x4aab84c, 0xb91170b, 0x64954e7},
                     "assignment_type, bit, entry, inferred_type, is_arg, is_deletion, lhs, pos, refs, rhs, rhs_scope"});
        v.push_back({"Uninitialized", &priv().uninitialized, {}, {}, ""});
        v.push_back({"Unknown", &priv().unknown, {}, {}, ""});
        for (size_t i : {v.size() - 2, v.size() - 1}) std::copy(empty_sums, empty_sums + 3, v[i].sums);
        v.push_back({"MessageCollection",
                     &priv().message_collection,
                     {{Kind::set, offset_of(&MC::messages)}},
                     {0xf5cccfb, 0x17f3467, 0xde70938},
                     "messages"});
        using AC = AssignmentCollectorObject;
        v.push_back({"AssignmentCollector",
                     &priv().assignment_collector,
                     {{Kind::list, offset_of(&AC::access_path)},
                      {Kind::list, offset_of(&AC::assignments)},
                      {Kind::dict, offset_of(&AC::dispatch_table)}},
                     {0x16a3e65, 0xdbcddff, 0x2e109f6},
                     "access_path, assignments, dispatch_table"});
        using CFA = ControlFlowAnalysisObject;
        v.push_back({"ControlFlowAnalysis",
                     &priv().control_flow_analysis,
                     {{Kind::list, offset_of(&CFA::access_path)},
                      {Kind::any, offset_of(&CFA::constant_folder)},
                      {Kind::any, offset_of(&CFA::context)},
                      {Kind::any, offset_of(&CFA::current_directives)},
                      {Kind::dict, offset_of(&CFA::dispatch_table)},
                      {Kind::any, offset_of(&CFA::env)},
                      {Kind::flow, offset_of(&CFA::flow)},
                      {Kind::any, offset_of(&CFA::gv_ctx)},
                      {Kind::truth, offset_of(&CFA::in_assignment_expression)},
                      {Kind::truth, offset_of(&CFA::in_inplace_assignment)},
                      {Kind::any, offset_of(&CFA::object_expr)},
                      {Kind::set, offset_of(&CFA::reductions)},
                      {Kind::list, offset_of(&CFA::stack)}},
                     {0xe6c4a30, 0xf58c950, 0xed3d6fc},
                     "access_path, constant_folder, context, current_directives, dispatch_table, env, flow, gv_ctx, "
                     "in_assignment_expression, in_inplace_assignment, object_expr, reductions, stack"});
        return v;
    }();
    return all;
}

object item_value(PyObject* self, const Field& f) {
    switch (f.kind) {
    case Kind::truth: return py::bool_(flag_at(self, f.offset));
    case Kind::index: return py::int_(index_at(self, f.offset));
    case Kind::block_bits: return block_bits(self).get(BlockBits::Field(f.offset));
    default: return object_at(self, f.offset);
    }
}

void store_item(PyObject* self, const Field& f, handle item) {
    switch (f.kind) {
    case Kind::list: expect_exact(item, &PyList_Type, true); break;
    case Kind::set: expect_exact(item, &PySet_Type, true); break;
    case Kind::dict: expect_exact(item, &PyDict_Type, true); break;
    case Kind::integer: object_at(self, f.offset) = to_bitset(item); return;
    case Kind::block_bits: block_bits(self).set(BlockBits::Field(f.offset), to_bitset(item)); return;
    case Kind::block: expect_instance(item, priv().control_block, true); break;
    case Kind::exit_block: expect_instance(item, priv().exit_block, true); break;
    case Kind::flow: expect_exact(item, priv().control_flow, true); break;
    case Kind::any: break;
    case Kind::truth: flag_at(self, f.offset) = truth(item); return;
    case Kind::index: {
        Py_ssize_t v = PyNumber_AsSsize_t(item.ptr(), PyExc_OverflowError);
        if (v == -1 && PyErr_Occurred()) throw_error();
        index_at(self, f.offset) = v;
        return;
    }
    }
    object_at(self, f.offset) = borrow(item.ptr());
}

// The integer fields that a definition check left in sparse form, made into integers.
void settle_fields(handle self) {
    if (is_instance(self, priv().control_block)) {
        auto* block = reinterpret_cast<BlockObject*>(self.ptr());
        settle_bits(block);
        block_stats(block);
        block_positions(block);
        block_bounded(block);
        block_gen(block);
    }
    else if (is_instance(self, priv().name_assignment)) settle_bit(reinterpret_cast<NameAssignmentObject*>(self.ptr()));
    else if (is_instance(self, priv().assignment_list)) settle_list(reinterpret_cast<AssignmentListObject*>(self.ptr()));
}

// The set-state function: fields in state order, then the instance dictionary.
void set_state(const Layout& layout, handle self, handle state) {
    std::string where = std::string("Tarnis.Compiler.Riverine.__ovx_unpickle_") + layout.type_name + "__set_state";
    traced(where.c_str(), [&] {
        settle_fields(self);
        size_t n = layout.fields.size();
        for (size_t i = 0; i < n; ++i) {
            object item = steal(PySequence_GetItem(state.ptr(), static_cast<Py_ssize_t>(i)));
            store_item(self.ptr(), layout.fields[i], item);
        }
        if (PyTuple_GET_SIZE(state.ptr()) <= static_cast<Py_ssize_t>(n)) return;
        handle extra = PyTuple_GET_ITEM(state.ptr(), n);
        if (!truth(extra)) return;
        object dict = attr(self, S(strs::__dict__));
        if (PyDict_CheckExact(dict.ptr())) check(PyDict_Update(dict.ptr(), extra.ptr()));
        else call_method(dict, S(strs::update), extra);
    });
}

object reduce(const Layout& layout, handle self) {
    PyTypeObject* own = *layout.type;
    expect_instance(self, own, false);
    settle_fields(self);
    object state = steal(PyTuple_New(static_cast<Py_ssize_t>(layout.fields.size())));
    bool use_setstate = false;
    for (size_t i = 0; i < layout.fields.size(); ++i) {
        const Field& f = layout.fields[i];
        object v = item_value(self.ptr(), f);
        if (is_object_kind(f.kind) && !v.is_none()) use_setstate = true;
        PyTuple_SET_ITEM(state.ptr(), static_cast<Py_ssize_t>(i), release(v));
    }
    object dict = optional_attr(self, S(strs::__dict__));
    if (dict && !dict.is_none() && truth(dict)) {
        state = py::reinterpret_borrow<py::tuple>(state) + py::make_tuple(dict);
        use_setstate = true;
    }
    std::string fname = std::string("__ovx_unpickle_") + layout.type_name;
    object function = mod().global(py::str(fname));
    object cls = type_object(Py_TYPE(self.ptr()));
    object checksum = py::int_(layout.sums[0]);
    if (use_setstate) return py::make_tuple(function, py::make_tuple(cls, checksum, py::none()), state);
    return py::make_tuple(function, py::make_tuple(cls, checksum, state));
}

object unpickle(const Layout& layout, handle type, handle checksum, handle state) {
    arg_type_test(state, &PyTuple_Type, true, "__ovx_state", true);
    check_layout_checksum(checksum, layout.sums, layout.names);
    object self = call_method(type_object(*layout.type), S(strs::__new__), type);
    if (!state.is_none()) set_state(layout, self, state);
    return self;
}

}  // namespace

void add_pickling(Module& m) {
    for (const Layout& layout : layouts()) {
        const Layout* l = &layout;
        std::string prefix = std::string(layout.type_name) + ".";
        object reduce_fn = m.function("__reduce_tarnis__(self)", prefix.c_str(),
                                      [l](handle self) { return reduce(*l, self); });
        object setstate_fn = m.function("__setstate_tarnis__(self, __ovx_state)", prefix.c_str(),
                                        [l](handle self, handle state) {
                                            expect_instance(self, *l->type, false);
                                            reject_none(state);
                                            expect_exact(state, &PyTuple_Type, false);
                                            set_state(*l, self, state);
                                        });
        set_class_attr(*layout.type, S(strs::__reduce_tarnis__), reduce_fn);
        set_class_attr(*layout.type, S(strs::__setstate_tarnis__), setstate_fn);
        setup_reduce(*layout.type);
        // The methods stay reachable under their own names as well.
        set_class_attr(*layout.type, S(strs::__reduce_tarnis__), reduce_fn);
        set_class_attr(*layout.type, S(strs::__setstate_tarnis__), setstate_fn);
    }
}

void bind_unpickle_functions(Module& m) {
    static const char* const order[] = {"ControlBlock",   "ExitBlock",     "AssignmentList", "ControlFlow",
                                        "LoopDescr",      "ExceptionDescr", "NameAssignment", "Uninitialized",
                                        "Unknown",        "MessageCollection", "AssignmentCollector",
                                        "ControlFlowAnalysis"};
    for (const char* name : order) {
        for (const Layout& layout : layouts()) {
            if (std::string(layout.type_name) != name) continue;
            const Layout* l = &layout;
            std::string sig = std::string("__ovx_unpickle_") + name + "(__ovx_type, __ovx_checksum, __ovx_state)";
            m.def_function(sig.c_str(), [l](handle type, handle checksum, handle state) {
                return unpickle(*l, type, checksum, state);
            });
        }
    }
}

}  // namespace tarnis::riverine
