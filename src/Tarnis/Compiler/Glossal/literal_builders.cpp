// The literal builders UnicodeLiteralBuilder, BytesLiteralBuilder and StrLiteralBuilder, with their C method tables.
#include "glossal.h"
#include "module_strings.h"
#include "tarnis/errors.h"
#include "tarnis/types.h"

namespace tarnis::glossal {

namespace {

using py::handle;
using py::object;

struct UnicodeBuilder;
struct BytesBuilder;
struct StrBuilder;

// C method tables in slot order; entries return null (or a new reference) with the error set on failure.
struct UnicodeBuilderVTable {
    PyObject* (*append)(UnicodeBuilder*, PyObject*);
    PyObject* (*append_charval)(UnicodeBuilder*, PyObject*);
    PyObject* (*getstring)(UnicodeBuilder*);
};
struct BytesBuilderVTable {
    PyObject* (*append)(BytesBuilder*, PyObject*);
    PyObject* (*append_charval)(BytesBuilder*, PyObject*);
    PyObject* (*getstring)(BytesBuilder*);
};
struct StrBuilderVTable {
    PyObject* (*append)(StrBuilder*, PyObject*);
    PyObject* (*append_charval)(StrBuilder*, PyObject*);
};

UnicodeBuilderVTable unicode_vtable{};
BytesBuilderVTable bytes_vtable{};
StrBuilderVTable str_vtable{};

struct UnicodeBuilder : ObjectBase {
    UnicodeBuilderVTable* vtab = &unicode_vtable;
    object chars;
};
struct BytesBuilder : ObjectBase {
    BytesBuilderVTable* vtab = &bytes_vtable;
    object chars;
    object target_encoding;
};
struct StrBuilder : ObjectBase {
    StrBuilderVTable* vtab = &str_vtable;
    object bytes_builder;
    object unicode_builder;
};

void append_piece(handle chars, handle piece) {
    if (chars.is_none()) none_has_no("append");
    check(PyList_Append(chars.ptr(), piece.ptr()));
}

object char_from_number(handle char_number) { return steal(PyUnicode_FromOrdinal(to_int(char_number))); }

object type_text(handle obj) { return steal(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())))); }

// --- UnicodeLiteralBuilder ---

void u_append(UnicodeBuilder* self, handle characters) {
    if (this_module().debug && !PyUnicode_Check(characters.ptr())) {
        object text = steal(PyUnicode_FromFormat("Expected str, got %U", type_text(characters).ptr()));
        raise_assertion(text);
    }
    append_piece(self->chars, characters);
}
void u_append_charval(UnicodeBuilder* self, handle char_number) {
    object ch = char_from_number(char_number);
    append_piece(self->chars, ch);
}
object u_getstring(UnicodeBuilder* self) {
    object joined = steal(PyUnicode_Join(this_module().empty_str.ptr(), self->chars.ptr()));
    return this_module().global(S(strs::EncodedString))(joined);
}

// --- BytesLiteralBuilder ---

void b_append(BytesBuilder* self, handle characters) {
    object value = borrow(characters.ptr());
    if (PyUnicode_Check(value.ptr())) {
        object encoding = self->target_encoding;
        value = call_method(value, S(strs::encode), encoding);
    }
    if (this_module().debug && !PyBytes_Check(value.ptr())) raise_assertion(type_text(value));
    append_piece(self->chars, value);
}
void b_append_charval(BytesBuilder* self, handle char_number) {
    object ch = char_from_number(char_number);
    object byte = steal(PyUnicode_AsEncodedString(ch.ptr(), "ISO-8859-1", nullptr));
    append_piece(self->chars, byte);
}
object b_getstring(BytesBuilder* self) {
    object joined = steal(PyBytes_Join(this_module().empty_bytes.ptr(), self->chars.ptr()));
    object encoding = self->target_encoding;
    return bytes_literal(joined, encoding);
}

// --- StrLiteralBuilder: the inner builders are checked before use, and held
// for the call, since text pieces may run interpreter code that re-initialises us ---

template <class T>
struct Held {
    object ref;
    T* get() const { return reinterpret_cast<T*>(ref.ptr()); }
};

Held<BytesBuilder> inner_bytes(StrBuilder* self) {
    expect_instance(self->bytes_builder, priv().bytes_builder_type, false);
    return {self->bytes_builder};
}
Held<UnicodeBuilder> inner_unicode(StrBuilder* self) {
    expect_instance(self->unicode_builder, priv().unicode_builder_type, false);
    return {self->unicode_builder};
}

void s_append(StrBuilder* self, handle characters) {
    b_append(inner_bytes(self).get(), characters);
    u_append(inner_unicode(self).get(), characters);
}
void s_append_charval(StrBuilder* self, handle char_number) {
    b_append_charval(inner_bytes(self).get(), char_number);
    u_append_charval(inner_unicode(self).get(), char_number);
}

// --- C method table entries ---

template <class F>
PyObject* entry(F&& f) {
    return boundary([&]() -> PyObject* { return release(py::object(f())); });
}

