// Opening a connection: the login record, the server text, the open itself, the SET batch and select_db.
#include "dblib.h"

#include <cstring>

namespace harrowlink {


namespace {

// Sent as one batch when conn_properties is None. A caller who passes a value replaces the whole
// text, and an empty value sends no batch.
constexpr const char* kDefaultProperties =
    "SET ARITHABORT ON;SET CONCAT_NULL_YIELDS_NULL ON;SET ANSI_NULLS ON;SET ANSI_NULL_DFLT_ON ON;SET ANSI_PADDING "
    "ON;SET ANSI_WARNINGS ON;SET ANSI_NULL_DFLT_ON ON;SET CURSOR_CLOSE_ON_COMMIT ON;SET QUOTED_IDENTIFIER ON;SET "
    "TEXTSIZE 2147483647;";

// Compares with Python equality against strings, so "7.4" matches but the float 7.4 does not and
// ends in the exception. "8.0" is another spelling of "7.1" and gives the same constant.
int tds_ver_str_to_constant(py::handle v) {
    return tarnis::traced("harrow._harrowlink._tds_ver_str_to_constant", [&]() -> int {
        struct { const char* text; int code; } table[] = {{"4.2", DBVERSION_42}, {"7.0", DBVERSION_70},
                                                         {"7.1", DBVERSION_71}, {"8.0", DBVERSION_71},
                                                         {"7.2", DBVERSION_72}, {"7.3", DBVERSION_73},
                                                         {"7.4", DBVERSION_74}};
        for (auto& e : table)
            if (tarnis::check(PyObject_RichCompareBool(v.ptr(), py::str(e.text).ptr(), Py_EQ))) return e.code;
        // The value is wrapped in a tuple so that a tuple passed as version is printed as one item
        // instead of being taken as several format arguments.
        py::object msg = tarnis::steal(PyUnicode_Format(py::str("unrecognized tds version: %s").ptr(),
                                                        py::make_tuple(v).ptr()));
        PyErr_SetObject(st().exc_base, msg.ptr());
        throw py::error_already_set();
    });
}

// The login record, freed on every way out.
struct Login {
    LOGINREC* rec = dblogin();
    ~Login() {
        if (rec) dbloginfree(rec);
    }
    // Lets go of the record before the scope ends. Setting rec to null keeps the destructor from
    // freeing it a second time.
    void free() {
        if (rec) dbloginfree(rec);
        rec = nullptr;
    }
};

// The returned object owns the characters. Where a call below uses it as a temporary, the pointer
// is valid until that full expression ends, so it must not be stored without keeping the bytes
// object.
py::bytes utf8(py::handle v) {
    py::object b = v.attr("encode")("utf-8");
    if (!PyBytes_Check(b.ptr())) tarnis::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(b.ptr())->tp_name);
    return py::reinterpret_borrow<py::bytes>(b);
}

// Builds the text given to the open. With port 1433, "db1" becomes "db1:1433", "." becomes
// "localhost:1433", "db1:1500" stays as it is, and ".\SQL" becomes "localhost\SQL". A named
// instance gets no port, and a trailing backslash with nothing after it counts as no instance.
py::str server_text(py::handle server_in, py::handle port) {
    py::str server = py::str(server_in);
    py::str instance("");
    if (tarnis::truth(server.attr("__contains__")("\\"))) {
        PyObject* parts[2];
        // Exactly two parts are expected, so a name with two backslashes is an error. `keep` holds
        // the sequence while its parts are taken over.
        py::object keep = tarnis::unpack_sequence(server.attr("split")("\\"), 2, parts);
        server = py::reinterpret_borrow<py::str>(parts[0]);
        instance = py::reinterpret_borrow<py::str>(parts[1]);
    }
    if (server.equal(py::str(".")) || server.equal(py::str("(local)"))) server = py::str("localhost");
    if (tarnis::truth(instance)) server = py::str(server + py::str("\\") + instance);
    if (!tarnis::truth(server.attr("__contains__")(":")) && !tarnis::truth(instance))
        server = py::str(server + py::str(":") + py::str(port));
    return server;
}

// Arguments that can be refused early are checked before a login record exists. The connection is
// then listed, opened, given its SET batch and switched to its database. A failure up to the open
// only has to unlist it; a later one has to close it.
void init(Conn* c, tarnis::Call& a) {
    py::handle self = a[0];
    py::handle server = a[1], user = a[2], password = a[3], charset = a[4], database = a[5], appname = a[6],
               port = a[7], tds_version = a[8], encryption = a[9], read_only = a[10], use_datetime2 = a[11],
               conn_properties = a[12];
    log("_harrowlink.MSSQLConnection.__init__()");
    if (!use_datetime2.is_none() && !PyBool_Check(use_datetime2.ptr()))
        tarnis::raise(PyExc_TypeError, "Expected bool, got %.200s", Py_TYPE(use_datetime2.ptr())->tp_name);
    c->use_datetime2 = py::reinterpret_borrow<py::object>(use_datetime2);
    py::object encryption_bytes;
    if (!encryption.is_none()) {
        // Membership is by string equality, so "require" is accepted and "Require" is refused.
        if (!tarnis::check(PySequence_Contains(st().encryption_levels, encryption.ptr()))) {
            py::str levels = py::str(py::handle(st().encryption_levels));
            tarnis::raise(PyExc_ValueError, "'encryption' option should be one of %U or None.", levels.ptr());
        }
        encryption_bytes = encryption.attr("encode")("ascii");
        if (!PyBytes_Check(encryption_bytes.ptr()))
            tarnis::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encryption_bytes.ptr())->tp_name);
    }
    py::bytes server_bytes = utf8(server_text(server, port));

    Login login;
    if (!login.rec) raise_driver("dblogin() failed");
    OpeningScope opening(c);
    clr_err(self);
    // None and an empty name both fall back to "harrow=" plus the full version, which gives
    // "harrow=2.4.6".
    py::object app = tarnis::truth(appname) ? py::reinterpret_borrow<py::object>(appname)
                                        : tarnis::steal(PyUnicode_Format(py::str("harrow=%s").ptr(),
                                                                         py::make_tuple(global(S(strs::__full_version__))).ptr()));
    dbsetlname(login.rec, PyBytes_AS_STRING(utf8(app).ptr()), DBSETAPP);
    // User and password are skipped only when None, so an empty string is still passed on. The
    // charset and database further down are skipped when empty too.
    if (!user.is_none()) dbsetlname(login.rec, PyBytes_AS_STRING(utf8(user).ptr()), DBSETUSER);
    if (!password.is_none()) dbsetlname(login.rec, PyBytes_AS_STRING(utf8(password).ptr()), DBSETPWD);
    if (!tds_version.is_none()) dbsetlversion(login.rec, static_cast<BYTE>(tds_ver_str_to_constant(tds_version)));
    if (encryption_bytes) {
        log("[FIX] applying requested FreeTDS encryption level\n");
        // A level the library refuses ends the attempt here, so no connection is opened with a
        // setting other than the one requested.
        if (dbsetlname(login.rec, PyBytes_AS_STRING(encryption_bytes.ptr()), DBSETENCRYPTION) != SUCCEED) {
            log("[FIX] failed to apply FreeTDS encryption level\n");
            login.free();
            raise_driver("DBSETLENCRYPTION() failed");
        }
    }
    if (tarnis::truth(charset)) {
        py::bytes cs = utf8(charset);
        // The buffer keeps its terminator: at most 99 bytes of name.
        std::snprintf(c->charset, kCharsetSize, "%s", PyBytes_AS_STRING(cs.ptr()));
        // Passes the stored copy, so the library and the connection object hold the same name even
        // if it was cut to fit.
        dbsetlname(login.rec, c->charset, DBSETCHARSET);
    }
    if (tarnis::truth(database)) dbsetlname(login.rec, PyBytes_AS_STRING(utf8(database).ptr()), DBSETDBNAME);
    if (tarnis::truth(read_only)) dbsetlbool(login.rec, 1, DBSETREADONLY);

    // From here until the open succeeds, each failing path has to call unlist_connection. Reading
    // login_timeout can fail as well, since Python code may have replaced or deleted the global,
    // hence its own try block.
    list_connection(c);
    try {
        lib::setlogintime(global_int(S(strs::login_timeout)));
    } catch (...) {
        unlist_connection(c);
        throw;
    }
    {
        Busy busy(c);
        c->dbproc = lib::open(login.rec, PyBytes_AS_STRING(server_bytes.ptr()));
    }
    // The open has finished with the record, so it is freed now and not kept through the setup
    // below.
    login.free();
    if (!c->dbproc) {
        log("_harrowlink.MSSQLConnection.__init__() -> dbopen() returned NULL");
        unlist_connection(c);
        // Login diagnostics of this attempt went to this connection's own record.
        maybe_raise(self);
        // Reached when maybe_raise found nothing to report, so a null handle still ends in an
        // exception.
        raise_driver("Connection to the database failed for an unknown reason.");
    }
    c->connected = 1;
    watch_interrupts(c->dbproc);
    // From here on a failure closes the connection again, so it is not left
    // open and listed with nobody able to reach it.
    try {
        // None selects the defaults. A str is tested for first because it is iterable too, and
        // joining it would put a space between its characters. The list ["SET A ON;", "SET B ON;"]
        // becomes "SET A ON; SET B ON;".
        py::object props = py::reinterpret_borrow<py::object>(conn_properties);
        if (props.is_none()) {
            props = py::str(kDefaultProperties);
        } else if (!PyUnicode_Check(props.ptr()) &&
                   tarnis::check(PyObject_IsInstance(props.ptr(), global(S(strs::Iterable)).ptr()))) {
            props = py::str(" ").attr("join")(props);
        }
        if (tarnis::truth(props)) {
            log("_harrowlink.MSSQLConnection.__init__() -> dbcmd() setting connection values");
            py::bytes text = utf8(props);
            Busy busy(c);
            lib::cmd(c->dbproc, PyBytes_AS_STRING(text.ptr()));
            RETCODE rtc = db_sqlexec(c);
            if (!rtc) raise_driver("Could not set connection properties");
        }
        // The SET batch leaves results and perhaps messages behind. Both are cleared before
        // select_db, so an error raised there is about the database and not about the batch.
        db_cancel(self);
        clr_err(self);
        if (tarnis::truth(database)) tarnis::call_method(self, S(strs::select_db), database);
    } catch (...) {
        // The inner rethrow turns whichever C++ exception arrived into a Python error. That error
        // is then taken off the thread, because the closing calls should not run with an exception
        // pending. Python errors from closing are dropped, and the first error is put back and
        // thrown, so the caller sees why the setup failed.
        PyObject* saved = nullptr;
        try {
            throw;
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (...) {
            tarnis::set_error_from_current_exception();
        }
        saved = PyErr_GetRaisedException();
        try {
            conn_close_internal(c);
            conn_mark_disconnected(c);
        } catch (py::error_already_set&) {
        }
        // Takes over the reference in `saved`, so nothing is released here.
        PyErr_SetRaisedException(saved);
        throw py::error_already_set();
    }
}

}  // namespace

void bind_opening(tarnis::TypeBuilder<Conn>& t) {
    // The parameter order is a contract with init, which reads the arguments by position: self is
    // a[0], server a[1], conn_properties a[12]. A new parameter has to be added in both places.
    t.init("__init__(self, server='localhost', user=None, password=None, charset='UTF-8', database='', appname=None, "
           "port='1433', tds_version=None, encryption=None, read_only=False, use_datetime2=False, "
           "conn_properties=None)",
           init);
    t.method(
        "select_db(self, dbname)",
        [](Conn* c, tarnis::Call& a) {
            log("_harrowlink.MSSQLConnection.select_db()");
            Busy busy(c);
            py::bytes name = utf8(a[1]);
            // The name goes on as a C string, which would end at an embedded NUL and select a
            // different database from the one given.
            refuse_nul(name, "database name");
            lib::use(handle_for_request(c), PyBytes_AS_STRING(name.ptr()));
        },
        "select_db(dbname) -- Select the current database.\n\n"
        "        This function selects the given database. An exception is raised on\n        failure.\n        ");
}

}  // namespace harrowlink
