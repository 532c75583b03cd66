// EncodedString and BytesLiteral, ordinary classes made at load, and the functions that make their values.
#include "glossal.h"
#include "module_strings.h"
#include "tarnis/classes.h"
#include "tarnis/errors.h"

namespace tarnis::glossal {

namespace {

using py::handle;
using py::object;

// AssertionError carrying `value` as its one argument (a tuple stays one argument).
[[noreturn]] void assertion_with(handle value) {
    object exc = call(PyExc_AssertionError, value);
    PyErr_SetObject(PyExc_AssertionError, exc.ptr());
    throw_error();
}

object encoded_string(handle s, handle encoding) {
    Module& m = this_module();
    if (m.debug && !PyUnicode_Check(s.ptr()) && !PyBytes_Check(s.ptr())) raise_assertion();
    object value = m.global(S(strs::EncodedString))(s);
    if (!encoding.is_none()) set_attr(value, S(strs::encoding), encoding);
    return value;
}

}  // namespace

object bytes_literal(handle s, handle encoding) {
    Module& m = this_module();
    if (m.debug && !PyBytes_Check(s.ptr())) raise_assertion();
    object value = m.global(S(strs::BytesLiteral))(s);
    set_attr(value, S(strs::encoding), encoding);
    return value;
}

void define_encoded_string(Module& m) {
    ClassBuilder cb(m, "EncodedString", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))));
    cb.attr("encoding", py::none());
    cb.method("__deepcopy__(self, memo)", [](handle self, handle) { return borrow(self.ptr()); });
    cb.method("byteencode(self)", [](handle self) {
        if (this_module().debug && attr(self, S(strs::encoding)).is_none()) raise_assertion();
        return call_method(self, S(strs::encode), attr(self, S(strs::encoding)));
    });
    cb.method("utf8encode(self)", [](handle self) {
        if (this_module().debug) {
            object enc = attr(self, S(strs::encoding));
            if (!enc.is_none()) assertion_with(enc);
        }
        return call_method(self, S(strs::encode), S(strs::UTF_8));
    });
    object is_unicode = m.function("is_unicode(self)", "EncodedString.",
                                   [](handle self) { return py::bool_(attr(self, S(strs::encoding)).is_none()); });
    cb.attr("is_unicode", m.builtin("property")(is_unicode));
    cb.method("as_utf8_string(self)",
              [](handle self) { return bytes_literal(call_method(self, S(strs::utf8encode)), S(strs::utf8)); });
    cb.method("as_c_string_literal(self)", [](handle self) {
        object value;
        if (attr(self, S(strs::encoding)).is_none()) {
            value = call_method(self, S(strs::as_utf8_string));
        } else {
            object s = call_method(self, S(strs::byteencode));
            value = bytes_literal(s, attr(self, S(strs::encoding)));
        }
        return call_method(value, S(strs::as_c_string_literal));
    });
    cb.create();
}

void define_bytes_literal(Module& m) {
    ClassBuilder cb(m, "BytesLiteral", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBytes_Type))));
    cb.attr("encoding", py::none());
    cb.method("__deepcopy__(self, memo)", [](handle self, handle) { return borrow(self.ptr()); });
    cb.method("byteencode(self)",
              [](handle self) { return call(reinterpret_cast<PyObject*>(&PyBytes_Type), self); });
    cb.method("utf8encode(self)", [](handle self) -> object {
        if (!this_module().debug) return py::none();
        object text = steal(PyUnicode_FromFormat("this is not a unicode string: %R", self.ptr()));
        raise_assertion(text);
    });
    cb.method("__str__(self)", [](handle self) { return call_method(self, S(strs::decode), S(strs::ISO_8859_1)); },
              "Fake-decode the byte string to unicode to support %\n        formatting of unicode strings.\n        ");
    cb.attr("is_unicode", py::bool_(false));
    cb.method("as_c_string_literal(self)", [](handle self) {
        object escaped = this_module().global(S(strs::escape_byte_string))(self);
        object pieces = split_string_literal(escaped, 2000);
        return steal(PyUnicode_FromFormat("\"%U\"", pieces.ptr()));
    });
    cb.create();
}

void define_factories(Module& m) {
    m.def_function("bytes_literal(s, encoding)", [](handle s, handle encoding) { return bytes_literal(s, encoding); });
    m.def_function("encoded_string(s, encoding)", [](handle s, handle encoding) { return encoded_string(s, encoding); });
    m.def_function("encoded_string_or_bytes_literal(s, encoding)", [](handle s, handle encoding) {
        return PyBytes_Check(s.ptr()) ? bytes_literal(s, encoding) : encoded_string(s, encoding);
    });
}

}  // namespace tarnis::glossal
