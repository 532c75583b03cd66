// Server messages and DB-Library errors: the two handlers, last-message records and the check functions.
#include "dblib.h"
#include "tarnis/guard.h"

#include <cstdio>
#include <cstring>

namespace harrowlink {

namespace {
// The connection being opened on this thread.
thread_local Conn* opening_conn = nullptr;
}  // namespace

// prev_ takes the old value before the body overwrites opening_conn, so scopes on one thread can
// nest: when an inner one ends, diagnostics go to the outer connection's record again. The pointer
// is not owned, so the connection must outlive the scope.
OpeningScope::OpeningScope(Conn* c) : prev_(opening_conn) { opening_conn = c; }
OpeningScope::~OpeningScope() { opening_conn = prev_; }

py::object make_database_exception(const MsgRecord& r, py::handle text);

namespace {

// dest must have room for kMsgSize bytes. A longer text is cut and still ends in NUL: of 9000
// bytes the first 8191 are kept. A null src gives an empty text. src must not overlap dest, which
// snprintf does not allow.
void copy_text(char* dest, const char* src) {
    std::snprintf(dest, kMsgSize, "%s", src ? src : "");
}

// Where a diagnostic for this handle is stored: its connection, the
// connection this thread is opening, or the module record.
MsgRecord& record_for(Conn* found) {
    // The order decides: a listed owner of the handle wins over a connection being opened on this
    // thread, so a message for another open connection that arrives meanwhile does not land in the
    // wrong record.
    if (found) return found->msg;
    if (opening_conn) return opening_conn->msg;
    return st().module_last_msg;
}

// The interpreter lock for a callback from DB-Library on any thread; none
// is taken while the interpreter shuts down and this thread does not hold it.
struct CallbackLock {
    // Decided once, so the destructor releases exactly what the constructor took. It is false only
    // when the interpreter is finalizing and this thread does not hold the lock; a handler must
    // test it before touching any Python object. PyGILState_Ensure also works when the thread
    // holds the lock already, as when run_deferred calls the handlers.
    bool ok;
    PyGILState_STATE state{};
    CallbackLock() : ok(!(Py_IsFinalizing() && !PyGILState_Check())) {
        if (ok) state = PyGILState_Ensure();
    }
    ~CallbackLock() {
        if (ok) PyGILState_Release(state);
    }
};

}  // namespace

// None selects the module record. Anything else is cast without a check, so the caller must pass
// an MSSQLConnection or an instance of a subclass.
MsgRecord& record_of(py::handle conn) {
    if (conn.is_none()) return st().module_last_msg;
    return reinterpret_cast<Conn*>(conn.ptr())->msg;
}

void clr_err(py::handle conn) { clear_record(record_of(conn)); }

void raise_database(py::handle conn) {
    tarnis::traced("harrow._harrowlink.raise_MSSQLDatabaseException", [&] {
        MsgRecord& r = record_of(conn);
        // The exception is built from the record while it is still filled: clr_err below empties
        // it. An empty text, as after a failure that left no diagnostic, becomes "Unknown error".
        py::bytes text = r.str[0] ? py::bytes(r.str) : py::bytes("Unknown error");
        py::object exc = make_database_exception(r, text);
        // The pending results are cancelled before the error is raised, so the connection can take
        // another command. -1 means that the cancel itself failed with a Python exception, which
        // then goes out in place of the database error, and the record is not cleared here.
        if (db_cancel(conn) == -1) throw py::error_already_set();
        clr_err(conn);
        PyErr_SetObject(st().exc_database, exc.ptr());
        throw py::error_already_set();
    });
    throw py::error_already_set();
}

namespace {

// Keeps the module dictionary's own entry min_error_severity (and its value, when it is a small exact int)
// while the state's guard on the entry holds; without an entry of its own it is looked up each time.
void decide_min_error_severity() {
    tarnis::Decision<State::KeptSeverity>& decision = st().min_error_severity;
    // The order is begin, note the entry, read it, seal: the value is sealed only once it is
    // complete. Callers test holds() afterwards and do not count on the decision having taken
    // effect.
    tarnis::Guard::Ticket ticket = decision.begin();
    decision.notes().entry(mod().dict.ptr(), S(strs::min_error_severity).ptr());
    State::KeptSeverity kept;
    // The reference is borrowed and may be used only while the guard on the entry holds. Null
    // without an error set means that the module has no such entry; null with one is a failed
    // look-up and is thrown.
    kept.own = PyDict_GetItemWithError(mod().dict.ptr(), S(strs::min_error_severity).ptr());
    if (!kept.own && PyErr_Occurred()) throw py::error_already_set();
    if (kept.own) {
        // An int is immutable: its value holds while the entry does.
        PyLongObject* l = reinterpret_cast<PyLongObject*>(kept.own);
        // Exact ints only: a bool or another subclass of int may compare in its own way and is
        // left to maybe_raise. With small false, below_min_error_severity answers false, so the
        // caller takes the full check.
        kept.small = PyLong_CheckExact(kept.own) && PyUnstable_Long_IsCompact(l);
        if (kept.small) kept.value = PyUnstable_Long_CompactValue(l);
    }
    decision.seal(ticket, kept);
}

// The value global() gives for min_error_severity.
py::object min_error_severity() {
    const tarnis::Decision<State::KeptSeverity>& decision = st().min_error_severity;
    if (!decision.holds()) {
        decide_min_error_severity();
        // A decision that does not hold even when just made is not used, not even once: its
        // pointer is borrowed, and the entry may have changed.
        if (!decision.holds()) return global(S(strs::min_error_severity));
    }
    if (decision.value().own) return tarnis::borrow(decision.value().own);
    return global(S(strs::min_error_severity));
}

}  // namespace

// Makes the first decision ahead of use, so that below_min_error_severity can answer without
// waiting for a first call of maybe_raise.
void watch_min_error_severity(tarnis::Module&) { decide_min_error_severity(); }

void maybe_raise(py::handle conn) {
    tarnis::traced("harrow._harrowlink.maybe_raise_MSSQLDatabaseException", [&] {
        int32_t severity = record_of(conn).severity;
        py::object threshold = min_error_severity();
        // A plain int threshold is compared in C: this check runs for every row.
        if (PyLong_CheckExact(threshold.ptr()) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(threshold.ptr()))) {
            Py_ssize_t t = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(threshold.ptr()));
            // Reaching the threshold is enough to raise: with a threshold of 6, severity 5 returns
            // and 6 raises. A cleared record has severity 0, so a threshold of 0 raises even
            // without a diagnostic, with the text "Unknown error".
            if (severity < t) return;
            raise_database(conn);
        }
        if (PyLong_CheckExact(threshold.ptr())) {
            // Ints too large for the compact form come here. Overflow gives the side on which the
            // threshold lies outside long long: 2**70 sets it to 1, no severity reaches that, and
            // the check returns; -2**70 sets it to -1, and the check raises.
            int overflow = 0;
            long long t = PyLong_AsLongLongAndOverflow(threshold.ptr(), &overflow);
            if (overflow > 0 || (overflow == 0 && severity < t)) return;
            if (overflow < 0 || severity >= t) raise_database(conn);
        }
        // Any other type is compared by Python's own rules, which may run Python code and may
        // fail. With a threshold of 10.5, severity 10 returns and 11 raises.
        if (tarnis::check(PyObject_RichCompareBool(py::int_(severity).ptr(), threshold.ptr(), Py_LT))) return;
        raise_database(conn);
    });
}

