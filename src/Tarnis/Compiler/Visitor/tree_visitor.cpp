// TreeVisitor: handler dispatch by class, child visiting with the access path, interception of failures.
#include "visitor_internal.h"

#include "tarnis/overrides.h"

#include <cstring>

namespace tarnis::visitor {

namespace {

constexpr const char* tree_visitor_doc =
    "\n"
    "    Base class for writing visitors for a syntax tree.\n"
    "\n"
    "    A node names the attributes that hold its children in ``child_attrs``;\n"
    "    each such attribute holds None, one child, or a list of children.\n"
    "    ``visit(obj)`` calls the method ``visit_X`` for the class X of obj, or\n"
    "    for the nearest base class of X that has one, and returns its result.\n"
    "    A handler descends with ``visitchildren(node, attrs=None, exclude=None)``,\n"
    "    which visits the children in ``child_attrs`` order and returns a dict\n"
    "    from attribute name to result (a list of results for a list).\n"
    "\n"
    "    ``access_path`` is the stack of steps from the node the walk entered\n"
    "    at to the object being visited: (parent, attribute name, index), the\n"
    "    index None for an attribute holding one child.  For a root whose\n"
    "    ``child_attrs`` are ['head', 'body'], with one node in head and two\n"
    "    in body, a visitor recursing everywhere sees:\n"
    "\n"
    "        at the root:              []\n"
    "        at the head:              [(root, 'head', None)]\n"
    "        at body[0], then body[1]: [(root, 'body', 0)], [(root, 'body', 1)]\n"
    "\n"
    "    A failure in a handler becomes a compiler crash that names the\n"
    "    position in the tree; compile errors and aborts pass unchanged.\n"
    "    ";

// The exception being classified is the handled one while slot 6 runs, so
// that sys.exc_info() inside it finds the failing frames.
class HandledException {
public:
    explicit HandledException(handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandledException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandledException(const HandledException&) = delete;
    HandledException& operator=(const HandledException&) = delete;

private:
    PyObject* previous_;  // owned
};

bool is_instance(handle obj, handle cls) { return check(PyObject_IsInstance(obj.ptr(), cls.ptr())) != 0; }

// Step 5 of _visit: decides what a failure of the guarded region becomes.
object intercept(handle self, handle obj, py::error_already_set& e) {
    object exc = e.value();
    object errors = global(S(strs::Vostrane));
    if (is_instance(exc, attr(errors, S(strs::CompileError)))) throw;
    if (is_instance(exc, attr(errors, S(strs::AbortError)))) throw;
    if (!is_instance(exc, PyExc_Exception)) throw;
    if (truth(attr(global(S(strs::Pellorin)), S(strs::debug_no_exception_intercept)))) throw;
    HandledException handled(exc);
    take(visitor(self)->vtab->_raise_compiler_error(self.ptr(), obj.ptr(), exc.ptr()));
    return py::none();  // an override of slot 6 that returns normally
}

object handler_for(handle self, handle obj) {
    handle cls(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    object table = visitor(self)->dispatch_table;
    if (table.is_none()) none_not_subscriptable();
    // Where each class was found in a table last, spread by class over a fixed table.
    static Py_ssize_t hints[256];
    uintptr_t h = reinterpret_cast<uintptr_t>(cls.ptr()) * 0x9E3779B97F4A7C15ull;
    Py_ssize_t& hint = hints[h >> 56];
    if (PyObject* found = tarnis::item_at_hint(hint, table.ptr(), cls.ptr())) return borrow(found);
    PyObject* found = PyDict_GetItemWithError(table.ptr(), cls.ptr());  // borrowed
    if (found) {
        tarnis::remember_item(hint, table.ptr(), cls.ptr(), found);
        return borrow(found);
    }
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
        PyErr_Clear();
    }
    object handler = find_handler(self, obj);
    check(PyObject_SetItem(table.ptr(), cls.ptr(), handler.ptr()));
    return handler;
}

void print_line(handle a) { call(builtin("print"), a); }

[[noreturn]] void refuse_object(handle self, handle obj) {
    handle obj_class(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    call(builtin("print"), handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))), obj_class);
    object path = visitor(self)->access_path;
    if (!path.is_none() && length(path) > 0) {
        print_line(path);
        object last = steal(PySequence_GetItem(path.ptr(), -1));
        expect_exact(last, &PyTuple_Type, false);
        object parent = steal(PySequence_GetItem(last.ptr(), 0));
        print_line(attr(parent, S(strs::pos)));
        print_line(attr(parent, S(strs::__dict__)));
    }
    object message = steal(PyUnicode_FromFormat("Visitor %R does not accept object: %S", self.ptr(), obj.ptr()));
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw_error();
}

// The entries of child_attrs, each held while it is used: lists and tuples by
// position with the length re-read, anything else by iteration.
template <class F>
void for_each_attr_name(handle names, F&& f) {
    if (PyList_CheckExact(names.ptr()) || PyTuple_CheckExact(names.ptr())) {
        bool is_list = PyList_CheckExact(names.ptr());
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(names.ptr()) : PyTuple_GET_SIZE(names.ptr())); ++i) {
            object name = borrow(is_list ? PyList_GET_ITEM(names.ptr(), i) : PyTuple_GET_ITEM(names.ptr(), i));
            f(name);
        }
        return;
    }
    object it = steal(PyObject_GetIter(names.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object name = steal(item);
        f(name);
    }
    if (PyErr_Occurred()) throw_error();
}

