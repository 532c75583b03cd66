// Pickled state of output, Connection and Cursor: their fields as a tuple with a layout checksum.
#include "harrow.h"
#include "module_strings.h"

namespace harrow {

namespace {

// In each table the first entry is written into new pickles, and rebuild passes all three to the
// checksum test when loading. The sums stand for a field layout, so they belong together with the
// state tuples built below.
constexpr uint32_t kOutputSums[3] = {0xeccc2f9, 0xda1b740, 0xf433e7e};
constexpr uint32_t kConnectionSums[3] = {0xf4369fb, 0xc4efeb7, 0xf1dd45e};
constexpr uint32_t kCursorSums[3] = {0x5758dc9, 0x45d9f30, 0xf5dc1ac};

// The direct or the deferred form of __reduce__.
py::object reduce_form(py::handle self, py::handle unpickler_name, uint32_t checksum, py::object state, bool deferred) {
    PyObject* dict = nullptr;
    // A missing __dict__ is not an error here: the call returns 0 and leaves dict null, which
    // becomes None below.
    if (PyObject_GetOptionalAttr(self.ptr(), S(strs::__dict__).ptr(), &dict) < 0) throw py::error_already_set();
    py::object d = tarnis::steal(dict ? dict : Py_NewRef(Py_None));
    if (!d.is_none() && tarnis::truth(d)) {
        // The instance dictionary goes after the fields, where update_dict looks for it: an
        // output's (type, value) becomes (type, value, {...}). It can refer back to the object, so
        // the deferred form is forced.
        state = state + py::make_tuple(d);
        deferred = true;
    }
    py::object unpickle = global(unpickler_name);
    // The object's actual type is recorded, so an instance of a subclass is rebuilt as that
    // subclass.
    py::object type = tarnis::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    // In the deferred form the state is the third item. pickle creates and remembers the object
    // first and applies the state afterwards, so a state that contains the object itself can be
    // loaded. The direct form passes the state to the unpickler at once.
    if (deferred) return py::make_tuple(unpickle, py::make_tuple(type, checksum, py::none()), state);
    return py::make_tuple(unpickle, py::make_tuple(type, checksum, state));
}

py::object item(py::handle state, Py_ssize_t i) {
    // A state that is too short raises IndexError instead of reading past the tuple. Fields set
    // before that point keep their new values.
    if (i >= PyTuple_GET_SIZE(state.ptr())) tarnis::raise(PyExc_IndexError, "tuple index out of range");
    return tarnis::borrow(PyTuple_GET_ITEM(state.ptr(), i));
}

int32_t int_item(py::handle state, Py_ssize_t i) {
    py::object v = item(state, i);
    if (!PyLong_Check(v.ptr())) {
        // Number-like values are converted, so 3.0 gives 3. Text and None raise TypeError, since
        // their types have no nb_int.
        if (!Py_TYPE(v.ptr())->tp_as_number || !Py_TYPE(v.ptr())->tp_as_number->nb_int)
            tarnis::raise(PyExc_TypeError, "an integer is required");
        v = tarnis::steal(PyNumber_Long(v.ptr()));
    }
    return tarnis::to_int(v);
}

py::object checked_item(py::handle state, Py_ssize_t i, PyTypeObject* type) {
    py::object v = item(state, i);
    // Tested before the caller stores the value, because the fields are later used as objects of
    // that type.
    tarnis::expect_instance(v, type, true);
    return v;
}

// The optional instance-dictionary item after the fields.
void update_dict(py::handle self, py::handle state, Py_ssize_t nfields) {
    // A tuple with no more items than there are fields carries no instance dictionary. For output
    // that means two items or fewer.
    if (PyTuple_GET_SIZE(state.ptr()) <= nfields) return;
    py::object extra = item(state, nfields);
    // None or an empty dictionary ends here, before __dict__ is read, so an object without a
    // __dict__ is accepted as well.
    if (!tarnis::truth(extra)) return;
    py::object d = tarnis::attr(self, S(strs::__dict__));
    // Only an exact dict is updated directly. A dict subclass may override update, so its own
    // method is called.
    if (PyDict_CheckExact(d.ptr())) tarnis::check(PyDict_Update(d.ptr(), extra.ptr()));
    else tarnis::call_method(d, S(strs::update), extra);
}

// The indexes must match the order of the tuple built in bind_output_pickling, and the 2 passed to
// update_dict is the number of fields.
void output_set_state(py::handle self, py::handle state) {
    Output* o = reinterpret_cast<Output*>(self.ptr());
    o->type = item(state, 0);
    o->value = item(state, 1);
    update_dict(self, state, 2);
}

void connection_set_state(py::handle self, py::handle state) {
    Connection* c = reinterpret_cast<Connection*>(self.ptr());
    // The state holds arraysize first, though it is the last field of the struct. The order that
    // counts is that of the tuple in bind_connection_pickling.
    c->arraysize = int_item(state, 0);
    c->as_dict = checked_item(state, 1, &PyBool_Type);
    c->autocommit = checked_item(state, 2, &PyBool_Type);
    c->conn = checked_item(state, 3, priv().link_conn_type);
    update_dict(self, state, 4);
}

void cursor_set_state(py::handle self, py::handle state) {
    Cursor* c = reinterpret_cast<Cursor*>(self.ptr());
    c->arraysize = int_item(state, 0);
    c->returnvalue = item(state, 1);
    c->rownumber = int_item(state, 2);
    c->as_dict = checked_item(state, 3, &PyBool_Type);
    // A cursor's conn is tested against this module's Connection type, whereas a Connection's conn
    // is tested against the _harrowlink type.
    c->conn = checked_item(state, 4, priv().connection_type);
    py::object description = item(state, 5);
    // The test is for the exact type, so a tuple subclass is refused as description.
    tarnis::expect_exact(description, &PyTuple_Type, true);
    c->description = description;
    update_dict(self, state, 6);
}

template <class T>
void bind_pickling(tarnis::TypeBuilder<T>& t, py::object (*state_of)(T*, bool&), py::handle unpickler,
                   uint32_t checksum, void (*set_state)(py::handle, py::handle)) {
    // Captures by copy because the method outlives this call. The unpickler handle owns no
    // reference, so the name object passed in must live as long as the type.
    t.method("__reduce_tarnis__(self)", [=](T* self, tarnis::Call& c) -> py::object {
        bool deferred = false;
        py::object state = state_of(self, deferred);
        return reduce_form(c[0], unpickler, checksum, state, deferred);
    });
    t.method("__setstate_tarnis__(self, __ovx_state)", [=](T*, tarnis::Call& c) {
        // The state must be a real tuple before set_state runs, because item reads it with macros
        // that do not check the type.
        tarnis::reject_none(c[1]);
        tarnis::expect_exact(c[1], &PyTuple_Type, false);
        set_state(c[0], c[1]);
    });
}

// Creates the object through __new__ only, so __init__ does not run and no connection is opened
// here. The fields come from the state, either now or later through __setstate_tarnis__.
py::object rebuild(PyTypeObject* own, py::handle type, py::handle checksum, py::handle state, const uint32_t (&sums)[3],
                   const char* names, void (*set_state)(py::handle, py::handle)) {
    // Comes first, so that a pickle with an unknown layout is refused before an object exists.
    tarnis::check_layout_checksum(checksum, sums, names);
    tarnis::arg_type_test(state, &PyTuple_Type, true, "__ovx_state", true);
    // Calls __new__ of the built-in type with the recorded type as argument. This makes an
    // instance of a subclass without running a __new__ that the subclass defines.
    py::object obj = tarnis::call_method(type_handle(own), S(strs::__new__), type);
    // None means the deferred form, where pickle hands over the state afterwards.
    if (!state.is_none()) set_state(obj, state);
    return obj;
}

}  // namespace

void bind_output_pickling(tarnis::TypeBuilder<Output>& t) {
    bind_pickling<Output>(t, [](Output* o, bool& deferred) -> py::object {
        // Only fields that are not None could lead back to the object, so they call for the
        // deferred form. output(int) is therefore reduced to the unpickler, (output, checksum,
        // None) and the state (int, None).
        deferred = !o->type.is_none() || !o->value.is_none();
        return py::make_tuple(o->type, o->value);
    }, S(strs::__ovx_unpickle_output), kOutputSums[0], output_set_state);
}

void bind_connection_pickling(tarnis::TypeBuilder<Connection>& t) {
    bind_pickling<Connection>(t, [](Connection* c, bool& deferred) -> py::object {
        // arraysize is left out of the test, because a plain integer cannot refer back to the
        // object.
        deferred = !c->as_dict.is_none() || !c->autocommit.is_none() || !c->conn.is_none();
        return py::make_tuple(c->arraysize, c->as_dict, c->autocommit, c->conn);
    }, S(strs::__ovx_unpickle_Connection), kConnectionSums[0], connection_set_state);
}

void bind_cursor_pickling(tarnis::TypeBuilder<Cursor>& t) {
    bind_pickling<Cursor>(t, [](Cursor* c, bool& deferred) -> py::object {
        // arraysize and rownumber are integers and play no part here, for the same reason as in
        // Connection.
        deferred = !c->returnvalue.is_none() || !c->as_dict.is_none() || !c->conn.is_none() || !c->description.is_none();
        return py::make_tuple(c->arraysize, c->returnvalue, c->rownumber, c->as_dict, c->conn, c->description);
    }, S(strs::__ovx_unpickle_Cursor), kCursorSums[0], cursor_set_state);
}

// pickle stores these functions by name, so the names must stay importable and equal to those
// given to bind_pickling. Renaming one would make existing pickles unreadable.
void bind_unpicklers(tarnis::Module& m) {
    m.def_function("__ovx_unpickle_output(__ovx_type, __ovx_checksum, __ovx_state)",
                   [](py::handle type, py::handle checksum, py::handle state) {
                       // The type is read from priv() at each call, so it only has to exist by the
                       // time something is unpickled.
                       return rebuild(priv().output_type, type, checksum, state, kOutputSums, "_type, _value",
                                      output_set_state);
                   });
    m.def_function("__ovx_unpickle_Connection(__ovx_type, __ovx_checksum, __ovx_state)",
                   [](py::handle type, py::handle checksum, py::handle state) {
                       return rebuild(priv().connection_type, type, checksum, state, kConnectionSums,
                                      "_arraysize, _as_dict, _autocommit, conn", connection_set_state);
                   });
    m.def_function("__ovx_unpickle_Cursor(__ovx_type, __ovx_checksum, __ovx_state)",
                   [](py::handle type, py::handle checksum, py::handle state) {
                       return rebuild(priv().cursor_type, type, checksum, state, kCursorSums,
                                      "_arraysize, _returnvalue, _rownumber, as_dict, conn, description",
                                      cursor_set_state);
                   });
}

}  // namespace harrow
