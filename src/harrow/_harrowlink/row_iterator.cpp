// MSSQLRowIterator: the iterator over the current result's rows, and its pickled state.
#include "link.h"
#include "module_strings.h"
#include "tarnis/shared_pointer.h"

namespace harrowlink {


namespace {

constexpr uint32_t kSums[3] = {0xc6e2daa, 0x5e7f5d7, 0x42f5ea6};

void check_conn(py::handle v) {
    if (!v.is_none() && !PyObject_TypeCheck(v.ptr(), st().conn_type))
        tarnis::raise(PyExc_TypeError, "Argument 'connection' has incorrect type (expected %s, got %s)",
                      st().conn_type->tp_name, Py_TYPE(v.ptr())->tp_name);
}

void apply_state(RowIter* it, py::handle self, py::handle state) {
    tarnis::expect_exact(state, &PyTuple_Type, false);
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    py::object conn = s[0];
    check_conn(conn);
    int32_t fmt = tarnis::to_int(s[1]);
    it->conn = conn;
    it->row_format = fmt;
    if (s.size() > 2 && tarnis::truth(s[2])) self.attr("__dict__").attr("update")(s[2]);
}

PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_next(PyObject* self) {
    RowIter* it = reinterpret_cast<RowIter*>(self);
    PyObject* conn = Py_NewRef(it->conn.ptr());  // held: the step may drop the iterator's reference
    PyObject* row = row_step(conn, it->row_format);
    Py_DECREF(conn);
    return row;
}

}  // namespace

void share_row_step(tarnis::Module& m) {
    tarnis::share_pointer(m, row_step_key, row_step_signature, reinterpret_cast<void*>(&row_step));
}

py::object new_row_iterator(py::handle conn, int32_t row_format) {
    // What __init__ would store, without an argument list to parse: the callers
    // pass a connection and a 32-bit row format already.
    py::object it = tarnis::new_object<RowIter>(st().row_iter_type);
    RowIter* r = reinterpret_cast<RowIter*>(it.ptr());
    r->conn = py::reinterpret_borrow<py::object>(conn);
    r->row_format = row_format;
    return it;
}

void make_row_iterator_type(tarnis::Module& m) {
    tarnis::TypeBuilder<RowIter> t(m, "MSSQLRowIterator");
    t.gc_fields(&RowIter::conn);
    t.subclassable();
    t.init("__init__(self, connection, row_format)", [](RowIter* it, tarnis::Call& a) {
        int32_t fmt = tarnis::to_int(a[2]);
        check_conn(a[1]);
        it->conn = py::reinterpret_borrow<py::object>(a[1]);
        it->row_format = fmt;
    });
    t.slot(Py_tp_iter, reinterpret_cast<void*>(&iter_self));
    t.slot(Py_tp_iternext, reinterpret_cast<void*>(&iter_next));
    t.method("__reduce_tarnis__(self)", [](RowIter* it, tarnis::Call& a) -> py::object {
        py::object state = py::make_tuple(it->conn, it->row_format);
        py::object unpickle = mod().global(S(strs::__ovx_unpickle_MSSQLRowIterator));
        py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(a[0].ptr())));
        PyObject* dict = nullptr;
        if (PyObject_GetOptionalAttr(a[0].ptr(), py::str("__dict__").ptr(), &dict) < 0) throw py::error_already_set();
        py::object d = py::reinterpret_steal<py::object>(dict);
        bool use_setstate = !it->conn.is_none();
        if (d && tarnis::truth(d)) {
            state = state + py::make_tuple(d);
            use_setstate = true;
        }
        if (use_setstate) return py::make_tuple(unpickle, py::make_tuple(type, kSums[0], py::none()), state);
        return py::make_tuple(unpickle, py::make_tuple(type, kSums[0], state));
    });
    t.method("__setstate_tarnis__(self, __ovx_state)", [](RowIter* it, tarnis::Call& a) {
        tarnis::reject_none(a[1]);
        apply_state(it, a[0], a[1]);
    });
    st().row_iter_type = t.create();
    tarnis::setup_reduce(st().row_iter_type);
}

void bind_row_iterator_functions(tarnis::Module& m) {
    m.def_function("__ovx_unpickle_MSSQLRowIterator(__ovx_type, __ovx_checksum, __ovx_state)",
                   [](py::handle type, py::handle checksum, py::handle state) -> py::object {
                       tarnis::check_layout_checksum(checksum, kSums, "conn, row_format");
                       if (!state.is_none() && !PyTuple_CheckExact(state.ptr()))
                           tarnis::raise(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(state.ptr())->tp_name);
                       py::object obj = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(st().row_iter_type))
                                            .attr("__new__")(type);
                       if (!state.is_none())
                           apply_state(reinterpret_cast<RowIter*>(obj.ptr()), obj, state);
                       return obj;
                   });
}

}  // namespace harrowlink