bool selected(handle name, handle attrs, handle exclude) {
    if (!attrs.is_none() && !contains(attrs, name)) return false;
    if (!exclude.is_none() && contains(exclude, name)) return false;
    return true;
}

// (parent, attrname, idx): a spare entry filled again, or a new tuple.
object new_entry(handle parent, handle attrname, handle idx) {
    Private& p = priv();
    if (p.spare_entry_count == 0) return steal(PyTuple_Pack(3, parent.ptr(), attrname.ptr(), idx.ptr()));
    object entry = steal(p.spare_entries[--p.spare_entry_count]);
    PyObject* items[3] = {parent.ptr(), attrname.ptr(), idx.ptr()};
    for (int i = 0; i < 3; ++i) PyTuple_SET_ITEM(entry.ptr(), i, Py_NewRef(items[i]));  // replacing None
    reinterpret_cast<PyTupleObject*>(entry.ptr())->ob_hash = -1;  // not hashed yet
    // The collector stops tracking a tuple of untracked items; this one holds nodes again.
    if (!PyObject_GC_IsTracked(entry.ptr())) PyObject_GC_Track(entry.ptr());
    return entry;
}

// Releases a popped entry: kept as a spare when nothing else refers to it, else dropped.
void release_entry(PyObject* entry) {
    Private& p = priv();
    if (Py_REFCNT(entry) != 1 || !PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 3 ||
        p.spare_entry_count == Private::spare_entry_limit) {
        Py_DECREF(entry);
        return;
    }
    PyObject* items[3];
    for (int i = 0; i < 3; ++i) {
        items[i] = PyTuple_GET_ITEM(entry, i);
        PyTuple_SET_ITEM(entry, i, Py_None);  // None is immortal
    }
    p.spare_entries[p.spare_entry_count++] = entry;
    for (PyObject* item : items) Py_DECREF(item);  // last: releasing an item may run code, even a walk
}

void append_entry(handle self, handle parent, handle attrname, handle idx) {
    object path = visitor(self)->access_path;
    if (path.is_none()) none_has_no("append");
    object entry = new_entry(parent, attrname, idx);
    check(PyList_Append(path.ptr(), entry.ptr()));
}

void pop_entry(handle self) {
    object path = visitor(self)->access_path;
    if (path.is_none()) none_has_no("pop");
    Py_ssize_t n = PyList_GET_SIZE(path.ptr());
    if (n == 0) raise(PyExc_IndexError, "pop from empty list");
    // list.pop() without the slice machinery: the length shrinks first, then the entry is released (which may run
    // code that sees the list already without it).
    PyObject* last = PyList_GET_ITEM(path.ptr(), n - 1);
    Py_SET_SIZE(path.ptr(), n - 1);
    release_entry(last);
}

// --- the table ---------------------------------------------------------------

PyObject* vt_visit(PyObject* self, PyObject* obj, int skip) {
    return slot([&] { return visit(self, obj, skip != 0); });
}
PyObject* vt__visit(PyObject* self, PyObject* obj) {
    return slot([&] { return visit_object(self, obj); });
}
PyObject* vt_find_handler(PyObject* self, PyObject* obj) {
    return slot([&] { return find_handler(self, obj); });
}
PyObject* vt__visitchild(PyObject* self, PyObject* child, PyObject* parent, PyObject* attrname, PyObject* idx) {
    return slot([&] { return visit_child(self, child, parent, attrname, idx); });
}
PyObject* vt__visitchildren(PyObject* self, PyObject* parent, PyObject* attrs, PyObject* exclude) {
    return slot([&] { return visit_children(self, parent, attrs, exclude); });
}
PyObject* vt_visitchildren(PyObject* self, PyObject* parent, int skip, VisitChildrenOptional* optional) {
    return slot([&] {
        handle attrs = optional && optional->n > 0 ? handle(optional->attrs) : handle(Py_None);
        handle exclude = optional && optional->n > 1 ? handle(optional->exclude) : handle(Py_None);
        if (!skip) {
            static OverrideCache cache;
            object override = find_override(cache, self, priv().tree_visitor, S(strs::visitchildren),
                                            priv().tree_visitchildren_spec);
            if (override) return call(override, parent, attrs, exclude);
        }
        return visit_children(self, parent, attrs, exclude);
    });
}
PyObject* vt__raise_compiler_error(PyObject* self, PyObject* child, PyObject* e) {
    return slot([&] { return raise_compiler_error(self, child, e); });
}

}  // namespace

