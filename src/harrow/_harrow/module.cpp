// harrow._harrow: module definition, type creation and imports, and the module body.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

// Defined in module_functions.cpp. The functions it binds look up Date, Time and Timestamp when
// they are called, not when they are bound.
void bind_tick_constructors(tarnis::Module& m);

namespace {

// The text behind __full_version__. body derives __version__ "2.4.6" and VERSION (2, 4, 6) from
// it.
const char* const kFullVersion = "2.4.6";

// The list ends at the null pointer. version_info fetches print through this module's builtin
// look-up.
const char* const builtins[] = {"enumerate", "print", nullptr};

void types(tarnis::Module& m) {
    // Method defaults name NoParams, so it is bound before the types are made.
    m.set("NoParams", py::module_::import("harrow._harrowlink").attr("NoParams"));
    make_output_type(m);
    make_connection_type(m);
    make_cursor_type(m);
}

// Fills the _harrowlink type pointers in priv(). connection_set_state checks an unpickled conn
// against link_conn_type, so this must have run before a Connection is unpickled.
void imports(tarnis::Module&) {
    Private& p = priv();
    tarnis::import_type("builtins", "type", sizeof(PyHeapTypeObject), tarnis::SizeCheck::ignore);
    tarnis::import_type("builtins", "bool", sizeof(PyLongObject), tarnis::SizeCheck::ignore);
    tarnis::import_type("builtins", "complex", sizeof(PyComplexObject));
    p.link_conn_type = tarnis::import_type("harrow._harrowlink", "MSSQLConnection", sizeof(harrowlink::Conn));
    // The method table is read from the type fetched on the line before, so these two steps cannot
    // be swapped.
    p.link_vtable = tarnis::import_vtable<harrowlink::VTable>(p.link_conn_type);
    p.link_row_iter_type = tarnis::import_type("harrow._harrowlink", "MSSQLRowIterator", sizeof(harrowlink::RowIter));
    p.link_proc_type = tarnis::import_type("harrow._harrowlink", "MSSQLStoredProcedure", sizeof(harrowlink::Proc));
}

// Holds the bytes of a hint or version text; the value must be bytes or bytearray.
void set_text(py::object& slot, py::handle value) {
    // A bytearray can change later, so its content is copied into a new bytes object. A bytes
    // value is immutable and is held as it is.
    if (PyByteArray_Check(value.ptr())) slot = tarnis::steal(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(value.ptr()), PyByteArray_GET_SIZE(value.ptr())));
    else if (PyBytes_Check(value.ptr())) slot = tarnis::borrow(value.ptr());
    else tarnis::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(value.ptr())->tp_name);
}

// Where the star import of harrow.vordane puts each name.
void star_import_set(tarnis::Module& m, py::handle name, py::handle value) {
    // Keys taken from a __dict__ need not be strings, so the name is compared and bound in its
    // str() form.
    py::object text = tarnis::steal(PyObject_Str(name.ptr()));
    if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return;
    std::string n = py::cast<std::string>(text);
    Private& p = priv();
    // The names in this chain are kept in priv() or refused, so they do not become module
    // attributes through the star import. Other names fall through to m.set at the end.
    if (n == "prog_errors") p.prog_errors = tarnis::borrow(value.ptr());
    else if (n == "integrity_errors") p.integrity_errors = tarnis::borrow(value.ptr());
    else if (n == "TABLOCK") set_text(p.tablock, value);
    else if (n == "CHECK_CONSTRAINTS") set_text(p.check_constraints, value);
    else if (n == "FIRE_TRIGGERS") set_text(p.fire_triggers, value);
    else if (n == "HARROW_VERSION") set_text(p.harrow_version, value);
    else if (n == "TABLOCK_LEN") p.tablock_len = tarnis::to_int(value);
    else if (n == "CHECK_CONSTRAINTS_LEN") p.check_constraints_len = tarnis::to_int(value);
    else if (n == "FIRE_TRIGGERS_LEN") p.fire_triggers_len = tarnis::to_int(value);
    else if (n == "output" || n == "Connection" || n == "Cursor" || n == "bool")
        tarnis::raise(PyExc_TypeError, "Cannot overwrite C type %.200U", text.ptr());
    else m.set(text, value);
}

// Follows the rules of Python's own star import: __all__ decides if it exists, otherwise the names
// in __dict__ without a leading underscore.
void star_import(tarnis::Module& m, const char* module_name) {
    py::object source = py::module_::import(module_name);
    // Names are gathered here before the first one is bound. If __all__ lists an attribute that
    // does not exist, the error comes before the module has changed, and a name listed twice is
    // bound once.
    py::dict names;
    py::object all = tarnis::optional_attr(source, S(strs::__all__));
    if (all) {
        for (py::handle n : all) names[n] = tarnis::steal(PyObject_GetAttr(source.ptr(), n.ptr()));
    } else {
        py::object d = tarnis::optional_attr(source, S(strs::__dict__));
        if (!d) tarnis::raise(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
        for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
            // For an empty key, index 0 reads the terminating null character. That is not an
            // underscore, so the key passes here and star_import_set drops it.
            if (PyUnicode_Check(kv.first.ptr()) && PyUnicode_READ_CHAR(kv.first.ptr(), 0) == '_') continue;
            names[kv.first] = kv.second;
        }
    }
    // An error here, such as a value of the wrong type for a hint text, stops the loop and leaves
    // the names already handled in place.
    for (auto kv : names) star_import_set(m, kv.first, kv.second);
}

