// DBAPIType, the class of the type objects, and row2dict.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

namespace {

py::object value_of(py::handle self) { return tarnis::attr(self, S(strs::value)); }

py::object row2dict(py::handle row) {
    py::list kept;
    auto keep = [&](py::handle key, py::handle value) {
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttr(key.ptr(), S(strs::startswith).ptr(), &found) < 0) throw py::error_already_set();
        if (found) {
            Py_DECREF(found);
            kept.append(py::make_tuple(key, value));
        }
    };
    if (PyDict_CheckExact(row.ptr())) {
        // The pairs are copied first: the attribute tests may run interpreter code.
        py::object items = tarnis::steal(PyDict_Items(row.ptr()));
        for (py::handle pair : items) keep(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
    } else {
        if (row.is_none()) tarnis::none_has_no("items");
        py::object items = tarnis::call_method(row, S(strs::items));
        for (py::handle pair : items) {
            PyObject* kv[2];
            py::object holder = tarnis::unpack_sequence(pair, 2, kv);
            keep(kv[0], kv[1]);
        }
    }
    return py::dict(kept);
}

}  // namespace

void bind_type_objects(tarnis::Module& m) {
    tarnis::ClassBuilder cb(m, "DBAPIType");
    cb.method("__init__(self, value)", [](py::handle self, py::handle value) -> py::object {
        tarnis::set_attr(self, S(strs::value), value);
        return py::none();
    });
    cb.method("__cmp__(self, other)", [](py::handle self, py::handle other) -> py::object {
        py::object v = value_of(self);
        if (tarnis::equal(other, v)) return py::int_(0);
        if (tarnis::compare(other, v, Py_LT)) return py::int_(1);
        return py::int_(-1);
    });
    cb.method("__eq__(self, other)", [](py::handle self, py::handle other) -> py::object {
        py::object v = value_of(self);
        return tarnis::steal(PyObject_RichCompare(other.ptr(), v.ptr(), Py_EQ));
    });
    cb.method("__repr__(self)", [](py::handle self) -> py::object {
        py::object v = value_of(self);
        return tarnis::steal(PyNumber_Remainder(py::str("<DBAPIType %s>").ptr(), v.ptr()));
    });
    cb.create();
    m.def_function("row2dict(row)", row2dict, "Filter dict so it only has string keys; used when as_dict == True");
}

}  // namespace harrow
