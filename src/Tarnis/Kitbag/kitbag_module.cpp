// Tarnis.Kitbag: the module set-up, its eight types and the order in which the body binds its names.
#include "kitbag.h"

namespace kitbag {

Private& priv() {
    static Private* p = new Private;
    return *p;
}

object defaults_record(handle value) {
    object record = tarnis::new_object<DefaultsRecord>(priv().defaults_type);
    reinterpret_cast<DefaultsRecord*>(record.ptr())->default_value = py::reinterpret_borrow<object>(value);
    return record;
}

object bind_decorated(Module& m, handle decorator_name, const char* name, handle f) {
    object decorated = m.global(decorator_name)(f);
    m.set(name, decorated);
    return decorated;
}

namespace {

constexpr const char* module_doc = "\nTarnis -- Things that don't belong anywhere else in particular\n";

object import(const char* name) { return tarnis::steal(PyImport_ImportModule(name)); }

// `from <module> import <name>` with the interpreter's text for a missing name.
object import_from(handle module, handle name, const char* module_name) {
    object v = optional_attr(module, name);
    if (!v) tarnis::raise(PyExc_ImportError, "cannot import name '%U' from '%s'", name.ptr(), module_name);
    return v;
}

void types(Module& m) {
    create_context_manager_type(m);
    create_record_types(m);
}

void body(Module& m) {
    Private& p = priv();
    m.set("__doc__", py::str(module_doc));
    p.os = import("os");
    p.sys = import("sys");
    p.re = import("re");
    p.io = import("io");
    p.glob = import("glob");
    p.shutil = import("shutil");
    p.tempfile = import("tempfile");
    p.os_path = p.os.attr(S(strs::path));

    object functools = import("functools");
    p.wraps = import_from(functools, S(strs::wraps), "functools");
    py::tuple fromlist = py::make_tuple(S(strs::__version__));
    object package = tarnis::steal(
        PyImport_ImportModuleLevelObject(m.empty_str.ptr(), m.dict.ptr(), nullptr, fromlist.ptr(), 1));
    p.version = import_from(package, S(strs::__version__), "Tarnis");

    m.set(S(strs::PACKAGE_FILES), py::make_tuple(S(strs::init_py), S(strs::init_pyc), S(strs::init_ovx), S(strs::init_ovd)));
    m.set(S(strs::_build_cache_name), py::str(S(strs::cache_name_format)).attr(S(strs::format)));
    m.set(S(strs::_CACHE_NAME_PATTERN), p.re.attr(S(strs::compile))(S(strs::cache_name_pattern)));
    m.set(S(strs::modification_time), p.os_path.attr(S(strs::getmtime)));
    m.set(S(strs::GENERATED_BY_MARKER),
          tarnis::steal(PyUnicode_Format(S(strs::generated_by_format).ptr(), py::make_tuple(p.version).ptr())));
    m.set(S(strs::GENERATED_BY_MARKER_BYTES), m.global(S(strs::GENERATED_BY_MARKER)).attr(S(strs::encode))(S(strs::us_ascii)));

    bind_try_finally_contextmanager(m);

    object cache = optional_attr(functools, S(strs::cache));
    if (cache) {
        p.cache = cache;
    } else {
        m.set(S(strs::lru_cache), import_from(functools, S(strs::lru_cache), "functools"));
        p.cache = m.global(S(strs::lru_cache))(py::arg("maxsize") = py::none());
    }
    p.registered_function_caches = py::list();

    bind_function_caches(m);
    bind_find_cache_attributes(m);
    bind_method_caches(m);
    bind_replace_suffix(m);
    bind_open_new_file(m);
    bind_generated_files(m);
    bind_file_times(m);
    bind_package_dirs(m);
    p.versioned_file_findall = p.re.attr(S(strs::compile))(S(strs::versioned_file_pattern)).attr(S(strs::findall));
    bind_find_versioned_file(m);
    bind_source_opening(m);  // sets the two coding-declaration patterns after decode_filename
    bind_integer_literals(m);
    bind_captured_fd(m);
    bind_encoding_candidates(m);
    bind_captured_printing(m);
    bind_ordered_set(m);
    bind_set_dedup_and_add_metaclass(m);
    bind_module_name_check(m);
    bind_version_strings(m);
    bind_write_depfile(m);
    bind_normalise_float_repr(m);
}

const char* const builtins[] = {"open", "print", nullptr};

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .source_file = "Tarnis/Kitbag.py",
    .builtins = builtins,
    .types = types,
    .body = body,
};

}  // namespace
}  // namespace kitbag

TARNIS_MODULE(Kitbag, kitbag::def)
