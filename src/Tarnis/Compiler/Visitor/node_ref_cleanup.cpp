// NodeRefCleanupMixin: redirects result-reference and clone nodes to the nodes that replaced what they refer to.
#include "tarnis/classes.h"
#include "visitor_internal.h"

namespace tarnis::visitor {

namespace {

constexpr const char* mixin_doc =
    "\n"
    "    Clean up references to nodes that were replaced.\n"
    "\n"
    "    NOTE: this implementation assumes that the replacement is\n"
    "    done first, before hitting any further references during\n"
    "    normal tree traversal.  This needs to be arranged by calling\n"
    "    \"self.visitchildren()\" at a proper place in the transform\n"
    "    and by ordering the \"child_attrs\" of nodes appropriately.\n"
    "    ";

object replacements(handle self) { return attr(self, S(strs::_replacements)); }

// The recorded replacement of node, or node itself.
object redirected(handle table, handle node) {
    return call_method(table, S(strs::get), node, node);
}

}  // namespace

void define_node_ref_cleanup(Module& m) {
    ClassBuilder cb(m, "NodeRefCleanupMixin", py::tuple(), mixin_doc);
    py::object cell = py::reinterpret_borrow<py::object>(cb.class_cell());
    cb.method("__init__(self, *args)", [cell](handle self, handle args) {
        object init = attr(super_of(cell, self), S(strs::__init__));
        steal(PyObject_Call(init.ptr(), args.ptr(), nullptr));
        set_attr(self, S(strs::_replacements), py::dict());
    });
    cb.method("visit_ResultRefNode(self, node)", [](handle self, handle node) {
        object expression = attr(node, S(strs::expression));
        if (expression.is_none() || !contains(replacements(self), expression)) {
            call_method(self, S(strs::visitchildren), node);
            expression = attr(node, S(strs::expression));
            if (expression.is_none()) return borrow(node.ptr());
        }
        set_attr(node, S(strs::expression), redirected(replacements(self), expression));
        return borrow(node.ptr());
    });
    // A clone of nothing is legal: there is nothing to visit, and arg is written back as it is.
    cb.method("visit_CloneNode(self, node)", [](handle self, handle node) {
        object arg = attr(node, S(strs::arg));
        if (!arg.is_none() && !contains(replacements(self), arg)) call_method(self, S(strs::visitchildren), arg);
        set_attr(node, S(strs::arg), redirected(replacements(self), arg));
        return borrow(node.ptr());
    });
    cb.method("replace(self, node, replacement)", [](handle self, handle node, handle replacement) {
        check(PyObject_SetItem(replacements(self).ptr(), node.ptr(), replacement.ptr()));
        return borrow(replacement.ptr());
    });
    cb.create();
}

}  // namespace tarnis::visitor