void check_and_raise(RETCODE rtc, py::handle conn) {
    tarnis::traced("harrow._harrowlink.check_and_raise", [&] { maybe_raise(conn); });
}

void check_cancel_and_raise(RETCODE rtc, py::handle conn) {
    tarnis::traced("harrow._harrowlink.check_cancel_and_raise", [&] {
        // FAIL raises whatever the recorded severity is, even below the threshold or with an empty
        // record. For other codes the record alone decides, through maybe_raise.
        if (rtc == FAIL) {
            if (db_cancel(conn) == -1) throw py::error_already_set();
            raise_database(conn);
        }
        maybe_raise(conn);
    });
}

void assert_connected(py::handle conn) {
    tarnis::traced("harrow._harrowlink.assert_connected", [&] {
        log("_harrowlink.assert_connected()");
        // The exact type's property reads the field; a subclass may redefine it.
        bool connected = Py_TYPE(conn.ptr()) == st().conn_type ? reinterpret_cast<Conn*>(conn.ptr())->connected != 0
                                                          : tarnis::truth(tarnis::attr(conn, S(strs::connected)));
        if (!connected) raise_driver("Not connected to any MS SQL server");
    });
}

namespace {

int handle_error(DBPROCESS* dbproc, int severity, int dberr, int oserr, const char* dberrstr, const char* oserrstr) {
    CallbackLock gil;
    if (!gil.ok) return INT_CANCEL;
    // DB-Library's C frames lie between this handler and the code that called the library, and no
    // C++ exception may pass through them. Both catch clauses therefore report the error as
    // unraisable, and the handler still gives DB-Library an answer.
    try {
        // DB-Library reports text it could not convert, and goes on with a
        // shortened or changed value, at a severity that is usually ignored.
        if (dberr == SYBEICONVIU || dberr == SYBEICONVAVAIL || dberr == SYBEICONVI)
            if (Conn* found = find_connection(dbproc)) found->text_damaged = true;
        // This must stay below the conversion check: a low severity returns here, and
        // text_damaged, which refuse_damaged_text relies on, would otherwise not be set for it.
        int min_severity = tarnis::to_int(global(S(strs::min_error_severity)));
        if (severity < min_severity) return INT_CANCEL;
        const char* dbtext = dberrstr ? dberrstr : "";
        const char* ostext = oserrstr ? oserrstr : "";
        if (st().debug_logging == 1 || st().debug_error_logging == 1) {
            std::fprintf(stderr,
                         "\n*** err_handler(dbproc = %p, severity = %d,  dberr = %d, oserr = %d, dberrstr = '%s',  "
                         "oserrstr = '%s'); DBDEAD(dbproc) = %d\n",
                         static_cast<void*>(dbproc), severity, dberr, oserr, dbtext, ostext, lib::dead(dbproc) ? 1 : 0);
            std::fprintf(stderr, "*** previous max severity = %d\n\n", st().module_last_msg.severity);
        }
        Conn* found = find_connection(dbproc);
        if (found && lib::dead(dbproc)) {
            log("+++ [FIX:1018] err_handler: dbproc is dead; killing conn...\n");
            // The call goes by name, so a subclass's mark_disconnected is the one that runs. keep
            // holds the connection alive during it, and the scope makes Busy refuse operations
            // that the callback starts on this connection.
            py::object keep = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(found));
            CallbackScope scope(found);
            tarnis::call_method(keep, S(strs::mark_disconnected));
        }
        MsgRecord& r = record_for(found);
        // The numbers belong to the most severe error, while the text below grows with every error
        // that passes the threshold. After severity 9 and then 5, the record keeps the number of
        // the first and the texts of both.
        if (severity > r.severity) {
            r.severity = severity;
            r.no = dberr;
            r.state = oserr;
        }
        // The new text starts with the old one, and snprintf may not read from the buffer it
        // writes to, so it is put together here and copied back. Both steps are bounded by
        // kMsgSize: once the record is full, later errors add nothing.
        char work[kMsgSize];
        if (oserr != DBNOERR && oserr != 0) {
            const char* form = severity == kExComm
                                   ? "%sDB-Lib error message %d, severity %d:\n%s\nNet-Lib error during %s (%d)\n"
                                   : "%sDB-Lib error message %d, severity %d:\n%s\nOperating System error during %s (%d)\n";
            std::snprintf(work, sizeof work, form, r.str, dberr, severity, dbtext, ostext, oserr);
        } else {
            std::snprintf(work, sizeof work, "%sDB-Lib error message %d, severity %d:\n%s\n", r.str, dberr, severity,
                          dbtext);
        }
        copy_text(r.str, work);
    } catch (py::error_already_set& e) {
        tarnis::report_unraisable(e, "harrow._harrowlink.err_handler");
    } catch (...) {
        tarnis::set_error_from_current_exception();
        tarnis::report_unraisable("harrow._harrowlink.err_handler");
    }
    // Never INT_EXIT: DB-Library would end the process.
    return INT_CANCEL;
}

