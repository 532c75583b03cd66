// Cursor: reading rows from the connection's current result.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

CursorVTable& cursor_vtable() {
    static CursorVTable table{};
    return table;
}

namespace {

const char* const kNoResult = "Statement not executed or executed statement has no resultset";

// What the connection's built-in get_iterator and the first step of the
// iterator it returns do together, without making the iterator: their
// checks in their order, then the connection's fetch_next_row. Used for a
// connection of exactly the built-in type while neither class was changed.
struct FastReads {
    unsigned int conn_tag = 0, iter_tag = 0;
    py::object driver_exception;
    PyObject* row2dict = nullptr;  // this module's own row2dict
    // The row format getrow reads for every row, _harrowlink.ROW_FORMAT_TUPLE
    // or _DICT: kept (borrowed from the link module's dictionary) while
    // watchers of this module's and that module's dictionaries say that
    // neither name changed; null: look it up. Only for an exact module, whose
    // attributes are its dictionary's entries.
    int watcher = -1;
    PyObject* formats[2] = {nullptr, nullptr};
    int32_t format_values[2] = {0, 0};
};
FastReads& fast_reads() {
    static FastReads* f = new FastReads;
    return *f;
}

bool reads_directly(py::handle conn) {
    const FastReads& f = fast_reads();
    PyTypeObject* t = Py_TYPE(conn.ptr());
    return f.conn_tag && t == priv().link_conn_type && t->tp_version_tag == f.conn_tag &&
           priv().link_row_iter_type->tp_version_tag == f.iter_tag;
}

[[noreturn]] void raise_driver(const char* text) {
    PyErr_SetObject(fast_reads().driver_exception.ptr(), py::str(text).ptr());
    throw py::error_already_set();
}

int on_dict_change(PyDict_WatchEvent, PyObject*, PyObject* key, PyObject*) {
    // Any key that is not exactly a str may compare equal to one of the names.
    FastReads& f = fast_reads();
    if (!key || !PyUnicode_CheckExact(key) || PyUnicode_Compare(key, S(strs::_harrowlink).ptr()) == 0 ||
        PyUnicode_Compare(key, S(strs::ROW_FORMAT_TUPLE).ptr()) == 0 ||
        PyUnicode_Compare(key, S(strs::ROW_FORMAT_DICT).ptr()) == 0)
        f.formats[0] = f.formats[1] = nullptr;
    return 0;
}

// _harrowlink.ROW_FORMAT_DICT (as_dict) or _TUPLE, as the attribute look-up gives it.
py::object row_format(bool as_dict) {
    FastReads& f = fast_reads();
    if (PyObject* kept = f.formats[as_dict]) return tarnis::borrow(kept);
    py::handle name = as_dict ? S(strs::ROW_FORMAT_DICT) : S(strs::ROW_FORMAT_TUPLE);
    py::object module = link();
    py::object format = tarnis::attr(module, name);
    if (f.watcher >= 0 && PyModule_CheckExact(module.ptr()) &&
        PyDict_GetItemWithError(mod().dict.ptr(), S(strs::_harrowlink).ptr()) == module.ptr()) {
        PyObject* dict = PyModule_GetDict(module.ptr());
        if (PyDict_GetItemWithError(dict, name.ptr()) == format.ptr() && PyDict_Watch(f.watcher, dict) == 0 &&
            PyLong_CheckExact(format.ptr())) {
            f.format_values[as_dict] = tarnis::to_int(format);
            f.formats[as_dict] = format.ptr();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return format;
}

// The C value of the row format; an exact int kept above converts as it did.
int32_t format_value(bool as_dict, py::handle format) {
    FastReads& f = fast_reads();
    return format.ptr() == f.formats[as_dict] ? f.format_values[as_dict] : tarnis::to_int(format);
}

PyObject* read_directly(Conn* c, bool as_dict, py::handle format) {
    int32_t fmt = format_value(as_dict, format);
    if (const char* why = harrowlink::busy_reason(c)) raise_driver(why);
    if (!c->connected) raise_driver("Not connected to any MS SQL server");
    harrowlink::clear_record(c->msg);
    return c->vtab->fetch_next_row(c, 1, fmt);
}

PyObject* getrow(Cursor* self) {
    return tarnis::boundary([&]() -> PyObject* {
        py::handle me(reinterpret_cast<PyObject*>(self));
        bool as_dict = tarnis::truth(self->as_dict);
        py::object format = row_format(as_dict);
        py::object conn = connection_conn(cursor_source(me));
        PyObject* row;
        if (reads_directly(conn)) {
            row = read_directly(reinterpret_cast<Conn*>(conn.ptr()), as_dict, format);
        } else {
            py::object it = tarnis::call_method(conn, S(strs::get_iterator), format);
            row = Py_TYPE(it.ptr())->tp_iternext ? Py_TYPE(it.ptr())->tp_iternext(it.ptr()) : PyIter_Next(it.ptr());
        }
        if (!row) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        py::object result = tarnis::steal(row);
        if (tarnis::truth(self->as_dict)) {
            py::object f = global(S(strs::row2dict));
            result = f.ptr() == fast_reads().row2dict ? row2dict(result) : tarnis::call(f, result);
        }
        return tarnis::release(std::move(result));
    });
}

// The next row, or a null object at the end of the rows.
py::object next_row(Cursor* self) {
    PyObject* row = self->vtab->getrow(self);
    if (row) return tarnis::steal(row);
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

void require_result(Cursor* self) {
    if (self->description.is_none()) {
        PyErr_SetObject(global(S(strs::OperationalError)).ptr(), py::str(kNoResult).ptr());
        throw py::error_already_set();
    }
}

void store_rows_affected(Cursor* self) {
    py::object conn = connection_conn(cursor_source(py::handle(reinterpret_cast<PyObject*>(self))));
    self->rownumber = tarnis::to_int(tarnis::attr(conn, S(strs::rows_affected)));
}

py::object fetchone(Cursor* self, tarnis::Call&) {
    require_result(self);
    return map_link_errors([&]() -> py::object {
        py::object row = next_row(self);
        if (row) return row;
        store_rows_affected(self);
        return py::none();
    });
}

py::object fetchmany(Cursor* self, tarnis::Call& c) {
    require_result(self);
    py::handle size = c[1];
    py::handle me = c[0];
    if (tarnis::equal(size, py::none())) size = py::handle();
    py::object count = size ? tarnis::borrow(size.ptr()) : py::object(py::int_(self->arraysize));
    if (size) tarnis::set_attr(me, S(strs::arraysize), size);
    return map_link_errors([&]() -> py::object {
        py::list rows;
        py::object range = tarnis::call(py::handle(reinterpret_cast<PyObject*>(&PyRange_Type)), count);
        // As many steps as the range has, counted in C rather than through its items.
        Py_ssize_t steps = PyObject_Length(range.ptr());
        if (steps < 0) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            steps = PY_SSIZE_T_MAX;
        }
        for (Py_ssize_t i = 0; i < steps; ++i) {
            py::object row = next_row(self);
            if (!row) {
                store_rows_affected(self);
                break;
            }
            rows.append(row);
        }
        return rows;
    });
}

py::object fetchall(Cursor* self, tarnis::Call&) {
    require_result(self);
    return map_link_errors([&]() -> py::object {
        py::list rows;
        while (py::object row = next_row(self)) rows.append(row);
        store_rows_affected(self);
        return rows;
    });
}

PyObject* iter_next(PyObject* me) {
    return tarnis::boundary([&]() -> PyObject* {
        Cursor* self = reinterpret_cast<Cursor*>(me);
        return map_link_errors([&]() -> PyObject* {
            PyObject* row = self->vtab->getrow(self);
            if (!row) throw py::error_already_set();
            self->rownumber += 1;
            return row;
        });
    });
}

PyObject* get_description(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<Cursor*>(self)->description.ptr());
}
int set_description(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        py::object v = value ? tarnis::borrow(value) : py::none();
        tarnis::expect_exact(v, &PyTuple_Type, true);
        reinterpret_cast<Cursor*>(self)->description = v;
        return 0;
    });
}

