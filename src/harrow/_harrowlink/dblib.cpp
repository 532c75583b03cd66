// Shared helpers of the module: the debug trace, module globals, the busy guard and the column readers.
#include "dblib.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace harrowlink {


void log_line(const char* msg) {
    std::fprintf(stderr, "+++ %s\n", msg);
}

void raise_driver(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyObject* text = PyUnicode_FromFormatV(fmt, ap);
    va_end(ap);
    // A null text means the formatting itself failed with an error already set, and that error is
    // thrown instead.
    if (!text) throw py::error_already_set();
    PyErr_SetObject(st().exc_driver, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

void Busy::refuse(const Conn* c) { raise_driver("%s", busy_reason(c)); }

Busy::Busy(Conn* c) : Busy(c, KeepReading{}) {}

void refuse_nul(py::handle bytes, const char* what) {
    // Searches the full length of the bytes object, because code taking a C string would stop at
    // the first NUL.
    if (std::memchr(PyBytes_AS_STRING(bytes.ptr()), 0, PyBytes_GET_SIZE(bytes.ptr())))
        tarnis::raise(PyExc_ValueError, "%s contains a NUL character", what);
}

namespace {
DBPROCESS* open_handle(Conn* c) {
    if (!c->dbproc) raise_driver("Not connected to any MS SQL server");
    return c->dbproc;
}
}  // namespace

DBPROCESS* handle_of(Conn* c) {
    open_handle(c);
    settle_reader(c);
    return c->dbproc;
}

DBPROCESS* handle_beside_read(Conn* c) {
    open_handle(c);
    reading_ahead(c);
    return c->dbproc;
}

DBPROCESS* handle_for_request(Conn* c) {
    // Cancels a read still running ahead before the handle is taken for a new request. With no
    // connection the test is skipped and handle_of raises the error.
    if (c->dbproc && reading_ahead(c)) {
        py::handle self(reinterpret_cast<PyObject*>(c));
        check_and_raise(db_cancel(self), self);
    }
    return handle_of(c);
}

namespace lib {

Column read_column(DBPROCESS* p, int row_code, int col) {
    // Any code other than REG_ROW is the id of a compute row, which DB-Library serves through the
    // dbadata family.
    if (row_code == REG_ROW) return Column{dbdata(p, col), dbcoltype(p, col), dbdatlen(p, col)};
    return Column{dbadata(p, row_code, col), dbalttype(p, row_code, col), dbadlen(p, row_code, col)};
}

}  // namespace lib
}  // namespace harrowlink