TreeVisitorVTable tree_visitor_vtable{vt_visit,         vt__visit,        vt_find_handler,        vt__visitchild,
                                      vt__visitchildren, vt_visitchildren, vt__raise_compiler_error};

object visit(handle self, handle obj, bool skip_dispatch) {
    if (!skip_dispatch) {
        static OverrideCache cache;
        object override = find_override(cache, self, priv().tree_visitor, S(strs::visit), priv().visit_spec);
        if (override) return call(override, obj);
    }
    return visit_object(self, obj);
}

object visit_object(handle self, handle obj) {
    try {
        RecursionGuard guard(" while visiting a syntax tree");
        object handler = handler_for(self, obj);
        // A compiled method bound to this visitor is called without the bound method's layer.
        if (PyMethod_Check(handler.ptr()) && PyMethod_GET_SELF(handler.ptr()) == self.ptr()) {
            PyObject* function = PyMethod_GET_FUNCTION(handler.ptr());
            if (is_function(function)) {
                PyObject* args[2] = {self.ptr(), obj.ptr()};
                return steal(reinterpret_cast<FunctionObject*>(function)->vectorcall(function, args, 2, nullptr));
            }
        }
        return call(handler, obj);
    } catch (py::error_already_set& e) {
        return traced("Tarnis.Compiler.Visitor.TreeVisitor._visit", [&] { return intercept(self, obj, e); });
    }
}

object find_handler(handle self, handle obj) {
    return traced("Tarnis.Compiler.Visitor.TreeVisitor.find_handler", [&]() -> object {
        handle cls(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
        object mro = call(attr(global(S(strs::inspect)), S(strs::getmro)), cls);
        object it = steal(PyObject_GetIter(mro.ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) {
            object base = steal(item);
            object name = steal(PyNumber_Add(S(strs::visit_).ptr(), attr(base, S(strs::__name__)).ptr()));
            object handler = optional_attr(self, name);
            if (handler && !handler.is_none()) return handler;
        }
        if (PyErr_Occurred()) throw_error();
        refuse_object(self, obj);
    });
}

object visit_child(handle self, handle child, handle parent, handle attrname, handle idx) {
    return traced("Tarnis.Compiler.Visitor.TreeVisitor._visitchild", [&]() -> object {
        append_entry(self, parent, attrname, idx);
        object result = visit_object(self, child);
        pop_entry(self);
        return result;
    });
}

tarnis::AttrCache& node_attr_cache(PyObject* obj, PyObject* name) {
    constexpr size_t size = 1024;
    static tarnis::AttrCache caches[size];  // kept for the life of the process
    auto type = reinterpret_cast<uintptr_t>(Py_TYPE(obj)), key = reinterpret_cast<uintptr_t>(name);
    uintptr_t h = (type >> 4) * 0x9E3779B1u ^ (key >> 4);
    return caches[(h ^ (h >> 10)) & (size - 1)];
}

void store_result(handle obj, handle name, handle value) {
    if (tarnis::holds_own(node_attr_cache(obj.ptr(), name.ptr()), obj, name, value)) return;
    set_attr(obj, name, value);
}

namespace {

// The walk of _visitchildren; each visited attribute's result goes to sink(name, value) in child_attrs order.
template <class Sink>
void collect_children(handle self, handle parent, handle attrs, handle exclude, Sink&& sink) {
    Module& m = this_module();
    object names = node_attr(parent, S(strs::child_attrs));
    for_each_attr_name(names, [&](handle name) {
        if (!selected(name, attrs, exclude)) return;
        object child = node_attr(parent, name);
        if (child.is_none()) return;
        object value;
        if (PyList_CheckExact(child.ptr())) {
            py::list results;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(child.ptr()); ++i) {
                object element = borrow(PyList_GET_ITEM(child.ptr(), i));
                object index = steal(PyLong_FromSsize_t(i));
                results.append(visit_child(self, element, parent, name, index));
            }
            value = results;
        } else {
            value = visit_child(self, child, parent, name, py::none());
            if (m.debug && PyList_Check(value.ptr())) {
                object message = steal(PyUnicode_FromFormat("Cannot insert list here: %S in %R", name.ptr(), parent.ptr()));
                raise_assertion(message);
            }
        }
        sink(name, std::move(value));
    });
}

}  // namespace

object visit_children(handle self, handle parent, handle attrs, handle exclude) {
    return traced("Tarnis.Compiler.Visitor.TreeVisitor._visitchildren", [&]() -> object {
        if (parent.is_none()) return py::none();
        py::dict result;
        collect_children(self, parent, attrs, exclude, [&](handle name, object value) {
            check(PyDict_SetItem(result.ptr(), name.ptr(), value.ptr()));
        });
        return result;
    });
}

void visit_children_into(handle self, handle parent, handle attrs, handle exclude, ChildResults& results) {
    traced("Tarnis.Compiler.Visitor.TreeVisitor._visitchildren", [&] {
        if (parent.is_none()) return;
        collect_children(self, parent, attrs, exclude, [&](handle name, object value) { results.set(name, std::move(value)); });
    });
}

void ChildResults::set(handle name, object value) {
    if (!dict && !PyUnicode_CheckExact(name.ptr())) {
        // A name that may hash or compare in its own way: the pairs so far go into a dict, which decides from now on.
        dict = steal(PyDict_New());
        for (auto& [n, v] : pairs) check(PyDict_SetItem(dict.ptr(), n.ptr(), v.ptr()));
        pairs.clear();
    }
    if (dict) {
        check(PyDict_SetItem(dict.ptr(), name.ptr(), value.ptr()));
        return;
    }
    // As a dict with str keys: a name seen before keeps its place and takes the new value.  Exact strings are equal
    // when their lengths, kinds and characters are.
    auto same = [](PyObject* a, PyObject* b) {
        if (a == b) return true;
        if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
        size_t bytes = static_cast<size_t>(PyUnicode_GET_LENGTH(a)) * PyUnicode_KIND(a);
        return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), bytes) == 0;
    };
    for (auto& [n, v] : pairs) {
        if (same(n.ptr(), name.ptr())) {
            v = std::move(value);
            return;
        }
    }
    pairs.emplace_back(borrow(name.ptr()), std::move(value));
}