int handle_message(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity, const char* msgtext,
                   const char* srvname, const char* procname, int line) {
    CallbackLock gil;
    if (!gil.ok) return 0;
    try {
        // Read before the connection's handler runs, so a handler that changes min_error_severity
        // affects the next message and not this one.
        int min_severity = tarnis::to_int(global(S(strs::min_error_severity)));
        const char* text = msgtext ? msgtext : "";
        const char* srv = srvname ? srvname : "";
        const char* proc = procname ? procname : "";
        if (st().debug_logging == 1) {
            std::fprintf(stderr,
                         "\n+++ msg_handler(dbproc = %p, msgno = %d, msgstate = %d, severity = %d, msgtext = '%s', "
                         "srvname = '%s', procname = '%s', line = %d)\n",
                         static_cast<void*>(dbproc), static_cast<int>(msgno), msgstate, severity, text, srv, proc, line);
            std::fprintf(stderr, "+++ previous max severity = %d\n\n", st().module_last_msg.severity);
        }
        Conn* found = find_connection(dbproc);
        if (found && !found->msghandler.is_none()) {
            py::object keep = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(found));
            // The handler is called for every severity, before the threshold is applied. The local
            // reference keeps it alive if it replaces itself through set_msghandler while it runs.
            // If it raises, the exception is reported as unraisable and the message is not
            // recorded.
            py::object handler = found->msghandler;
            CallbackScope scope(found);
            handler(py::int_(msgstate), py::int_(severity), py::bytes(srv), py::bytes(proc), py::int_(line),
                    py::bytes(text));
        }
        if (severity < min_severity) return INT_CANCEL;
        MsgRecord& r = record_for(found);
        // Unlike handle_error, this replaces the text instead of adding to it. Of two messages of
        // severity 16 the first stays; a later one of 18 takes over the whole record.
        if (severity > r.severity) {
            r.severity = severity;
            r.no = msgno;
            r.state = msgstate;
            r.line = line;
            copy_text(r.str, text);
            copy_text(r.srv, srv);
            copy_text(r.proc, proc);
        }
    } catch (py::error_already_set& e) {
        tarnis::report_unraisable(e, "harrow._harrowlink.msg_handler");
    } catch (...) {
        tarnis::set_error_from_current_exception();
        tarnis::report_unraisable("harrow._harrowlink.msg_handler");
    }
    return 0;
}

