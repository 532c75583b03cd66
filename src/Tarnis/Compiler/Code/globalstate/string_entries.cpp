// The entry types of the string pools: PyObjectConst, StringConst and PyStringConst, and the choice of kind,
// interning and name of an interpreter string made from a C string.
#include "string_entries.h"

#include "tarnis/c_plain_bytes.h"
#include "tarnis/function.h"
#include "tarnis/overrides.h"

#include <algorithm>
#include <cstring>

namespace code {
namespace globalstate {

namespace {

StringConstVTable string_const_vtable{};
// StringConst's compiled get_py_string_const, called by name: its table entry runs while the look-up finds it.
const tarnis::FunctionSpec* string_const_method = nullptr;

const char* const plain_encodings[] = {"utf8", "utf-8", "ascii", "usascii", "us-ascii"};

// (kind, encoding, encoding key) of a request: a str without encoding, or bytes with the lower-cased encoding
// and its key (None for the UTF-8 and ASCII names, else the ASCII letter and digit runs joined).
struct Kind {
    bool is_unicode = true;
    object encoding = py::none();
    object key = py::none();
};

Kind kind_of(handle encoding, bool identifier) {
    Kind kind;
    if (identifier || encoding.is_none()) return kind;
    kind.is_unicode = false;
    object lowered = tarnis::call_method(encoding, S(strs::lower));
    for (const char* name : plain_encodings)
        if (tarnis::equal(lowered, py::str(name))) return kind;
    kind.encoding = lowered;
    kind.key = join_list(tarnis::call(priv().find_alnum_runs, lowered));
    return kind;
}

bool looks_like_identifier(StringConstObject* self, bool is_unicode) {
    Private& p = priv();
    object text = self->text;
    if (is_unicode) return !tarnis::call(p.match_identifier_text, str_characters(self)).is_none();
    handle matcher = PyBytes_Check(text.ptr()) ? p.match_identifier_bytes : p.match_identifier_text;
    return !tarnis::call(matcher, text).is_none();
}

object prefix_for(bool intern) {
    auto str_of = [](object text) { return PyUnicode_CheckExact(text.ptr()) ? text : text_of(text); };
    if (!intern) return str_of(naming(S(strs::py_const_prefix)));
    object prefixes = naming(S(strs::interned_prefixes));
    if (PyDict_CheckExact(prefixes.ptr()))
        if (object found = dict_value(prefixes, S(strs::str))) return str_of(found);
    return text_of(tarnis::steal(PyObject_GetItem(prefixes.ptr(), S(strs::str).ptr())));
}

// The characters of `piece` from `start` on, written into `out` at `at`.
void copy_into(PyObject* out, Py_ssize_t& at, PyObject* piece, Py_ssize_t start, Py_ssize_t n) {
    int kind = PyUnicode_KIND(out);
    if (PyUnicode_KIND(piece) == kind) {
        copy_bytes(static_cast<char*>(PyUnicode_DATA(out)) + at * kind,
                    static_cast<const char*>(PyUnicode_DATA(piece)) + start * kind, static_cast<size_t>(n) * kind);
    } else if (PyUnicode_CopyCharacters(out, at, piece, start, n) < 0) {
        tarnis::throw_error();
    }
    at += n;
}

// The str pieces of head, then text[cut:] of an ASCII text, written at once.
object with_tail(std::initializer_list<handle> head, PyObject* text, Py_ssize_t cut) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    cut = std::min(cut, n);
    Py_ssize_t length = n - cut;
    Py_UCS4 widest = 127;
    bool ascii = true;
    for (handle piece : head) {
        length += PyUnicode_GET_LENGTH(piece.ptr());
        ascii = ascii && PyUnicode_IS_ASCII(piece.ptr());
    }
    if (ascii) {  // the usual pieces: written byte for byte
        char* o;
        object out = ascii_pieces(head, length, &o);
        copy_bytes(o, PyUnicode_1BYTE_DATA(text) + cut, static_cast<size_t>(n - cut));
        return out;
    }
    for (handle piece : head) widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(piece.ptr()));
    object out = tarnis::steal(PyUnicode_New(length, widest));
    Py_ssize_t at = 0;
    for (handle piece : head) copy_into(out.ptr(), at, piece.ptr(), 0, PyUnicode_GET_LENGTH(piece.ptr()));
    copy_into(out.ptr(), at, text, cut, n - cut);
    return out;
}

object new_py_string_const(handle cname, handle encoding, bool intern, bool is_unicode) {
    object made = tarnis::new_object_to_fill<PyStringConstObject>(priv().py_string_const_type);
    PyStringConstObject* entry = as_py_string_const(made);
    entry->cname = tarnis::borrow(cname.ptr());
    entry->encoding = tarnis::borrow(encoding.ptr());
    entry->intern = intern;
    entry->is_unicode = is_unicode;
    return made;
}

// (intern, is_unicode, encoding key): the keys without encoding key are made once.
object py_strings_key(bool intern, bool is_unicode, handle key) {
    if (!key.is_none()) return py::make_tuple(py::bool_(intern), py::bool_(is_unicode), key);
    static PyObject* made[2][2] = {};
    PyObject*& slot = made[intern][is_unicode];
    if (!slot) slot = py::make_tuple(py::bool_(intern), py::bool_(is_unicode), py::none()).release().ptr();  // kept
    return tarnis::borrow(slot);
}

object get_py_string_const(StringConstObject* self, handle encoding, handle identifier) {
    bool identifier_true = !identifier.is_none() && tarnis::truth(identifier);
    Kind kind = kind_of(encoding, identifier_true);
    bool intern = identifier_true || (identifier.is_none() && looks_like_identifier(self, kind.is_unicode));
    object key = py_strings_key(intern, kind.is_unicode, kind.key);
    if (self->py_strings.is_none()) {
        self->py_strings = py::dict();
    } else if (object found = item_or_null(self->py_strings, key)) {
        return found;
    }
    if (self->sealed)
        tarnis::raise(PyExc_RuntimeError, "interpreter string of %R requested after the string table was written",
                      self->text.ptr());
    object encoding_part = tarnis::this_module().empty_str;
    if (PyUnicode_Check(kind.key.ptr()) && PyUnicode_GET_LENGTH(kind.key.ptr()) > 0)
        encoding_part = concat(S(strs::underscore), kind.key);
    object const_prefix = naming(S(strs::const_prefix));
    Py_ssize_t cut = tarnis::length(const_prefix);
    PyObject* own = self->cname.ptr();
    object prefix = prefix_for(intern);
    handle kind_letter = kind.is_unicode ? S(strs::u) : S(strs::b);
    object base;
    if (PyUnicode_CheckExact(own) && PyUnicode_IS_ASCII(own) && cut >= 0) {
        base = with_tail({prefix, kind_letter, encoding_part, S(strs::underscore)}, own, cut);
    } else {
        object tail = tarnis::steal(PyUnicode_CheckExact(own) ? PyUnicode_Substring(own, cut, PY_SSIZE_T_MAX)
                                                              : PySequence_GetSlice(own, cut, PY_SSIZE_T_MAX));
        base = joined({prefix, kind_letter, encoding_part, S(strs::underscore), tail});
    }
    // Different entries can give one name (latin-1 b"abc" and ascii b"latin1_abc"): the name is reserved.
    object cname = base;
    if (PyDict_Check(self->names_used.ptr()))
        cname = unique_name_from(self->names_used, base,
                                 [&](handle sep, handle counter) { return joined({base, sep, counter}); });
    object made = new_py_string_const(cname, kind.encoding, intern, kind.is_unicode);
    tarnis::check(PyDict_SetItem(self->py_strings.ptr(), key.ptr(), made.ptr()));
    return made;
}

PyObject* get_py_string_const_slot(StringConstObject* self, PyObject* encoding, PyObject* identifier) {
    return tarnis::boundary([&]() -> PyObject* {
        return tarnis::traced("Tarnis.Compiler.Code.StringConst.get_py_string_const", [&] {
            return tarnis::release(get_py_string_const(self, encoding ? encoding : Py_None,
                                                       identifier ? identifier : Py_None));
        });
    });
}

PyObject* get_c_used(PyObject* self, void*) { return PyBool_FromLong(as_string_const(self)->c_used); }

int set_c_used(PyObject* self, PyObject* value, void*) {
    return tarnis::boundary([&]() -> int {
        return tarnis::traced("Tarnis.Compiler.Code.StringConst.c_used.__set__", [&]() -> int {
            if (!value) tarnis::raise(PyExc_NotImplementedError, "__del__");
            as_string_const(self)->c_used = tarnis::truth(value) ? 1 : 0;
            return 0;
        });
    });
}

PyObject* py_string_const_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_LT) Py_RETURN_NOTIMPLEMENTED;
    return tarnis::boundary([&]() -> PyObject* {
        object theirs = tarnis::attr(other, S(strs::cname));
        object mine = as_py_string_const(self)->cname;
        return PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_LT);
    });
}