const char* const kNothing = "\n        This method does nothing, as the DB-API permits.\n        ";

}  // namespace

void enable_fast_reads(tarnis::Module& m) {
    FastReads& f = fast_reads();
    PyTypeObject* conn_type = priv().link_conn_type;
    PyTypeObject* iter_type = priv().link_row_iter_type;
    f.driver_exception = link().attr("MSSQLDriverException");
    f.row2dict = tarnis::release(m.global(S(strs::row2dict)));
    f.watcher = PyDict_AddWatcher(on_dict_change);
    if (f.watcher < 0) PyErr_Clear();  // none free: the names are looked up every time
    else if (PyDict_Watch(f.watcher, m.dict.ptr()) < 0) throw py::error_already_set();
    // Instances without a dictionary of their own, and classes whose
    // attributes are as the link module made them (a change renews the tag).
    if (conn_type->tp_dictoffset != 0 || iter_type->tp_dictoffset != 0) return;
    if (!PyUnstable_Type_AssignVersionTag(conn_type) || !PyUnstable_Type_AssignVersionTag(iter_type)) return;
    f.conn_tag = conn_type->tp_version_tag;
    f.iter_tag = iter_type->tp_version_tag;
}

void bind_cursor_fetching(tarnis::TypeBuilder<Cursor>& t) {
    cursor_vtable().getrow = &getrow;
    t.slot(Py_tp_iternext, reinterpret_cast<void*>(&iter_next));
    t.getset("description", &get_description, &set_description);
    t.method("fetchone(self)", fetchone);
    t.method("fetchmany(self, size=None)", fetchmany);
    t.method("fetchall(self)", fetchall);
    t.method("setinputsizes(self, sizes=None)", [](Cursor*, tarnis::Call&) {}, kNothing);
    t.method("setoutputsize(self, size=None, column=0)", [](Cursor*, tarnis::Call&) {}, kNothing);
}

}  // namespace harrow