// A std::string cannot tell a null text from an empty one, so the flag kept beside it does. The
// pointer is valid only as long as the DeferredCall that owns the string.
const char* text_of(const std::string& s, bool has) { return has ? s.c_str() : nullptr; }

}  // namespace

// While rows are read ahead the calls wait for the row code they came with
// (row_batch.cpp); the error handler's answer is INT_CANCEL in every case.
int err_handler(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr, char* oserrstr) {
    // The timeout that a stop of a read ahead makes DB-Library report (interrupt.cpp) is no error of the
    // connection's: it only says how the read ends.
    if (dberr == SYBETIME)
        if (ReadAhead* read = current_read())
            if (int answer = read->interrupted_timeout_answer(dbproc)) return answer;
    // For an error, a, b and c are severity, dberr and oserr, and d is unused. run_deferred passes
    // them on by position, so the two must change together.
    DeferredCall call{true, severity, dberr, oserr, 0, {}, {}, {}, dberrstr != nullptr, oserrstr != nullptr, false,
                      dbproc};
    if (defer_call(dbproc, call, dberrstr, oserrstr, nullptr)) return INT_CANCEL;
    return handle_error(dbproc, severity, dberr, oserr, dberrstr, oserrstr);
}

int msg_handler(DBPROCESS* dbproc, DBINT msgno, int msgstate, int severity, char* msgtext, char* srvname,
                char* procname, int line) {
    // For a message, a, b, c and d are msgno, msgstate, severity and line: severity is third here
    // but first for an error.
    DeferredCall call{false, static_cast<int>(msgno), msgstate, severity, line, {}, {}, {},
                      msgtext != nullptr, srvname != nullptr, procname != nullptr, dbproc};
    if (defer_call(dbproc, call, msgtext, srvname, procname)) return 0;
    return handle_message(dbproc, msgno, msgstate, severity, msgtext, srvname, procname, line);
}