// Whether Glossal.escape_byte_string, as its attribute look-up finds it, is Glossal's own function; kept while
// the module keeps its class and that entry of its dictionary.
bool own_escape_in_place() {
    static tarnis::Decision<bool> own;
    if (own.holds()) return own.value();
    PyObject* glossal = priv().Glossal.ptr();
    const tarnis::glossal::OwnFunctions* made = priv().glossal_own;
    PyObject* function = made ? made->escape_byte_string : nullptr;  // the object Glossal made
    tarnis::Guard::Ticket ticket = own.begin();
    own.notes().module_entry(glossal, S(strs::escape_byte_string).ptr());
    // A module of another class may give the name through a descriptor of its class: then the call is made.
    PyObject* found = PyModule_CheckExact(glossal)
                          ? PyDict_GetItemWithError(PyModule_GetDict(glossal), S(strs::escape_byte_string).ptr())
                          : nullptr;
    if (!found) PyErr_Clear();  // the call below reads the name again and raises its own error
    own.seal(ticket, function && found == function);
    return own.value_or(false);
}

// Glossal.escape_byte_string(byte_string).  While that is Glossal's own function, bytes that a C literal holds
// as they stand escape to their ASCII text (`ascii_text` when given), without the call.
object escaped(handle byte_string, handle ascii_text = {}) {
    PyObject* b = byte_string.ptr();
    if (PyBytes_CheckExact(b) && tarnis::plain_c_bytes(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b))) &&
        own_escape_in_place()) {
        if (ascii_text && PyUnicode_CheckExact(ascii_text.ptr())) return tarnis::borrow(ascii_text.ptr());
        return tarnis::steal(PyUnicode_DecodeASCII(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), nullptr));
    }
    return tarnis::call(module_attr(priv().Glossal, S(strs::escape_byte_string)), byte_string);
}

}  // namespace

