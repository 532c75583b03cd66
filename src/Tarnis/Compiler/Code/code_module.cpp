// Tarnis.Compiler.Code: the module set-up, its types in order and the numbered steps of the module body.
#include "writer.h"
#include "tarnis/shared_pointer.h"
#include "tarnis/str_join.h"
#include "globalstate/globalstate.h"
#include "utility/utility.h"

#include <cstdio>
#include <cstring>
#include <string>
#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace code {

// Both tables start zeroed. types() fills their slots before it creates any type, so nothing may
// call through them earlier.
WriterVTable writer_vtable{};
FunctionStateVTable funcstate_vtable{};

// --- small shared helpers -------------------------------------------------------

char* digits_of(PyObject* number, char* end) {
    // Digits are written backwards so that the last one lands just before end; the return value is
    // the first character and no terminator is added. The caller must leave 20 bytes before end,
    // the length of -9223372036854775808. Null means the number does not fit a long long or could
    // not be converted, with any Python error cleared, so the caller is free to try another way.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    // -1 is a valid value as well as the error mark, so only a pending exception tells the two
    // apart.
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return nullptr;
    }
    char* p = end;
    // The magnitude is taken in unsigned arithmetic because negating the smallest long long would
    // overflow; 0 minus its unsigned form gives 9223372036854775808 as wanted.
    unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    // The test comes after the first digit, so zero yields "0" and not an empty text.
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) *--p = '-';
    return p;
}

object int_text(handle number) {
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = digits_of(number.ptr(), end);
    // Integers beyond the long long range take the general str() route.
    if (!p) return tarnis::steal(PyObject_Str(number.ptr()));
    return tarnis::steal(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, p, end - p));
}

// Going through __index__ first makes a float or a str fail with a TypeError instead of being
// printed as it stands.
object decimal(handle number) {
    object n = tarnis::steal(PyNumber_Index(number.ptr()));
    return tarnis::steal(PyObject_Str(n.ptr()));
}

// Counts the opening and closing braces and notes whether a line break occurs. The result replaces
// what out held; it is not added to it.
void scan_long_line(const Py_UCS1* p, Py_ssize_t n, LineScan& out) {
    const Py_UCS1* end = p + n;
    LineScan scan;  // local: stores through the text's character pointer could alias `out`
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');
    const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        __m128i opened = _mm_setzero_si128(), closed = _mm_setzero_si128(), breaks = _mm_setzero_si128();
        // A matching byte compares as 0xFF, which is -1, so subtracting the comparison adds one to
        // that byte's counter. A counter gains at most one per block, and the limit of 255 blocks
        // stops it wrapping back to 0. A text of 300 blocks is therefore summed in two rounds, 255
        // and then 45.
        for (int blocks = 0; blocks < 255 && end - p >= 16; ++blocks, p += 16) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            opened = _mm_sub_epi8(opened, _mm_cmpeq_epi8(block, open));
            closed = _mm_sub_epi8(closed, _mm_cmpeq_epi8(block, close));
            breaks = _mm_or_si128(breaks, _mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr)));
        }
        __m128i zero = _mm_setzero_si128();
        // The sum of absolute differences against zero adds up the eight byte counters of each
        // half into a 64-bit lane; the next lines add the two lanes together.
        __m128i o = _mm_sad_epu8(opened, zero), c = _mm_sad_epu8(closed, zero);
        scan.opening += _mm_cvtsi128_si64(o) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(o, o));
        scan.closing += _mm_cvtsi128_si64(c) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(c, c));
        scan.breaks |= _mm_movemask_epi8(breaks) != 0;
    }
#endif
    // Handles the tail of fewer than 16 bytes, or the whole text in a build without SSE2. The
    // table gives 1 for an opening brace, 2 for a closing one and 4 for a break; a zero entry is
    // passed over.
    for (; p < end; ++p) {
        if (unsigned char m = line_marks[*p]) {
            scan.opening += m == 1;
            scan.closing += m == 2;
            scan.breaks |= m == 4;
        }
    }
    out = scan;
}

