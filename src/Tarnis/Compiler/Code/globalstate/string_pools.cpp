// GlobalState: the pools of C strings, interpreter strings and identifiers, and argument defaults; the refusal
// of a constant that would be made after its table was written.
#include "string_entries.h"

namespace code::globalstate {

namespace {

bool is_string_const(handle entry) { return Py_IS_TYPE(entry.ptr(), priv().string_const_type); }

object new_string_const(handle self, handle text, handle byte_string);

object string_const_for(handle self, handle text, handle key) {
    object index = field(self, Field::string_const_index);
    if (object entry = item_or_null(index, key)) return entry;
    if (calls_own(self, OwnMethod::new_string_const)) return new_string_const(self, text, key);
    return tarnis::call_method(self, S(strs::new_string_const), text, key);
}

object new_string_const(handle self, handle text, handle byte_string) {
    refuse_late_constant(self, "string constants", text);
    object ascii_text;
    object cname = calls_own(self, OwnMethod::new_string_const_cname)
                       ? new_string_const_cname(self, byte_string, &ascii_text)
                       : tarnis::call_method(self, S(strs::new_string_const_cname), byte_string);
    object entry = make_string_const(cname, text, byte_string, field(self, Field::const_cnames_used), ascii_text);
    object index = field(self, Field::string_const_index);
    tarnis::check(PyDict_CheckExact(index.ptr()) ? PyDict_SetItem(index.ptr(), byte_string.ptr(), entry.ptr())
                                                 : PyObject_SetItem(index.ptr(), byte_string.ptr(), entry.ptr()));
    return entry;
}

object get_string_const(handle self, handle text, handle c_used) {
    object entry = string_const_for(self, text, c_string_key(text));
    if (!tarnis::truth(c_used)) return entry;
    if (!is_string_const(entry)) {
        tarnis::set_attr(entry, S(strs::c_used), py::bool_(true));
    } else if (!as_string_const(entry)->c_used) {
        if (as_string_const(entry)->sealed)
            tarnis::raise(PyExc_RuntimeError, "C string %R requested after the string constants were written",
                          text.ptr());
        as_string_const(entry)->c_used = 1;
    }
    return entry;
}

// A str is keyed by the UTF-8 of its characters, whatever encoding its source text had: latin-1 "Ã©" and "é"
// are two strings, although the latin-1 bytes of the one are the UTF-8 bytes of the other.
object get_py_string_const(handle self, handle text, handle identifier) {
    object flag = identifier.is_none() ? object(py::none()) : object(py::bool_(tarnis::truth(identifier)));
    TextKind kind = text_kind(text);
    object encoding = kind.encoding;
    object entry;
    bool is_unicode = kind.is_unicode;
    bool str_of_encoded_text = (tarnis::truth(flag) || encoding.is_none()) && !is_unicode;
    if (str_of_encoded_text && PyUnicode_Check(text.ptr())) {
        object key = tarnis::steal(PyUnicode_AsUTF8String(text.ptr()));
        entry = string_const_for(self, text, key);
    } else if (calls_own(self, OwnMethod::get_string_const)) {
        entry = string_const_for(self, text, c_string_key(text, kind));  // get_string_const without c_used
    } else {
        entry = tarnis::call_method(self, S(strs::get_string_const), text, py::bool_(false));
    }
    return py_string_const_of(entry, encoding, flag);
}

object get_interned_identifier(handle self, handle text) {
    if (calls_own(self, OwnMethod::get_py_string_const)) return get_py_string_const(self, text, Py_True);
    return tarnis::call_method(self, S(strs::get_py_string_const), text, py::bool_(true));
}

object get_argument_default_const(handle self, handle type) {
    refuse_late_constant(self, "object constants", type);
    object entry = make_py_object_const(new_const_cname_by_name(self, tarnis::this_module().empty_str), type);
    tarnis::call_method(tarnis::attr(self, S(strs::arg_default_constants)), S(strs::append), entry);
    return entry;
}

}  // namespace

void mark_written(handle self, const char* table) {
    object written = tarnis::optional_attr(self, S(strs::written_tables));
    if (!written) {
        written = py::set();
        tarnis::set_attr(self, S(strs::written_tables), written);
    }
    tarnis::check(PySet_Add(written.ptr(), py::str(table).ptr()));
}

void refuse_late_constant_looked_up(handle self, const char* table, handle what) {
    object written = optional_field(self, Field::written_tables);
    if (written && tarnis::contains(written, py::str(table)))
        tarnis::raise(PyExc_RuntimeError, "constant %R requested after the %s were written", what.ptr(), table);
}

void add_string_pool_methods(tarnis::ClassBuilder& cb) {
    cb.method("get_string_const(self, text, c_used=True)", get_string_const);
    cb.method("new_string_const(self, text, byte_string)", new_string_const);
    cb.method("get_py_string_const(self, text, identifier=None)", get_py_string_const);
    cb.method("get_interned_identifier(self, text)", get_interned_identifier);
    cb.method("get_argument_default_const(self, type)", get_argument_default_const);
}

}  // namespace code::globalstate
