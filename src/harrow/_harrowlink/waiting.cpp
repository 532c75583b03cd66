// Sending a command and waiting for its reply (with the wait callback), and cancelling pending results.
#include "dblib.h"

namespace harrowlink {

RETCODE db_sqlok(Conn* c) {
    return tarnis::traced("harrow._harrowlink.db_sqlok", [&]() -> RETCODE {
        py::object callback = global(S(strs::wait_callback));
        if (tarnis::truth(callback)) {
            int fd = lib::iordesc(c->dbproc);
            CallbackScope scope(c);
            tarnis::call(callback, py::int_(fd));
        }
        look_at_reply(c);
        return lib::sqlok(c->dbproc);
    });
}

RETCODE db_sqlexec(Conn* c) {
    RETCODE rtc = lib::sqlsend(c->dbproc);
    if (rtc != SUCCEED) return rtc;
    return tarnis::traced("harrow._harrowlink.db_sqlexec", [&] { return db_sqlok(c); });
}

py::object conn_cancel(Conn* c, bool skip_dispatch) {
    py::handle self(reinterpret_cast<PyObject*>(c));
    if (!skip_dispatch) {
        py::object ov = tarnis::find_override(self, st().conn_type, S(strs::cancel), st().specs.cancel);
        if (ov) return ov();
    }
    return tarnis::traced("harrow._harrowlink.MSSQLConnection.cancel", [&] {
        log("_harrowlink.MSSQLConnection.cancel()");
        Busy busy(c);
        assert_connected(self);
        clr_err(self);
        RETCODE rtc = db_cancel(self);
        check_and_raise(rtc, self);
        return py::object(py::none());
    });
}

void bind_wait_functions(tarnis::Module& m) {
    m.set("wait_callback", py::none());
    m.def_function("set_wait_callback(a_callable)", [](py::handle f) { mod().set("wait_callback", f); });
}

void bind_cancel_method(tarnis::TypeBuilder<Conn>& t) {
    st().specs.cancel = t.method(
        "cancel(self)", [](Conn* c, tarnis::Call&) { return conn_cancel(c, true); },
        "\n        cancel() -- cancel all pending results.\n\n"
        "        This function cancels all pending results from the last SQL operation.\n"
        "        It can be called more than once in a row. No exception is raised in\n        this case.\n        ");
}

}  // namespace harrowlink
