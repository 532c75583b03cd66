// Cursor: reading rows from the connection's current result.
#include "harrow.h"
#include "module_strings.h"
#include "tarnis/guard.h"
#include "tarnis/shared_pointer.h"

#include <cstdint>

namespace harrow {

CursorVTable& cursor_vtable() {
    static CursorVTable table{};
    return table;
}

namespace {

const char* const kNoResult = "Statement not executed or executed statement has no resultset";

// What getrow may take as it was when the guard was sealed, in place of reading it for every row: it holds
// while the connection and row-iterator types, this module's `_harrowlink` and `row2dict` entries, the link
// module's class and its two row-format entries are unchanged.
struct FastReads {
    py::object driver_exception;
    PyObject* row2dict = nullptr;     // this module's own row2dict
    py::object own_get_iterator;      // the connection type's get_iterator as the link module made it
    iternextfunc own_iternext = nullptr;  // the row iterator's step, likewise
    bool plain_instances = false;     // neither type gives its instances a dictionary
    // The row iterator's step as the link module shares it; null: the connection's fetch_next_row slot serves.
    harrowlink::RowStep row_step = nullptr;
    // The decision the guard keeps.
    struct Kept {
        // Reading a row of an exact connection directly does what its get_iterator and the first step of the
        // iterator it returns do together, their checks in their order, without making the iterator.
        bool reads_directly = false;
        bool own_row2dict = false;    // row2dict is this module's own
        bool own_properties = false;  // Cursor._source and Connection._conn are the types' own (finds_own_properties)
        // _harrowlink.ROW_FORMAT_TUPLE and _DICT as an attribute read gives them, borrowed from the link module's
        // dictionary; null: read the attribute.
        PyObject* formats[2] = {nullptr, nullptr};
        int32_t format_values[2] = {0, 0};
    };
    tarnis::Decision<Kept> kept;
};
FastReads* const the_fast_reads = new FastReads;  // made at load, never freed
FastReads& fast_reads() { return *the_fast_reads; }

[[noreturn]] void raise_driver(const char* text) {
    PyErr_SetObject(fast_reads().driver_exception.ptr(), py::str(text).ptr());
    throw py::error_already_set();
}

// The entry `name` of the link module as its attribute read gives it: a module of the plain module look-up
// whose class has nothing under the name (a property there would win); an exact int within range, whose C
// value is kept beside it.
void keep_format(FastReads::Kept& f, PyObject* module, int as_dict) {
    py::handle name = as_dict ? S(strs::ROW_FORMAT_DICT) : S(strs::ROW_FORMAT_TUPLE);
    PyTypeObject* cls = Py_TYPE(module);
    if (cls->tp_getattro != PyModule_Type.tp_getattro || _PyType_Lookup(cls, name.ptr())) return;
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name.ptr());
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    if (!PyLong_CheckExact(value)) return;
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(value, &overflow);
    if (overflow || v < INT32_MIN || v > INT32_MAX) return;  // converted each time, with its error
    f.format_values[as_dict] = static_cast<int32_t>(v);
    f.formats[as_dict] = value;
}

// Notes what the decision reads, then reads it.
void decide(FastReads& f) {
    FastReads::Kept k;
    PyObject* dict = mod().dict.ptr();
    PyTypeObject* conn_type = priv().link_conn_type;
    PyTypeObject* iter_type = priv().link_row_iter_type;
    tarnis::Guard::Ticket ticket = f.kept.begin();
    tarnis::Guard& notes = f.kept.notes();
    notes.type(conn_type).type(iter_type).type(priv().cursor_type).type(priv().connection_type);
    notes.entry(dict, S(strs::_harrowlink).ptr()).entry(dict, S(strs::row2dict).ptr());
    PyObject* module = PyDict_GetItemWithError(dict, S(strs::_harrowlink).ptr());
    if (!module && PyErr_Occurred()) throw py::error_already_set();
    if (module && PyModule_Check(module)) {
        py::object held = tarnis::borrow(module);
        notes.module_class(module)
            .entry(PyModule_GetDict(module), S(strs::ROW_FORMAT_TUPLE).ptr())
            .entry(PyModule_GetDict(module), S(strs::ROW_FORMAT_DICT).ptr());
        keep_format(k, module, 0);
        keep_format(k, module, 1);
    }
    k.reads_directly = f.plain_instances && _PyType_Lookup(conn_type, S(strs::get_iterator).ptr()) == f.own_get_iterator.ptr() &&
                       iter_type->tp_iternext == f.own_iternext;
    PyObject* r2d = PyDict_GetItemWithError(dict, S(strs::row2dict).ptr());
    if (!r2d && PyErr_Occurred()) throw py::error_already_set();
    k.own_row2dict = r2d && r2d == f.row2dict;
    k.own_properties = finds_own_properties();
    f.kept.seal(ticket, k);
}

// The decision the guard keeps, as it stands now (deciding again if need be); null: none holds.
const FastReads::Kept* decided(FastReads& f) {
    if (f.kept.holds()) return &f.kept.value();  // once a row: one check
    decide(f);
    return f.kept.holds() ? &f.kept.value() : nullptr;
}

// _harrowlink.ROW_FORMAT_DICT (as_dict) or _TUPLE, as the attribute read gives it.
py::object row_format(bool as_dict) {
    FastReads& f = fast_reads();
    if (const FastReads::Kept* k = decided(f); k && k->formats[as_dict]) return tarnis::borrow(k->formats[as_dict]);
    return tarnis::attr(link(), as_dict ? S(strs::ROW_FORMAT_DICT) : S(strs::ROW_FORMAT_TUPLE));
}

// The C value of the row format; a kept exact int converts as it did.
int32_t format_value(bool as_dict, py::handle format) {
    FastReads& f = fast_reads();
    const FastReads::Kept& k = f.kept.value();
    return format.ptr() == k.formats[as_dict] && f.kept.holds() ? k.format_values[as_dict] : tarnis::to_int(format);
}

bool reads_directly(py::handle conn) {
    FastReads& f = fast_reads();
    return Py_TYPE(conn.ptr()) == priv().link_conn_type && f.kept.value().reads_directly && f.kept.holds();
}

// The connection's next row, as reading it through get_iterator and its iterator's first step gives it.
PyObject* read_row(Conn* c, int32_t fmt) {
    if (const char* why = harrowlink::busy_reason(c)) raise_driver(why);
    if (!c->connected) raise_driver("Not connected to any MS SQL server");
    harrowlink::clear_record(c->msg);
    if (harrowlink::RowStep step = fast_reads().row_step) return step(reinterpret_cast<PyObject*>(c), fmt);
    return c->vtab->fetch_next_row(c, 1, fmt);
}

// The link connection that getrow's steps reach from an exact cursor, when all they read on the way is what the
// guard keeps: the cursor's as_dict is a bool, its _source and its connection's _conn are the types' own and hold
// an exact Connection and an exact MSSQLConnection; else null (the steps run). Nothing runs meanwhile.
PyObject* direct_connection(Cursor* self, bool& as_dict) {
    PyObject* flag = self->as_dict.ptr();
    if (Py_TYPE(self) != priv().cursor_type || (flag != Py_True && flag != Py_False)) return nullptr;
    FastReads& f = fast_reads();
    as_dict = flag == Py_True;
    const FastReads::Kept* k = decided(f);
    if (!k || !k->reads_directly || !k->own_properties || !k->formats[as_dict]) return nullptr;
    PyObject* source = self->conn.ptr();
    if (Py_TYPE(source) != priv().connection_type) return nullptr;
    PyObject* conn = reinterpret_cast<Connection*>(source)->conn.ptr();
    return Py_TYPE(conn) == priv().link_conn_type ? conn : nullptr;
}

PyObject* getrow(Cursor* self) {
    return tarnis::boundary([&]() -> PyObject* {
        py::handle me(reinterpret_cast<PyObject*>(self));
        bool as_dict = false;
        PyObject* row;
        if (PyObject* direct = direct_connection(self, as_dict)) {
            py::object conn = tarnis::borrow(direct);  // held: a handler the read runs may close the cursor
            row = read_row(reinterpret_cast<Conn*>(direct), fast_reads().kept.value().format_values[as_dict]);
        } else {
            as_dict = tarnis::truth(self->as_dict);
            py::object format = row_format(as_dict);
            py::object conn = connection_conn(cursor_source(me));
            if (reads_directly(conn)) {
                row = read_row(reinterpret_cast<Conn*>(conn.ptr()), format_value(as_dict, format));
            } else {
                py::object it = tarnis::call_method(conn, S(strs::get_iterator), format);
                row = Py_TYPE(it.ptr())->tp_iternext ? Py_TYPE(it.ptr())->tp_iternext(it.ptr()) : PyIter_Next(it.ptr());
            }
        }
        if (!row) {
            if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        py::object result = tarnis::steal(row);
        if (tarnis::truth(self->as_dict)) {
            FastReads& f = fast_reads();
            result = f.kept.value().own_row2dict && f.kept.holds() ? row2dict(result) : tarnis::call(global(S(strs::row2dict)), result);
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
    if (PyObject* own = _PyType_Lookup(conn_type, S(strs::get_iterator).ptr())) f.own_get_iterator = tarnis::borrow(own);
    f.own_iternext = iter_type->tp_iternext;
    f.plain_instances = conn_type->tp_dictoffset == 0 && iter_type->tp_dictoffset == 0 && f.own_get_iterator.ptr();
    f.row_step = reinterpret_cast<harrowlink::RowStep>(
        tarnis::shared_pointer(m, harrowlink::row_step_key, harrowlink::row_step_signature));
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