StringConstObject::StringConstObject() : vtab(&string_const_vtable) {}

StringConstObject* as_string_const(handle h) { return reinterpret_cast<StringConstObject*>(h.ptr()); }
PyStringConstObject* as_py_string_const(handle h) { return reinterpret_cast<PyStringConstObject*>(h.ptr()); }
PyObjectConstObject* as_py_object_const(handle h) { return reinterpret_cast<PyObjectConstObject*>(h.ptr()); }

object make_py_object_const(handle cname, handle type) {
    object made = tarnis::new_object<PyObjectConstObject>(priv().py_object_const_type);
    as_py_object_const(made)->cname = tarnis::borrow(cname.ptr());
    as_py_object_const(made)->type = tarnis::borrow(type.ptr());
    return made;
}

object make_string_const(handle cname, handle text, handle byte_string, handle names_used, handle ascii_text) {
    object value = escaped(byte_string, ascii_text);
    object made = tarnis::new_object_to_fill<StringConstObject>(priv().string_const_type);
    StringConstObject* entry = as_string_const(made);
    entry->cname = tarnis::borrow(cname.ptr());
    entry->text = tarnis::borrow(text.ptr());
    entry->escaped_value = std::move(value);
    entry->py_strings = py::none();
    entry->byte_string = tarnis::borrow(byte_string.ptr());
    entry->names_used = tarnis::borrow(names_used.ptr());
    return made;
}

// Whether the look-up of get_py_string_const on an exact StringConst (which holds no attributes of its own) finds
// the class's own function.
bool finds_own_get_py_string_const(PyTypeObject* type) {
    PyObject* found = _PyType_Lookup(type, S(strs::get_py_string_const).ptr());  // borrowed; runs no code
    return string_const_method && !tarnis::has_instance_dict(type) && found && tarnis::is_function(found) &&
           reinterpret_cast<tarnis::FunctionObject*>(found)->spec == string_const_method;
}

object py_string_const_of(handle string_const, handle encoding, handle identifier) {
    static TypeDecision own;
    PyTypeObject* type = priv().string_const_type;
    if (Py_IS_TYPE(string_const.ptr(), type) && decided(own, type, finds_own_get_py_string_const)) {
        StringConstObject* entry = as_string_const(string_const);
        return tarnis::steal(entry->vtab->get_py_string_const(entry, encoding.ptr(), identifier.ptr()));
    }
    return tarnis::call_method(string_const, S(strs::get_py_string_const), encoding, identifier);
}

object str_characters(StringConstObject* entry) {
    object text = entry->text;
    if (!PyUnicode_Check(text.ptr())) return tarnis::call_method(text, S(strs::decode), S(strs::utf_8));
    object utf8 = tarnis::steal(PyUnicode_AsUTF8String(text.ptr()));
    if (!PyBytes_Check(entry->byte_string.ptr()) || tarnis::equal(utf8, entry->byte_string)) return text;
    PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(entry->byte_string.ptr()),
                                             PyBytes_GET_SIZE(entry->byte_string.ptr()), nullptr);
    if (decoded) return tarnis::steal(decoded);
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) tarnis::throw_error();
    PyErr_Clear();  // bytes that are no UTF-8 leave the entry's own text
    return text;
}

}  // namespace globalstate

