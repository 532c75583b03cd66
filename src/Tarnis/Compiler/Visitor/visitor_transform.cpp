// VisitorTransform and TarnisTransform: writing handler results back into the tree, flattening, directives.
#include "visitor_internal.h"
#include "tarnis/overrides.h"
#include "tarnis/shared_pointer.h"

#include <utility>
#include <vector>

namespace tarnis::visitor {

namespace {

constexpr const char* visitor_transform_doc =
    "\n"
    "    A tree transform is a base class for visitors that wants to do stream\n"
    "    processing of the structure (rather than attributes etc.) of a tree.\n"
    "\n"
    "    Every handler returns what stands in the visited node's place:\n"
    "\n"
    "    - a node (the same or another) replaces the node;\n"
    "    - None removes a list member, or sets a single-child attribute to None;\n"
    "    - a list is spliced into a list attribute in the member's place (a\n"
    "      single-child attribute cannot take a list while assertions are on).\n"
    "\n"
    "    A returned list may become the attribute's new list itself (it is\n"
    "    taken over, not copied), so handlers return lists they own.\n"
    "    ";

constexpr const char* tarnis_transform_doc =
    "\n"
    "    The base of the compiler's passes: keeps the pipeline context handed\n"
    "    to the pass in ``context`` and the compiler directives in effect at the\n"
    "    node being visited in ``current_directives``.\n"
    "    ";

constexpr const char* flatten_doc = "\n    Test entry point when compiled.\n    ";

// Slot 5 of VisitorTransform.
PyObject* vt_visitchildren(PyObject* self, PyObject* parent, int skip, VisitChildrenOptional* optional) {
    return slot([&] {
        // Fields at or beyond n are never read: a null record or n of 0 leaves both values None,
        // and n of 1 takes attrs while exclude stays None.
        handle attrs = optional && optional->n > 0 ? handle(optional->attrs) : handle(Py_None);
        handle exclude = optional && optional->n > 1 ? handle(optional->exclude) : handle(Py_None);
        // The interpreter-level visitchildren method calls this slot with skip set to 1. Without
        // that, an override calling its base method would be found again here and recurse without
        // end.
        if (!skip) {
            static OverrideCache cache;
            object override = find_override(cache, self, priv().visitor_transform, S(strs::visitchildren),
                                            priv().transform_visitchildren_spec);
            if (override) return call(override, parent, attrs, exclude);
        }
        // Runs the body directly rather than through slot 7 of the object's table; callers that
        // want a derived slot 7 use table_process_children.
        return process_children(self, parent, attrs, exclude);
    });
}

PyObject* vt_process_children(PyObject* self, PyObject* parent, ProcessChildrenOptional* optional) {
    return slot([&] {
        // The optional record is read as in slot 5, but there is no override look-up here: this
        // operation can be replaced only through the table.
        handle attrs = optional && optional->n > 0 ? handle(optional->attrs) : handle(Py_None);
        handle exclude = optional && optional->n > 1 ? handle(optional->exclude) : handle(Py_None);
        return process_children(self, parent, attrs, exclude);
    });
}

// Visits the single child held in one attribute of parent and stores the outcome back in that
// attribute. The skip flag works as in vt_visitchildren and is set by the interpreter-level
// visitchild method.
object visitchild(handle self, handle parent, handle attrname, bool skip, handle idx) {
    if (!skip) {
        static OverrideCache cache;
        object override = find_override(cache, self, priv().visitor_transform, S(strs::visitchild),
                                        priv().transform_visitchild_spec);
        if (override) return call(override, parent, attrname, idx);
    }
    object child = attr(parent, attrname);
    // An empty attribute is not an error: no handler runs, nothing is stored and None is returned.
    if (child.is_none()) return py::none();
    // Goes through the object's own table, so a derived type's slot 3 is honoured. The owned
    // reference in child keeps the node alive even if the handler detaches it from parent.
    object result = take(visitor(self)->vtab->_visitchild(self.ptr(), child.ptr(), parent.ptr(), attrname.ptr(), idx.ptr()));
    // The test is on identity: a handler that returns the node it was given, even after changing
    // it in place, causes no store. A list result is stored as it stands, since flattening belongs
    // to process_children.
    if (result.ptr() != child.ptr()) set_attr(parent, attrname, result);
    return result;
}

PyObject* vt_visitchild(PyObject* self, PyObject* parent, PyObject* attrname, int skip, VisitChildOptional* optional) {
    return slot([&] {
        handle idx = optional && optional->n > 0 ? handle(optional->idx) : handle(Py_None);
        return visitchild(self, parent, attrname, skip != 0, idx);
    });
}

TarnisTransformObject* tarnis_transform(handle self) { return reinterpret_cast<TarnisTransformObject*>(self.ptr()); }

object module_node_class() {
    // Imported when a TarnisTransform is called rather than while this module's body runs. After
    // the first import, later calls find the module already loaded.
    object pimbrell = steal(PyImport_ImportModule("Tarnis.Compiler.Pimbrell"));
    return attr(pimbrell, S(strs::ModuleNode));
}

object super_call(PyTypeObject* type, handle self, handle arg) {
    // Equivalent to super(type, self).__call__(arg). The search starts after type in the method
    // resolution order of the instance's class, so under multiple inheritance the next __call__
    // need not be that of type's direct base.
    object next = call(builtin("super"), handle(reinterpret_cast<PyObject*>(type)), self);
    return call(attr(next, S(strs::__call__)), arg);
}

}  // namespace

// Instances store the addresses of these tables in vtab, so the tables need static lifetime. They
// start zeroed and are filled in create_transforms before the types are created.
VisitorTransformVTable visitor_transform_vtable{};
TarnisTransformVTable tarnis_transform_vtable{};

object process_children(handle self, handle parent, handle attrs, handle exclude) {
    return traced("Tarnis.Compiler.Visitor.VisitorTransform._process_children", [&]() -> object {
        // The walk visits the children and returns a mapping from attribute name to result; the
        // tree's attributes are written only afterwards, from that mapping. Using slot 4 of the
        // object's table lets a derived type supply its own walk.
        object result = take(visitor(self)->vtab->_visitchildren(self.ptr(), parent.ptr(), attrs.ptr(), exclude.ptr()));
        // The walk gives None for a None parent, which is reported as a failed read of items on
        // None.
        if (result.is_none()) none_has_no("items");
        // Only an exact list is flattened; an instance of a list subclass is stored unchanged.
        // Replacing the local value leaves the entry in the returned dict pointing at the list the
        // walk produced.
        auto write_back = [&](handle name, object value) {
            if (PyList_CheckExact(value.ptr())) value = flatten_list(value);
            store_result(parent, name, value);
        };
        if (PyDict_CheckExact(result.ptr())) {
            // The pairs taken first, as dict.items() would list them; reading an exact dict runs no code.
            // Nodes have a few children: the pairs go into a buffer on the stack unless there are more.
            constexpr Py_ssize_t inline_pairs = 8;
            Py_ssize_t n = PyDict_GET_SIZE(result.ptr());
            std::pair<object, object> local[inline_pairs];
            std::vector<std::pair<object, object>> heap;
            // With 8 pairs everything fits in local and heap stays empty; with 9 the vector is
            // sized to 9 and used instead.
            if (n > inline_pairs) heap.resize(static_cast<size_t>(n));
            std::pair<object, object>* pairs = n > inline_pairs ? heap.data() : local;
            // The taken < n test keeps the copy within the buffer, which was sized from n.
            Py_ssize_t pos = 0, taken = 0;
            PyObject *key, *value;
            while (taken < n && PyDict_Next(result.ptr(), &pos, &key, &value)) pairs[taken++] = {borrow(key), borrow(value)};
            // Storing an attribute can run arbitrary Python code, which might change the dict.
            // Iterating over owned pairs keeps names and values alive and avoids PyDict_Next on a
            // dict that is being modified.
            for (Py_ssize_t i = 0; i < taken; ++i) write_back(pairs[i].first, std::move(pairs[i].second));
            return result;
        }
        // A derived slot 4 may return a dict subclass or another mapping, so its own items method
        // is called and its output is listed in full before the first store.
        object items = steal(PySequence_List(call_method(result, S(strs::items)).ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            PyObject* parts[2];
            // The pointers in parts own nothing; kept stays in scope until both have been used.
            object kept = unpack_sequence(handle(PyList_GET_ITEM(items.ptr(), i)), 2, parts);
            write_back(handle(parts[0]), borrow(parts[1]));
        }
        return result;
    });
}

namespace {

// Applies the same rule as the lambda in process_children; the two must stay in step, or dropping
// the result would change what is stored in the tree.
void write_back(handle parent, handle name, object value) {
    if (PyList_CheckExact(value.ptr())) value = flatten_list(value);
    store_result(parent, name, value);
}

// Slot 5 of the object's table with its result dropped: while the table runs VisitorTransform's own slots 5, 7 and
// 4 and nothing overrides visitchildren, the walk's results are written back without the dict slot 4 would return.
int visit_children_dropping(PyObject* self, PyObject* parent, VisitChildrenOptional* optional) {
    return boundary([&]() -> int {
        auto* table = transform_table(self);
        const VisitorTransformVTable& own = visitor_transform_vtable;
        // The shortcut below bypasses exactly these three slots. If a derived table has replaced
        // one of them, the ordinary slot 5 call is made so that the replacement runs.
        if (table->base.visitchildren != own.base.visitchildren || table->_process_children != own._process_children ||
            table->base._visitchildren != own.base._visitchildren) {
            // The temporary takes ownership of the returned reference and releases it at the end
            // of the statement.
            steal(table->base.visitchildren(self, parent, 0, optional));
            return 0;
        }
        handle attrs = optional && optional->n > 0 ? handle(optional->attrs) : handle(Py_None);
        handle exclude = optional && optional->n > 1 ? handle(optional->exclude) : handle(Py_None);
        static OverrideCache cache;
        object override = find_override(cache, self, priv().visitor_transform, S(strs::visitchildren),
                                        priv().transform_visitchildren_spec);
        if (override) {
            call(override, parent, attrs, exclude);
            return 0;
        }
        handle node(parent);
        traced("Tarnis.Compiler.Visitor.VisitorTransform._process_children", [&] {
            ChildResults results;
            visit_children_into(self, node, attrs, exclude, results);
            // For a None parent the walk leaves results empty, so the check is made on the node
            // itself to raise the same error as process_children.
            if (node.is_none()) none_has_no("items");
            if (results.dict) {
                // Once a name is not an exact str the results are held in the dict. They are
                // copied out before any store, because a store may run code while PyDict_Next is
                // still iterating.
                std::vector<std::pair<object, object>> pairs;
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                while (PyDict_Next(results.dict.ptr(), &pos, &key, &value)) pairs.emplace_back(borrow(key), borrow(value));
                for (auto& [name, value] : pairs) write_back(node, name, std::move(value));
                return;
            }
            for (auto& [name, value] : results.pairs) write_back(node, name, std::move(value));
        });
        return 0;
    });
}

}  // namespace

object table_process_children(handle self, handle parent, handle attrs, handle exclude) {
    // A count of 2 marks both values as given, even when they are None. The call uses the object's
    // own table, so a derived slot 7 takes effect.
    ProcessChildrenOptional optional{2, attrs.ptr(), exclude.ptr()};
    return take(transform_table(self)->_process_children(self.ptr(), parent.ptr(), &optional));
}

object table_visitchildren(handle self, handle parent, handle attrs, handle exclude) {
    VisitChildrenOptional optional{2, attrs.ptr(), exclude.ptr()};
    // A skip flag of 0 keeps the look-up for an interpreter-level override, so this behaves like
    // calling visitchildren on the object.
    return take(visitor(self)->vtab->visitchildren(self.ptr(), parent.ptr(), 0, &optional));
}

// One pass by index.  Nothing is allocated when no member is None or a list;
// the first non-empty member list becomes the result itself when nothing
// precedes it.  The length is taken once: a list that holds itself may grow.
object flatten_list(handle orig_list) {
    handle orig = orig_list;
    const Py_ssize_t n = PyList_GET_SIZE(orig.ptr());
    object result;
    // While result is unset, the first kept members of orig are exactly the output so far. A None
    // or empty list leaves kept behind, and the next ordinary member then finds kept different
    // from i.
    Py_ssize_t kept = 0;
    auto start_from_prefix = [&] { result = steal(PyList_GetSlice(orig.ptr(), 0, kept)); };
    for (Py_ssize_t i = 0; i < n; ++i) {
        object item = borrow(PyList_GET_ITEM(orig.ptr(), i));
        if (item.is_none()) continue;
        // Only one level is flattened: members of a spliced list are not examined, so [[a, [b],
        // None]] gives [a, [b], None].
        if (PyList_CheckExact(item.ptr())) {
            if (PyList_GET_SIZE(item.ptr()) == 0) continue;
            if (!result) {
                if (kept == 0) {
                    // The member list is adopted, not copied, and later members are added to it in
                    // place. For [None, [x, y], z] the inner list becomes the result and ends as
                    // [x, y, z].
                    result = item;
                    continue;
                }
                // Members already accepted must come first, so they are copied to a new list: for
                // [a, [x, y]] the prefix [a] is copied and then extended to [a, x, y]. The
                // original list is not modified.
                start_from_prefix();
            }
            // Both bounds are clamped to the list's length, so the empty slice at the end is
            // replaced and the members are appended in one call.
            check(PyList_SetSlice(result.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, item.ptr()));
            continue;
        }
        if (result) {
            check(PyList_Append(result.ptr(), item.ptr()));
        } else if (kept == i) {
            kept = i + 1;
        } else {
            // Something was dropped before this member, so the original can no longer serve as the
            // result. For [a, None, b], kept is 1 when b arrives at index 2; [a] is copied and b
            // appended, giving [a, b].
            start_from_prefix();
            check(PyList_Append(result.ptr(), item.ptr()));
        }
    }
    if (result) return result;
    // Nothing was dropped, so the caller gets the original list back, not a copy. This includes
    // the empty list, where kept and n are both 0.
    if (kept == n) return borrow(orig.ptr());
    // Only trailing members were dropped: [a, None] gives a new [a], and a list of nothing but
    // None and empty lists gives a new empty list.
    return steal(PyList_GetSlice(orig.ptr(), 0, kept));
}

void share_dropping_walk(Module& m) {
    tarnis::share_pointer(m, visit_children_dropping_key, visit_children_dropping_signature,
                          reinterpret_cast<void*>(&visit_children_dropping));
}

void define_flatten_function(Module& m) {
    m.def_function(
        "_test_flatten_list(orig_list: list) -> list",
        [](handle orig_list) {
            // flatten_list reads its argument with unchecked list macros, so the type has to be
            // tested before the call.
            arg_type_test(orig_list, &PyList_Type, false, "orig_list", true);
            return flatten_list(orig_list);
        },
        flatten_doc);
}

void create_transforms(Module& m) {
    // VisitorTransform: TreeVisitor's table with slot 5 replaced, slots 7 and 8 added.
    visitor_transform_vtable.base = tree_visitor_vtable;
    // The base table was copied by value, so later changes to TreeVisitor's table would not reach
    // this one. visit_children_dropping also compares against these entries to recognise an
    // unmodified transform.
    visitor_transform_vtable.base.visitchildren = vt_visitchildren;
    visitor_transform_vtable._process_children = vt_process_children;
    visitor_transform_vtable.visitchild = vt_visitchild;
    {
        set_call_function(CallOf::visitor_transform,
                          m.function("__call__(self, root)", "VisitorTransform.", [](handle self, handle root) {
                              // Starts at slot 1 of the instance's own table, so a derived type's
                              // replacement is used for the root as well.
                              return take(visitor(self)->vtab->_visit(self.ptr(), root.ptr()));
                          }));
        TypeBuilder<VisitorTransformImpl> t(m, "VisitorTransform", visitor_transform_doc);
        t.subclassable().base(priv().tree_visitor).vtable(&visitor_transform_vtable);
        // These fields are declared by TreeVisitor but are listed again because this type's
        // traversal and clearing have to cover them too.
        t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table);
        t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
        t.slot(Py_tp_call, reinterpret_cast<void*>(call_slot(CallOf::visitor_transform)));
        // The returned spec is kept so that slot 5 can tell this method from an override. The body
        // calls VisitorTransform's own table entry, not the instance's, so a super() call from a
        // derived class reaches this implementation and does not loop back.
        priv().transform_visitchildren_spec = t.method(
            "visitchildren(self, parent, attrs=None, exclude=None)", [](VisitorTransformImpl* self, Call& c) {
                VisitChildrenOptional optional{2, c[2].ptr(), c[3].ptr()};
                return take(visitor_transform_vtable.base.visitchildren(&self->ob_base, c[1].ptr(), 1, &optional));
            });
        priv().transform_visitchild_spec =
            t.method("visitchild(self, parent, attr, idx=None)", [](VisitorTransformImpl* self, Call& c) {
                arg_type_test(c[2], &PyUnicode_Type, true, "attr", true);
                VisitChildOptional optional{1, c[3].ptr()};
                return take(visitor_transform_vtable.visitchild(&self->ob_base, c[1].ptr(), c[2].ptr(), 1, &optional));
            });
        t.method("recurse_to_children(self, node, /)", [](VisitorTransformImpl* self, Call& c) {
            // Children are processed for their effect on the tree and the mapping is dropped.
            // Returning the node itself makes this usable as a handler that leaves the node in
            // place.
            process_children(handle(&self->ob_base), c[1], py::none(), py::none());
            return borrow(c[1].ptr());
        });
        // The type must be stored before TarnisTransform is built below, which names it as its
        // base.
        priv().visitor_transform = t.create();
    }

