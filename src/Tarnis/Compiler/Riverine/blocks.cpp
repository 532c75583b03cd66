// ControlBlock and ExitBlock: records of one straight-line stretch, links, the three-slot table and print.
#include "Riverine/riverine.h"
#include "Riverine/set_members.h"
#include "tarnis/overrides.h"

namespace tarnis::riverine {

BlockVTable block_vtable, exit_block_vtable;

namespace {

// A bare cast without a check, for objects whose type is already known; as_block is the one for
// handles from elsewhere.
BlockObject* block(PyObject* self) { return reinterpret_cast<BlockObject*>(self); }

bool is_empty_or_none(const object& container) { return container.is_none() || length(container) == 0; }

// Containers not yet made count as empty and are not made just to be measured.
bool own_empty(BlockObject* self) {
    return (stats_unmade(self) || is_empty_or_none(self->stats)) &&
           (positions_unmade(self) || is_empty_or_none(self->positions));
}

// Container fields as detach uses them: a None field lacks the set's method.
FewObjects link_members(const object& container, const char* method) {
    if (container.is_none()) none_has_no(method);
    return links_of(container);
}

// container.remove(item), container.add(item) and container.clear(): on an exact set directly (the same operation
// without the method look-up), by name on anything else.
void set_remove(handle container, handle item) {
    if (!PySet_CheckExact(container.ptr())) {
        call_method(container, S(strs::remove), item);
        return;
    }
    // PySet_Discard gives 1 when the item was present and 0 when it was not, so only the missing
    // case goes on to raise.
    if (check(PySet_Discard(container.ptr(), item.ptr()))) return;
    object error = call(borrow(PyExc_KeyError), item);  // set.remove's error: KeyError(item)
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw_error();
}
void set_add(handle container, handle item) {
    if (PySet_CheckExact(container.ptr())) check(PySet_Add(container.ptr(), item.ptr()));
    else call_method(container, S(strs::add), item);
}
void set_clear(handle container) {
    if (PySet_CheckExact(container.ptr())) check(PySet_Clear(container.ptr()));
    else call_method(container, S(strs::clear));
}

// Unlinks the block on both sides without joining its neighbours. In A -> B -> C, detaching B
// takes B out of C's parents and A's children, then empties B's own two sets; A and C stay
// unconnected. If a neighbour lacks the back link, the removal raises and the links already
// removed stay removed.
void own_detach(BlockObject* self) {
    // Held for the whole call, since the neighbours' sets may own the last references to the
    // block.
    object self_ref = borrow(reinterpret_cast<PyObject*>(self));
    FewObjects children = link_members(self->children, "remove");
    // The neighbour's set is held by a reference of its own, because a removal by name can run
    // interpreter code that replaces the field.
    for (handle child : children) set_remove(object(as_block(child)->parents), self_ref);
    FewObjects parents = link_members(self->parents, "remove");
    for (handle parent : parents) set_remove(object(as_block(parent)->children), self_ref);
    // Tested again although link_members has already refused None: the removals above may have run
    // code that changed the field.
    if (self->parents.is_none()) none_has_no("clear");
    set_clear(object(self->parents));
    if (self->children.is_none()) none_has_no("clear");
    set_clear(object(self->children));
}

// Keeps the rule that links are stored twice: the child in this block's children, this block in
// the child's parents. Adding the same child again changes nothing, as both are sets.
void own_add_child(BlockObject* self, handle child) {
    if (self->children.is_none()) none_has_no("add");
    check(PySet_Add(self->children.ptr(), child.ptr()));
    // For an exact block the field is read directly. Anything else is asked by name, so a subclass
    // with its own `parents` attribute is respected.
    object parents = is_exact_block(child) ? object(as_block(child)->parents) : attr(child, S(strs::parents));
    set_add(parents, reinterpret_cast<PyObject*>(self));
}

// Overrides are looked for only with the skip flag clear.
object override_of(PyObject* self, PyTypeObject* own_type, handle name, const FunctionSpec* own, int skip) {
    // An empty result tells the slot to run the compiled body. The Python-visible methods pass
    // skip = 1, so an override that calls super().empty() reaches that body instead of finding
    // itself again.
    if (skip) return {};
    return find_override(self, own_type, name, own);
}

// A failure and a plain false both come out as 0, so the caller has to look at PyErr_Occurred to
// tell them apart, as block_empty does.
int slot_empty(PyObject* self, int skip) {
    return boundary([&]() -> int {
        if (object f = override_of(self, priv().control_block, S(strs::empty), priv().block_empty, skip))
            return truth(call(f));
        return own_empty(block(self));
    }) == 1;
}

int slot_exit_empty(PyObject* self, int skip) {
    return boundary([&]() -> int {
        if (object f = override_of(self, priv().exit_block, S(strs::empty), priv().exit_empty, skip))
            return truth(call(f));
        // An exit block is not empty even when it has no statements and no positions.
        return 0;
    }) == 1;
}

// Gives a new reference, which the caller must take over; block_detach does so with steal and
// drops it.
PyObject* slot_detach(PyObject* self, int skip) {
    return boundary([&]() -> PyObject* {
        if (object f = override_of(self, priv().control_block, S(strs::detach), priv().block_detach, skip))
            return release(call(f));
        own_detach(block(self));
        Py_RETURN_NONE;
    });
}

PyObject* slot_add_child(PyObject* self, PyObject* child, int skip) {
    return boundary([&]() -> PyObject* {
        if (object f = override_of(self, priv().control_block, S(strs::add_child), priv().block_add_child, skip))
            return release(call(f, child));
        own_add_child(block(self), child);
        Py_RETURN_NONE;
    });
}

// Prints the block, its statements one level deeper, then its children. For a loop A -> B -> A it
// prints A, B one level in, then A again with a star two levels in, and stops there.
void print_block(handle self, handle level, handle seen_arg) {
    RecursionGuard guard(" while printing a control block");
    BlockObject* b = as_block(self);
    // A fresh set for each outermost call; the nested calls below share it, which is how a block
    // met twice is recognised.
    object seen = seen_arg.is_none() ? steal(PySet_New(nullptr)) : borrow(seen_arg.ptr());
    object indent = steal(PyNumber_Multiply(S(strs::space).ptr(), level.ptr()));
    bool was_seen = contains(seen, self);
    object line = py::str(indent) + py::str(self) + S(strs::space) + (was_seen ? S(strs::star) : mod().empty_str);
    call(mod().builtin("print"), line);
    if (was_seen) return;
    object next_level = steal(PyNumber_Add(level.ptr(), py::int_(1).ptr()));
    object inner = steal(PyNumber_Multiply(S(strs::space).ptr(), next_level.ptr()));
    if (b->stats.is_none()) none_not_iterable();
    // A statement list not yet made prints as no statements and stays unmade.
    for (handle stat : stats_unmade(b) ? mod().empty_tuple : object(b->stats)) {
        object text = py::str(inner) + S(strs::dash) + py::str(py::repr(stat));
        call(mod().builtin("print"), text);
    }
    // The block is entered before its children are visited; otherwise a cycle would recurse until
    // the recursion guard stopped it.
    call_method(seen, S(strs::add), self);
    for (handle child : members(b->children)) {
        // The result is not used: the call is there for its check that the child is a block.
        as_block(child);
        // Looked up by name, so a subclass's own print is used for its blocks.
        object print = attr(child, S(strs::print));
        steal(PyObject_CallFunctionObjArgs(print.ptr(), next_level.ptr(), seen.ptr(), nullptr));
    }
}

// Links are made at once, while the other four containers are left pending and made by the block_
// functions on first use. Running __init__ again discards the earlier contents, but does not
// remove the block from its neighbours' sets.
void init_block(BlockObject* self) {
    self->children = steal(PySet_New(nullptr));
    self->parents = steal(PySet_New(nullptr));
    self->positions = object();
    self->stats = object();
    self->gen = object();
    self->bounded = object();
    self->bits.set_zero();
    self->bits.set_containers_pending();
}

const char* const block_doc =
    "Control flow graph node. Sequence of assignments and name references.\n"
    "\n"
    "       children  set of children nodes\n"
    "       parents   set of parent nodes\n"
    "       positions set of position markers\n"
    "\n"
    "       stats     list of block statements\n"
    "       gen       dict of assignments generated by this block\n"
    "       bounded   set  of entries that are definitely bounded in this block\n"
    "\n"
    "       Example:\n"
    "\n"
    "        a = 1\n"
    "        b = a + c # 'c' is already bounded or exception here\n"
    "\n"
    "        stats = [Assignment(a), NameReference(a), NameReference(c),\n"
    "                     Assignment(b)]\n"
    "        gen = {Entry(a): Assignment(a), Entry(b): Assignment(b)}\n"
    "        bounded = {Entry(a), Entry(c)}\n"
    "\n"
    "    ";

// The getter of a field made when first needed.
template <object& (*made)(BlockObject*)>
PyObject* get_made(PyObject* self, void*) {
    // Reading the attribute from Python makes a pending container, so later changes to the
    // returned object are kept in the block. A field that is null but not pending reads as None.
    return boundary([&]() -> PyObject* {
        object& v = made(block(self));
        return Py_NewRef(v ? v.ptr() : Py_None);
    });
}

template <class T>
void add_block_fields(TypeBuilder<T>& t) {
    // Two linked blocks always form a reference cycle, one through children and the other through
    // parents, so these fields must be visible to the cycle collector for an abandoned graph to be
    // freed.
    t.gc_fields(&BlockObject::children, &BlockObject::parents, &BlockObject::positions, &BlockObject::stats,
                &BlockObject::gen, &BlockObject::bounded);
}

}  // namespace

BlockObject* as_block(handle obj) { return self_as<BlockObject>(obj, priv().control_block); }

// Returns the field itself and not a copy, so the reference is good only while the block lives.
// Only a pending field is filled: a None stored in it is returned as None.
object& block_stats(BlockObject* b) {
    if (stats_unmade(b)) b->stats = steal(PyList_New(0));
    return b->stats;
}
object& block_positions(BlockObject* b) {
    if (positions_unmade(b)) b->positions = steal(PySet_New(nullptr));
    return b->positions;
}
object& block_bounded(BlockObject* b) {
    if (bounded_unmade(b)) b->bounded = steal(PySet_New(nullptr));
    return b->bounded;
}
object& block_gen(BlockObject* b) {
    if (gen_unmade(b)) b->gen = steal(PyDict_New());
    return b->gen;
}

// While calling the class would run nothing but its own allocation and the compiled __init__ (the plain metaclass, the
// slots bound at load), the block is made here without the call's argument handling, inside the same two recursion
// checks and with __init__'s traceback entry on failure.
object new_block(PyTypeObject* type) {
    const Private& p = priv();
    bool exit = type == p.exit_block;
    // One record per class, as the two are compared with different allocation and initialiser
    // slots.
    static OwnConstruction control_construction, exit_construction;
    bool own = (exit || type == p.control_block) && p.block_init &&
               constructs_own(exit ? exit_construction : control_construction, type,
                              exit ? p.exit_block_new : p.control_block_new,
                              exit ? p.exit_block_init_slot : p.control_block_init_slot, nullptr);
    // A subclass, or a class whose construction has been changed, goes through the ordinary call,
    // so its own __new__ and __init__ run.
    if (!own) return steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(type)));
    // The guard below is declared only after this succeeds, since a failed entry must not be
    // matched by a leave.
    if (Py_EnterRecursiveCall(" while calling a Python object")) throw_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    // The block is owned from here on, so a failure in init_block releases it.
    object b = steal(type->tp_new(type, mod().empty_tuple.ptr(), nullptr));
    run_own(p.block_init, [&] { init_block(reinterpret_cast<BlockObject*>(b.ptr())); });
    return b;
}

