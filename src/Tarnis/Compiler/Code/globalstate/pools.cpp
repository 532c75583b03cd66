// GlobalState: the pools of number constants, constant-array slots, wide strings and code objects; NumConst.
#include "globalstate.h"

#include "tarnis/fresh_instance.h"

namespace code {
namespace globalstate {

namespace {

void fill_num_const(handle entry, handle cname, handle value, handle py_type, handle value_code) {
    tarnis::set_attr(entry, S(strs::cname), cname);
    tarnis::set_attr(entry, S(strs::value), value);
    tarnis::set_attr(entry, S(strs::py_type), py_type);
    tarnis::set_attr(entry, S(strs::value_code), tarnis::truth(value_code) ? value_code : value);
}

// The same attribute stores as fill_num_const, for a fresh instance of a class whose stores are the generic
// ones: written straight into its inline values where the generic stores would put them there.
void store_num_const(PyObject* entry, handle cname, handle value, handle py_type, handle value_code) {
    handle code = value_code.is_none() ? value : (tarnis::truth(value_code) ? value_code : value);
    static tarnis::InlineSlots slots;
    PyObject* const names[] = {S(strs::cname).ptr(), S(strs::value).ptr(), S(strs::py_type).ptr(),
                               S(strs::value_code).ptr()};
    PyObject* const values[] = {cname.ptr(), value.ptr(), py_type.ptr(), code.ptr()};
    if (tarnis::store_fresh_attributes(entry, slots, names, values, 4)) return;
    tarnis::check(PyObject_GenericSetAttr(entry, S(strs::cname).ptr(), cname.ptr()));
    tarnis::check(PyObject_GenericSetAttr(entry, S(strs::value).ptr(), value.ptr()));
    tarnis::check(PyObject_GenericSetAttr(entry, S(strs::py_type).ptr(), py_type.ptr()));
    tarnis::check(PyObject_GenericSetAttr(entry, S(strs::value_code).ptr(), code.ptr()));
}

// Whether the class stands as the module made NumConst: its own constructor, metaclass and attribute setting.
bool num_const_as_made(PyObject* cls) {
    Private& p = priv();
    if (!cls || cls != p.num_const_class.ptr() || !Py_IS_TYPE(cls, &PyType_Type)) return false;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    return type->tp_new == PyBaseObject_Type.tp_new && type->tp_setattro == PyObject_GenericSetAttr &&
           _PyType_Lookup(type, S(strs::__init__).ptr()) == p.num_const_init.ptr();
}

// NumConst(cname, value, py_type, value_code); the module's own class, with its own constructor, metaclass and
// attribute setting, is filled without the call protocol while the module's NumConst is that class unchanged.
object make_num_const(handle cname, handle value, handle py_type, handle value_code) {
    static tarnis::Decision<bool> direct;
    tarnis::Module& m = tarnis::this_module();
    auto* type = reinterpret_cast<PyTypeObject*>(priv().num_const_class.ptr());
    bool as_made = direct.get(false, [&](tarnis::Guard& notes) {
        notes.entry(m.dict.ptr(), S(strs::NumConst).ptr()).type(type);
        PyObject* found = PyDict_GetItemWithError(m.dict.ptr(), S(strs::NumConst).ptr());  // borrowed
        if (!found && PyErr_Occurred()) tarnis::throw_error();
        return num_const_as_made(found);
    });
    if (!as_made) return global(S(strs::NumConst))(cname, value, py_type, value_code);
    object entry = tarnis::steal(type->tp_alloc(type, 0));
    if (!entry) tarnis::throw_error();
    store_num_const(entry.ptr(), cname, value, py_type, value_code);
    return entry;
}

// A new entry under `key`, the (value, py_type) pair of the index.
object new_num_const_at(handle self, handle key, handle value, handle py_type, handle value_code) {
    refuse_late_constant(self, "number constants", value);
    object cname = calls_own(self, OwnMethod::new_num_const_cname)
                       ? new_num_const_cname(self, value, py_type)
                       : tarnis::call_method(self, S(strs::new_num_const_cname), value, py_type);
    object entry = make_num_const(cname, value, py_type, value_code);
    object index = field(self, Field::num_const_index);
    tarnis::check(PyDict_CheckExact(index.ptr()) ? PyDict_SetItem(index.ptr(), key.ptr(), entry.ptr())
                                                 : PyObject_SetItem(index.ptr(), key.ptr(), entry.ptr()));
    return entry;
}

// The (value, py_type) key, made by PyTuple_Pack as the interpreter makes a tuple display: a tuple of texts is
// then not tracked by the collector, as the same tuple made by interpreter code is not.
object index_key(handle value, handle py_type) { return tarnis::steal(PyTuple_Pack(2, value.ptr(), py_type.ptr())); }

object new_num_const(handle self, handle value, handle py_type, handle value_code) {
    return new_num_const_at(self, index_key(value, py_type), value, py_type, value_code);
}

object num_const(handle self, handle str_value, handle py_type, handle value_code) {
    object index = field(self, Field::num_const_index);
    object key = index_key(str_value, py_type);
    if (object entry = item_or_null(index, key)) return entry;
    if (calls_own(self, OwnMethod::new_num_const)) return new_num_const_at(self, key, str_value, py_type, value_code);
    return tarnis::call_method(self, S(strs::new_num_const), str_value, py_type, value_code);
}

object get_int_const(handle self, handle str_value, handle longness) {
    return num_const(self, str_value, tarnis::truth(longness) ? S(strs::long_) : S(strs::int_), py::none());
}

object get_float_const(handle self, handle str_value, handle value_code) {
    return num_const(self, str_value, S(strs::float_), value_code);
}

// Keyed by (prefix, key): a key asked for under another prefix must not hand out a slot of the wrong array.
object get_py_const(handle self, handle prefix, handle dedup_key) {
    object index = tarnis::attr(self, S(strs::dedup_const_index));
    object key;
    if (!dedup_key.is_none()) {
        key = py::make_tuple(prefix, dedup_key);
        if (object name = item_or_null(index, key)) return name;
    }
    object name = tarnis::call_method(self, S(strs::new_array_const_cname), prefix);
    if (key) tarnis::check(PyDict_SetItem(index.ptr(), key.ptr(), name.ptr()));
    return name;
}

object get_pyunicode_ptr_const(handle self, handle text) {
    if (debug() && !tarnis::truth(tarnis::attr(text, S(strs::is_unicode)))) tarnis::raise_assertion();
    object index = tarnis::attr(self, S(strs::pyunicode_ptr_const_index));
    if (object name = item_or_null(index, text)) return name;
    refuse_late_constant(self, "string constants", text);
    object name = new_const_cname_by_name(self);
    tarnis::check(PyDict_SetItem(index.ptr(), text.ptr(), name.ptr()));
    return name;
}

object get_py_codeobj_const(handle self, handle node) {
    refuse_late_constant(self, "code objects", node);
    object nodes = tarnis::attr(self, S(strs::codeobject_constants));
    object slot = py::int_(tarnis::length(nodes));
    object table = text_of(naming(S(strs::codeobjtab_cname)));
    object name = joined({table, S(strs::opening_bracket), decimal(slot), S(strs::closing_bracket)});
    tarnis::call_method(nodes, S(strs::append), node);
    return name;
}

}  // namespace

void add_pool_methods(tarnis::ClassBuilder& cb) {
    cb.method("get_int_const(self, str_value, longness=False)", get_int_const);
    cb.method("get_float_const(self, str_value, value_code)", get_float_const);
    cb.method("new_num_const(self, value, py_type, value_code=None)", new_num_const);
    cb.method("get_py_const(self, prefix, dedup_key=None)", get_py_const);
    cb.method("get_pyunicode_ptr_const(self, text)", get_pyunicode_ptr_const);
    cb.method("get_py_codeobj_const(self, node)", get_py_codeobj_const);
}

}  // namespace globalstate

void create_num_const_class(Module& m) {
    tarnis::ClassBuilder cb(m, "NumConst", py::tuple(),
                            "Global info about a Python number constant held by GlobalState.\n\n"
                            "    cname       string\n"
                            "    value       string\n"
                            "    py_type     string     int, long, float\n"
                            "    value_code  string     evaluation code if different from value\n"
                            "    ");
    cb.method("__init__(self, cname, value, py_type, value_code=None)",
              [](Call& c) { globalstate::fill_num_const(c[0], c[1], c[2], c[3], c[4]); });
    Private& p = priv();
    p.num_const_class = cb.create();
    p.num_const_init = tarnis::steal(PyObject_GetAttr(p.num_const_class.ptr(), S(strs::__init__).ptr()));
}

}  // namespace code