void create_string_entry_types(Module& m) {
    using namespace globalstate;
    Private& p = priv();
    string_const_vtable.get_py_string_const = get_py_string_const_slot;
    {
        using T = PyObjectConstObject;
        tarnis::TypeBuilder<T> t(m, "PyObjectConst", "Global info about a generic constant held by GlobalState.\n    ");
        t.immutable().gc_fields(&T::cname, &T::type).field("cname", &T::cname, {}, true).field("type", &T::type, {}, true);
        t.init("__init__(self, cname, type)", [](T* self, Call& c) {
            self->cname = tarnis::borrow(c[1].ptr());
            self->type = tarnis::borrow(c[2].ptr());
        });
        p.py_object_const_type = t.create();
    }
    {
        using T = StringConstObject;
        tarnis::TypeBuilder<T> t(m, "StringConst", "Global info about a C string constant held by GlobalState.\n    ");
        t.immutable().gc_fields(&T::cname, &T::text, &T::escaped_value, &T::py_strings, &T::byte_string, &T::names_used)
            .field("cname", &T::cname, {}, true)
            .field("text", &T::text, {}, true)
            .field("escaped_value", &T::escaped_value, {}, true)
            .field("py_strings", &T::py_strings, {}, true)
            .getset("c_used", get_c_used, set_c_used);
        t.init("__init__(self, cname, text, byte_string)", [](T* self, Call& c) {
            object value = escaped(c[3]);
            self->cname = tarnis::borrow(c[1].ptr());
            self->text = tarnis::borrow(c[2].ptr());
            self->escaped_value = value;
            self->byte_string = tarnis::borrow(c[3].ptr());
            self->py_strings = py::none();
            self->c_used = 0;
        });
        t.method("get_py_string_const(self, encoding, identifier=None)",
                 [](T* self, Call& c) { return get_py_string_const(self, c[1], c[2]); });
        t.vtable(&string_const_vtable);
        p.string_const_type = t.create();
        string_const_method = tarnis::own_spec(p.string_const_type, "get_py_string_const");
    }
    {
        using T = PyStringConstObject;
        tarnis::TypeBuilder<T> t(m, "PyStringConst",
                                 "Global info about a Python string constant held by GlobalState.\n    ");
        t.immutable().gc_fields(&T::cname, &T::encoding)
            .field("cname", &T::cname, {}, true)
            .field("encoding", &T::encoding, {}, true)
            .getset("is_unicode", [](PyObject* s, void*) { return PyBool_FromLong(as_py_string_const(s)->is_unicode); })
            .getset("intern", [](PyObject* s, void*) { return PyBool_FromLong(as_py_string_const(s)->intern); })
            .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py_string_const_richcompare));
        t.init("__init__(self, cname, encoding, intern=False, is_unicode=False)", [](T* self, Call& c) {
            bool intern = tarnis::truth(c[3]);
            bool is_unicode = tarnis::truth(c[4]);
            self->cname = tarnis::borrow(c[1].ptr());
            self->encoding = tarnis::borrow(c[2].ptr());
            self->is_unicode = is_unicode;
            self->intern = intern;
        });
        p.py_string_const_type = t.create();
    }
}

void bind_string_entry_patterns(Module&) {
    Private& p = priv();
    object compile = tarnis::attr(p.re, S(strs::compile));
    object identifier = py::str("(?![0-9])\\w+$");
    object pattern = tarnis::call(compile, identifier, tarnis::attr(p.re, S(strs::U)));
    p.match_identifier_text = tarnis::attr(pattern, S(strs::match));
    object bytes_identifier = tarnis::call_method(identifier, S(strs::encode));
    p.match_identifier_bytes = tarnis::attr(tarnis::call(compile, bytes_identifier), S(strs::match));
    p.find_alnum_runs = tarnis::attr(tarnis::call(compile, py::str("([a-zA-Z0-9]+)")), S(strs::findall));
}

void bind_c_string_splitter(Module&) {
    Private& p = priv();
    object pattern = tarnis::call(tarnis::attr(p.re, S(strs::compile)), py::str("(\\\\[0-7][0-7][0-7]|\\\\.|.)"),
                                  tarnis::attr(p.re, S(strs::DOTALL)));
    p.split_c_string_chars = tarnis::attr(pattern, S(strs::findall));
}

}  // namespace code