namespace {
template <class Char>
Py_ssize_t count_char(const Char* p, Py_ssize_t n, Py_UCS4 ch) {
    Py_ssize_t found = 0;
    // The comparison happens at the width of ch, so a character too wide for this text simply
    // never matches.
    for (Py_ssize_t i = 0; i < n; ++i) found += p[i] == ch;
    return found;
}
// The same for one-byte text: sixteen bytes at a time, the rest by jumps from one occurrence to the next.
Py_ssize_t count_byte(const Py_UCS1* p, Py_ssize_t n, Py_UCS4 ch) {
    // One-byte text cannot hold such a character. Without this return the narrowing below would
    // count the wrong one: U+0141 would be cut to 0x41, the letter A.
    if (ch > 0xff) return 0;
    Py_ssize_t found = 0;
    const Py_UCS1* end = p + n;
#if defined(__SSE2__) && defined(__x86_64__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(ch));
    while (end - p >= 16) {
        // Up to 255 blocks add into the byte counters before they are summed.
        __m128i counts = _mm_setzero_si128();
        for (int blocks = 0; blocks < 255 && end - p >= 16; ++blocks, p += 16) {
            __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(block, wanted));
        }
        __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        found += _mm_cvtsi128_si64(sums) + _mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
    }
    // In the SSE2 build the last 15 bytes or fewer are compared singly and the function returns
    // here; the memchr loop further down serves the other builds.
    for (; p < end; ++p) found += *p == ch;
    return found;
#endif
    while (p < end) {
        const void* hit = memchr(p, static_cast<int>(ch), static_cast<size_t>(end - p));
        if (!hit) break;
        ++found;
        // The search resumes one past the hit; resuming on the hit itself would find it for ever.
        p = static_cast<const Py_UCS1*>(hit) + 1;
    }
    return found;
}
}  // namespace

// t must be a str, because its length and storage kind are read without a check.
Py_ssize_t count_char_in(PyObject* t, Py_UCS4 ch) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND: return count_byte(PyUnicode_1BYTE_DATA(t), n, ch);
        case PyUnicode_2BYTE_KIND: return count_char(PyUnicode_2BYTE_DATA(t), n, ch);
        default: return count_char(PyUnicode_4BYTE_DATA(t), n, ch);
    }
}

// There are three routes. An exact str searched for one character is scanned directly; other str
// cases go to PyUnicode_Count, where an empty sub counts the gaps, so "abc" gives 4; and a value
// that is not a str is asked through its own count method.
Py_ssize_t count_in(handle text, handle sub) {
    PyObject* t = text.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_CheckExact(sub.ptr()) && PyUnicode_GET_LENGTH(sub.ptr()) == 1)
        return count_char_in(t, PyUnicode_READ_CHAR(sub.ptr(), 0));
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = PyUnicode_Count(text.ptr(), sub.ptr(), 0, PY_SSIZE_T_MAX);
        if (n < 0) tarnis::throw_error();
        return n;
    }
    return ssize_of(tarnis::call_method(text, S(strs::count), sub));
}

Py_ssize_t ssize_of(handle value) {
    // Passing OverflowError makes a number that is too large raise; with a null there, it would be
    // silently clipped to the nearest limit.
    Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) tarnis::throw_error();
    return v;
}

