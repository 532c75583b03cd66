// GlobalState: the C string and wide-string declarations, and the string table of every interpreter str and bytes
// constant (lengths, data blob compressed at C-compile time by choice, and the unpacking loops).
#include "string_entries.h"

#include <algorithm>
#include <string>
#include <vector>

namespace code {
namespace globalstate {

namespace {

object text(const char* s) { return py::str(s); }
object text(const std::string& s) { return py::str(s); }

// Passes True as the second argument of the writer's putln; used here for the lines that carry
// literal text or character lists, whose braces and quotes are data and not C structure.
void putln_safe(handle writer, handle line) { tarnis::call_method(writer, S(strs::putln), line, py::bool_(true)); }

// Guards the code that reads str storage through unchecked macros such as PyUnicode_GET_LENGTH and
// PyUnicode_READ: None is refused with a TypeError before the exact type is tested.
void require_text(handle value) {
    if (value.is_none())
        tarnis::raise(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
    tarnis::expect_exact(value, &PyUnicode_Type, false);
}

// The characters of an escaped C string as a C initialiser list: each octal escape, other escape or single
// character quoted on its own, then '\\0', so that the array stays a C string as in its literal form.
object character_list(handle escaped_value) {
    PyObject* value = escaped_value.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    // The bounds test comes first, so probing the three places after a backslash near the end does
    // not read past the text.
    auto octal = [&](Py_ssize_t i) { return i < n && at(i) >= '0' && at(i) <= '7'; };
    // The size covers the worst case: a lone character costs four, as in 'x', with its comma, and
    // the closing '\0' costs four more. For a\012 (five characters) the result takes 4 + 7 + 4 =
    // 15 of the 24 reserved.
    PyUnicodeWriter* writer = PyUnicodeWriter_Create(4 * n + 4);
    if (!writer) tarnis::throw_error();
    int failed = 0;
    for (Py_ssize_t i = 0; i < n && !failed;) {
        Py_ssize_t token = 1;
        // A backslash with three octal digits is one token of four characters, any other escape
        // one of two, so \012 and \n each become one array element. Cutting an escape in half
        // would change the bytes of the array. A backslash at the very end stays a token of one.
        if (at(i) == '\\' && i + 1 < n) token = octal(i + 1) && octal(i + 2) && octal(i + 3) ? 4 : 2;
        failed = PyUnicodeWriter_WriteASCII(writer, "'", 1) < 0 ||
                 PyUnicodeWriter_WriteSubstring(writer, value, i, i + token) < 0 ||
                 PyUnicodeWriter_WriteASCII(writer, "',", 2) < 0;
        i += token;
    }
    // After a failed write the writer is discarded before the error is thrown; on success Finish
    // consumes it instead, so each path gives it up once.
    if (failed || PyUnicodeWriter_WriteASCII(writer, "'\\0'", 4) < 0) {
        PyUnicodeWriter_Discard(writer);
        tarnis::throw_error();
    }
    return tarnis::steal(PyUnicodeWriter_Finish(writer));
}

// One static const char array: a string literal (split into pieces of 2000 characters), with a character-list
// alternative for compilers whose literals stop at 65535 bytes.
void write_cstring_const(handle writer, handle escaped_value, handle cname, Py_ssize_t length) {
    tarnis::traced("Tarnis.Compiler.Code._write_cstring_const", [&] {
        // Both checks run before anything is written, so a bad argument leaves no half declaration
        // in the output.
        require_text(escaped_value);
        require_text(cname);
        object value = tarnis::call_method(priv().Glossal, S(strs::split_string_literal), escaped_value);
        object literal = joined({text("static const char "), cname, text("[] = \""), value, text("\";")});
        // The caller chooses what length measures. For ordinary C strings it is the length of the
        // escaped text, for the string blob the number of raw bytes: 20000 bytes that each need an
        // octal escape count as 80000 in the first case and as 20000 in the second.
        if (length <= 65535) {
            putln_safe(writer, literal);
            return;
        }
        // Built from the unsplit text: the split one has quotes between its pieces, which would
        // turn up as extra characters in the list.
        object list = character_list(escaped_value);
        putln(writer, text("#ifdef _MSC_VER"));
        putln_safe(writer, joined({text("static const char "), cname, text("[] = {"), list, text("};")}));
        putln(writer, text("#else"));
        putln_safe(writer, literal);
        putln(writer, S(strs::endif));
    });
}

// Used for the blob arrays. The length handed on is that of the bytes before escaping, not of the
// text that gets written.
void write_escaped_cstring_const(handle writer, handle value, handle cname) {
    tarnis::traced("Tarnis.Compiler.Code._write_escaped_cstring_const", [&] {
        object escaped = tarnis::call_method(priv().Glossal, S(strs::escape_byte_string), value);
        require_text(escaped);
        write_cstring_const(writer, escaped, cname, tarnis::length(value));
    });
}

// operator.itemgetter(a, b)
object item_getter(int a, int b) {
    return tarnis::call(tarnis::attr(priv().operator_, S(strs::itemgetter)), py::int_(a), py::int_(b));
}

// --- C strings and wide strings -------------------------------------------------------

py::list entries_by_name(handle self) {
    // Sorts by length of the C name, then by the name, so k_9 comes before k_10 where a plain text
    // sort would reverse them. The output order then does not hang on the order in which constants
    // were added. The entry rides along as item 2, where the caller picks it up.
    object index = tarnis::attr(self, S(strs::string_const_index));
    py::list keyed;
    for (handle entry : tarnis::call_method(index, S(strs::values))) {
        object cname = tarnis::attr(entry, S(strs::cname));
        keyed.append(py::make_tuple(py::int_(tarnis::length(cname)), cname, entry));
    }
    // The key leaves the entry out, so two entries are not compared with each other even when
    // their names are equal.
    keyed.attr(S(strs::sort))(py::arg("key") = item_getter(0, 1));
    return keyed;
}

object encoded_string(handle characters) { return tarnis::call(tarnis::attr(priv().Glossal, S(strs::EncodedString)), characters); }

// The characters of a str made from the entry; a bytes text is decoded with the constant's encoding.
object str_value(handle entry, handle py_string) {
    // The type is compared exactly: the cast to the native struct is valid just for that type, and
    // any other entry object is read through its attributes below.
    if (Py_IS_TYPE(entry.ptr(), priv().string_const_type)) {
        object chars = str_characters(as_string_const(entry));
        // A str subclass is passed on as it is; an exact str, or characters that are not a str,
        // are first wrapped as EncodedString.
        return PyUnicode_Check(chars.ptr()) && !PyUnicode_CheckExact(chars.ptr()) ? chars : encoded_string(chars);
    }
    object value = tarnis::attr(entry, S(strs::text));
    if (PyUnicode_Check(value.ptr())) return value;
    object encoding = tarnis::attr(py_string, S(strs::encoding));
    // An empty or None encoding means UTF-8.
    return encoded_string(tarnis::call_method(value, S(strs::decode), tarnis::truth(encoding) ? handle(encoding) : S(strs::utf_8)));
}

// A bytes constant holds the bytes its C string holds.
object bytes_value(handle entry) {
    if (Py_IS_TYPE(entry.ptr(), priv().string_const_type)) {
        object held = as_string_const(entry)->byte_string;
        // When the native entry holds no bytes object, its text attribute is taken instead, and
        // value_bytes later turns that into bytes.
        if (PyBytes_Check(held.ptr())) return held;
    }
    return tarnis::attr(entry, S(strs::text));
}

// Adds one (intern flag, C name, value) triple for each Python string of the entry, so one entry
// can feed both lists. Entries that serve C code alone have no such strings and add nothing. Each
// triple later takes one slot of the string table.
void collect_py_strings(handle entry, py::list& text_strings, py::list& byte_strings) {
    object py_strings = tarnis::attr(entry, S(strs::py_strings));
    if (py_strings.is_none() || !tarnis::truth(py_strings)) return;
    for (handle py_string : tarnis::call_method(py_strings, S(strs::values))) {
        bool is_unicode = tarnis::truth(tarnis::attr(py_string, S(strs::is_unicode)));
        // Reduced to a real bool because the flag is the first sort key of the text strings, where
        // False must come before True.
        object flag = py::bool_(tarnis::truth(tarnis::attr(py_string, S(strs::intern))));
        object cname = tarnis::attr(py_string, S(strs::cname));
        if (is_unicode) text_strings.append(py::make_tuple(flag, cname, str_value(entry, py_string)));
        else byte_strings.append(py::make_tuple(flag, cname, bytes_value(entry)));
    }
}

void write_wide_strings(handle self, handle decls) {
    object index = tarnis::attr(self, S(strs::pyunicode_ptr_const_index));
    // A fresh list of the pairs, so it can be sorted in place; the order of the characters then
    // fixes the order of the declarations.
    object items = tarnis::steal(PySequence_List(tarnis::call_method(index, S(strs::items)).ptr()));
    tarnis::check(PyList_Sort(items.ptr()));
    for (handle item : items) {
        handle characters = PyTuple_GET_ITEM(item.ptr(), 0);
        object cname = text_of(PyTuple_GET_ITEM(item.ptr(), 1));
        object arrays = tarnis::call_method(priv().Glossal, S(strs::encode_pyunicode_string), characters);
        PyObject* parts[2];
        // The pointers in parts are borrowed from the unpacked sequence, so kept has to outlive
        // their use until the next line takes references of its own.
        object kept = tarnis::unpack_sequence(arrays, 2, parts);
        object utf16 = tarnis::borrow(parts[0]), utf32 = tarnis::borrow(parts[1]);
        auto declaration = [&](handle array) {
            return joined({text("static Py_UNICODE "), cname, text("[] = { "), text_of(array), text(" };")});
        };
        // A None for the UTF-16 form means that one array serves both widths of Py_UNICODE, and it
        // is written without any #ifdef. Otherwise the wide form goes first and the narrow one
        // into the #else, both under the same name.
        if (!utf16.is_none()) putln(decls, text("#ifdef Py_UNICODE_WIDE"));
        putln(decls, declaration(utf32));
        if (!utf16.is_none()) {
            putln(decls, text("#else"));
            putln(decls, declaration(utf16));
            putln(decls, S(strs::endif));
        }
    }
}

// --- the string table -------------------------------------------------------------------

object decimal_of(Py_ssize_t n) { return text(std::to_string(n)); }

// Any str, subclasses included, is encoded directly from its characters, without a call to an
// encode method that a subclass may define.
object utf8_of(handle characters) {
    if (PyUnicode_Check(characters.ptr())) return tarnis::steal(PyUnicode_AsUTF8String(characters.ptr()));
    return tarnis::call_method(characters, S(strs::encode), S(strs::utf_8));
}

// The bytes of a bytes constant's value: itself when plain bytes, else by its encoding.
object value_bytes(handle value) {
    if (PyBytes_CheckExact(value.ptr())) return tarnis::borrow(value.ptr());
    if (tarnis::truth(tarnis::attr(value, S(strs::encoding)))) return tarnis::call_method(value, S(strs::byteencode));
    return tarnis::call_method(value, S(strs::utf8encode));
}

// Writes the array that the unpacking loop reads by the name stype plus _length_index. An empty
// table is skipped, and write_unpacking then leaves out the loop that would read it.
void write_length_table(handle w, const char* stype, const std::vector<Py_ssize_t>& lengths) {
    if (lengths.empty()) return;
    Py_ssize_t largest = 0;
    for (Py_ssize_t n : lengths) largest = std::max(largest, n);
    int width = 0;
    // Counts the bits of the largest length: for lengths 0, 5 and 300 the result is 9, since 300
    // lies between 256 and 511.
    for (Py_ssize_t n = largest; n; n >>= 1) ++width;
    // If every length is zero the width would be 0, which C forbids for a named bit-field, so at
    // least one bit is declared.
    std::string line = "static const struct { const unsigned int length: " + std::to_string(width ? width : 1) +
                       "; } " + stype + "_length_index[] = {";
    for (size_t i = 0; i < lengths.size(); ++i) {
        if (i) line += ",";
        line += "{" + std::to_string(lengths[i]) + "}";
    }
    putln(w, text(line + "};"));
}

// One compressed form of the blob. The number is what the generated C compares with
// TARNIS_COMPRESS_STRINGS to pick this form.
struct Compression {
    long number;
    object name, data;
};

// Tries the algorithms in table order and keeps those worth a branch in the C file. With a blob of
// 1000 bytes and results of 600 (pressel), 500 (zlib), 550 (bz2) and 480 (zstd), it keeps pressel,
// zlib and zstd; bz2 is dropped because zlib already did better. The default number becomes 90
// when that algorithm qualifies and otherwise keeps the caller's value.
std::vector<Compression> chosen_compressions(handle data, long& default_compression) {
    Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    std::vector<Compression> chosen;
    Py_ssize_t smallest = -1;
    object algorithms = global(S(strs::compression_algorithms));
    for (handle algorithm : algorithms) {
        PyObject* fields[3];
        object kept = tarnis::unpack_sequence(algorithm, 3, fields);
        object number = tarnis::borrow(fields[0]), name = tarnis::borrow(fields[1]), compress = tarnis::borrow(fields[2]);
        if (compress.is_none()) continue;
        object compressed = tarnis::call(compress, data);
        Py_ssize_t compressed_size = tarnis::length(compressed);
        // A form must save at least 200 bytes: for 1000 bytes, 800 is kept and 801 is not. A blob
        // under 200 bytes makes the limit negative, so nothing qualifies.
        if (compressed_size > size - 200) continue;
        long algo = PyLong_AsLong(number.ptr());
        // -1 is also a valid number, so the error indicator decides whether the conversion failed.
        if (algo == -1 && PyErr_Occurred()) tarnis::throw_error();
        if (algo == 90) default_compression = 90;
        // Later forms must beat the smallest so far, except number 90, which is kept wherever it
        // stands in the table because its branch also serves as the fallback for other numbers.
        if (smallest < 0 || compressed_size < smallest) smallest = compressed_size;
        else if (algo != 90) continue;
        chosen.push_back({algo, name, compressed});
    }
    return chosen;
}

object error_goto(handle w, handle pos) { return text_of(tarnis::call_method(w, S(strs::error_goto), pos)); }

// Several branches ask for the same section; use_utility_code ignores a code that is already in
// its set.
void use_decompressor(handle self, const char* section) {
    object utility = tarnis::attr(global(S(strs::UtilityCode)), S(strs::load_cached))(text(section), S(strs::Wimbrack_c));
    tarnis::call_method(self, S(strs::use_utility_code), utility);
}

// Writes one preprocessor branch for each chosen form. Each branch must leave the same two C names
// behind, data (the owning object) and bytes (a pointer into it), because the unpacking code after
// the branches uses both. The two flags tell the caller whether an #if is open and whether any
// compressed form exists.
void write_compressed_branches(handle self, handle w, handle data, handle pos, bool& has_if, bool& compressed) {
    Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
    long default_compression = 0;
    std::vector<Compression> chosen = chosen_compressions(data, default_compression);
    compressed = !chosen.empty();
    if (compressed) {
        // The #ifndef lets the C build choose another number beforehand. The default is 90, or 0
        // when that form was not kept, and 0 selects the uncompressed branch.
        putln(w, text("#ifndef TARNIS_COMPRESS_STRINGS"));
        putln(w, text("  #define TARNIS_COMPRESS_STRINGS " + std::to_string(default_compression)));
        putln(w, S(strs::endif));
    }
    // Walks backwards so that pressel, first in the table, is tested last. Its guard takes the
    // whole range from 1 to 90 and would otherwise hide the exact tests for 1, 2 and 3. Coming
    // last, it also catches a number whose own branch was dropped or, for zstd, whose version test
    // fails.
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) {
        std::string number = std::to_string(it->number);
        std::string name = PyUnicode_AsUTF8(text_of(it->name).ptr());
        std::string guard = name == "zstd"      ? "(TARNIS_COMPRESS_STRINGS) == " + number +
                                                     " && __OVX_LIMITED_VERSION_HEX >= 0x030e0000"
                            : name == "pressel" ? "(TARNIS_COMPRESS_STRINGS) > 0 && (TARNIS_COMPRESS_STRINGS) <= " + number
                                                : "(TARNIS_COMPRESS_STRINGS) == " + number;
        std::string length = std::to_string(PyBytes_GET_SIZE(it->data.ptr()));
        putln(w, text(std::string(has_if ? "#elif " : "#if ") + guard + " /* compression: " + name + " (" + length +
                      " bytes) */"));
        // The compressed bytes are named cstring, leaving the name bytes for the decompressed
        // data.
        write_escaped_cstring_const(w, it->data, text("cstring"));
        if (name == "pressel") {
            use_decompressor(self, "DecompressString_Pressel");
            // This decompressor is given the size of the result, where the general one takes the
            // algorithm number. Each branch also marks the decompressor that it does not call as
            // unused.
            putln(w, text("PyObject *data = __Ovx_DecompressString_Pressel(cstring, " + length + ", " +
                          std::to_string(size) + ");"));
            putln(w, text("#define __Ovx_DecompressString_UNUSED"));
        } else {
            use_decompressor(self, "DecompressString");
            putln(w, text("PyObject *data = __Ovx_DecompressString(cstring, " + length + ", " + number + ");"));
            putln(w, text("#define __Ovx_DecompressString_Pressel_UNUSED"));
        }
        putln(w, text_of(tarnis::call_method(w, S(strs::error_goto_if_null), text("data"), pos)));
        // The pointer aims into data, so data has to stay alive until both unpacking loops are
        // done.
        putln(w, text("const char* const bytes = __Ovx_PyBytes_AsString(data);"));
        putln(w, text("#if !TARNIS_ASSUME_SAFE_MACROS"));
        putln(w, joined({text("if (likely(bytes)); else { Py_DECREF(data); "), error_goto(w, pos), text(" }")}));
        putln(w, S(strs::endif));
        // Every decompressor must give exactly the blob: the loops below read that many bytes.
        putln(w, joined({text("if (unlikely(PyBytes_Size(data) != " + std::to_string(size) +
                            ")) { Py_DECREF(data); PyErr_SetString(PyExc_RuntimeError, \"String data "
                            "decompression gave the wrong length\"); "),
                       error_goto(w, pos), text(" }")}));
        has_if = true;
    }
}

// Closes the chain with the plain blob, or writes it with no preprocessor lines at all when no
// compressed form was kept. Here bytes is the static array itself and data is NULL, which is why
// the code that follows releases data with Py_XDECREF.
void write_uncompressed_branch(handle w, handle data, bool has_if, bool compressed) {
    std::string comment = "/* compression: none (" + std::to_string(PyBytes_GET_SIZE(data.ptr())) + " bytes) */";
    putln(w, text(has_if ? "#else " + comment : comment));
    write_escaped_cstring_const(w, data, text("bytes"));
    putln(w, text("PyObject *data = NULL;"));
    // Without compressed forms no decompressor was requested, so there is none to mark.
    if (compressed) {
        putln(w, text("#define __Ovx_DecompressString_UNUSED"));
        putln(w, text("#define __Ovx_DecompressString_Pressel_UNUSED"));
    }
    if (has_if) putln(w, S(strs::endif));
}

// C guarantees an int just up to 32767. The counter itself reaches the bound when the loop ends,
// so 32767 still fits and 32768 needs Py_ssize_t.
std::string loop_type(Py_ssize_t bound) { return bound <= 32767 ? "int" : "Py_ssize_t"; }

// Writes the C loops that cut the blob into objects: str constants into slots 0 up to str_count,
// bytes constants into the slots after them. The C variable pos runs on from the first loop into
// the second, so blob, length tables and slots must share one order. The C++ argument pos is the
// source position for error exits.
void write_unpacking(handle self, handle w, handle pos, Py_ssize_t str_count, Py_ssize_t bytes_count,
                     Py_ssize_t first_interned) {
    object table = text_of(naming(S(strs::stringtab_cname)));
    object access = tarnis::call_method(w, S(strs::name_in_main_c_code_module_state), table);
    putln(w, joined({text("PyObject **stringtab = "), text_of(access), S(strs::semicolon)}));
    putln(w, text("Py_ssize_t pos = 0;"));
    Py_ssize_t total = str_count + bytes_count;
    if (str_count > 0) {
        putln(w, text("for (" + loop_type(str_count) + " i = 0; i < " + std::to_string(str_count) + "; i++) {"));
        putln(w, text("Py_ssize_t bytes_length = str_length_index[i].length;"));
        putln(w, text("PyObject *string = PyUnicode_DecodeUTF8(bytes + pos, bytes_length, NULL);"));
        // Strings to be interned sit at the end of the str part, so one comparison with the index
        // is enough. Interning comes before the store because it may replace the object that
        // string points to. With -1 no string is interned and the line is omitted.
        if (first_interned != -1)
            putln(w, text("if (likely(string) && i >= " + std::to_string(first_interned) +
                          ") PyUnicode_InternInPlace(&string);"));
        putln(w, text("if (unlikely(!string)) {"));
        putln(w, text("Py_XDECREF(data);"));
        putln(w, error_goto(w, pos));
        putln(w, S(strs::closing_brace));
        putln(w, text("stringtab[i] = string;"));
        putln(w, text("pos += bytes_length;"));
        putln(w, S(strs::closing_brace));
    }
    if (bytes_count > 0) {
        std::string start = std::to_string(str_count);
        // The loop counts table slots, while the length table for bytes starts at zero. With 3 str
        // and 2 bytes constants, i runs over 3 and 4 and reads lengths 0 and 1.
        putln(w, text("for (" + loop_type(total) + " i = " + start + "; i < " + std::to_string(total) + "; i++) {"));
        putln(w, text("Py_ssize_t bytes_length = bytes_length_index[i-" + start + "].length;"));
        putln(w, text("PyObject *string = PyBytes_FromStringAndSize(bytes + pos, bytes_length);"));
        putln(w, text("stringtab[i] = string;"));
        putln(w, text("pos += bytes_length;"));
        putln(w, text("if (unlikely(!string)) {"));
        putln(w, text("Py_XDECREF(data);"));
        putln(w, error_goto(w, pos));
        putln(w, S(strs::closing_brace));
        putln(w, S(strs::closing_brace));
    }
    // Both loops have copied their bytes by now, so the decompressed blob can go. The error exit
    // of the hashing loop below therefore has no data to release.
    putln(w, text("Py_XDECREF(data);"));
    putln(w, text("for (Py_ssize_t i = 0; i < " + std::to_string(total) + "; i++) {"));
    // str and bytes objects cache their hash, so computing it here saves the work at first use; -1
    // is the error result.
    putln(w, text("if (unlikely(PyObject_Hash(stringtab[i]) == -1)) {"));
    putln(w, error_goto(w, pos));
    putln(w, S(strs::closing_brace));
    putln(w, S(strs::closing_brace));
    // Hands over the bytes part of the table alone, starting at its first slot.
    if (bytes_count > 0)
        tarnis::call_method(self, S(strs::immortalize_constants), text("stringtab + " + std::to_string(str_count)),
                            py::int_(bytes_count), w);
}

}  // namespace

// Gives every constant its slot, writes the macros that map C names to slots, and then the C block
// that fills the table. The order in which items enter blob is also the order of the lengths and
// slots, so these must be extended together.
void generate_pystring_constants(handle self, handle text_strings, handle byte_strings) {
    tarnis::arg_type_test(text_strings, &PyList_Type, false, "text_strings", true);
    tarnis::arg_type_test(byte_strings, &PyList_Type, false, "byte_strings", true);
    object table = text_of(naming(S(strs::stringtab_cname)));
    object defines = part(self, S(strs::constant_name_defines));
    // Sorts by intern flag, then by text, in the caller's own list. False sorts before True, which
    // puts all interned strings in one run at the end, as the generated loop expects.
    text_strings.attr(S(strs::sort))(py::arg("key") = item_getter(0, 2));
    py::list blob;
    std::vector<Py_ssize_t> str_lengths, bytes_lengths;
    Py_ssize_t first_interned = -1, position = 0;
    // Writes a macro that makes the constant's C name stand for table[slot].
    auto define = [&](handle cname, Py_ssize_t slot) {
        putln(defines, joined({S(strs::define_blank), text_of(cname), S(strs::blank), table, S(strs::opening_bracket),
                             decimal_of(slot), S(strs::closing_bracket)}));
    };
    // A separate list, so that the loop is not disturbed if the caller's list changes while the
    // entries are encoded.
    object entries = tarnis::steal(PySequence_List(text_strings.ptr()));
    for (handle entry : entries) {
        PyObject* fields[3];
        object kept = tarnis::unpack_sequence(entry, 3, fields);
        object encoded = utf8_of(fields[2]);
        blob.append(encoded);
        // Lengths count UTF-8 bytes and not characters: a lone é adds 2.
        str_lengths.push_back(PyBytes_GET_SIZE(encoded.ptr()));
        bool intern = tarnis::truth(fields[0]);
        // Flags False, False, True, True give 2. In debug mode a later entry without the flag
        // raises an error, since the generated index test would intern it as well.
        if (first_interned == -1) {
            if (intern) first_interned = position;
        } else if (debug() && !intern) {
            object message = joined({text("All string entries after "), decimal_of(first_interned),
                                   text(" must be interned, but "), decimal_of(position), text(" is not: "),
                                   tarnis::steal(PyObject_Repr(fields[2]))});
            tarnis::raise(PyExc_AssertionError, "%U", message.ptr());
        }
        define(fields[1], position++);
    }
    // Values become plain bytes before the sort, because a mix of bytes and str values could not
    // be compared. The intern flag is dropped, as it has no effect on bytes. Equal bytes are
    // ordered by C name.
    py::list values;
    for (handle entry : byte_strings) {
        PyObject* fields[3];
        object kept = tarnis::unpack_sequence(entry, 3, fields);
        values.append(py::make_tuple(value_bytes(fields[2]), tarnis::borrow(fields[1])));
    }
    tarnis::check(PyList_Sort(values.ptr()));
    // The first slot after the str constants, passed on below as their count.
    Py_ssize_t bytes_start = position;
    for (handle value : values) {
        handle bytes = PyTuple_GET_ITEM(value.ptr(), 0);
        blob.append(bytes);
        bytes_lengths.push_back(tarnis::length(bytes));
        define(PyTuple_GET_ITEM(value.ptr(), 1), position++);
    }
    // An empty table is left out: C has no arrays of length zero, and there is nothing to unpack.
    if (position == 0) return;
    // The pieces are joined without separators, so the length tables alone tell where each one
    // ends. The texts ab and é with a bytes constant of one byte give a blob of 5 bytes and the
    // lengths 2, 2 and 1.
    object data = tarnis::call_method(py::bytes(), S(strs::join), blob);
    object w = part(self, S(strs::init_constants));
    object pos = tarnis::attr(self, S(strs::module_pos));
    // The braces keep names such as data, bytes, pos and stringtab local to this part of the init
    // code.
    putln(w, S(strs::opening_brace));
    write_length_table(w, "str", str_lengths);
    write_length_table(w, "bytes", bytes_lengths);
    bool has_if = false, compressed = false;
    write_compressed_branches(self, w, data, pos, has_if, compressed);
    write_uncompressed_branch(w, data, has_if, compressed);
    write_unpacking(self, w, pos, bytes_start, position - bytes_start, first_interned);
    putln(w, S(strs::closing_brace));
}

// Walks the constants once in name order, writes the C arrays and wide strings, reserves the table
// in the module state, and hands the Python strings on to be given slots.
void generate_string_constants(handle self) {
    mark_written(self, "string constants");
    py::list keyed = entries_by_name(self);
    py::list text_strings, byte_strings;
    std::vector<std::pair<object, object>> c_consts;
    for (handle item : keyed) {
        handle entry = PyTuple_GET_ITEM(item.ptr(), 2);
        // Set before the entry's attributes are read for output; other entry types do not have
        // this native field.
        if (Py_IS_TYPE(entry.ptr(), priv().string_const_type)) as_string_const(entry)->sealed = 1;
        if (tarnis::truth(tarnis::attr(entry, S(strs::c_used))))
            c_consts.emplace_back(tarnis::attr(entry, S(strs::cname)), tarnis::attr(entry, S(strs::escaped_value)));
        collect_py_strings(entry, text_strings, byte_strings);
    }
    object decls = part(self, S(strs::string_decls));
    for (auto& [cname, escaped_value] : c_consts) {
        // Checked first because the length below is read with a macro that does not test the type.
        require_text(cname);
        require_text(escaped_value);
        write_cstring_const(decls, escaped_value, cname, PyUnicode_GET_LENGTH(escaped_value.ptr()));
    }
    write_wide_strings(self, decls);
    // Each collected triple gets exactly one slot, so this sum is the size of the table that the
    // init code fills. With no strings the declaration is left out, as C has no arrays of length
    // zero.
    Py_ssize_t count = tarnis::length(text_strings) + tarnis::length(byte_strings);
    if (count > 0) {
        object table = text_of(naming(S(strs::stringtab_cname)));
        putln(part(self, S(strs::module_state)),
              joined({text("PyObject *"), table, S(strs::opening_bracket), decimal_of(count), S(strs::closing_bracket),
                    S(strs::semicolon)}));
        tarnis::call_method(self, S(strs::_generate_module_array_traverse_and_clear), table, py::int_(count),
                            py::bool_(false));
    }
    // Called through the object, so an override in a subclass takes effect. It also runs with two
    // empty lists, where the implementation here writes nothing.
    tarnis::call_method(self, S(strs::generate_pystring_constants), text_strings, byte_strings);
}

// The names in these signatures are the ones used for calls through the object, as
// generate_string_constants does for the last method, so they must stay in step with the strs
// names.
void add_string_table_methods(tarnis::ClassBuilder& cb) {
    cb.method("generate_object_constant_decls(self)", [](handle self) { generate_object_constant_decls(self); });
    cb.method("generate_string_constants(self)", [](handle self) { generate_string_constants(self); });
    cb.method("generate_pystring_constants(self, text_strings, byte_strings)",
              [](handle self, handle t, handle b) { generate_pystring_constants(self, t, b); });
}

}  // namespace globalstate

// The string-table compressors (number, name, compress function or None when the interpreter lacks it).
void bind_compression_algorithms(Module& m) {
    Private& p = priv();
    object pressel = import_relative(S(strs::Pressel), S(strs::pressel_compress), 2);
    auto optional = [](const std::function<object()>& make) -> object {
        try {
            return make();
        } catch (py::error_already_set& e) {
            // A missing module gives None, which chosen_compressions skips; any other error is
            // passed on. pressel and zlib are loaded outside this wrapper, so their absence stops
            // the binding.
            if (!e.matches(PyExc_ImportError)) throw;
            return py::none();
        }
    };
    // Fixes the one setting with partial, so that each compressor can be called with just the
    // data.
    auto compressor = [&](const char* module, const char* keyword, handle value) {
        object compress = tarnis::import_from(tarnis::steal(PyImport_ImportModule(module)), S(strs::compress));
        py::dict keywords;
        keywords[py::str(keyword)] = value;
        return tarnis::steal(PyObject_Call(p.partial.ptr(), py::make_tuple(compress).ptr(), keywords.ptr()));
    };
    object zlib = compressor("zlib", "level", py::int_(9));
    object bz2 = optional([&] { return compressor("bz2", "compresslevel", py::int_(9)); });
    object zstd = optional([&] {
        object module = tarnis::steal(PyImport_ImportModule("compression.zstd"));
        object parameter = tarnis::import_from(module, S(strs::CompressionParameter));
        object strategy = tarnis::import_from(module, S(strs::Strategy));
        object level = tarnis::attr(parameter, S(strs::compression_level));
        py::dict options;
        options[tarnis::attr(parameter, S(strs::strategy))] = tarnis::attr(strategy, S(strs::btultra2));
        // bounds() gives the lowest and highest level allowed; item 1 is the highest.
        options[level] = tarnis::steal(PySequence_GetItem(tarnis::call_method(level, S(strs::bounds)).ptr(), 1));
        return compressor("compression.zstd", "options", options);
    });
    // The order matters: the branches are written from the end of this list, so pressel has to
    // come first for its range test to be the last one. The numbers end up in the generated
    // guards.
    py::list algorithms;
    algorithms.append(py::make_tuple(py::int_(90), py::str("pressel"), pressel));
    algorithms.append(py::make_tuple(py::int_(1), py::str("zlib"), zlib));
    algorithms.append(py::make_tuple(py::int_(2), py::str("bz2"), bz2));
    algorithms.append(py::make_tuple(py::int_(3), py::str("zstd"), zstd));
    m.set(S(strs::compression_algorithms), algorithms);
}

// Which constant arrays the module's cleanup releases, by the cleanup level that asks for it.
void bind_cleanup_levels(Module&) {
    py::dict levels;
    levels[py::str("ustring")] = py::none();
    levels[py::str("tuple")] = py::int_(2);
    levels[py::str("slice")] = py::int_(2);
    // Keeps the bound get method, which holds the dict alive. A type that is not listed gives
    // None, the same answer as ustring.
    priv().cleanup_level_for_type = tarnis::attr(levels, S(strs::get));
}

}  // namespace code
