// The reads the string pools make of the texts they are given: `encoding`, `is_unicode` and the bytes of
// `utf8encode()` / `byteencode()`.  For an EncodedString without instance attributes, whose class stands as
// Glossal made it, their results are known without the attribute protocol: its encoding is the class's None,
// so it is a str whose C string holds its UTF-8.
#include "globalstate.h"

#include <cstring>

namespace code::globalstate {

namespace {

// Glossal's EncodedString, and whether it stands as Glossal made it (kept while the class and its bases are
// unchanged).
struct EncodedStringShape {
    PyTypeObject* type = nullptr;
    bool looked = false;
    TypeDecision as_made;
};

EncodedStringShape& shape() {
    static EncodedStringShape* s = new EncodedStringShape;
    return *s;
}

// The class attributes that the reads go through are Glossal's own: `encoding` None, `is_unicode` the property
// of its compiled function, `utf8encode` its compiled method (those two the very objects Glossal made), and
// `encode` the str method.
bool stands_as_made(PyTypeObject* type) {
    if (type->tp_getattro != PyObject_GenericGetAttr || !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) return false;
    PyObject* encoding = _PyType_Lookup(type, S(strs::encoding).ptr());
    if (encoding != Py_None) return false;
    PyObject* property = _PyType_Lookup(type, S(strs::is_unicode).ptr());
    if (!property || !Py_IS_TYPE(property, &PyProperty_Type)) return false;
    const tarnis::glossal::OwnFunctions* own = priv().glossal_own;
    object getter = tarnis::optional_attr(property, S(strs::fget));
    if (!own || !getter || getter.ptr() != own->is_unicode) return false;
    if (_PyType_Lookup(type, S(strs::utf8encode).ptr()) != own->utf8encode) return false;
    return _PyType_Lookup(type, S(strs::encode).ptr()) == _PyType_Lookup(&PyUnicode_Type, S(strs::encode).ptr());
}

int count_value(PyObject*, void* count) {
    ++*static_cast<int*>(count);
    return 0;
}

// An EncodedString of Glossal's unchanged class, holding no instance attribute.
bool plain_encoded_string(handle text) {
    EncodedStringShape& s = shape();
    if (!s.looked) {
        s.looked = true;
        object cls = tarnis::optional_attr(priv().Glossal, S(strs::EncodedString));
        if (cls && PyType_Check(cls.ptr())) s.type = reinterpret_cast<PyTypeObject*>(cls.release().ptr());  // kept
    }
    PyTypeObject* type = Py_TYPE(text.ptr());
    if (type != s.type) return false;
    if (!decided(s.as_made, type, stands_as_made)) return false;
    int values = 0;
    PyObject_VisitManagedDict(text.ptr(), count_value, &values);
    return values == 0;
}

}  // namespace

TextKind text_kind(handle text) {
    if (plain_encoded_string(text)) return {py::none(), true, true};
    object encoding = tarnis::attr(text, S(strs::encoding));
    return {encoding, tarnis::truth(tarnis::attr(text, S(strs::is_unicode)))};
}

namespace {

object key_of(handle text, bool is_unicode, bool plain) {
    if (is_unicode && plain) {
        if (PyObject* bytes = PyUnicode_AsUTF8String(text.ptr())) return tarnis::steal(bytes);
        PyErr_Clear();  // the method call below raises the same error, with its own traceback entries
    }
    return tarnis::call_method(text, is_unicode ? S(strs::utf8encode) : S(strs::byteencode));
}

}  // namespace

object c_string_key(handle text, bool is_unicode) { return key_of(text, is_unicode, is_unicode && plain_encoded_string(text)); }

object c_string_key(handle text, const TextKind& kind) { return key_of(text, kind.is_unicode, kind.plain); }

object c_string_key(handle text) { return c_string_key(text, text_kind(text).is_unicode); }

}  // namespace code::globalstate
