// harrow._harrowlink: module definition, type creation order and the module body.
#include "module_strings.h"
#include "dblib.h"
#include "reader.h"
#include "tarnis/shared_pointer.h"

namespace harrowlink {

void bind_wait_functions(tarnis::Module& m);
void bind_py2db(tarnis::Module& m);

namespace {

constexpr const char* kFullVersion = "2.4.6";

// The list ends at nullptr, so a new name goes in front of it.
const char* const builtins[] = {"object", "print", "enumerate", nullptr};

// The signature text travels with the raw address and is all that describes the type of `log` to a
// user of the pointer. A change to the parameters of `log` has to be repeated in that text.
void exports(tarnis::Module& m) {
    m.export_pointer("log", "void (char *, ...)", reinterpret_cast<void*>(&log));
}

// Runs ahead of the body, which reads st().conn_type, st().exc_database and st().exc_driver and
// publishes them under their Python names. NoParams is a bare object() that equals nothing but
// itself, so None stays usable as a real argument.
void types(tarnis::Module& m) {
    // The parameter sentinel exists before any method default refers to it.
    m.set("NoParams", tarnis::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type))));
    make_connection_type(m);
    make_row_iterator_type(m);
    make_procedure_type(m);
    make_exception_types(m);
}

// Returns kMsgSize bytes that start as an empty C string, so a reader finds a terminator before
// any message has been written. The caller owns the block, which must go back through PyMem_Free
// because it came from PyMem_Malloc. When memory runs out, MemoryError is set and thrown, which
// ends the import.
char* message_buffer() {
    char* p = static_cast<char*>(PyMem_Malloc(kMsgSize));
    if (!p) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    p[0] = '\0';
    return p;
}

