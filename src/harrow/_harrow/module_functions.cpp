// connect, the connection-limit and version functions, and the date and time constructors.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

namespace {

// int() of a timeout; ValueError gives 0.
py::object timeout_value(py::handle value) {
    // Only an exact int is returned unchanged. A subclass goes through the conversion below, so
    // True becomes 1.
    if (PyLong_CheckExact(value.ptr())) return tarnis::borrow(value.ptr());
    // Accepts what int() accepts: "30" gives 30 and 2.9 gives 2.
    PyObject* n = PyNumber_Long(value.ptr());
    if (n) return tarnis::steal(n);
    // Only a ValueError, as from "abc", turns into 0. Other errors reach the caller, such as the
    // TypeError that None causes.
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    // The error must be cleared before a value is returned, or Python would find a result together
    // with a pending exception.
    PyErr_Clear();
    return py::int_(0);
}

// Converts both timeouts, opens the server connection through _harrowlink, sets its query timeout
// and wraps it in a Connection. Until the wrapping, this function alone holds the open connection.
py::object connect(tarnis::Call& c) {
    // These positions index c[], so their order must match the signature text in
    // bind_module_functions. A parameter added in only one of the two places would shift the ones
    // after it.
    enum { server, user, password, database, timeout, login_timeout, charset, as_dict, host, appname, port,
           encryption, read_only, conn_properties, autocommit, tds_version, use_datetime2, arraysize };
    py::object lt = timeout_value(c[login_timeout]);
    py::object lk = link();
    // The login timeout is an attribute of the _harrowlink module, not an argument of its connect,
    // so it is set before the call. It is shared state: the value stays after this call, and the
    // next connect overwrites it, with 60 if the caller gives none.
    tarnis::set_attr(lk, S(strs::login_timeout), lt);
    // Converted before the connection is opened, so that a bad value raises while there is nothing
    // to close.
    py::object query_timeout = timeout_value(c[timeout]);
    // A non-empty host takes precedence over server. With host left at '', server is used, which
    // is '.' by default.
    py::handle server_name = tarnis::truth(c[host]) ? c[host] : c[server];
    py::dict kw;
    kw["server"] = server_name;
    kw["encryption"] = c[encryption];
    kw["user"] = c[user];
    kw["password"] = c[password];
    kw["charset"] = c[charset];
    kw["database"] = c[database];
    kw["appname"] = c[appname];
    kw["port"] = c[port];
    kw["tds_version"] = c[tds_version];
    kw["read_only"] = c[read_only];
    kw["use_datetime2"] = c[use_datetime2];
    kw["conn_properties"] = c[conn_properties];
    py::object conn;
    try {
        py::object open = tarnis::attr(lk, S(strs::connect));
        conn = tarnis::steal(PyObject_Call(open.ptr(), tarnis::this_module().empty_tuple.ptr(), kw.ptr()));
    } catch (py::error_already_set& e) {
        // Passes the first argument on as the single argument of the new exception.
        // map_link_errors differs: there a tuple is spread into the whole argument list.
        if (caught_link(e, "MSSQLDatabaseException")) raise_with_context(global(S(strs::OperationalError)), tarnis::attr(e.value(), S(strs::args))[py::int_(0)], e);
        if (caught_link(e, "MSSQLDriverException")) raise_with_context(global(S(strs::InterfaceError)), tarnis::attr(e.value(), S(strs::args))[py::int_(0)], e);
        // Exceptions that match neither class pass through unchanged.
        throw;
    }
    // A timeout of 0, whether given, defaulted or produced from unreadable text, leaves the
    // connection's query_timeout as _harrowlink set it.
    if (!tarnis::equal(query_timeout, py::int_(0))) {
        try {
            tarnis::set_attr(conn, S(strs::query_timeout), query_timeout);
        } catch (py::error_already_set& e) {
            // The connection is open and listed by _harrowlink: close it
            // rather than leave it to the caller, who never receives it.
            try {
                tarnis::call_method(conn, S(strs::close));
            } catch (py::error_already_set& close_error) {
                (void)close_error;
            }
            // Makes the query_timeout error the current one again and throws it, so the caller
            // sees the reason for the failure even when close failed too.
            e.restore();
            throw py::error_already_set();
        }
    }
    // arraysize goes by keyword, while the connection, as_dict and autocommit go by position, so
    // the Connection constructor must keep those three in this order.
    py::dict ckw;
    ckw["arraysize"] = c[arraysize];
    py::object args = py::make_tuple(conn, c[as_dict], c[autocommit]);
    // The type comes from priv() and not from the module attribute Connection, so rebinding that
    // attribute does not change what connect returns.
    return tarnis::steal(PyObject_Call(type_handle(priv().connection_type).ptr(), args.ptr(), ckw.ptr()));
}

const char* const kConnectDoc =
    "Constructor for creating a connection to the database. Returns a\n"
    "Connection object.\n"
    "\n"
    ":param server: database host\n"
    ":type server: string\n"
    ":param user: database user to connect as. Default value: None.\n"
    ":type user: string\n"
    ":param password: user's password. Default value: None.\n"
    ":type password: string\n"
    ":param database: the database to initially connect to\n"
    ":type database: string\n"
    ":param timeout: query timeout in seconds, default 0 (no timeout)\n"
    ":type timeout: int\n"
    ":param login_timeout: timeout for connection and login in seconds, default 60\n"
    ":type login_timeout: int\n"
    ":param charset: character set with which to connect to the database\n"
    ":type charset: string\n"
    ":keyword as_dict: whether rows should be returned as dictionaries instead of tuples.\n"
    ":type as_dict: boolean\n"
    ":keyword appname: Set the application name to use for the connection\n"
    ":type appname: string\n"
    ":keyword port: the TCP port to use to connect to the server\n"
    ":type port: string\n"
    ":keyword conn_properties: SQL queries to send to the server upon connection\n"
    "                          establishment. Can be a string or another kind\n"
    "                          of iterable of strings\n"
    ":keyword autocommit: Whether to use default autocommitting mode or not\n"
    ":type autocommit: boolean\n"
    ":keyword tds_version: TDS protocol version to use.\n"
    ":type tds_version: string\n"
    ":keyword use_datetime2: Whether to use datetime.datetime conversion compatible with DATETIME2\n"
    ":type use_datetime2: bool\n"
    ":keyword arraysize: the number of rows fetchmany fetches at a time. Default value: 1.\n"
    ":type arraysize: int\n";

// Without a value the handle is null and only the label is printed, as for the headings. A Python
// None is not a null handle, so it is printed as None. print itself adds the space between the two
// and the line end.
void print_line(py::handle print, py::handle buf, const char* label, py::handle value = py::handle()) {
    py::dict kw;
    kw["file"] = buf;
    py::object args = value ? py::object(py::make_tuple(py::str(label), value)) : py::object(py::make_tuple(py::str(label)));
    tarnis::steal(PyObject_Call(print.ptr(), args.ptr(), kw.ptr()));
}

// Builds the report by printing into an in-memory text buffer, then returns the buffer's content.
// An error in one of the look-ups ends the whole report, because nothing here catches it.
py::object version_info() {
    py::object platform = py::module_::import("platform");
    py::object sys = py::module_::import("sys");
    py::object io = py::module_::import("io");
    py::object buf = tarnis::call_method(io, S(strs::StringIO));
    py::handle print = mod().builtin("print");
    print_line(print, buf, "System:");
    print_line(print, buf, "platform.system()       :", tarnis::call_method(platform, S(strs::system)));
    print_line(print, buf, "platform.architecture() :", tarnis::call_method(platform, S(strs::architecture)));
    // The C library line is left out on Windows.
    if (!tarnis::equal(tarnis::call_method(platform, S(strs::system)), py::str("Windows")))
        print_line(print, buf, "platform.libc_ver()     :", tarnis::call_method(platform, S(strs::libc_ver)));
    print_line(print, buf, "Python:");
    print_line(print, buf, "sys.version             :", tarnis::attr(sys, S(strs::version)));
    print_line(print, buf, "harrow:");
    print_line(print, buf, "VERSION            :", global(S(strs::VERSION)));
    print_line(print, buf, "version            :", global(S(strs::__version__)));
    print_line(print, buf, "full_version       :", global(S(strs::__full_version__)));
    // Calls this module's own get_dbversion, found by name. It forwards to the _harrowlink
    // function that is called directly further down.
    print_line(print, buf, "dbversion          :", tarnis::call(global(S(strs::get_dbversion))));
    py::object lk = link();
    print_line(print, buf, "_harrowlink:");
    print_line(print, buf, "VERSION            :", tarnis::attr(lk, S(strs::VERSION)));
    print_line(print, buf, "version            :", tarnis::attr(lk, S(strs::__version__)));
    print_line(print, buf, "full_version       :", tarnis::attr(lk, S(strs::__full_version__)));
    print_line(print, buf, "dbversion          :", tarnis::call_method(lk, S(strs::get_dbversion)));
    print_line(print, buf, "login_timeout      :", tarnis::attr(lk, S(strs::login_timeout)));
    print_line(print, buf, "min_error_severity :", tarnis::attr(lk, S(strs::min_error_severity)));
    // The text must be fetched before close, because a closed StringIO refuses getvalue.
    py::object text = tarnis::call_method(buf, S(strs::getvalue));
    tarnis::call_method(buf, S(strs::close));
    return text;
}

// Cuts fields start up to, but not including, stop from the local time of ticks and passes them to
// the named class. The fields run year, month, day, hour, minute, second, so 0 to 3 suits Date, 3
// to 6 Time and 0 to 6 Timestamp. A local time of 2024-05-06 07:08:09 gives Date(2024, 5, 6) and
// Time(7, 8, 9). Fractions of a second are lost.
py::object from_ticks(py::handle cls_name, py::handle ticks, Py_ssize_t start, Py_ssize_t stop) {
    py::object cls = global(cls_name);
    py::object tm = tarnis::call_method(global(S(strs::time)), S(strs::localtime), ticks);
    py::object part = tarnis::steal(PySequence_GetSlice(tm.ptr(), start, stop));
    // PyObject_Call requires a real tuple for its arguments, so the slice is converted whatever
    // sequence type it has.
    py::object args = tarnis::steal(PySequence_Tuple(part.ptr()));
    return tarnis::steal(PyObject_Call(cls.ptr(), args.ptr(), nullptr));
}

}  // namespace

