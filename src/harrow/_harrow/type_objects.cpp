// DBAPIType, the class of the type objects, and row2dict.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

namespace {

py::object value_of(py::handle self) { return tarnis::attr(self, S(strs::value)); }

// Whether the attribute test of row2dict keeps a key of a built-in type, known
// without a look-up: str and bytes have startswith, int has not. -1 for any
// other key, whose test may run code of the caller's.
int keeps_builtin_key(PyObject* key) {
    if (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key)) return 1;
    if (PyLong_CheckExact(key)) return 0;
    return -1;
}

// row2dict of an exact dict whose keys are all of those built-in types, or null.
py::object plain_row2dict(PyObject* row) {
    py::dict out;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(row, &pos, &key, &value)) {
        int keep = keeps_builtin_key(key);
        if (keep < 0) return py::object();
        if (keep) tarnis::check(PyDict_SetItem(out.ptr(), key, value));
    }
    return out;
}

}  // namespace

py::object row2dict(py::handle row) {
    if (PyDict_CheckExact(row.ptr()))
        if (py::object out = plain_row2dict(row.ptr())) return out;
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