// The handlers' answers are dropped: DB-Library got its answer when the call was kept.
void run_deferred(const DeferredCall& call) {
    DBPROCESS* dbproc = call.handle;
    if (call.is_error)
        handle_error(dbproc, call.a, call.b, call.c, text_of(call.s1, call.has1), text_of(call.s2, call.has2));
    else
        handle_message(dbproc, call.a, call.b, call.c, text_of(call.s1, call.has1), text_of(call.s2, call.has2),
                       text_of(call.s3, call.has3), call.d);
}

void init_harrowlink() {
    // dbinit has to succeed before any other DB-Library call. The two handlers are set for the
    // whole process and not per handle, which is why each call looks up its connection by handle.
    if (dbinit() == FAIL) raise_driver("dbinit() failed");
    dberrhandle(err_handler);
    dbmsghandle(msg_handler);
}

py::object set_msghandler(Conn* c, py::handle handler) {
    // None turns the handler off. Whether the object can be called is not checked here; that shows
    // only when a message arrives.
    c->msghandler = py::reinterpret_borrow<py::object>(handler);
    return py::none();
}

void bind_message_methods(tarnis::TypeBuilder<Conn>& t) {
    st().specs.set_msghandler = t.method(
        "set_msghandler(self, handler)", [](Conn* c, tarnis::Call& a) { return set_msghandler(c, a[1]); },
        "\n        set_msghandler(handler) -- set the msghandler for the connection\n\n"
        "        This function allows setting a msghandler for the connection to\n"
        "        allow a client to gain access to the messages returned from the\n"
        "        server.\n        ");
}

void bind_message_functions(tarnis::Module& m) {
    m.def_function(
        "test_err_handler(connection, severity, dberr, oserr, dberrstr, oserrstr)",
        [](py::handle connection, py::handle severity, py::handle dberr, py::handle oserr, py::handle dberrstr,
           py::handle oserrstr) -> py::object {
            int sev = tarnis::to_int(severity), err = tarnis::to_int(dberr), os = tarnis::to_int(oserr);
            // s1 and s2 own the bytes that t1 and t2 point into, so they must live until
            // err_handler has returned. An empty string or None is passed on as a null pointer.
            py::object s1, s2;
            if (tarnis::truth(dberrstr)) s1 = dberrstr.attr("encode")("UTF-8");
            if (tarnis::truth(oserrstr)) s2 = oserrstr.attr("encode")("UTF-8");
            // record_of and the cast below trust the type, so it is checked before either of them.
            if (!connection.is_none() && !PyObject_TypeCheck(connection.ptr(), st().conn_type))
                tarnis::raise(PyExc_TypeError, "Argument 'connection' has incorrect type (expected %s, got %s)",
                              st().conn_type->tp_name, Py_TYPE(connection.ptr())->tp_name);
            DBPROCESS* proc = connection.is_none() ? nullptr : reinterpret_cast<Conn*>(connection.ptr())->dbproc;
            char* t1 = s1 ? const_cast<char*>(PyBytes_AsString(s1.ptr())) : nullptr;
            char* t2 = s2 ? const_cast<char*>(PyBytes_AsString(s2.ptr())) : nullptr;
            if ((s1 && !t1) || (s2 && !t2)) throw py::error_already_set();
            int rc = err_handler(proc, sev, err, os, t1, t2);
            MsgRecord& r = record_of(connection);
            // The tuple copies the record before clr_err empties it; clearing it keeps one test's
            // error out of the next result.
            py::tuple out = py::make_tuple(rc, py::bytes(r.str), r.no, r.severity, r.state);
            clr_err(connection);
            return out;
        },
        "\n    Expose err_handler function and its side effects to facilitate testing.\n    ");
}

}  // namespace harrowlink