void fill_vtables() {
    unicode_vtable.append = [](UnicodeBuilder* s, PyObject* a) { return entry([&] { u_append(s, a); return py::none(); }); };
    unicode_vtable.append_charval = [](UnicodeBuilder* s, PyObject* a) {
        return entry([&] { u_append_charval(s, a); return py::none(); });
    };
    unicode_vtable.getstring = [](UnicodeBuilder* s) { return entry([&] { return u_getstring(s); }); };
    bytes_vtable.append = [](BytesBuilder* s, PyObject* a) { return entry([&] { b_append(s, a); return py::none(); }); };
    bytes_vtable.append_charval = [](BytesBuilder* s, PyObject* a) {
        return entry([&] { b_append_charval(s, a); return py::none(); });
    };
    bytes_vtable.getstring = [](BytesBuilder* s) { return entry([&] { return b_getstring(s); }); };
    str_vtable.append = [](StrBuilder* s, PyObject* a) { return entry([&] { s_append(s, a); return py::none(); }); };
    str_vtable.append_charval = [](StrBuilder* s, PyObject* a) {
        return entry([&] { s_append_charval(s, a); return py::none(); });
    };
}

}  // namespace

void create_builder_types(Module& m) {
    fill_vtables();

    TypeBuilder<UnicodeBuilder> u(m, "UnicodeLiteralBuilder", "Assemble a unicode string.\n    ");
    u.immutable()
        .gc_fields(&UnicodeBuilder::chars)
        .field("chars", &UnicodeBuilder::chars, {}, true)
        .init("__init__(self)", [](UnicodeBuilder* self, Call&) { self->chars = py::list(); });
    u.method("append(self, characters, /)", [](UnicodeBuilder* self, Call& c) { u_append(self, c[1]); });
    u.method("append_charval(self, char_number, /)", [](UnicodeBuilder* self, Call& c) { u_append_charval(self, c[1]); });
    u.method("append_uescape(self, char_number, escape_string)",
             [](UnicodeBuilder* self, Call& c) { u_append_charval(self, c[1]); });
    u.method("getstring(self)", [](UnicodeBuilder* self, Call&) { return u_getstring(self); });
    u.method("getstrings(self)",
             [](UnicodeBuilder* self, Call&) { return py::make_tuple(py::none(), u_getstring(self)); });
    u.vtable(&unicode_vtable);
    priv().unicode_builder_type = u.create();

    TypeBuilder<BytesBuilder> b(m, "BytesLiteralBuilder", "Assemble a byte string or char value.\n    ");
    b.immutable()
        .gc_fields(&BytesBuilder::chars)
        .field("chars", &BytesBuilder::chars, {}, true)
        .init("__init__(self, target_encoding)", [](BytesBuilder* self, Call& c) {
            self->chars = py::list();
            expect_exact(c[1], &PyUnicode_Type, true);
            self->target_encoding = borrow(c[1].ptr());
        });
    b.method("append(self, characters, /)", [](BytesBuilder* self, Call& c) { b_append(self, c[1]); });
    b.method("append_charval(self, char_number, /)", [](BytesBuilder* self, Call& c) { b_append_charval(self, c[1]); });
    b.method("append_uescape(self, char_number, escape_string)",
             [](BytesBuilder* self, Call& c) { b_append(self, c[2]); });
    b.method("getstring(self)", [](BytesBuilder* self, Call&) { return b_getstring(self); });
    b.method("getchar(self)", [](BytesBuilder* self, Call&) { return b_getstring(self); });
    b.method("getstrings(self)",
             [](BytesBuilder* self, Call&) { return py::make_tuple(b_getstring(self), py::none()); });
    b.vtable(&bytes_vtable);
    priv().bytes_builder_type = b.create();

    TypeBuilder<StrBuilder> s(m, "StrLiteralBuilder",
                              "Assemble both a bytes and a unicode representation of a string.\n    ");
    s.immutable()
        .gc_fields(&StrBuilder::bytes_builder, &StrBuilder::unicode_builder)
        .init("__init__(self, target_encoding)", [](StrBuilder* self, Call& c) {
            self->bytes_builder = call(reinterpret_cast<PyObject*>(priv().bytes_builder_type), c[1]);
            self->unicode_builder = call(reinterpret_cast<PyObject*>(priv().unicode_builder_type));
        });
    s.method("append(self, characters, /)", [](StrBuilder* self, Call& c) { s_append(self, c[1]); });
    s.method("append_charval(self, char_number, /)", [](StrBuilder* self, Call& c) { s_append_charval(self, c[1]); });
    s.method("append_uescape(self, char_number, escape_string)", [](StrBuilder* self, Call& c) {
        b_append(inner_bytes(self).get(), c[2]);
        u_append_charval(inner_unicode(self).get(), c[1]);
    });
    s.method("getstrings(self)", [](StrBuilder* self, Call&) {
        object bytes_value = b_getstring(inner_bytes(self).get());
        object text = u_getstring(inner_unicode(self).get());
        return py::make_tuple(bytes_value, text);
    });
    s.vtable(&str_vtable);
    s.create();
}

}  // namespace tarnis::glossal
