// NodeFinder and RecursiveNodeReplacer, and the search and replacement functions built on them.
#include "visitor_internal.h"

namespace tarnis::visitor {

namespace {

constexpr const char* node_finder_doc = "\n    Find out if a node appears in a subtree.\n    ";
constexpr const char* replacer_doc =
    "\n    Recursively replace all occurrences of a node in a subtree by\n    another node.\n    ";
constexpr const char* replace_node_doc =
    "Replaces a node. ptr is of the form used on the access path stack\n    (parent, attrname, listidx|None)\n    ";

NodeFinderObject* finder(handle self) { return reinterpret_cast<NodeFinderObject*>(self.ptr()); }
RecursiveNodeReplacerObject* replacer(handle self) { return reinterpret_cast<RecursiveNodeReplacerObject*>(self.ptr()); }

PyObject* get_found(PyObject* self, void*) { return PyBool_FromLong(finder(self)->found); }
int set_found(PyObject* self, PyObject* value, void*) {
    return boundary([&]() -> int {
        if (!value) raise(PyExc_NotImplementedError, "__del__");
        finder(self)->found = truth(value) ? 1 : 0;
        return 0;
    });
}

}  // namespace

RecursiveNodeReplacerVTable recursive_node_replacer_vtable{};
NodeFinderVTable node_finder_vtable{};

void create_node_search(Module& m) {
    recursive_node_replacer_vtable.base = visitor_transform_vtable;
    {
        TypeBuilder<RecursiveNodeReplacerImpl> t(m, "RecursiveNodeReplacer", replacer_doc);
        t.subclassable().base(priv().visitor_transform).vtable(&recursive_node_replacer_vtable);
        t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table,
                    &RecursiveNodeReplacerObject::orig_node, &RecursiveNodeReplacerObject::new_node);
        t.field("orig_node", &RecursiveNodeReplacerObject::orig_node);
        t.field("new_node", &RecursiveNodeReplacerObject::new_node);
        t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
        t.init("__init__(self, orig_node, new_node)", [](RecursiveNodeReplacerImpl* self, Call& c) {
            handle me(&self->ob_base);
            object next =
                call(builtin("super"), handle(reinterpret_cast<PyObject*>(priv().recursive_node_replacer)), me);
            call(attr(next, S(strs::__init__)));
            replacer(me)->orig_node = borrow(c[1].ptr());
            replacer(me)->new_node = borrow(c[2].ptr());
        });
        t.method("visit_CloneNode(self, node, /)", [](RecursiveNodeReplacerImpl* self, Call& c) -> object {
            handle node = c[1];
            if (node.ptr() == self->orig_node.ptr()) return self->new_node;
            if (attr(node, S(strs::arg)).ptr() == self->orig_node.ptr()) set_attr(node, S(strs::arg), self->new_node);
            return borrow(node.ptr());
        });
        t.method("visit_Node(self, node, /)", [](RecursiveNodeReplacerImpl* self, Call& c) -> object {
            handle me(&self->ob_base), node = c[1];
            table_process_children(me, node);
            RecursiveNodeReplacerObject* r = replacer(me);
            if (node.ptr() == r->orig_node.ptr()) return r->new_node;
            return borrow(node.ptr());
        });
        priv().recursive_node_replacer = t.create();
    }

    node_finder_vtable.base = tree_visitor_vtable;
    TypeBuilder<NodeFinderImpl> t(m, "NodeFinder", node_finder_doc);
    t.subclassable().base(priv().tree_visitor).vtable(&node_finder_vtable);
    t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table, &NodeFinderObject::node);
    t.getset("found", get_found, set_found);
    t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
    t.init("__init__(self, node)", [](NodeFinderImpl* self, Call& c) {
        handle me(&self->ob_base);
        object next = call(builtin("super"), handle(reinterpret_cast<PyObject*>(priv().node_finder)), me);
        call(attr(next, S(strs::__init__)));
        finder(me)->node = borrow(c[1].ptr());
    });
    t.method("visit_Node(self, node, /)", [](NodeFinderImpl* self, Call& c) {
        handle me(&self->ob_base), node = c[1];
        if (self->found) return;
        if (node.ptr() == self->node.ptr()) {
            self->found = 1;
            return;
        }
        take(visitor(me)->vtab->_visitchildren(me.ptr(), node.ptr(), Py_None, Py_None));
    });
    priv().node_finder = t.create();
}

void define_node_search_functions(Module& m) {
    m.def_function("recursively_replace_node(tree, old_node, new_node)", [](handle tree, handle old_node, handle new_node) {
        object replacer = call(handle(reinterpret_cast<PyObject*>(priv().recursive_node_replacer)), old_node, new_node);
        call(replacer, tree);
    });
    m.def_function("tree_contains(tree, node)", [](handle tree, handle node) {
        object finder_object = call(handle(reinterpret_cast<PyObject*>(priv().node_finder)), node);
        take(visitor(finder_object)->vtab->visit(finder_object.ptr(), tree.ptr(), 0));
        return py::bool_(finder(finder_object)->found != 0);
    });
    m.def_function(
        "replace_node(ptr, value)",
        [](handle ptr, handle value) {
            PyObject* parts[3];
            object kept = unpack_sequence(ptr, 3, parts);
            // Owned: an attribute look-up below may run code that changes a list ptr.
            object parent = borrow(parts[0]), attrname = borrow(parts[1]), index = borrow(parts[2]);
            if (index.is_none()) {
                set_attr(parent, attrname, value);
            } else {
                object holder = attr(parent, attrname);
                check(PyObject_SetItem(holder.ptr(), index.ptr(), value.ptr()));
            }
        },
        replace_node_doc);
}

}  // namespace tarnis::visitor