PyObject* construct_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return boundary([&]() -> PyObject* {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        object positional = steal(PyTuple_New(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
        object keywords;
        if (kwnames && PyTuple_GET_SIZE(kwnames)) {
            keywords = steal(PyDict_New());
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
                check(PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]));
        }
        ternaryfunc type_call = Py_TYPE(type)->tp_call;
        return type_call(type, positional.ptr(), keywords ? keywords.ptr() : nullptr);
    });
}

namespace {
PyObject* call_functions[3] = {};  // kept for the life of the process

template <int I>
PyObject* call_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        object full = steal(PyTuple_New(n + 1));
        PyTuple_SET_ITEM(full.ptr(), 0, Py_NewRef(self));
        for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(full.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
        return PyObject_Call(call_functions[I], full.ptr(), kwargs);
    });
}
}  // namespace

ternaryfunc call_slot(CallOf which) {
    switch (which) {
        case CallOf::visitor_transform: return call_instance<0>;
        case CallOf::tarnis_transform: return call_instance<1>;
        case CallOf::env_transform: return call_instance<2>;
    }
    return nullptr;
}

void set_call_function(CallOf which, object function) {
    call_functions[static_cast<int>(which)] = release(std::move(function));
}

void create_tree_visitor(Module& m) {
    TypeBuilder<TreeVisitorImpl> t(m, "TreeVisitor", tree_visitor_doc);
    t.subclassable().vtable(&tree_visitor_vtable);
    t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table);
    t.field("access_path", &TreeVisitorObject::access_path, exact_or_none(&PyList_Type));
    t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
    t.init("__init__(self)", [](TreeVisitorImpl* self, Call&) {
        handle me(&self->ob_base);
        object next = call(builtin("super"), handle(reinterpret_cast<PyObject*>(priv().tree_visitor)), me);
        call(attr(next, S(strs::__init__)));
        self->dispatch_table = py::dict();
        self->access_path = py::list();
    });
    priv().visit_spec = t.method("visit(self, obj, /)", [](TreeVisitorImpl* self, Call& c) {
        return visit_object(handle(&self->ob_base), c[1]);
    });
    priv().tree_visitchildren_spec =
        t.method("visitchildren(self, parent, attrs=None, exclude=None)", [](TreeVisitorImpl* self, Call& c) {
            VisitChildrenOptional optional{2, c[2].ptr(), c[3].ptr()};
            return take(tree_visitor_vtable.visitchildren(&self->ob_base, c[1].ptr(), 1, &optional));
        });
    t.method("dump_node(self, node, /)",
             [](TreeVisitorImpl* self, Call& c) { return dump_node(handle(&self->ob_base), c[1]); });
    t.method("_find_node_path(self, stacktrace, /)",
             [](TreeVisitorImpl* self, Call& c) { return find_node_path(handle(&self->ob_base), c[1]); });
    priv().tree_visitor = t.create();
}

}  // namespace tarnis::visitor
