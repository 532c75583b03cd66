// Module functions around connections: connect, the connection limit, the library version, ensure_bytes.
#include "dblib.h"

#include <cstring>

namespace harrowlink {

// A value with a decode method, such as bytes, is decoded and encoded again with the same
// encoding, so bytes that are invalid in it raise here. A str has no decode and is encoded
// directly.
py::object ensure_bytes(py::handle s, py::handle encoding) {
    return tarnis::traced("harrow._harrowlink.ensure_bytes", [&]() -> py::object {
        py::object out;
        PyObject* decode = nullptr;
        // Returns 0 and leaves decode null when the attribute is missing. An AttributeError is
        // cleared and also ends in the encode path; other errors are passed on.
        if (PyObject_GetOptionalAttr(s.ptr(), py::str("decode").ptr(), &decode) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        if (decode) {
            py::object d = py::reinterpret_steal<py::object>(decode);
            out = d(encoding).attr("encode")(encoding);
        } else {
            out = s.attr("encode")(encoding);
        }
        // The check is exact: a subclass of bytes is refused, while None passes through.
        if (!out.is_none() && !PyBytes_CheckExact(out.ptr()))
            tarnis::raise(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(out.ptr())->tp_name);
        return out;
    });
}

void bind_module_functions(tarnis::Module& m) {
    m.def_function("connect(*args, **kwargs)", [](py::handle args, py::handle kwargs) -> py::object {
        py::dict kw;
        // The type is called with a fresh dict, so the caller's own is left alone; None becomes an
        // empty one.
        if (!kwargs.is_none()) kw = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
        return tarnis::steal(PyObject_Call(reinterpret_cast<PyObject*>(st().conn_type), args.ptr(), kw.ptr()));
    });
    m.def_function(
        "get_max_connections()", []() -> py::object { return py::int_(dbgetmaxprocs()); },
        "\n    Get maximum simultaneous connections db-lib will open to the server.\n    ");
    m.def_function(
        "set_max_connections(limit)",
        [](py::handle limit) {
            // The limit belongs to DB-Library as a whole, not to one connection.
            int n = tarnis::to_int(limit);
            dbsetmaxprocs(n);
        },
        "\n    Set maximum simultaneous connections db-lib will open to the server.\n\n"
        "    :param limit: the connection limit\n    :type limit: int\n    ");
    m.def_function(
        "get_dbversion()",
        []() -> py::object {
            const char* v = dbversion();
            return tarnis::steal(PyUnicode_DecodeASCII(v, std::strlen(v), nullptr));
        },
        "\n    Return string representing the version of db-lib.\n    ");
}

}  // namespace harrowlink