namespace {
// format % args where every "%" of the one-byte format starts a "%s", one for each
// argument, and each argument is an exact str or int (whose str() runs no interpreter
// code): the same text, written directly.  Null, with nothing done, for anything else.
object formatted_plain(PyObject* f, std::initializer_list<handle> args) {
    // Sizes the two stack arrays below, so a call with more arguments has to be turned away before
    // they are used.
    constexpr size_t most = 8;
    if (!PyUnicode_CheckExact(f) || PyUnicode_KIND(f) != PyUnicode_1BYTE_KIND || args.size() > most) return {};
    const Py_UCS1* p = PyUnicode_1BYTE_DATA(f);
    Py_ssize_t n = PyUnicode_GET_LENGTH(f);
    Py_ssize_t at[most];
    size_t found = 0;
    for (const void* hit = memchr(p, '%', static_cast<size_t>(n)); hit;) {
        Py_ssize_t i = static_cast<const Py_UCS1*>(hit) - p;
        // Turns away a final "%", any directive other than "%s" (including "%%"), and a format
        // with more directives than arguments. The last test also keeps found inside the array.
        if (i + 1 >= n || p[i + 1] != 's' || found == args.size()) return {};
        at[found++] = i;
        // The search goes on after the two characters of "%s"; nullptr ends it once nothing is
        // left.
        hit = i + 2 < n ? memchr(p + i + 2, '%', static_cast<size_t>(n - i - 2)) : nullptr;
    }
    // Too few directives is an error in Python's formatting, so that case is left to the general
    // route, which raises it.
    if (found != args.size()) return {};
    object texts[most];
    // Each "%s" gives up its two characters and each argument adds its own length. For "a%s=%s"
    // with "x" and 12 this is 6 - 4 + 1 + 2 = 5, the length of "ax=12".
    Py_ssize_t length = n - 2 * static_cast<Py_ssize_t>(found);
    Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(f);
    size_t k = 0;
    for (handle a : args) {
        if (PyUnicode_CheckExact(a.ptr())) texts[k] = py::reinterpret_borrow<object>(a);
        else if (PyLong_CheckExact(a.ptr())) texts[k] = int_text(a);
        else return {};
        length += PyUnicode_GET_LENGTH(texts[k].ptr());
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(texts[k].ptr());
        // The new string's storage width follows from this maximum, so it has to cover the format
        // and all the arguments; a value too small would leave no room for the wider characters.
        if (m > widest) widest = m;
        ++k;
    }
    object out = tarnis::steal(PyUnicode_New(length, widest));
    int kind = PyUnicode_KIND(out.ptr());
    void* data = PyUnicode_DATA(out.ptr());
    Py_ssize_t to = 0, from = 0;
    // Copies the format's own characters up to end, advancing the read and write positions
    // together.
    auto literal = [&](Py_ssize_t end) {
        for (; from < end; ++from) PyUnicode_WRITE(kind, data, to++, p[from]);
    };
    for (size_t i = 0; i < found; ++i) {
        literal(at[i]);
        // Steps over the "%s" whose place the argument's text takes.
        from += 2;
        PyObject* t = texts[i].ptr();
        Py_ssize_t len = PyUnicode_GET_LENGTH(t);
        // The kind is also the number of bytes per character (1, 2 or 4), hence its use in the
        // offset and the size. A piece stored more narrowly than the result has to be widened,
        // which PyUnicode_CopyCharacters does.
        if (len && PyUnicode_KIND(t) == kind) memcpy(static_cast<char*>(data) + to * kind, PyUnicode_DATA(t), static_cast<size_t>(len) * kind);
        else if (len && PyUnicode_CopyCharacters(out.ptr(), to, t, 0, len) < 0) tarnis::throw_error();
        to += len;
    }
    literal(n);
    return out;
}
}  // namespace

// When the direct route declines, the arguments are packed into a tuple and formatted by Python's
// own rules, which also raise the errors for a bad format or a wrong number of arguments.
object formatted(handle format, std::initializer_list<handle> args) {
    if (object plain = formatted_plain(format.ptr(), args)) return plain;
    object t = tarnis::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM takes over a reference while the list only lends its handles, so each item
    // needs a new one.
    for (handle a : args) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(a.ptr()));
    return tarnis::steal(PyUnicode_Format(format.ptr(), t.ptr()));
}

// Unlike formatted, this passes value on unwrapped: a tuple is spread over the directives, and the
// operands' own % operators apply.
object percent_formatted(handle format, handle value) {
    return tarnis::steal(PyNumber_Remainder(format.ptr(), value.ptr()));
}

object join_array(PyObject* const* pieces, size_t count) {
    // All pieces are checked before any joining, so tarnis::join_strs receives nothing but str
    // objects.
    for (size_t i = 0; i < count; ++i) {
        if (!PyUnicode_Check(pieces[i])) {  // the join's own error for a piece that is not a str
            py::list parts;
            for (size_t j = 0; j < count; ++j) parts.append(handle(pieces[j]));
            return join_list(parts);
        }
    }
    return tarnis::join_strs(pieces, count);
}

// The pieces are borrowed, so they must stay alive for the whole call. Up to 16 go through a stack
// array; a longer list is joined through a Python list.
object join(std::initializer_list<handle> pieces) {
    PyObject* ptrs[16];
    if (pieces.size() > 16) {
        py::list parts;
        for (handle p : pieces) parts.append(p);
        return join_list(parts);
    }
    size_t n = 0;
    for (handle p : pieces) ptrs[n++] = p.ptr();
    return join_array(ptrs, n);
}

object join_list(handle list) {
    return tarnis::steal(PyUnicode_Join(tarnis::this_module().empty_str.ptr(), list.ptr()));
}

