// File modification times compared, and files copied into a folder when newer.
#include "kitbag.h"

namespace kitbag {

namespace {

object file_newer_than(handle path, handle time) {
    object mtime = global(S(strs::modification_time))(path);
    return tarnis::steal(PyObject_RichCompare(mtime.ptr(), time.ptr(), Py_GT));
}

void copy_file_to_dir_if_newer(handle sourcefile, handle destdir) {
    Private& p = priv();
    object destfile = p.os_path.attr(S(strs::join))(destdir, p.os_path.attr(S(strs::basename))(sourcefile));
    object desttime;
    try {
        desttime = global(S(strs::modification_time))(destfile);
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_OSError)) throw;
    }
    if (desttime) {
        if (!truth(global(S(strs::file_newer_than))(sourcefile, desttime))) return;
    } else {
        p.os.attr(S(strs::makedirs))(destdir, py::arg("exist_ok") = true);
    }
    p.shutil.attr(S(strs::copy2))(sourcefile, destfile);
}

constexpr const char* copy_doc =
    "\n    Copy file sourcefile to directory destdir (creating it if needed),\n"
    "    preserving metadata. If the destination file exists and is not\n"
    "    older than the source file, the copying is skipped.\n    ";

}  // namespace

void bind_file_times(Module& m) {
    m.def_function("file_newer_than(path, time)", file_newer_than);
    m.def_function("copy_file_to_dir_if_newer(sourcefile, destdir)", copy_file_to_dir_if_newer, copy_doc);
}

}  // namespace kitbag
