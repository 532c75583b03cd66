// Generated output files: opened as new UTF-8 text files that replace what was at the path.
#include "kitbag.h"

#include <fcntl.h>

namespace kitbag {

namespace {

// OSError of the same kind, naming the path the caller asked for rather than
// the temporary file.
[[noreturn]] void raise_for_path(py::error_already_set& e, handle path) {
    if (!is(e, PyExc_OSError)) throw;
    object value = e.value();
    object err = tarnis::steal(PyObject_CallFunctionObjArgs(PyExc_OSError, object(value.attr(S(strs::errno_))).ptr(),
                                                            object(value.attr(S(strs::strerror))).ptr(), path.ptr(),
                                                            nullptr));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
    tarnis::throw_error();
}

// The opener given to open(): the new file is created beside the old one
// under a fresh name and then moved over it in one step, so the old file
// stays whole until the new one exists, and a symbolic link at the path is
// replaced rather than followed.
object new_file_opener(handle path, handle flags) {
    Private& p = priv();
    object fspath = p.os.attr(S(strs::fspath))(path);
    object folder = p.os_path.attr(S(strs::dirname))(fspath);
    int open_flags = O_WRONLY | O_CREAT | O_EXCL;
    object temp, fd;
    for (int attempt = 0;; ++attempt) {
        object name = py::str(S(strs::temp_prefix)) + py::str(object(p.os.attr(S(strs::urandom))(6).attr(S(strs::hex))()));
        if (PyBytes_Check(fspath.ptr())) name = p.os.attr(S(strs::fsencode))(name);
        temp = p.os_path.attr(S(strs::join))(folder, name);
        try {
            fd = p.os.attr(S(strs::open))(temp, open_flags, 0666);
            break;
        } catch (py::error_already_set& e) {
            if (attempt < 100 && is(e, PyExc_FileExistsError)) continue;
            raise_for_path(e, fspath);
        }
    }
    try {
        p.os.attr(S(strs::replace))(temp, fspath);
    } catch (py::error_already_set& e) {
        p.os.attr(S(strs::close))(fd);
        try {
            p.os.attr(S(strs::unlink))(temp);
        } catch (py::error_already_set& ignored) {
            if (!is(ignored, PyExc_OSError)) throw;
        }
        raise_for_path(e, fspath);
    }
    return fd;
}

object open_new_file(handle path) {
    return builtin("open")(path, S(strs::w), py::arg("encoding") = S(strs::UTF_8),
                           py::arg("opener") = priv().new_file_opener);
}

}  // namespace

void bind_open_new_file(Module& m) {
    priv().new_file_opener = m.function("opener(path, flags)", "open_new_file.<locals>.", new_file_opener);
    m.def_function("open_new_file(path, /)", open_new_file);
}

}  // namespace kitbag
