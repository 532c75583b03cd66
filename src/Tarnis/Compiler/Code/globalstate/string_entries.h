// The entry records of the string pools: PyObjectConst, StringConst (with its pool of PyStringConst) and PyStringConst.
#pragma once

#include "globalstate.h"

namespace code::globalstate {

struct StringConstObject;

// C method table of StringConst: one slot.
struct StringConstVTable {
    PyObject* (*get_py_string_const)(StringConstObject* self, PyObject* encoding, PyObject* identifier);
};

struct PyObjectConstObject : tarnis::ObjectBase {
    object cname, type;
};

struct StringConstObject : tarnis::ObjectBase {
    StringConstObject();
    StringConstVTable* vtab;
    object cname, text, escaped_value, py_strings;
    int c_used = 0;
    // Not visible at interpreter level: the bytes the C string holds, and the name registry of the
    // global state whose pool made the entry (None for an entry made directly).
    object byte_string, names_used;
    // Set once the string table is written: a new interpreter string of the entry would never be declared.
    int sealed = 0;
};

struct PyStringConstObject : tarnis::ObjectBase {
    object cname, encoding;
    int is_unicode = 0;
    int intern = 0;
};

StringConstObject* as_string_const(handle h);
PyStringConstObject* as_py_string_const(handle h);
PyObjectConstObject* as_py_object_const(handle h);

// New entries, built without the interpreter-level constructor.
object make_py_object_const(handle cname, handle type);
// `ascii_text`, when given, is byte_string decoded as ASCII (with errors ignored).
object make_string_const(handle cname, handle text, handle byte_string, handle names_used, handle ascii_text = {});

// StringConst.get_py_string_const through the entry's table.
object py_string_const_of(handle string_const, handle encoding, handle identifier);

// The characters of the str object made from a StringConst: its text when that is a str whose UTF-8 is the
// entry's bytes (or when the bytes are no UTF-8), else the bytes decoded as UTF-8; a bytes text is decoded.
object str_characters(StringConstObject* entry);

}  // namespace code::globalstate