// The order matters: names stored with m.set are read back further down through global() and
// global_int(), as with datetime, re and the two row formats. Moving a read above its m.set makes
// the lookup fail.
void body(tarnis::Module& m) {
    m.set("__doc__", py::str("Low-level SQL Server connections through FreeTDS DB-Library."));
    m.set("Lock", py::module_::import("threading").attr("Lock"));
    m.set("ROW_FORMAT_TUPLE", py::int_(1));
    m.set("ROW_FORMAT_DICT", py::int_(2));
    st().row_format_tuple = global_int(S(strs::ROW_FORMAT_TUPLE));
    st().row_format_dict = global_int(S(strs::ROW_FORMAT_DICT));
    m.set("Iterable", py::module_::import("collections.abc").attr("Iterable"));
    for (const char* name : {"os", "socket", "sys", "decimal", "binascii", "datetime", "re", "uuid"})
        m.set(name, py::module_::import(name));
    // Does what `class datetime2(datetime): pass` would do, by calling the metaclass of datetime
    // with a name, the bases and a namespace. __module__ is given explicitly because type() would
    // otherwise take it from whichever Python frame is running the import.
    py::object base = global(S(strs::datetime)).attr("datetime");
    py::dict ns;
    ns["__module__"] = m.name;
    ns["__qualname__"] = py::str("datetime2");
    m.set("datetime2", py::type::of(base)(py::str("datetime2"), py::make_tuple(base), ns));
    m.set("vordane", py::module_::import("harrow.vordane"));

    st().module_last_msg.str = message_buffer();
    st().module_last_msg.srv = message_buffer();
    st().module_last_msg.proc = message_buffer();

    m.set("__full_version__", py::str(kFullVersion));
    // "2.4.6" splits into "2", "4", "6". A longer version such as "2.4.6.dev1" would keep its
    // first three parts in __version__ and stay whole in __full_version__.
    py::list parts = py::str(kFullVersion).attr("split")(".");
    py::list first3 = parts[py::slice(0, 3, 1)];
    m.set("__version__", py::str(".").attr("join")(first3));
    // Parts made of digits become ints and others stay strings, so "2.4.6" gives VERSION (2, 4,
    // 6), while "2.4.6rc1" would give (2, 4, "6rc1").
    py::list elements;
    for (py::handle part : first3)
        elements.append(tarnis::truth(part.attr("isdigit")()) ? tarnis::steal(PyNumber_Long(part.ptr())) : py::reinterpret_borrow<py::object>(part));
    m.set("VERSION", py::tuple(elements));

    const char* classes[] = {"STRING", "BINARY", "NUMBER", "DATETIME", "DECIMAL"};
    // Numbers the classes from 1 in array order: STRING is 1 and DECIMAL is 5. Reordering the
    // array changes public values, and the loop bound has to follow its length.
    for (int i = 0; i < 5; ++i) m.set(classes[i], py::int_(i + 1));
    struct { const char* name; int code; } codes[] = {
        {"SQLBINARY", code::BINARY}, {"SQLBIT", code::BIT}, {"SQLBITN", code::BITN}, {"SQLCHAR", code::CHAR},
        {"SQLDATETIME", code::DATETIME}, {"SQLDATETIM4", code::DATETIM4}, {"SQLDATETIMN", code::DATETIMN}, {"SQLDECIMAL", code::DECIMAL},
        {"SQLFLT4", code::FLT4}, {"SQLFLT8", code::FLT8}, {"SQLFLTN", code::FLTN}, {"SQLIMAGE", code::IMAGE},
        {"SQLINT1", code::INT1}, {"SQLINT2", code::INT2}, {"SQLINT4", code::INT4}, {"SQLINT8", code::INT8},
        {"SQLINTN", code::INTN}, {"SQLMONEY", code::MONEY}, {"SQLMONEY4", code::MONEY4}, {"SQLMONEYN", code::MONEYN},
        {"SQLNUMERIC", code::NUMERIC}, {"SQLREAL", code::REAL}, {"SQLTEXT", code::TEXT}, {"SQLVARBINARY", code::VARBINARY},
        {"SQLVARCHAR", code::VARCHAR}, {"SQLUUID", code::UUID}, {"SQLDATE", code::DATE}, {"SQLTIME", code::TIME},
        {"SQLDATETIME2", code::DATETIME2}, {"SQLDATETIMEOFFSET", code::DATETIMEOFFSET},
    };
    for (auto& c : codes) m.set(c.name, py::int_(c.code));
    // The state owns this tuple after release. The connection's __init__ tests its encryption
    // argument against it and prints it in the ValueError, so a level added here is accepted and
    // listed there at once.
    st().encryption_levels = tarnis::release(py::make_tuple("default", "off", "request", "require"));

    // Keys are type names as strings, not type objects. A date shares the DATETIME code with
    // datetime, and NoneType is sent as VARCHAR. The finished dict is released into st(), which
    // keeps it alive after the body returns.
    py::dict type_map;
    struct { const char* type; int code; } entries[] = {
        {"bool", code::BITN},          {"str", code::VARCHAR},    {"unicode", code::VARCHAR}, {"Decimal", code::DECIMAL},
        {"datetime", code::DATETIME},  {"date", code::DATETIME},  {"float", code::FLT8},      {"bytes", code::VARBINARY},
        {"bytearray", code::VARBINARY}, {"NoneType", code::VARCHAR},
    };
    for (auto& e : entries) type_map[py::str(e.type)] = py::int_(e.code);
    st().py2db_type_map = tarnis::release(type_map);

    bind_py2db(m);
    bind_exception_functions(m);
    // A plain module global, read again at each connection open, so assigning a new value affects
    // connections opened afterwards.
    m.set("login_timeout", py::int_(60));
    m.set("min_error_severity", py::int_(6));
    watch_min_error_severity(m);
    bind_wait_functions(m);
    bind_conversion_functions(m);
    m.set("_MAX_DECIMAL_LITERAL_DIGITS", py::int_(38));
    py::object re = global(S(strs::re));
    // Both patterns are bytes and raise TypeError when used on str. In "%s" group 1 is the whole
    // marker and group 2 the letter. In "%(id)s" group 1 is again the whole marker, but group 2 is
    // the name "id" and the letter is not captured.
    m.set("_re_pos_param", re.attr("compile")(py::bytes("(%([sd]))")));
    m.set("_re_name_param", re.attr("compile")(py::bytes("(%\\(([^\\)]+)\\)(?:[sd]))")));
    bind_quoting_functions(m);
    bind_module_functions(m);  // connect, get/set_max_connections, get_dbversion
    m.set("MssqlDatabaseException", py::handle(st().exc_database));
    m.set("MssqlDriverException", py::handle(st().exc_driver));
    m.set("MssqlConnection", py::handle(reinterpret_cast<PyObject*>(st().conn_type)));
    bind_message_functions(m);
    prepare_wake_up();
    init_harrowlink();
    watch_forks();
    bind_exception_unpicklers(m);
    bind_row_iterator_functions(m);
    share_row_step(m);
    tarnis::share_pointer(m, test_hooks_key, test_hooks_signature, &test_hooks());
}

const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .runtime = tarnis::RuntimeSource::client_shared,
    .builtins = builtins,
    .exports = exports,
    .types = types,
    .body = body,
};

}  // namespace
}  // namespace harrowlink

TARNIS_MODULE(_harrowlink, harrowlink::def)
