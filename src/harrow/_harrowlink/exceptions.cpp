// The client's exception classes: MSSQLException, MSSQLDriverException and MSSQLDatabaseException.
#include "link.h"
#include "module_strings.h"

#include "tarnis/pickling.h"

#include <structmember.h>

namespace harrowlink {


namespace {

// Instance layout of the database exception. The base struct must stay first, so that one pointer
// serves as both types. The three object fields are owned references to bytes, or null when unset.
struct DbExc {
    PyBaseExceptionObject base;
    int32_t number, severity, state, line;
    PyObject* text;
    PyObject* srvname;
    PyObject* procname;
};

// Guards the casts to DbExc in the slots shared by all three classes. The other two are allocated
// with only the base struct, so reading these fields there would run past the object. Subclasses
// of the database exception pass too.
bool is_db(PyObject* self) { return PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(st().exc_database)); }

int exc_traverse(PyObject* self, visitproc visit, void* arg) {
    // Instances of a heap type own a reference to their type, so the collector must be told of it,
    // or cycles through the class could not be freed.
    Py_VISIT(Py_TYPE(self));
    if (is_db(self)) {
        auto* e = reinterpret_cast<DbExc*>(self);
        Py_VISIT(e->text);
        Py_VISIT(e->srvname);
        Py_VISIT(e->procname);
    }
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_traverse(self, visit, arg);
}

int exc_clear(PyObject* self) {
    if (is_db(self)) {
        auto* e = reinterpret_cast<DbExc*>(self);
        // Py_CLEAR nulls the field before dropping the reference, so code run by that release
        // finds it unset and not pointing at a dying object.
        Py_CLEAR(e->text);
        Py_CLEAR(e->srvname);
        Py_CLEAR(e->procname);
    }
    return reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_clear(self);
}

void exc_dealloc(PyObject* self) {
    // Saved now because the object's memory is gone after the base dealloc, while the type
    // reference it held still has to be dropped.
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so a collection started by the releases below cannot traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (is_db(self)) {
        auto* e = reinterpret_cast<DbExc*>(self);
        Py_CLEAR(e->text);
        Py_CLEAR(e->srvname);
        Py_CLEAR(e->procname);
    }
    reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_dealloc(self);
    Py_DECREF(type);
}

// Texts never set read as empty bytes.
PyObject* text_or_empty(PyObject* t) { return t ? Py_NewRef(t) : PyBytes_FromStringAndSize("", 0); }
PyObject* get_text(PyObject* self, void*) { return text_or_empty(reinterpret_cast<DbExc*>(self)->text); }
PyObject* get_srvname(PyObject* self, void*) { return text_or_empty(reinterpret_cast<DbExc*>(self)->srvname); }
PyObject* get_procname(PyObject* self, void*) { return text_or_empty(reinterpret_cast<DbExc*>(self)->procname); }

PyObject* get_message(PyObject* self, void*) {
    return tarnis::boundary([&]() -> PyObject* {
        return tarnis::traced("harrow._harrowlink.MSSQLDatabaseException.message.__get__", [&] {
            auto* e = reinterpret_cast<DbExc*>(self);
            py::object proc = py::reinterpret_steal<py::object>(get_procname(self, nullptr));
            py::object text = py::reinterpret_steal<py::object>(get_text(self, nullptr));
            std::string out = "SQL Server message " + std::to_string(e->number) + ", severity " +
                              std::to_string(e->severity) + ", state " + std::to_string(e->state);
            if (PyBytes_GET_SIZE(proc.ptr()) > 0) out += ", procedure " + py::str(proc).cast<std::string>();
            out += ", line " + std::to_string(e->line) + ":\n" + py::str(text).cast<std::string>();
            return tarnis::release(py::str(out));
        });
    });
}

PyMemberDef db_members[] = {
    {"number", Py_T_INT, offsetof(DbExc, number), Py_READONLY, nullptr},
    {"severity", Py_T_INT, offsetof(DbExc, severity), Py_READONLY, nullptr},
    {"state", Py_T_INT, offsetof(DbExc, state), Py_READONLY, nullptr},
    {"line", Py_T_INT, offsetof(DbExc, line), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef db_getset[] = {
    {"message", get_message, nullptr, nullptr, nullptr},
    {"text", get_text, nullptr, nullptr, nullptr},
    {"srvname", get_srvname, nullptr, nullptr, nullptr},
    {"procname", get_procname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* make_type(tarnis::Module& m, const char* name, const char* doc, PyObject* base, bool db) {
    // The type spec points into these strings. Reserving room ahead of the three names keeps the
    // vector from reallocating, which could move them and leave earlier pointers dangling.
    static std::vector<std::string> names;
    names.reserve(8);
    names.push_back(std::string(m.dotted_name()) + "." + name);
    auto* slots = new std::vector<PyType_Slot>{
        {Py_tp_doc, const_cast<char*>(doc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&exc_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&exc_clear)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&exc_dealloc)},
    };
    if (db) {
        slots->push_back({Py_tp_members, db_members});
        slots->push_back({Py_tp_getset, db_getset});
    }
    // The zero slot ends the table and has to be last. slots->data() is taken only after this
    // push, as a push may move the array.
    slots->push_back({0, nullptr});
    auto* spec = new PyType_Spec{names.back().c_str(),
                                 static_cast<int>(db ? sizeof(DbExc) : sizeof(PyBaseExceptionObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots->data()};
    py::object bases = tarnis::steal(PyTuple_Pack(1, base));
    py::object type = tarnis::steal(PyType_FromModuleAndSpec(m.module.ptr(), spec, bases.ptr()));
    m.set(name, type);
    return tarnis::release(type);
}

// Pickled state: (line, number, procname, severity, srvname, state, text).
constexpr uint32_t kPlainSums[3] = {0xe3b0c44, 0xda39a3e, 0xd41d8cd};
// reduce puts the first entry into the pickle, while def_unpickler hands all three to the check on
// loading. A change to the fields touches these sums, kDbNames, field_state and apply_state
// together.
constexpr uint32_t kDbSums[3] = {0xfb3d32d, 0x1fafc12, 0x6ece94d};
constexpr const char* kDbNames = "line, number, procname, severity, srvname, state, text";

py::object field_state(py::handle self) {
    if (!is_db(self.ptr())) return py::tuple();
    auto* e = reinterpret_cast<DbExc*>(self.ptr());
    // An unset text is saved as None, and set_bytes_field turns None back into null, so unset and
    // empty stay distinct through a pickle.
    auto t = [](PyObject* o) { return o ? py::reinterpret_borrow<py::object>(o) : py::object(py::none()); };
    return py::make_tuple(e->line, e->number, t(e->procname), e->severity, t(e->srvname), e->state, t(e->text));
}

void set_bytes_field(PyObject** slot, py::handle v) {
    if (!v.is_none() && !PyBytes_Check(v.ptr()))
        tarnis::raise(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(v.ptr())->tp_name);
    // The new value is in the slot before the old one is released, because that release can run
    // code that reads the field.
    PyObject* old = *slot;
    *slot = v.is_none() ? nullptr : Py_NewRef(v.ptr());
    Py_XDECREF(old);
}

void apply_state(py::handle self, py::handle state) {
    tarnis::reject_none(state);
    tarnis::expect_exact(state, &PyTuple_Type, false);
    Py_ssize_t nfields = 0;
    if (is_db(self.ptr())) {
        nfields = 7;
        auto* e = reinterpret_cast<DbExc*>(self.ptr());
        py::tuple s = py::reinterpret_borrow<py::tuple>(state);
        // The items are read by position, in the order field_state writes them, so a short tuple
        // is refused before the first field changes.
        if (PyTuple_GET_SIZE(state.ptr()) < 7) tarnis::raise(PyExc_IndexError, "tuple index out of range");
        e->line = tarnis::to_int(s[0]);
        e->number = tarnis::to_int(s[1]);
        set_bytes_field(&e->procname, s[2]);
        e->severity = tarnis::to_int(s[3]);
        set_bytes_field(&e->srvname, s[4]);
        e->state = tarnis::to_int(s[5]);
        set_bytes_field(&e->text, s[6]);
    }
    // An item past the fields is the instance dict that reduce appended: index 7 for a database
    // exception, index 0 for the plain ones.
    if (PyTuple_GET_SIZE(state.ptr()) > nfields) {
        py::object extra = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(state.ptr(), nfields));
        self.attr("__dict__").attr("update")(extra);
    }
}

py::object reduce(py::handle self, const char* unpickler, uint32_t checksum) {
    py::object state = field_state(self);
    py::object unpickle = mod().global(unpickler);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    // Read from the struct because it stays null until it is needed; asking for __dict__ would
    // create one.
    PyObject* dict = reinterpret_cast<PyBaseExceptionObject*>(self.ptr())->dict;
    if (dict && PyDict_GET_SIZE(dict) > 0) {
        // With instance attributes the state moves to the third item of the result and the
        // unpickler receives None; without them the state travels as the unpickler's own argument.
        state = state + py::make_tuple(py::reinterpret_borrow<py::object>(dict));
        return py::make_tuple(unpickle, py::make_tuple(type, checksum, py::none()), state);
    }
    return py::make_tuple(unpickle, py::make_tuple(type, checksum, state));
}

void add_pickling(tarnis::Module& m, PyObject* type, const char* short_name, const char* unpickler,
                  uint32_t checksum) {
    std::string prefix = std::string(short_name) + ".";
    py::object dict = tarnis::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
    py::object r = m.function(
        "__reduce_tarnis__(self)", prefix.c_str(),
        [unpickler, checksum](py::handle self) { return reduce(self, unpickler, checksum); });
    py::object s = m.function("__setstate_tarnis__(self, __ovx_state)", prefix.c_str(),
                              [](py::handle self, py::handle state) { apply_state(self, state); });
    tarnis::check(PyDict_SetItemString(dict.ptr(), "__reduce_tarnis__", r.ptr()));
    tarnis::check(PyDict_SetItemString(dict.ptr(), "__setstate_tarnis__", s.ptr()));
    // The two entries went straight into the type's dict, past its setattr, so cached lookups must
    // be invalidated by hand.
    PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
}

void def_unpickler(tarnis::Module& m, const char* sig, PyObject* const* cls, const uint32_t (&sums)[3],
                   const char* names) {
    // The lambda keeps cls and a reference to sums, so both must outlive the module function; the
    // class itself is read through cls at call time.
    m.def_function(sig, [cls, &sums, names](py::handle type, py::handle checksum, py::handle state) -> py::object {
        tarnis::check_layout_checksum(checksum, sums, names);
        if (!state.is_none() && !PyTuple_CheckExact(state.ptr()))
            tarnis::raise(PyExc_TypeError, "Expected tuple, got %.200s", Py_TYPE(state.ptr())->tp_name);
        // Calls the registered class's __new__ with the pickled type, so a subclass comes back as
        // itself, and __init__ is not run.
        py::object obj = py::reinterpret_borrow<py::object>(*cls).attr("__new__")(type);
        if (!state.is_none()) apply_state(obj, state);
        return obj;
    });
}

}  // namespace

py::object make_database_exception(const MsgRecord& r, py::handle text) {
    // The class gets a single argument, a tuple, so args is ((number, text),) and args[0] is the
    // pair.
    py::object exc = py::reinterpret_borrow<py::object>(st().exc_database)(py::make_tuple(r.no, text));
    auto* e = reinterpret_cast<DbExc*>(exc.ptr());
    set_bytes_field(&e->text, text);
    set_bytes_field(&e->srvname, py::bytes(r.srv));
    set_bytes_field(&e->procname, py::bytes(r.proc));
    e->number = r.no;
    e->severity = r.severity;
    e->state = r.state;
    e->line = r.line;
    return exc;
}

void make_exception_types(tarnis::Module& m) {
    // The base class comes first because the other two are built from st().exc_base. Only the
    // database class passes true, which gives it the larger struct, the members and the getters.
    st().exc_base = make_type(m, "MSSQLException", "\n    Base exception class for the MSSQL driver.\n    ",
                         PyExc_Exception, false);
    st().exc_driver = make_type(m, "MSSQLDriverException",
                           "\n    Inherits from the base class and raised when an error is caused within\n"
                           "    the driver itself.\n    ",
                           st().exc_base, false);
    st().exc_database = make_type(m, "MSSQLDatabaseException", "\n    Raised when an error occurs within the database.\n    ",
                             st().exc_base, true);
}

void bind_exception_functions(tarnis::Module& m) {
    // The unpickler names must match those in bind_exception_unpicklers: reduce looks them up by
    // name in the module when an object is pickled.
    add_pickling(m, st().exc_base, "MSSQLException", "__ovx_unpickle_MSSQLException", kPlainSums[0]);
    add_pickling(m, st().exc_driver, "MSSQLDriverException", "__ovx_unpickle_MSSQLDriverException", kPlainSums[0]);
    add_pickling(m, st().exc_database, "MSSQLDatabaseException", "__ovx_unpickle_MSSQLDatabaseException", kDbSums[0]);
}

void bind_exception_unpicklers(tarnis::Module& m) {
    def_unpickler(m, "__ovx_unpickle_MSSQLException(__ovx_type, __ovx_checksum, __ovx_state)", &st().exc_base, kPlainSums,
                  "");
    def_unpickler(m, "__ovx_unpickle_MSSQLDriverException(__ovx_type, __ovx_checksum, __ovx_state)", &st().exc_driver,
                  kPlainSums, "");
    def_unpickler(m, "__ovx_unpickle_MSSQLDatabaseException(__ovx_type, __ovx_checksum, __ovx_state)", &st().exc_database,
                  kDbSums, kDbNames);
}

}  // namespace harrowlink
