// Compiler-crash reports: the path and frame lines of a failed walk, node dumps and the node frames of a traceback.
#include "visitor_internal.h"

namespace tarnis::visitor {

namespace {

object format(const char* fmt, handle args) {
    object f = steal(PyUnicode_FromString(fmt));
    return steal(PyUnicode_Format(f.ptr(), args.ptr()));
}

object basename(handle path) {
    object os_path = steal(PyImport_ImportModule("os.path"));
    return call(attr(os_path, S(strs::basename)), path);
}

object type_name_of(handle obj) {
    return attr(handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))), S(strs::__name__));
}

// One line per access-path entry, reading the nodes from the tree now.
void add_path_lines(handle self, handle report) {
    object path = visitor(self)->access_path;
    if (path.is_none()) none_not_iterable();
    object it = steal(PyObject_GetIter(path.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object entry = steal(item);
        expect_exact(entry, &PyTuple_Type, false);
        PyObject* parts[3];
        object kept = unpack_sequence(entry, 3, parts);
        handle parent(parts[0]), attrname(parts[1]), index(parts[2]);
        object node = attr(parent, attrname);
        object index_text = this_module().empty_str;
        if (!index.is_none()) {
            node = steal(PyObject_GetItem(node.ptr(), index.ptr()));
            index_text = format("[%d]", index);
        }
        object dump = call_method(self, S(strs::dump_node), node);
        object line = format("%s.%s%s = %s", py::make_tuple(type_name_of(parent), attrname, index_text, dump));
        check(PyList_Append(report.ptr(), line.ptr()));
    }
    if (PyErr_Occurred()) throw_error();
}

}  // namespace

object raise_compiler_error(handle self, handle child, handle e) {
    return traced("Tarnis.Compiler.Visitor.TreeVisitor._raise_compiler_error", [&]() -> object {
        py::list report;
        report.append(this_module().empty_str);
        add_path_lines(self, report);
        object exc_info = call(attr(global(S(strs::sys)), S(strs::exc_info)));
        object traceback = steal(PySequence_GetItem(exc_info.ptr(), 2));
        object found = call_method(self, S(strs::_find_node_path), traceback);
        PyObject* parts[2];
        object kept = unpack_sequence(found, 2, parts);
        object stacktrace = borrow(parts[0]);
        object last_node = borrow(child.ptr());
        object frames = steal(PyObject_GetIter(parts[1]));
        while (PyObject* item = PyIter_Next(frames.ptr())) {
            object record = steal(item);
            PyObject* fields[3];
            object kept_record = unpack_sequence(record, 3, fields);
            last_node = borrow(fields[0]);
            object method_name = borrow(fields[1]), where = borrow(fields[2]);  // owned before any call
            object dump = call_method(self, S(strs::dump_node), last_node);
            object file = steal(PySequence_GetItem(where.ptr(), 0));
            object line = steal(PySequence_GetItem(where.ptr(), 1));
            object text = format("File '%s', line %d, in %s: %s", py::make_tuple(file, line, method_name, dump));
            report.append(text);
        }
        if (PyErr_Occurred()) throw_error();
        object crash_class = attr(global(S(strs::Vostrane)), S(strs::CompilerCrash));
        object pos = optional_attr(last_node, S(strs::pos));
        if (!pos) pos = py::none();
        object context_name = type_name_of(self);
        object message = steal(PyUnicode_Join(S(strs::newline).ptr(), report.ptr()));
        object crash = call(crash_class, pos, context_name, message, e, stacktrace);
        if (!PyExceptionInstance_Check(crash.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(crash.ptr())), crash.ptr());
        throw_error();
    });
}

object find_node_path(handle, handle stacktrace) {
    object result = borrow(stacktrace.ptr());
    py::list nodes;
    object tb = borrow(stacktrace.ptr());
    for (;;) {
        object frame = optional_attr(tb, S(strs::tb_frame));
        if (!frame) break;
        object locals = attr(frame, S(strs::f_locals));
        object self_value = call_method(locals, S(strs::get), S(strs::self));
        object node_class = attr(global(S(strs::Tulvane)), S(strs::Node));
        if (check(PyObject_IsInstance(self_value.ptr(), node_class.ptr()))) {
            object code = attr(frame, S(strs::f_code));
            object method_name = attr(code, S(strs::co_name));
            object file = basename(attr(code, S(strs::co_filename)));
            object position = py::make_tuple(file, attr(frame, S(strs::f_lineno)));
            nodes.append(py::make_tuple(self_value, method_name, position));
            result = tb;
        }
        tb = attr(tb, S(strs::tb_next));
    }
    return py::make_tuple(result, nodes);
}

object dump_node(handle self, handle node) {
    object child_attrs = attr(node, S(strs::child_attrs));
    py::list ignored = truth(child_attrs) ? py::list(steal(PySequence_List(child_attrs.ptr()))) : py::list();
    for (auto name : {S(strs::child_attrs), S(strs::pos), S(strs::gil_message), S(strs::cpp_message), S(strs::subexprs)})
        ignored.append(name);
    py::list values;
    object pos = optional_attr(node, S(strs::pos));
    if (pos && truth(pos)) {
        object source = steal(PySequence_GetItem(pos.ptr(), 0));
        if (truth(source)) source = basename(call_method(source, S(strs::get_description)));
        object line = steal(PySequence_GetItem(pos.ptr(), 1));
        object column = steal(PySequence_GetItem(pos.ptr(), 2));
        values.append(format("%s:%s:%s", py::make_tuple(source, line, column)));
    }
    object names = steal(PyObject_Dir(node.ptr()));
    object zero = steal(PyLong_FromLong(0));
    object it = steal(PyObject_GetIter(names.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        object name = steal(item);
        if (contains(ignored, name)) continue;
        if (truth(call_method(name, S(strs::startswith), S(strs::underscore)))) continue;
        if (truth(call_method(name, S(strs::endswith), S(strs::underscore)))) continue;
        object value = optional_attr(node, name);
        if (!value || value.is_none() || equal(value, zero)) continue;
        object text;
        if (PyList_Check(value.ptr())) text = format("[...]/%d", steal(PyLong_FromSsize_t(length(value))));
        else if (check(PyObject_IsInstance(value.ptr(), priv().dump_value_types.ptr()))) text = py::repr(value);
        else continue;
        values.append(format("%s = %s", py::make_tuple(name, text)));
    }
    if (PyErr_Occurred()) throw_error();
    object joined = steal(PyUnicode_Join(S(strs::dump_separator).ptr(), values.ptr()));
    return format("%s(%s)", py::make_tuple(type_name_of(node), joined));
}

}  // namespace tarnis::visitor