// Escapes a text for use between the quotes of a C string literal. Characters above 0x7f pass
// through unchanged, and the quotes themselves are not added.
object c_string_literal_body(handle text) {
    object s = text_of(text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s.ptr());
    int kind = PyUnicode_KIND(s.ptr());
    const void* data = PyUnicode_DATA(s.ptr());
    // These tests have to agree with those in the copying loop below, since a text in which none
    // succeeds is returned as it is.
    auto special = [&](Py_ssize_t i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        return ch < 0x20 || ch == 0x7f || ch == '"' || ch == '\\' ||
               (ch == '?' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '?');
    };
    Py_ssize_t i = 0;
    while (i < n && !special(i)) ++i;
    if (i == n) return s;
    std::u32string out;
    out.reserve(n + 16);
    for (Py_ssize_t j = 0; j < n; ++j) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, j);
        if (ch == '"' || ch == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (ch < 0x20 || ch == 0x7f || (ch == '?' && j + 1 < n && PyUnicode_READ(kind, data, j + 1) == '?')) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned>(ch));
            out.append(buf, buf + 4);
            // Two question marks could begin a trigraph, so both are escaped and the second is
            // skipped. With three in a row the third stands alone and is copied plainly.
            if (ch == '?') {
                out.append(U"\\077");
                ++j;
            }
        } else {
            out.push_back(ch);
        }
    }
    // The buffer holds four bytes per character; PyUnicode_FromKindAndData picks the narrowest
    // storage that fits.
    return tarnis::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

object neutralise_comment_delimiters(handle text) {
    // The second replacement works on the result of the first, and the count of -1 puts no limit
    // on either.
    object s = text_of(text);
    object closer = tarnis::steal(PyUnicode_Replace(s.ptr(), S(strs::comment_closer).ptr(),
                                                    S(strs::comment_closer_broken).ptr(), -1));
    return tarnis::steal(PyUnicode_Replace(closer.ptr(), S(strs::comment_opener).ptr(),
                                           S(strs::comment_opener_broken).ptr(), -1));
}

// The attribute name serves only the error raised when the writer has no function state. The
// pointer returned is borrowed from the writer's field, so a caller that may cause the field to be
// replaced must hold its own reference.
FunctionStateObject* funcstate_of(WriterObject* w, const char* attribute) {
    if (w->funcstate.is_none() || !w->funcstate) tarnis::none_has_no(attribute);
    return as_funcstate(w->funcstate);
}

// The cast does not check the type: the field passed in must hold a Ropewalk object, None or
// nothing.
RopewalkObject* buffer_of(object& buffer, const char* attribute) {
    if (!buffer || buffer.is_none()) tarnis::none_has_no(attribute);
    return reinterpret_cast<RopewalkObject*>(buffer.ptr());
}

object override_of(WriterObject* w, tarnis::OverrideCache& cache, handle name, const tarnis::FunctionSpec* own) {
    return tarnis::find_override(cache, self_of(w), priv().writer_type, name, own);
}


