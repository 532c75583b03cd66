// Tarnis.Ropewalk: the output-buffer tree Ropewalk with insertion points, and the StringIO export.
#include "module_strings.h"
#include "ropewalk_object.h"
#include "tarnis/errors.h"
#include "tarnis/module.h"
#include "tarnis/ops.h"
#include "tarnis/types.h"

namespace {

namespace py = tarnis::py;
using py::handle;
using py::object;
using tarnis::ropewalk::RopewalkObject;
using tarnis::ropewalk::RopewalkVTable;

constexpr const char* module_doc =
    "Text buffers with insertion points.\n"
    "\n"
    "A Ropewalk collects text written through its ``write`` attribute.  An\n"
    "insertion point is a new, empty Ropewalk left behind at the current end of\n"
    "the text: whatever is written into it later appears, in the joined text,\n"
    "right before whatever is written into the first buffer afterwards.\n"
    "Insertion points can be taken from insertion points to any depth, and a\n"
    "finished tree can be spliced into another one with ``insert``.\n"
    "\n"
    "Example::\n"
    "\n"
    "    >>> a = Ropewalk()\n"
    "    >>> a.write('first\\n')\n"
    "    6\n"
    "    >>> b = a.insertion_point()\n"
    "    >>> a.write('third\\n')\n"
    "    6\n"
    "    >>> b.write('second\\n')\n"
    "    7\n"
    "    >>> a.getvalue().split()\n"
    "    ['first', 'second', 'third']\n"
    "\n"
    "    >>> c = b.insertion_point()\n"
    "    >>> d = c.insertion_point()\n"
    "    >>> d.write('alpha\\n')\n"
    "    6\n"
    "    >>> b.write('gamma\\n')\n"
    "    6\n"
    "    >>> c.write('beta\\n')\n"
    "    5\n"
    "    >>> b.getvalue().split()\n"
    "    ['second', 'alpha', 'beta', 'gamma']\n"
    "\n"
    "    >>> i = Ropewalk()\n"
    "    >>> d.insert(i)\n"
    "    >>> i.write('inserted\\n')\n"
    "    9\n"
    "    >>> out = StringIO()\n"
    "    >>> a.copyto(out)\n"
    "    >>> out.getvalue().split()\n"
    "    ['first', 'second', 'alpha', 'inserted', 'beta', 'gamma', 'third']\n";

constexpr const char* type_doc = "\n    See module docs.\n    ";

// Values the module keeps for itself.
struct Private {
    // The stream class new nodes write into; exported by address through __ovx_capi__.
    PyObject* StringIO = nullptr;
    PyTypeObject* rope_type = nullptr;
};
// Lives until the process ends, like the module itself.
Private& priv() {
    static Private* p = new Private;
    return *p;
}

RopewalkVTable vtable{};

struct Node : RopewalkObject {
    Node() { vtab = &vtable; }
};
// Importers check the instance size against the shared record.
static_assert(sizeof(Node) == sizeof(RopewalkObject));
static_assert(sizeof(RopewalkObject) == sizeof(PyObject) + 5 * sizeof(void*));

// Every walk over children goes through tarnis::RecursionGuard: a tree that
// contains itself raises RecursionError instead of exhausting the C stack.
using tarnis::RecursionGuard;

Node* as_node(handle child) {
    tarnis::expect_instance(child, priv().rope_type, false);
    return static_cast<Node*>(reinterpret_cast<RopewalkObject*>(child.ptr()));
}

using tarnis::truth;

// Calls a method of the node's stream through a reference of its own: the
// callee may replace the field the stream came from.
object call_on_stream(Node* self, handle name) {
    object stream = self->stream;
    return tarnis::call_method(stream, name);
}

void append_to(handle list, handle item) {
    if (PyList_CheckExact(list.ptr())) {
        tarnis::check(PyList_Append(list.ptr(), item.ptr()));
    } else if (list.is_none()) {
        tarnis::none_has_no("append");
    } else {
        tarnis::call_method(list, S(strs::append), item);
    }
}

// The children as a list to walk; None is not iterable.  The walk holds its
// own reference, since a stream or target called during it may replace the field.
object children_of(Node* self) {
    object c = self->prepended_children;
    if (c.is_none()) tarnis::none_not_iterable();
    return c;
}

// Calls f(child) for each entry of the list, re-reading its size on every step
// so that a callee that changes the list cannot make us read past its end.
template <class F>
void for_each_child(handle list, F&& f) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        object child = tarnis::borrow(PyList_GET_ITEM(list.ptr(), i));
        f(child);
    }
}

object new_stream() { return tarnis::call(priv().StringIO); }

void set_stream(Node* self, object stream) {
    self->stream = stream;
    self->write = tarnis::attr(stream, S(strs::write));
}

void init(Node* self, handle stream) {
    self->prepended_children = py::list();
    set_stream(self, stream.is_none() ? new_stream() : tarnis::borrow(stream.ptr()));
    self->markers = py::list();
}

object new_node(handle stream) {
    object obj = tarnis::new_object<Node>(priv().rope_type);
    init(static_cast<Node*>(reinterpret_cast<RopewalkObject*>(obj.ptr())), stream);
    return obj;
}

void commit(Node* self) {
    if (!truth(call_on_stream(self, S(strs::tell)))) return;
    object child = new_node(self->stream);
    append_to(self->prepended_children, child);
    as_node(child)->markers = self->markers;  // the list itself moves to the child
    self->markers = py::list();
    set_stream(self, new_stream());
}

object insertion_point(Node* self) {
    commit(self);
    object child = new_node(py::none());
    append_to(self->prepended_children, child);
    return child;
}

void insert(Node* self, handle iotree) {
    commit(self);
    append_to(self->prepended_children, iotree);
}

