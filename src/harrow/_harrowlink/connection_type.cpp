// MSSQLConnection: creation, destruction, the C method table, pickling refusal and the result-state resets.
#include "dblib.h"

#include <new>

namespace harrowlink {


void bind_procedure_method(tarnis::TypeBuilder<Conn>& t);

namespace {

newfunc builder_new = nullptr;

PyObject* conn_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = builder_new(type, args, kwargs);
    if (!self) return nullptr;
    Conn* c = reinterpret_cast<Conn*>(self);
    log("_harrowlink.MSSQLConnection.__cinit__()");
    c->vtab = &st().conn_vtable;
    c->charset = static_cast<char*>(PyMem_Malloc(kCharsetSize));
    c->msg.str = static_cast<char*>(PyMem_Malloc(kMsgSize));
    c->msg.srv = static_cast<char*>(PyMem_Malloc(kMsgSize));
    c->msg.proc = static_cast<char*>(PyMem_Malloc(kMsgSize));
    if (!c->charset || !c->msg.str || !c->msg.srv || !c->msg.proc) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    c->rows.reset(new (std::nothrow) ReadAheadRows);
    if (!c->rows) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    c->batch = &c->rows->batches[0];
    c->charset[0] = c->msg.str[0] = c->msg.srv[0] = c->msg.proc[0] = '\0';
    c->connected = 0;
    c->max_query_size = 133169152;
    c->use_datetime2 = py::bool_(false);
    return self;
}

// Runs before the object is torn down: closes the connection by name.
void conn_finalize(PyObject* self) {
    Conn* c = reinterpret_cast<Conn*>(self);
    if (!c->charset) return;  // creation did not finish
    PyObject* saved = PyErr_GetRaisedException();
    log("_harrowlink.MSSQLConnection.__dealloc__()");
    try {
        tarnis::call_method(self, S(strs::close));
    } catch (py::error_already_set& e) {
        tarnis::report_unraisable(e, "harrow._harrowlink.MSSQLConnection.__dealloc__");
    }
    // A handle that survived an overridden close must not leak.
    if (c->dbproc) {
        try {
            conn_close_internal(c);
        } catch (py::error_already_set& e) {
            tarnis::report_unraisable(e, "harrow._harrowlink.MSSQLConnection.__dealloc__");
        }
    }
    // An overridden close or mark_disconnected may have left it listed.
    unlist_connection(c);
    PyErr_SetRaisedException(saved);
}

py::object params_of(OptParams* opt) {
    return py::reinterpret_borrow<py::object>(opt && opt->n > 0 ? opt->params : st().no_params_default);
}

template <class F>
PyObject* slot(F&& f) {
    return tarnis::boundary([&]() -> PyObject* { return tarnis::release(py::object(f())); });
}


}  // namespace

void clear_metadata(Conn* c) {
    log("_harrowlink.MSSQLConnection.clear_metadata()");
    c->column_names = py::none();
    c->column_types = py::none();
    c->num_columns = 0;
    c->last_dbresults = 0;
    discard_batch(c);
}

RETCODE db_cancel(py::handle conn) {
    return tarnis::traced("harrow._harrowlink.db_cancel", [&]() -> RETCODE {
        if (tarnis::check(PyObject_RichCompareBool(conn.ptr(), Py_None, Py_EQ))) return SUCCEED;
        Conn* c = reinterpret_cast<Conn*>(conn.ptr());
        if (!c->dbproc) return SUCCEED;
        Busy busy(c);
        stop_reading(c, false);
        RETCODE rtc = lib::cancel(handle_of(c));
        clear_metadata(c);
        return rtc;
    });
}

void fill_vtable() {
    VTable& v = st().conn_vtable;
    v.cancel = [](Conn* c, int skip) { return slot([&] { return conn_cancel(c, skip); }); };
    v.clear_metadata = [](Conn* c) {
        try {
            clear_metadata(c);
        } catch (...) {
            tarnis::set_error_from_current_exception();
        }
    };
    v.convert_db_value = [](Conn* c, BYTE* data, int type, int length) {
        return slot([&] { return convert_db_value(c, data, type, length); });
    };
    v.convert_python_value = [](Conn* c, PyObject* value, BYTE** out, int* type, int* length) -> int {
        return tarnis::boundary([&]() -> int {
            convert_python_value(c, value, out, type, length);
            return 0;
        });
    };
    v.execute_query = [](Conn* c, PyObject* q, int skip, OptParams* o) {
        return slot([&] { return execute_query(c, q, params_of(o), skip); });
    };
    v.execute_non_query = [](Conn* c, PyObject* q, int skip, OptParams* o) {
        return slot([&] { return execute_non_query(c, q, params_of(o), skip); });
    };
    v.execute_row = [](Conn* c, PyObject* q, int skip, OptParams* o) {
        return slot([&] { return execute_row(c, q, params_of(o), skip); });
    };
    v.execute_scalar = [](Conn* c, PyObject* q, int skip, OptParams* o) {
        return slot([&] { return execute_scalar(c, q, params_of(o), skip); });
    };
    v.fetch_next_row = [](Conn* c, int raise_stop, int fmt) {
        return slot([&] { return fetch_next_row(c, raise_stop, fmt); });
    };
    st().own_fetch_next_row = v.fetch_next_row;
    v.format_and_run_query = [](Conn* c, PyObject* q, OptParams* o) {
        return slot([&] {
            format_and_run_query(c, q, params_of(o));
            return py::none();
        });
    };
    v.format_sql_command = [](Conn* c, PyObject* q, OptParams* o) {
        return slot([&] { return format_sql_command(c, q, params_of(o)); });
    };
    v.get_result = [](Conn* c) {
        return slot([&] {
            get_result(c);
            return py::none();
        });
    };
    v.get_row = [](Conn* c, int code, int fmt) { return slot([&] { return get_row(c, code, fmt); }); };
    v.set_msghandler = [](Conn* c, PyObject* handler, int skip) {
        return slot([&]() -> py::object {
            py::handle self(reinterpret_cast<PyObject*>(c));
            if (!skip) {
                py::object ov = tarnis::find_override(self, st().conn_type, S(strs::set_msghandler), st().specs.set_msghandler);
                if (ov) return ov(py::handle(handler));
            }
            c->msghandler = py::reinterpret_borrow<py::object>(handler);
            return py::none();
        });
    };
    fill_bulk_copy_slots(v);
}

void make_connection_type(tarnis::Module& m) {
    st().no_params_default = tarnis::release(m.global(S(strs::NoParams)));
    fill_vtable();
    tarnis::TypeBuilder<Conn> t(m, "MSSQLConnection");
    t.gc_fields(&Conn::use_datetime2, &Conn::column_names, &Conn::column_types, &Conn::msghandler);
    t.subclassable();
    t.vtable(&st().conn_vtable);
    t.slot(Py_tp_finalize, reinterpret_cast<void*>(&conn_finalize));
    bind_opening(t);
    bind_connection_properties(t);
    bind_query_methods(t);
    bind_result_methods(t);
    bind_message_methods(t);
    bind_procedure_method(t);
    bind_bulk_copy_method(t);
    auto refuse = [](Conn*, tarnis::Call&) -> py::object {
        tarnis::raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    };
    t.method("__reduce_tarnis__(self)", refuse);
    t.method("__setstate_tarnis__(self, __ovx_state)", refuse);
    st().conn_type = t.create();
    builder_new = st().conn_type->tp_new;
    st().conn_type->tp_new = conn_new;
    PyType_Modified(st().conn_type);
    tarnis::setup_reduce(st().conn_type);
}

}  // namespace harrowlink