    // TarnisTransform: the same nine slots.
    tarnis_transform_vtable.base = visitor_transform_vtable;
    set_call_function(CallOf::tarnis_transform,
                      m.function("__call__(self, node)", "TarnisTransform.", [](handle self, handle node) {
                          // Directives are taken from a module node before its children are
                          // visited. For another kind of root, current_directives keeps the value
                          // it already had. A failed instance test raises through check.
                          if (check(PyObject_IsInstance(node.ptr(), module_node_class().ptr())))
                              tarnis_transform(self)->current_directives = attr(node, S(strs::directives));
                          return super_call(priv().tarnis_transform, self, node);
                      }));
    TypeBuilder<TarnisTransformImpl> t(m, "TarnisTransform", tarnis_transform_doc);
    t.subclassable().base(priv().visitor_transform).vtable(&tarnis_transform_vtable);
    t.gc_fields(&TreeVisitorObject::access_path, &TreeVisitorObject::dispatch_table, &TarnisTransformObject::context,
                &TarnisTransformObject::current_directives);
    t.field("context", &TarnisTransformObject::context);
    t.field("current_directives", &TarnisTransformObject::current_directives);
    t.slot(Py_tp_vectorcall, reinterpret_cast<void*>(construct_vectorcall));
    t.slot(Py_tp_call, reinterpret_cast<void*>(call_slot(CallOf::tarnis_transform)));
    t.init("__init__(self, context)", [](TarnisTransformImpl* self, Call& c) {
        handle me(&self->ob_base);
        object next = call(builtin("super"), handle(reinterpret_cast<PyObject*>(priv().tarnis_transform)), me);
        // The next initialiser in the resolution order is called without arguments; context is
        // kept here and not passed on.
        call(attr(next, S(strs::__init__)));
        self->context = borrow(c[1].ptr());
    });
    t.method("visit_Node(self, node, /)", [](TarnisTransformImpl* self, Call& c) {
        // Slot 7 is reached through the table, unlike in recurse_to_children, so a derived type's
        // child processing is respected.
        table_process_children(handle(&self->ob_base), c[1]);
        return borrow(c[1].ptr());
    });
    t.method("visit_CompilerDirectivesMixin(self, node, /)", [](TarnisTransformImpl* self, Call& c) {
        handle me(&self->ob_base), node = c[1];
        // An owned reference is needed, because the assignment below releases the field's hold on
        // the previous directives.
        object old = self->current_directives;
        self->current_directives = attr(node, S(strs::directives));
        table_process_children(me, node);
        // Children see the node's directives, while siblings visited afterwards see the enclosing
        // ones again. With outer directives A and a node carrying B, the field goes from A to B
        // and back to A, and nested nodes unwind in the same way.
        tarnis_transform(me)->current_directives = old;
        return borrow(node.ptr());
    });
    priv().tarnis_transform = t.create();
}

}  // namespace tarnis::visitor
