// PrintTree: a debugging pass that prints a syntax tree, one indented line per node, optionally for a range of lines.
#include "tarnis/classes.h"
#include "visitor_internal.h"

namespace tarnis::visitor {

namespace {

constexpr const char* print_tree_doc =
    "Prints a representation of the tree to standard output.\n"
    "    Subclass and override repr_of to provide more information\n"
    "    about nodes. ";

constexpr long no_upper_limit = 1073741824;  // 2**30

void print_text(handle text) { call(builtin("print"), text); }

object join(std::initializer_list<handle> parts) {
    py::list pieces;
    for (handle p : parts) pieces.append(p);
    return steal(PyUnicode_Join(this_module().empty_str.ptr(), pieces.ptr()));
}

object str_of(handle obj) { return steal(PyObject_Str(obj.ptr())); }

object percent(const char* fmt, handle args) {
    object f = steal(PyUnicode_FromString(fmt));
    return steal(PyUnicode_Format(f.ptr(), args.ptr()));
}

// first <= line <= last, by the interpreter's comparisons in that order.
bool in_range(handle range, handle line) {
    object first = steal(PySequence_GetItem(range.ptr(), 0));
    object last = steal(PySequence_GetItem(range.ptr(), 1));
    if (!check(PyObject_RichCompareBool(first.ptr(), line.ptr(), Py_LE))) return false;
    return check(PyObject_RichCompareBool(line.ptr(), last.ptr(), Py_LE)) != 0;
}

// Whether a node is printed under the line range.  A node without a position
// has no line: with a range set it is left out (its children are still visited).
bool printed(handle self, handle node) {
    object range = attr(self, S(strs::_line_range));
    if (range.is_none()) return true;
    object pos = optional_attr(node, S(strs::pos));
    if (!pos || !truth(pos)) return false;
    return in_range(range, steal(PySequence_GetItem(pos.ptr(), 1)));
}

object node_label(handle self) {
    object path = attr(self, S(strs::access_path));
    if (length(path) == 0) return borrow(S(strs::root_label).ptr());
    object last = steal(PySequence_GetItem(path.ptr(), -1));
    PyObject* parts[3];
    object kept = unpack_sequence(last, 3, parts);
    object attrname = borrow(parts[1]), index = borrow(parts[2]);
    if (index.is_none()) return borrow(attrname.ptr());
    object number = steal(PyNumber_Long(index.ptr()));
    return join({str_of(attrname), S(strs::open_bracket), str_of(number), S(strs::close_bracket)});
}

object file_name_of(handle descriptor) {
    object name = call_method(descriptor, S(strs::get_description));
    for (handle sep : {S(strs::slash), S(strs::backslash)}) {
        if (contains(name, sep)) {
            object pieces = call_method(name, S(strs::split), sep);
            name = steal(PySequence_GetItem(pieces.ptr(), -1));
        }
    }
    return name;
}

bool instance_of(handle node, handle module_name, handle class_name) {
    object cls = attr(global(module_name), class_name);
    return check(PyObject_IsInstance(node.ptr(), cls.ptr())) != 0;
}

object repr_of(handle node) {
    if (node.is_none()) return borrow(S(strs::none_label).ptr());
    object name = attr(attr(node, S(strs::__class__)), S(strs::__name__));
    auto of = [&](handle module, handle cls) { return instance_of(node, module, cls); };
    handle sark = S(strs::Sarkelin), tul = S(strs::Tulvane);
    object detail;
    if (of(sark, S(strs::NameNode))) {
        detail = percent("(type=%s, name=\"%s\")",
                         py::make_tuple(py::repr(attr(node, S(strs::type))), attr(node, S(strs::name))));
    } else if (of(tul, S(strs::DefNode))) {
        object inner = percent("%s", attr(node, S(strs::name)));
        detail = join({S(strs::name_open), inner, S(strs::quote_close)});
    } else if (of(tul, S(strs::CFuncDefNode))) {
        object type = optional_attr(node, S(strs::type));
        if (!type) type = py::none();
        detail = percent("(name=\"%s\", type=\"%s\")", py::make_tuple(call_method(node, S(strs::declared_name)), type));
    } else if (of(sark, S(strs::AttributeNode))) {
        detail = percent("(type=%s, attribute=\"%s\")",
                         py::make_tuple(py::repr(attr(node, S(strs::type))), attr(node, S(strs::attribute))));
    } else if (of(sark, S(strs::ConstNode)) || of(sark, S(strs::PyConstNode)) || of(sark, S(strs::ImagNode))) {
        detail = percent("(type=%s, value=%s)",
                         py::make_tuple(py::repr(attr(node, S(strs::type))), py::repr(attr(node, S(strs::value)))));
    } else if (of(sark, S(strs::ExprNode))) {
        detail = percent("(type=%s)", py::make_tuple(py::repr(attr(node, S(strs::type)))));
    } else {
        object pos = optional_attr(node, S(strs::pos));
        if (!pos || !truth(pos)) return name;
        object file = file_name_of(steal(PySequence_GetItem(pos.ptr(), 0)));
        detail = percent("(pos=(%s:%s:%s))", py::make_tuple(file, steal(PySequence_GetItem(pos.ptr(), 1)),
                                                          steal(PySequence_GetItem(pos.ptr(), 2))));
    }
    return join({name, detail});
}

void set_indent(handle self, handle value) { set_attr(self, S(strs::_indent), value); }

}  // namespace

void define_print_tree(Module& m) {
    handle base(reinterpret_cast<PyObject*>(priv().tree_visitor));
    ClassBuilder cb(m, "PrintTree", py::make_tuple(base), print_tree_doc);
    cb.method("__init__(self, start=None, end=None)", [](handle self, handle start, handle end) {
        call(attr(handle(reinterpret_cast<PyObject*>(priv().tree_visitor)), S(strs::__init__)), self);
        set_indent(self, this_module().empty_str);
        if (start.is_none() && end.is_none()) {
            set_attr(self, S(strs::_line_range), py::none());
            return;
        }
        object first = truth(start) ? borrow(start.ptr()) : object(py::int_(0));
        object last = truth(end) ? borrow(end.ptr()) : object(py::int_(no_upper_limit));
        set_attr(self, S(strs::_line_range), py::make_tuple(first, last));
    });
    cb.method("indent(self)", [](handle self) {
        set_indent(self, steal(PyNumber_Add(attr(self, S(strs::_indent)).ptr(), S(strs::two_blanks).ptr())));
    });
    cb.method("unindent(self)", [](handle self) {
        object indent = attr(self, S(strs::_indent));
        set_indent(self, steal(PySequence_GetSlice(indent.ptr(), 0, std::max<Py_ssize_t>(length(indent) - 2, 0))));
    });
    cb.method("__call__(self, tree, phase=None)", [](handle self, handle tree, handle phase) {
        print_text(percent("Parse tree dump at phase '%s'", phase));
        call_method(self, S(strs::visit), tree);
        return borrow(tree.ptr());
    });
    cb.method("visit_Node(self, node)", [](handle self, handle node) {
        call_method(self, S(strs::_print_node), node);
        call_method(self, S(strs::indent));
        call_method(self, S(strs::visitchildren), node);
        call_method(self, S(strs::unindent));
        return borrow(node.ptr());
    });
    cb.method("visit_CloneNode(self, node)", [](handle self, handle node) {
        call_method(self, S(strs::_print_node), node);
        call_method(self, S(strs::indent));
        object arg = attr(node, S(strs::arg));
        if (printed(self, node))
            print_text(join({attr(self, S(strs::_indent)), S(strs::arg_label), call_method(self, S(strs::repr_of), arg)}));
        call_method(self, S(strs::indent));
        call_method(self, S(strs::visitchildren), arg);
        call_method(self, S(strs::unindent));
        call_method(self, S(strs::unindent));
        return borrow(node.ptr());
    });
    cb.method("_print_node(self, node)", [](handle self, handle node) {
        if (!printed(self, node)) return;
        object label = node_label(self);
        print_text(join({attr(self, S(strs::_indent)), S(strs::dash), label, S(strs::colon_blank),
                         call_method(self, S(strs::repr_of), node)}));
    });
    cb.method("repr_of(self, node)", [](handle, handle node) { return repr_of(node); });
    cb.create();
}

}  // namespace tarnis::visitor