bool block_empty(handle b) {
    BlockObject* self = as_block(b);
    int r = self->vtab->empty(b.ptr(), 0);
    // The slot answers 0 on failure as well, so a pending error has to be checked before the
    // answer is used.
    if (PyErr_Occurred()) throw_error();
    return r != 0;
}
// Both held for the call: an override runs interpreter code, which may drop the field the caller read them from.
void block_detach(handle b) {
    object held = borrow(b.ptr());
    steal(as_block(held)->vtab->detach(held.ptr(), 0));
}
void block_add_child(handle b, handle child) {
    object held = borrow(b.ptr()), held_child = borrow(child.ptr());
    steal(as_block(held)->vtab->add_child(held.ptr(), held_child.ptr(), 0));
}

// The order matters: ControlBlock must exist before ExitBlock can name it as base, and its table
// must be filled before it is copied for ExitBlock.
void create_block_types(Module& m) {
    block_vtable = {slot_empty, slot_detach, slot_add_child};
    TypeBuilder<BlockImpl> t(m, "ControlBlock", block_doc);
    add_block_fields(t);
    t.getset("bounded", get_made<block_bounded>);
    // These two are made by __init__ and can be plain fields; the other four need getters that
    // make them on first read.
    for (auto [name, member] : {std::pair{"children", &BlockObject::children}, {"parents", &BlockObject::parents}})
        t.field(name, static_cast<object BlockImpl::*>(member), {}, true);
    t.getset("positions", get_made<block_positions>);
    t.getset("stats", get_made<block_stats>);
    t.getset("gen", get_made<block_gen>);
    t.subclassable();
    t.init("__init__(self)", [](BlockImpl* self, Call&) { init_block(self); });
    // The returned spec is kept so that override_of can tell this compiled method from one that
    // replaces it in a subclass.
    priv().block_empty = t.method("empty(self)", [](BlockImpl* self, Call&) -> object {
        int r = slot_empty(reinterpret_cast<PyObject*>(self), 1);
        if (PyErr_Occurred()) throw_error();
        return py::bool_(r != 0);
    });
    priv().block_detach = t.method("detach(self)", [](BlockImpl* self, Call&) -> object {
        return steal(slot_detach(reinterpret_cast<PyObject*>(self), 1));
    });
    priv().block_add_child = t.method("add_child(self, block)", [](BlockImpl* self, Call& c) -> object {
        return steal(slot_add_child(reinterpret_cast<PyObject*>(self), c[1].ptr(), 1));
    });
    t.method("print(self, level=0, seen=None)", [](BlockImpl*, Call& c) { print_block(c[0], c[1], c[2]); });
    t.vtable(&block_vtable);
    priv().control_block = t.create();
    // The slots are recorded right after creation, before other code can change the class;
    // new_block passes them on to judge whether its short path still does what a call would.
    priv().control_block_new = priv().control_block->tp_new;
    priv().control_block_init_slot = priv().control_block->tp_init;
    priv().block_init = TypeBuilder<BlockImpl>::init_spec();

    // Only `empty` differs for ExitBlock; detach and add_child stay the slots of ControlBlock.
    exit_block_vtable = block_vtable;
    exit_block_vtable.empty = slot_exit_empty;
    TypeBuilder<ExitBlockImpl> e(m, "ExitBlock", "Non-empty exit point block.");
    add_block_fields(e);
    e.base(priv().control_block).subclassable();
    priv().exit_empty = e.method("empty(self)", [](ExitBlockImpl* self, Call&) -> object {
        int r = slot_exit_empty(reinterpret_cast<PyObject*>(self), 1);
        if (PyErr_Occurred()) throw_error();
        return py::bool_(r != 0);
    });
    e.vtable(&exit_block_vtable);
    priv().exit_block = e.create();
    // ExitBlock inherits ControlBlock's __init__.
    priv().exit_block_new = priv().exit_block->tp_new;
    priv().exit_block_init_slot = priv().exit_block->tp_init;
}

}  // namespace tarnis::riverine