void bind_module_functions(tarnis::Module& m) {
    // The default port is text, not a number, and is handed to _harrowlink as given.
    m.def_function(
        "connect(server='.', user=None, password=None, database='', timeout=0, login_timeout=60, charset='UTF-8', "
        "as_dict=False, host='', appname=None, port='1433', encryption=None, read_only=False, conn_properties=None, "
        "autocommit=False, tds_version=None, use_datetime2=False, arraysize=1)",
        connect, kConnectDoc);
    // The _harrowlink module is looked up at each call, so nothing is cached at load.
    m.def_function("get_max_connections()",
                   []() -> py::object { return tarnis::call_method(link(), S(strs::get_max_connections)); },
                   "Get the maximum number of simultaneous connections harrow will open\nto the server.");
    m.def_function("set_max_connections(limit)", [](py::handle limit) -> py::object {
        py::object n = tarnis::borrow(limit.ptr());
        if (!PyLong_Check(limit.ptr())) {
            // Requires a number-like type, which is stricter than int(): 2.7 is taken as 2, but
            // the text "5" raises TypeError because str has no nb_int.
            if (!Py_TYPE(limit.ptr())->tp_as_number || !Py_TYPE(limit.ptr())->tp_as_number->nb_int)
                tarnis::raise(PyExc_TypeError, "an integer is required");
            n = tarnis::steal(PyNumber_Long(limit.ptr()));
        }
        // Narrows to a C int before _harrowlink is called, which then receives a new plain Python
        // int instead of the caller's object.
        int v = tarnis::to_int(n);
        tarnis::call_method(link(), S(strs::set_max_connections), py::int_(v));
        return py::none();
    }, "Set maximum simultaneous connections db-lib will open to the server.\n\n:param limit: the connection limit\n:type limit: int");
    py::object dbversion = m.def_function(
        "get_dbversion()", []() -> py::object { return tarnis::call_method(link(), S(strs::get_dbversion)); },
        "Return string representing the version of db-lib.");
    // The same function object under a second name, so both names behave alike.
    m.set("get_freetds_version", dbversion);
    m.def_function("version_info()", version_info,
                   "Returns string with version information about harrow, FreeTDS, Python and OS.");
}

// The functions are created under the names lambda1 to lambda3 and reach users only through the
// names set here. Each passes its own field range to from_ticks.
void bind_tick_constructors(tarnis::Module& m) {
    m.set("DateFromTicks", m.function("lambda1(ticks)", "",
                                      [](py::handle t) { return from_ticks(S(strs::Date), t, 0, 3); }));
    m.set("TimeFromTicks", m.function("lambda2(ticks)", "",
                                      [](py::handle t) { return from_ticks(S(strs::Time), t, 3, 6); }));
    m.set("TimestampFromTicks", m.function("lambda3(ticks)", "",
                                           [](py::handle t) { return from_ticks(S(strs::Timestamp), t, 0, 6); }));
}

}  // namespace harrow
