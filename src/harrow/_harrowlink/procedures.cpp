// MSSQLStoredProcedure: binding RPC parameters, sending the call and reading its output values.
#include "dblib.h"

#include <cstdio>

namespace harrowlink {

namespace {

py::handle self_of(Conn* c) { return py::handle(reinterpret_cast<PyObject*>(c)); }

// The entry check for bind and execute. `initialised` is set as the last step of __init__, so an
// object whose __init__ failed or was skipped by a subclass is refused here. The pointer returned
// is borrowed from p->conn.
Conn* conn_of(Proc* p) {
    if (!p->initialised || p->conn.is_none()) raise_driver("The stored procedure was not initialised");
    return reinterpret_cast<Conn*>(p->conn.ptr());
}

// The types for which bind sends the converted length and lets an output parameter keep the
// caller's max_length. Types not named here are treated as fixed-size.
bool is_var_type(int type) {
    return type == code::VARCHAR || type == code::CHAR || type == code::TEXT || type == code::BINARY ||
           type == code::VARBINARY || type == code::IMAGE;
}

void init(Proc* p, tarnis::Call& a) {
    log("_harrowlink.MSSQLStoredProcedure.__init__()");
    py::handle name = a[1], connection = a[2];
    // None passes this check and is refused further down, after the connection and its TDS version
    // have been looked at, so those errors come first.
    if (!name.is_none()) tarnis::arg_type_test(name, &PyBytes_Type, true, "name", true);
    if (connection.is_none() || !PyObject_TypeCheck(connection.ptr(), st().conn_type))
        tarnis::raise(PyExc_TypeError, "Argument 'connection' has incorrect type (expected %s, got %s)",
                      st().conn_type->tp_name, Py_TYPE(connection.ptr())->tp_name);
    Conn* c = reinterpret_cast<Conn*>(connection.ptr());
    Busy busy(c);
    // Nothing is sent before execute: the RPC is started beside a read in flight, whose rows stay to be read.
    DBPROCESS* dbproc = handle_beside_read(c);
    int code = lib::tds(dbproc);
    py::object version = tarnis::attr(connection, py::str("tds_version"));
    // A version of None counts as too old. The message shows the Python value and, in brackets,
    // the number the library reports.
    if (version.is_none() || tarnis::check(PyObject_RichCompareBool(version.ptr(), py::int_(7).ptr(), Py_LT))) {
        py::object text = tarnis::steal(PyObject_Repr(version.ptr()));
        raise_driver("Stored Procedures aren't supported with a TDS version less than 7. Got %U (%d)", text.ptr(), code);
    }
    // This strong reference keeps the connection alive for as long as the procedure object exists.
    p->conn = py::reinterpret_borrow<py::object>(connection);
    if (name.is_none()) tarnis::raise(PyExc_TypeError, "expected bytes, NoneType found");
    refuse_nul(name, "procedure name");
    p->procname.assign(PyBytes_AS_STRING(name.ptr()), PyBytes_GET_SIZE(name.ptr()));
    p->params = py::dict();
    p->output_indexes = py::list();
    p->param_count = 0;
    p->had_positional = py::bool_(false);
    RETCODE rtc = lib::rpcinit(dbproc, p->procname.c_str());
    check_cancel_and_raise(rtc, connection);
    // Set only after rpcinit has succeeded, which is what lets conn_of accept the object.
    p->initialised = true;
}

// Converts the value, works out the two lengths the library wants, adds the parameter to the RPC
// and only then records it in params. A bind that fails in the library therefore leaves params,
// output_indexes and param_count as they were.
void bind(Proc* p, tarnis::Call& a) {
    log("_harrowlink.MSSQLStoredProcedure.bind()");
    Conn* c = conn_of(p);
    Busy busy(c);
    DBPROCESS* dbproc = handle_beside_read(c);
    py::handle value = a[1], param_name = a[3];
    int type = tarnis::to_int(a[2]);
    bool output = tarnis::to_int(a[4]) != 0, null = tarnis::to_int(a[5]) != 0;
    int max_length = tarnis::to_int(a[6]);
    if (!param_name.is_none()) tarnis::arg_type_test(param_name, &PyUnicode_Type, true, "param_name", true);

    BYTE* data = nullptr;
    int length = -1;
    // The converter may replace type and length as well as data, so the code below uses its
    // results and not the caller's dbtype.
    if (c->vtab->convert_python_value(c, value.ptr(), &data, &type, &length) < 0) throw py::error_already_set();
    // The library keeps the pointer and reads it when the call is sent, so the buffer has to
    // outlive this method. Storing it at once also gives it an owner if a later step throws.
    if (data) p->buffers.push_back(data);
    // A NULL is a parameter like any other: data length 0, for every type.
    bool is_null = null || !data;
    // An input VARCHAR "abc" gets data_length 3 and max_length -1. A null output VARCHAR bound
    // with max_length 50 gets 0 and 50. A BITN output holding a value gets 1 and 1, and other
    // fixed-size types get the converter's length and -1.
    int data_length;
    if (is_var_type(type)) {
        data_length = is_null ? 0 : length;
        if (is_null && !output) max_length = -1;
    } else {
        // Fixed-size types carry their input value, output parameters too.
        data_length = is_null ? 0 : (type == code::BITN ? 1 : length);
        if (type == code::BITN && output) max_length = 1;
        else max_length = -1;
    }
    BYTE status = output ? 1 : 0;
    // A maximum length has meaning only for an output parameter, so an input one gets -1 whatever
    // the caller passed.
    if (status != 1) max_length = -1;

    std::string rpc_name;
    // An empty name counts as no name, and the parameter is bound by position.
    bool named = !param_name.is_none() && PyUnicode_GET_LENGTH(param_name.ptr()) > 0;
    if (named) {
        py::object ascii = tarnis::steal(PyUnicode_AsASCIIString(param_name.ptr()));
        // Named parameters may follow named ones, and positional ones may follow either. Once one
        // positional parameter has been bound, had_positional stays true and later names are
        // refused.
        if (tarnis::truth(p->had_positional)) raise_driver("Cannot bind named parameter after positional");
        rpc_name.assign(PyBytes_AS_STRING(ascii.ptr()), PyBytes_GET_SIZE(ascii.ptr()));
    } else {
        p->had_positional = py::bool_(true);
    }
    if (st().debug_logging == 1) {
        char numbers[160];
        std::snprintf(numbers, sizeof numbers, "', status = %d, max_length = %d, data_type = %d, data_length = %d\n",
                      status, max_length, type, data_length);
        py::str text = py::str(py::str("\n--- rpc_bind(name = '") + py::str(param_name) + py::str(numbers));
        py::module_::import("sys").attr("stderr").attr("write")(text);
    }
    RETCODE rtc = lib::rpcparam(dbproc, rpc_name.c_str(), status, type, max_length, data_length, data);
    check_cancel_and_raise(rtc, p->conn);
    // A named value is stored twice: binding 5 as "@id" first gives {"@id": 5, 0: 5}. The number
    // counts all bound parameters, named or not, and output_indexes remembers it for those that
    // execute has to overwrite.
    if (named) tarnis::check(PyDict_SetItem(p->params.ptr(), param_name.ptr(), value.ptr()));
    py::object index = py::int_(p->param_count);
    tarnis::check(PyDict_SetItem(p->params.ptr(), index.ptr(), value.ptr()));
    if (output) tarnis::check(PyList_Append(p->output_indexes.ptr(), index.ptr()));
    ++p->param_count;
}

// Sends the RPC started in __init__ and filled by bind, waits for the server's answer, then
// replaces the bound inputs in params with the returned output values. The result is the
// procedure's return status.
py::object execute(Proc* p) {
    log("_harrowlink.MSSQLStoredProcedure.execute()");
    Conn* c = conn_of(p);
    Busy busy(c);
    py::handle conn = p->conn;
    // The pending results go, a read in flight with them (stopped with the attention), before the call is sent.
    if (db_cancel(conn) == -1) throw py::error_already_set();
    DBPROCESS* dbproc = handle_of(c);
    check_cancel_and_raise(lib::rpcsend(dbproc), conn);
    check_cancel_and_raise(db_sqlok(c), conn);
    int count = dbnumrets(dbproc);
    // The library numbers return values from 1 and output_indexes starts at 0. With an input bound
    // first and two outputs after it, output_indexes is [1, 2], so return value 1 goes to
    // params[1] and return value 2 to params[2]. This relies on values coming back in the order
    // they were bound.
    for (int i = 1; i <= count; ++i) {
        lib::RetValue r = lib::retvalue(dbproc, i);
        py::object value = py::none();
        // A length of 0 is reported as None and the converter is not called.
        if (r.length != 0) {
            PyObject* v = c->vtab->convert_db_value(c, r.data, r.type, r.length);
            if (!v) throw py::error_already_set();
            value = tarnis::steal(v);
        }
        // The key is the name that came back with the value. A value without one is stored under
        // its number only.
        if (r.name && r.name[0]) {
            py::object key = tarnis::steal(PyUnicode_DecodeUTF8(r.name, static_cast<Py_ssize_t>(std::strlen(r.name)), "strict"));
            tarnis::check(PyDict_SetItem(p->params.ptr(), key.ptr(), value.ptr()));
        }
        py::object index = p->output_indexes[py::int_(i - 1)];
        tarnis::check(PyDict_SetItem(p->params.ptr(), index.ptr(), value.ptr()));
    }
    return py::int_(dbretstatus(dbproc));
}

}  // namespace

void make_procedure_type(tarnis::Module& m) {
    tarnis::TypeBuilder<Proc> t(m, "MSSQLStoredProcedure");
    // These are the members through which the garbage collector can follow a cycle, for example a
    // bound value that refers back to the procedure. A new Python member of Proc belongs in this
    // list.
    t.gc_fields(&Proc::conn, &Proc::had_positional, &Proc::output_indexes, &Proc::params);
    t.subclassable();
    t.init("__init__(self, name, connection)", init);
    t.method("bind(self, value, dbtype, param_name=None, output=False, null=False, max_length=-1)", bind,
             "\n        bind(value, data_type, param_name = None, output = False,\n"
             "            null = False, max_length = -1) -- bind a parameter\n\n"
             "        This method binds a parameter to the stored procedure.\n        ");
    t.method("execute(self)", [](Proc* p, tarnis::Call&) { return execute(p); });
    t.getset("connection", [](PyObject* self, void*) -> PyObject* {
        return Py_NewRef(reinterpret_cast<Proc*>(self)->conn.ptr());
    }, nullptr);
    t.getset("name", [](PyObject* self, void*) -> PyObject* {
        const std::string& n = reinterpret_cast<Proc*>(self)->procname;
        return PyBytes_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    }, nullptr);
    // Hands out the live dict, not a copy: execute's results show up in a dict fetched earlier,
    // and changes by the caller are seen here.
    t.getset("parameters", [](PyObject* self, void*) -> PyObject* {
        return Py_NewRef(reinterpret_cast<Proc*>(self)->params.ptr());
    }, nullptr);
    // Shared by both pickling hooks: the started RPC and its buffers live in C memory and mean
    // nothing in another process.
    auto refuse = [](Proc*, tarnis::Call&) -> py::object {
        tarnis::raise(PyExc_TypeError, "self.dbproc,self.params_list cannot be converted to a Python object for pickling");
    };
    t.method("__reduce_tarnis__(self)", refuse);
    t.method("__setstate_tarnis__(self, __ovx_state)", refuse);
    st().proc_type = t.create();
    tarnis::setup_reduce(st().proc_type);
}

void bind_procedure_method(tarnis::TypeBuilder<Conn>& t) {
    t.method(
        "init_procedure(self, procname)",
        [](Conn* c, tarnis::Call& a) -> py::object {
            log("_harrowlink.MSSQLConnection.init_procedure()");
            // The stored procedure type accepts its name as bytes only, so the text is encoded
            // here with the connection's own charset. The connection itself, a[0], goes along as
            // the second argument.
            py::object name = tarnis::attr(a[1], py::str("encode"))(charset_property(c));
            return tarnis::call(py::handle(reinterpret_cast<PyObject*>(st().proc_type)), name, a[0]);
        },
        "\n        init_procedure(procname) -- creates and returns a MSSQLStoredProcedure\n        object.\n\n"
        "        This methods initializes a stored procedure or function on the server\n"
        "        and creates a MSSQLStoredProcedure object that allows parameters to\n        be bound.\n        ");
}

}  // namespace harrowlink
