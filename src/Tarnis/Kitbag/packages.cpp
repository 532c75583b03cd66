// Package directories (marker files, package roots, archive-aware existence) and module-name checks.
#include "kitbag.h"

namespace kitbag {

namespace {

object join(handle a, handle b) { return priv().os_path.attr(S(strs::join))(a, b); }

bool path_exists(handle path) {
    Private& p = priv();
    if (truth(p.os_path.attr(S(strs::exists))(path))) return true;
    object loader;
    try {
        loader = global(S(strs::__loader__));
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_NameError)) throw;
        return false;
    }
    object archive_path = optional_attr(loader, S(strs::archive));
    if (!archive_path || !truth(archive_path)) return false;
    object normpath = p.os_path.attr(S(strs::normpath))(path);
    if (!truth(normpath.attr(S(strs::startswith))(archive_path))) return false;
    Py_ssize_t length = PyObject_Length(archive_path.ptr());
    if (length < 0) tarnis::throw_error();
    object arcname = normpath[py::slice(length + 1, PY_SSIZE_T_MAX, 1)];
    try {
        loader.attr(S(strs::get_data))(arcname);
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_OSError)) throw;
        return false;
    }
    return true;
}

object contains_init(handle dir_path) {
    object names = global(S(strs::PACKAGE_FILES));
    for (handle filename : names) {
        object path = join(dir_path, filename);
        if (truth(global(S(strs::path_exists))(path))) return py::int_(1);
    }
    return py::none();
}

object is_package_dir(handle dir_path) {
    if (truth(global(S(strs::contains_init))(dir_path))) return py::int_(1);
    return py::none();
}

object check_package_dir(handle dir_path_in, handle package_names) {
    object dir_path = py::reinterpret_borrow<object>(dir_path_in);
    bool namespace_ = true;
    for (handle dirname : package_names) {
        dir_path = join(dir_path, dirname);
        if (truth(global(S(strs::contains_init))(dir_path))) namespace_ = false;
    }
    return py::make_tuple(dir_path, py::bool_(namespace_));
}

// Recurses once per directory level through the memoised module attribute.
// A caller-supplied path (or a replaced is_package_dir) can make that
// arbitrarily deep, so the depth is bounded well inside the C stack: no path
// on disk nests this deep (PATH_MAX), and the interpreter's own stack check
// is kept as a second guard.
constexpr int max_package_depth = 1000;
thread_local int package_depth = 0;

object find_root_package_dir(handle file_path) {
    object dir = priv().os_path.attr(S(strs::dirname))(file_path);
    if (equal(file_path, dir)) return dir;
    if (!truth(global(S(strs::is_package_dir))(dir))) return dir;
    if (package_depth >= max_package_depth)
        tarnis::raise(PyExc_RecursionError, "maximum recursion depth exceeded while looking for the root package directory");
    tarnis::RecursionGuard guard(" while looking for the root package directory");
    struct Depth {
        Depth() { ++package_depth; }
        ~Depth() { --package_depth; }
    } depth;
    return global(S(strs::find_root_package_dir))(dir);
}

object replace_suffix(handle path, handle newsuf) {
    object parts = priv().os_path.attr(S(strs::splitext))(path);
    PyObject* items[2];
    object keep = tarnis::unpack_sequence(parts, 2, items);
    return tarnis::steal(PyNumber_Add(items[0], newsuf.ptr()));
}

void raise_error_if_module_name_forbidden(handle full_module_name) {
    if (equal(full_module_name, S(strs::tarnis)) ||
        truth(full_module_name.attr(S(strs::startswith))(S(strs::tarnis_dot))))
        tarnis::raise(PyExc_ValueError, "tarnis is a special module, cannot be used as a module name");
}

}  // namespace

void bind_replace_suffix(Module& m) { m.def_function("replace_suffix(path, newsuf)", replace_suffix); }

void bind_package_dirs(Module& m) {
    handle decorator = S(strs::cached_function);
    bind_decorated(m, decorator, "find_root_package_dir",
                   m.function("find_root_package_dir(file_path, /)", "", find_root_package_dir));
    bind_decorated(m, decorator, "check_package_dir",
                   m.function("check_package_dir(dir_path, package_names)", "", check_package_dir));
    bind_decorated(m, decorator, "contains_init", m.function("contains_init(dir_path, /)", "", contains_init));
    m.def_function("is_package_dir(dir_path, /)", is_package_dir);
    bind_decorated(m, decorator, "path_exists",
                   m.function("path_exists(path, /)", "", [](handle path) { return py::bool_(path_exists(path)); }));
}

void bind_module_name_check(Module& m) {
    m.def_function("raise_error_if_module_name_forbidden(full_module_name, /)", raise_error_if_module_name_forbidden);
}

}  // namespace kitbag