void reset(Node* self) {
    self->prepended_children = py::list();
    self->markers = py::list();
    set_stream(self, new_stream());
}

void collect_in(Node* self, handle target) {
    RecursionGuard guard(" while joining a Ropewalk tree");
    for_each_child(children_of(self), [&](handle child) { collect_in(as_node(child), target); });
    object piece = call_on_stream(self, S(strs::getvalue));
    if (truth(piece)) append_to(target, piece);
}

object getvalue(Node* self) {
    py::list pieces;
    collect_in(self, pieces);
    return tarnis::steal(PyUnicode_Join(tarnis::this_module().empty_str.ptr(), pieces.ptr()));
}

void copyto(Node* self, handle target) {
    RecursionGuard guard(" while copying a Ropewalk tree");
    for_each_child(children_of(self), [&](handle child) { copyto(as_node(child), target); });
    object piece = call_on_stream(self, S(strs::getvalue));
    if (truth(piece)) tarnis::call_method(target, S(strs::write), piece);
}

bool empty(Node* self) {
    RecursionGuard guard(" while testing a Ropewalk tree");
    if (truth(call_on_stream(self, S(strs::tell)))) return false;
    object children = self->prepended_children;
    if (children.is_none() || PyList_GET_SIZE(children.ptr()) == 0) return true;
    py::list results;
    for_each_child(children, [&](handle child) { results.append(py::bool_(empty(as_node(child)))); });
    return truth(tarnis::this_module().builtin("all")(results));
}

object allmarkers(Node* self) {
    RecursionGuard guard(" while collecting Ropewalk markers");
    py::list collected;
    for_each_child(children_of(self), [&](handle child) {
        object sub = allmarkers(as_node(child));
        tarnis::check(PyList_SetSlice(collected.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, sub.ptr()));
    });
    return tarnis::steal(PyNumber_Add(collected.ptr(), self->markers.ptr()));
}

// --- C method table entries: failures leave the interpreter's error set ----

Node* node_of(RopewalkObject* self) { return static_cast<Node*>(self); }

int vt_empty(RopewalkObject* self, int) {
    try {
        return empty(node_of(self)) ? 1 : 0;
    } catch (...) {
        tarnis::set_error_from_current_exception();
        return 0;
    }
}
PyObject* vt_getvalue(RopewalkObject* self, int) {
    return tarnis::boundary([&] { return tarnis::release(getvalue(node_of(self))); });
}
PyObject* vt_collect_in(RopewalkObject* self, PyObject* target) {
    return tarnis::boundary([&] {
        collect_in(node_of(self), target);
        return Py_NewRef(Py_None);
    });
}
PyObject* vt_copyto(RopewalkObject* self, PyObject* target, int) {
    return tarnis::boundary([&] {
        copyto(node_of(self), target);
        return Py_NewRef(Py_None);
    });
}
PyObject* vt_commit(RopewalkObject* self, int) {
    return tarnis::boundary([&] {
        commit(node_of(self));
        return Py_NewRef(Py_None);
    });
}
PyObject* vt_allmarkers(RopewalkObject* self, int) {
    return tarnis::boundary([&] { return tarnis::release(allmarkers(node_of(self))); });
}

// --- module set-up -------------------------------------------------------

void exports(tarnis::Module& m) {
    priv().StringIO = Py_NewRef(Py_None);
    m.export_pointer("StringIO", "PyObject *", &priv().StringIO);
}

void types(tarnis::Module& m) {
    vtable.empty = vt_empty;
    vtable.getvalue = vt_getvalue;
    vtable._collect_in = vt_collect_in;
    vtable.copyto = vt_copyto;
    vtable.commit = vt_commit;
    vtable.allmarkers = vt_allmarkers;

    tarnis::TypeBuilder<Node> t(m, "Ropewalk", type_doc);
    auto list_check = tarnis::exact_or_none(&PyList_Type);
    t.immutable()
        .gc_fields(&Node::prepended_children, &Node::stream, &Node::write, &Node::markers)
        .field("prepended_children", &Node::prepended_children, list_check)
        .field("stream", &Node::stream)
        .field("write", &Node::write)
        .field("markers", &Node::markers, list_check)
        .init("__init__(self, stream=None)", [](Node* self, tarnis::Call& c) { init(self, c[1]); });
    t.method("empty(self)", [](Node* self, tarnis::Call&) { return py::bool_(empty(self)); });
    t.method("getvalue(self)", [](Node* self, tarnis::Call&) { return getvalue(self); });
    t.method("copyto(self, target)", [](Node* self, tarnis::Call& c) { copyto(self, c[1]); });
    t.method("commit(self)", [](Node* self, tarnis::Call&) { commit(self); });
    t.method("reset(self)", [](Node* self, tarnis::Call&) { reset(self); });
    t.method("insert(self, iotree)", [](Node* self, tarnis::Call& c) { insert(self, c[1]); });
    t.method("insertion_point(self)", [](Node* self, tarnis::Call&) { return insertion_point(self); });
    t.method("allmarkers(self)", [](Node* self, tarnis::Call&) { return allmarkers(self); });
    t.vtable(&vtable);
    priv().rope_type = t.create();

    object io = tarnis::steal(PyImport_Import(S(strs::io).ptr()));
    Py_SETREF(priv().StringIO, tarnis::release(tarnis::attr(io, S(strs::StringIO))));
}

void body(tarnis::Module& m) { m.set("__doc__", py::str(module_doc)); }

const char* const builtins[] = {"all", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .builtins = builtins,
    .exports = exports,
    .types = types,
    .body = body,
};

}  // namespace

TARNIS_MODULE(Ropewalk, def)