// Runs in a fixed order: version values first, then the star import, then the values that must win
// over imported names, and last the functions and types that build on them.
void body(tarnis::Module& m) {
    m.set("datetime", py::module_::import("datetime"));
    m.set("time", py::module_::import("time"));
    py::object lk = py::module_::import("harrow._harrowlink");
    m.set("_harrowlink", lk);
    m.set("__author__", py::str("The harrow developers"));
    Private& p = priv();
    // The constant is used only while no version text is held. The public version values are
    // derived right below, so a HARROW_VERSION from the later star import replaces the private
    // bytes alone.
    if (!p.harrow_version) p.harrow_version = py::bytes(kFullVersion);
    m.set("__full_version__", py::str(p.harrow_version.attr("decode")("ascii")));
    // Keeps at most three dot-separated parts: "2.4.6" stays "2.4.6", and a text such as
    // "2.4.6.dev1" would give "2.4.6".
    py::object first3 = global(S(strs::__full_version__)).attr("split")(".")[py::slice(0, 3, 1)];
    m.set("__version__", py::str(".").attr("join")(first3));
    // Parts made of digits become integers and others stay text: "2.4.6" gives (2, 4, 6), while
    // "2.4.rc1" would give (2, 4, "rc1").
    py::list parts;
    py::object again = global(S(strs::__full_version__)).attr("split")(".")[py::slice(0, 3, 1)];
    for (py::handle part : again)
        parts.append(tarnis::truth(part.attr("isdigit")()) ? tarnis::steal(PyNumber_Long(part.ptr()))
                                                           : py::reinterpret_borrow<py::object>(part));
    m.set("VERSION", py::tuple(parts));
    m.set("apilevel", py::str("2.0"));
    m.set("threadsafety", py::int_(1));
    m.set("paramstyle", py::str("pyformat"));
    m.set("NoParams", lk.attr("NoParams"));
    m.set("set_wait_callback", py::module_::import("harrow._harrowlink").attr("set_wait_callback"));
    // Must come before the assignments below, which replace whatever harrow.vordane supplied under
    // the same names.
    star_import(m, "harrow.vordane");
    p.prog_errors = py::make_tuple(102, 207, 208, 2812, 4104);
    p.integrity_errors = py::make_tuple(515, 547, 2601, 2627);
    bind_type_objects(m);
    // Read as a module global, so one of the steps above must have bound it by now.
    py::object dbapi_type = global(S(strs::DBAPIType));
    for (const char* name : {"STRING", "BINARY", "NUMBER", "DATETIME", "DECIMAL"})
        m.set(name, tarnis::call(dbapi_type, lk.attr(name)));
    // This is the datetime module, so the datetime attribute taken for Timestamp is the class
    // inside it.
    py::object dt = global(S(strs::datetime));
    m.set("Date", dt.attr("date"));
    m.set("Time", dt.attr("time"));
    m.set("Timestamp", dt.attr("datetime"));
    bind_tick_constructors(m);
    // Binary is the bytearray type itself, so Binary(b"ab") returns a new, mutable bytearray.
    m.set("Binary", py::handle(reinterpret_cast<PyObject*>(&PyByteArray_Type)));
    p.tablock = py::bytes("TABLOCK");
    p.check_constraints = py::bytes("CHECK_CONSTRAINTS");
    p.fire_triggers = py::bytes("FIRE_TRIGGERS");
    // Lengths are measured from the objects just made, which keeps text and length in step: 7, 17
    // and 13 bytes.
    p.tablock_len = static_cast<int32_t>(PyBytes_GET_SIZE(p.tablock.ptr()));
    p.check_constraints_len = static_cast<int32_t>(PyBytes_GET_SIZE(p.check_constraints.ptr()));
    p.fire_triggers_len = static_cast<int32_t>(PyBytes_GET_SIZE(p.fire_triggers.ptr()));
    bind_module_functions(m);
    bind_unpicklers(m);
    enable_fast_reads(m);
    keep_own_properties();
    m.set("__doc__", py::str("DB-SIG compliant module for communicating with MS SQL servers"));
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .runtime = tarnis::RuntimeSource::client_shared,
    .builtins = builtins,
    .types = types,
    .imports = imports,
    .body = body,
};

}  // namespace
}  // namespace harrow

TARNIS_MODULE(_harrow, harrow::def)