// argv[0] is the object whose method is called, and nargs counts it.
object call_cached_method(tarnis::ClassAttrCache& cache, handle name, PyObject** argv, size_t nargs,
                          PyObject* kwnames) {
    PyObject* f = tarnis::cached_class_attr(cache, argv[0], name);
    // This flag says the function accepts self as an ordinary first argument, so argv can be
    // passed on whole without making a bound method.
    if (f && PyType_HasFeature(Py_TYPE(f), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        object held = tarnis::borrow(f);  // the call may refill the cache
        return tarnis::steal(PyObject_Vectorcall(f, argv, nargs, kwnames));
    }
    // Anything else gets the full attribute lookup. The offset flag lets the callee change argv[0]
    // for the length of the call, so argv must be writable.
    return tarnis::steal(
        PyObject_VectorcallMethod(name.ptr(), argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}


// One table serves all callers: bind_emitter_support stores the spec of error_goto in it and
// own_error_goto reads it back.
ByNameSites& by_name_sites() {
    static ByNameSites* sites = new ByNameSites;  // never destroyed: outlives the interpreter
    return *sites;
}

// Gives the default value of a method that has exactly one, such as the True of error_goto(self,
// pos, used=True), and null otherwise. The lookup is on the type, so an attribute set on the
// instance is not seen. The result is borrowed from the function's defaults.
PyObject* sole_default(handle self, handle name) {
    PyObject* f = _PyType_Lookup(Py_TYPE(self.ptr()), name.ptr());  // borrowed
    if (!f || !tarnis::is_function(f)) return nullptr;
    PyObject* defaults = reinterpret_cast<tarnis::FunctionObject*>(f)->defaults;
    if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 1) return nullptr;
    return PyTuple_GET_ITEM(defaults, 0);
}

void set_type_attr(PyTypeObject* type, const char* name, handle value) {
    object dict = tarnis::steal(PyType_GetDict(type));
    tarnis::check(PyDict_SetItemString(dict.ptr(), name, value.ptr()));
    // Writing to the dictionary bypasses the type's own attribute setting, so its cached lookups
    // must be dropped by hand or an old value could still be found.
    PyType_Modified(type);
}

// `from <dots><package> import <name>`, relative to this module.
object import_relative(handle package, handle name, int level) {
    Module& m = tarnis::this_module();
    // A non-empty fromlist makes the import return the module named by the path and also load name
    // if it is a submodule. Level 1 starts from this module's package and level 2 from the one
    // above.
    py::tuple fromlist = py::make_tuple(name);
    object mod = tarnis::steal(
        PyImport_ImportModuleLevelObject(package.ptr(), m.dict.ptr(), nullptr, fromlist.ptr(), level));
    return import_from(mod, name);
}

namespace {

object import(const char* name) { return tarnis::steal(PyImport_ImportModule(name)); }

void types(Module& m) {
    // The slots come first so that both tables are complete before the first type is created.
    fill_refnanny_slot(writer_vtable);
    fill_text_slots(writer_vtable);
    fill_line_slots(writer_vtable);
    fill_marker_slots(writer_vtable);
    fill_label_slots(funcstate_vtable);
    fill_temp_slots(funcstate_vtable);
    create_utility_code_types(m);
    create_funcstate_type(m);
    create_string_entry_types(m);
    create_writer_type(m);
    create_orvel_writer_type(m);
    create_ovx_writer_type(m);
    create_record_types(m);
    create_utility_record_types(m);
}

void imports(Module&) {
    Private& p = priv();
    p.rope_type = tarnis::import_type("Tarnis.Ropewalk", "Ropewalk", sizeof(RopewalkObject));
    p.rope_vtab = tarnis::import_vtable<RopewalkVTable>(p.rope_type);
    p.StringIO = tarnis::import_variable<PyObject*>("Tarnis.Ropewalk", "StringIO", "PyObject *");
    object string_io = tarnis::attr(import("io"), S(strs::StringIO));
    if (PyType_Check(string_io.ptr())) {
        // Releasing the reference means the type is never freed, which keeps the borrowed method
        // descriptor read below valid.
        p.string_io_type = reinterpret_cast<PyTypeObject*>(string_io.release().ptr());  // kept for the process
        PyObject* write = _PyType_Lookup(p.string_io_type, S(strs::write).ptr());  // borrowed
        // The C definition of write exists only when it is a built-in method descriptor. Otherwise
        // string_io_write keeps its initial value, and a reader must allow for that.
        if (write && Py_IS_TYPE(write, &PyMethodDescr_Type))
            p.string_io_write = reinterpret_cast<PyMethodDescrObject*>(write)->d_method;
    }
}

void body(Module& m) {
    Private& p = priv();
    // 1. Standard modules, kept internal.
    p.hashlib = import("hashlib");
    p.json = import("json");
    p.operator_ = import("operator");
    p.os = import("os");
    p.re = import("re");
    p.shutil = import("shutil");
    p.textwrap = import("textwrap");
    // 2-6.
    m.set(S(strs::dataclass), import_from(import("dataclasses"), S(strs::dataclass)));
    p.Template = import_from(import("string"), S(strs::Template));
    object functools = import("functools");
    p.partial = import_from(functools, S(strs::partial));
    p.wraps = import_from(functools, S(strs::wraps));
    object contextlib = import("contextlib");
    p.closing = import_from(contextlib, S(strs::closing));
    m.set(S(strs::contextmanager), import_from(contextlib, S(strs::contextmanager)));
    p.defaultdict = import_from(import("collections"), S(strs::defaultdict));
    // 7-10. The outer compiler's modules and the system's own.
    p.Quelvast = import_relative(m.empty_str, S(strs::Quelvast), 1);
    p.Traskell = import_relative(m.empty_str, S(strs::Traskell), 1);
    p.Pellorin = import_relative(m.empty_str, S(strs::Pellorin), 1);
    p.Glossal = import_relative(m.empty_str, S(strs::Glossal), 1);
    p.glossal_own = static_cast<const tarnis::glossal::OwnFunctions*>(tarnis::shared_pointer(
        m, tarnis::glossal::own_functions_key, tarnis::glossal::own_functions_signature));
    p.Kitbag = import_relative(m.empty_str, S(strs::Kitbag), 2);
    p.SourceDescriptor = import_relative(S(strs::Scanning), S(strs::SourceDescriptor), 1);
    // The result is dropped: the import is made for its effect and its errors, as the type itself
    // was already fetched in imports().
    import_relative(S(strs::Ropewalk), S(strs::Ropewalk), 2);
    // 11-12. The string-table compressors.
    bind_compression_algorithms(m);
    // 13. Lookup tables.
    globalstate::bind_builtin_name_maps(m);
    py::dict modifiers;
    modifiers[S(strs::inline_)] = S(strs::TARNIS_INLINE);
    // What is published is the dictionary's bound get, which keeps the dictionary alive. An
    // unknown modifier therefore gives None and not a KeyError.
    m.set(S(strs::modifier_output_mapper), modifiers.attr(S(strs::get)));
    bind_cleanup_levels(m);
    // 14-24. Utility code.
    create_include_code_class(m);
    bind_utility_dir(m);
    bind_abstract_members(m);
    bind_base_members(m);
    create_shared_function_decl(m);
    bind_utility_code_members(m);
    bind_macro_chain(m);
    create_quillet_utility_code_class(m);
    create_lazy_utility_code_class(m);
    // 25-26. FunctionState (its shared names_taken default is made with the type).
    p.no_marker = py::make_tuple(py::none(), py::int_(0));
    bind_funcstate_methods(m);
    // 27. NumConst; 30. GlobalState.
    create_num_const_class(m);
    // 28. The patterns of the string entries; 29: get_py_string_const is made with StringConst.
    bind_string_entry_patterns(m);
    create_global_state_class(m);
    // 31.
    bind_c_string_splitter(m);
    // 32-34. The writer.
    bind_funccontext_property(m);
    bind_code_config(m);
    bind_writer_methods(m);
    // 37-40. The source writers and the closure allocator.
    bind_orvel_writer_methods(m);
    bind_ovx_writer_methods(m);
    bind_indent_chunk(m);
    bind_closure_temp_allocator(m);
}

// The closing nullptr marks the end, so new names go before it.
const char* const builtins[] = {"staticmethod", "vars", "enumerate", "super", "zip",
                                "map",          "max",  "reversed",  "property", nullptr};

// C++ requires designated initialisers to follow the order in which the struct declares its
// fields.
const tarnis::ModuleDef def{
    .dotted_name = TARNIS_MODULE_DOTTED_NAME,
    .strings = &tarnis_generated::table,
    .source_file = "Tarnis/Compiler/Code",
    .builtins = builtins,
    .types = types,
    .imports = imports,
    .body = body,
};

}  // namespace

void bind_funcstate_methods(Module& m) {
    bind_funcstate_labels(m);
    bind_funcstate_temps(m);
}

// Adds the writer's methods to the type that types() created. Among these calls,
// bind_emitter_support also records the spec without which own_error_goto answers false.
void bind_writer_methods(Module& m) {
    bind_writer_construction(m);
    bind_text_output(m);
    bind_markers(m);
    bind_names(m);
    bind_function_scopes(m);
    bind_writer_labels(m);
    bind_line_output(m);
    bind_temp_declarations(m);
    bind_declarations(m);
    bind_method_rows(m);
    bind_shared_headers(m);
    bind_emitter_support(m);
    bind_placement_new(m);
    bind_error_exits(m);
    bind_unbound_traceback(m);
    bind_refcount_by_type(m);
    bind_refcount_by_entry(m);
    bind_refnanny_context(m);
    bind_interpreter_lock(m);
    bind_trace_setup(m);
    bind_trace_events(m);
}

}  // namespace code

// The macro stands outside the namespace, hence the qualified name; def has internal linkage, so
// it can be named only in this translation unit.
TARNIS_MODULE(Code, code::def)
