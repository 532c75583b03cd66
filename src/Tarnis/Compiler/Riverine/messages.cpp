// MessageCollection: the diagnostics of one check run, reported sorted by position, and the two marker types.
#include "Riverine/riverine.h"

namespace tarnis::riverine {

namespace {

MessageCollectionObject* collection(handle self) {
    return self_as<MessageCollectionObject>(self, priv().message_collection);
}

void add_message(handle self, handle pos, bool is_error, handle message) {
    MessageCollectionObject* mc = collection(self);
    if (mc->messages.is_none()) none_has_no("add");
    object triple = py::make_tuple(pos, py::bool_(is_error), message);
    check(PySet_Add(mc->messages.ptr(), triple.ptr()));
}

// Sorting key of a triple whose position does not compare with the others:
// the texts of its parts, so the order is fixed for the same messages.
object fallback_key(handle triple) {
    PyObject* items[3];
    object keep = unpack_sequence(triple, 3, items);
    return py::make_tuple(py::repr(items[0]), py::bool_(truth(items[1])), py::str(items[2]));
}

void sort_list(handle list) { check(PyList_Sort(list.ptr())); }

// The triples in the order they are reported: by position, then kind, then
// text.  When some positions cannot be compared (None, for example), the ones
// that are tuples are sorted that way and the others follow in a fixed order.
object report_order(const object& messages) {
    object all = steal(PySequence_List(messages.ptr()));
    try {
        sort_list(all);
        return all;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
    object comparable = steal(PyList_New(0)), others = steal(PyList_New(0));
    for (handle triple : all) {
        PyObject* items[3];
        object keep = unpack_sequence(triple, 3, items);
        check(PyList_Append(PyTuple_Check(items[0]) ? comparable.ptr() : others.ptr(), triple.ptr()));
    }
    try {
        sort_list(comparable);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        check(PyList_SetSlice(others.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, comparable.ptr()));
        comparable = steal(PyList_New(0));
    }
    // Keys are texts and flags, which always compare; the index breaks ties.
    object keyed = steal(PyList_New(0));
    Py_ssize_t n = PyList_GET_SIZE(others.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        check(PyList_Append(keyed.ptr(),
                            py::make_tuple(fallback_key(PyList_GET_ITEM(others.ptr(), i)), py::int_(i)).ptr()));
    sort_list(keyed);
    for (handle pair : keyed) {
        Py_ssize_t i = PyLong_AsSsize_t(PyTuple_GET_ITEM(pair.ptr(), 1));
        check(PyList_Append(comparable.ptr(), PyList_GET_ITEM(others.ptr(), i)));
    }
    return comparable;
}

void report(handle self) {
    MessageCollectionObject* mc = collection(self);
    if (mc->messages.is_none()) none_not_iterable();
    object ordered = report_order(mc->messages);
    for (handle triple : ordered) {
        PyObject* items[3];
        object keep = unpack_sequence(triple, 3, items);
        if (truth(items[1])) call(priv().error, items[0], items[2]);
        else call(priv().warning, items[0], items[2], py::int_(2));
    }
}

}  // namespace

void create_message_collection_type(Module& m) {
    TypeBuilder<MessageCollectionObject> t(m, "MessageCollection", "Collect error/warnings messages first then sort");
    t.gc_fields(&MessageCollectionObject::messages);
    t.subclassable();
    t.init("__init__(self)", [](MessageCollectionObject* self, Call&) { self->messages = steal(PySet_New(nullptr)); });
    t.method("error(self, pos, message)", [](MessageCollectionObject*, Call& c) { add_message(c[0], c[1], true, c[2]); });
    t.method("warning(self, pos, message)",
             [](MessageCollectionObject*, Call& c) { add_message(c[0], c[1], false, c[2]); });
    t.method("report(self)", [](MessageCollectionObject*, Call& c) { report(c[0]); });
    priv().message_collection = t.create();
}

struct MarkerObject : ObjectBase {};
struct UnknownObject : ObjectBase {};

void create_marker_types(Module& m) {
    TypeBuilder<MarkerObject> u(m, "Uninitialized", "Definitely not initialised yet.");
    u.subclassable().untracked();
    priv().uninitialized = u.create();
    TypeBuilder<UnknownObject> k(m, "Unknown", "Coming from outer closure, might be initialised or not.");
    k.subclassable().untracked();
    priv().unknown = k.create();
}

}  // namespace tarnis::riverine
