// Versioned declaration files, the readable hexadecimal version form and the version report.
#include "kitbag.h"

namespace kitbag {

namespace {

constexpr const char* find_versioned_file_doc =
    "\n    Search a directory for versioned ovd files, e.g. \"lib.tarnis-30.ovd\" for a Tarnis 3.0+ version.\n"
    "\n"
    "    @param directory: the directory to search\n"
    "    @param filename: the filename without suffix\n"
    "    @param suffix: the filename extension including the dot, e.g. \".ovd\"\n"
    "    @return: the file path if found, or None\n"
    "    ";

constexpr const char* build_hex_version_doc =
    "\n    Parse and translate public version identifier like '4.3a1' into the readable hex representation "
    "'0x040300A1' (like PY_VERSION_HEX).\n"
    "\n"
    "    SEE: https://peps.python.org/pep-0440/#public-version-identifiers\n"
    "    ";

// Starts from the plain file and lets versioned candidates displace it. With current_version 30
// and files tagged 27, 30 and 31, 27 beats the initial -1, 30 beats 27, and 31 is refused as newer
// than the current version, so the 30 file is returned whatever order glob lists them in.
object find_versioned_file(handle directory, handle filename, handle suffix, handle current_version) {
    Private& p = priv();
    Module& m = tarnis::this_module();
    // An empty suffix skips this check, because it has no first character to compare.
    if (m.debug && truth(suffix)) {
        object first = tarnis::steal(PySequence_GetItem(suffix.ptr(), 0));
        if (!equal(first, S(strs::dot))) tarnis::raise_assertion();
    }
    object path_prefix = p.os_path.attr(S(strs::join))(directory, filename);
    // Escaping makes wildcard characters in the directory or filename match literally. The
    // existence check below uses the unescaped prefix, since it takes a real path and not a
    // pattern.
    object escaped = p.glob.attr(S(strs::escape))(path_prefix);
    object pattern = tarnis::steal(PyNumber_Add(
        tarnis::steal(PyNumber_Add(escaped.ptr(), S(strs::tarnis_wildcard).ptr())).ptr(), suffix.ptr()));
    object matching_files = p.glob.attr(S(strs::glob))(pattern);
    object path = tarnis::steal(PyNumber_Add(path_prefix.ptr(), suffix.ptr()));
    // The unversioned path is the fallback. When it doesn't exist the fallback becomes None, which
    // is also the result if no candidate qualifies.
    if (!truth(p.os_path.attr(S(strs::exists))(path))) path = py::none();
    object best_version = py::int_(-1);
    object best_path = path;
    for (handle candidate : matching_files) {
        object versions = p.versioned_file_findall(candidate);
        // The glob wildcard can match names that hold no version tag; those give an empty list and
        // are passed over.
        if (!truth(versions)) continue;
        object int_version = tarnis::steal(PyNumber_Long(tarnis::steal(PySequence_GetItem(versions.ptr(), 0)).ptr()));
        // The strict comparison on the left means that of two candidates with the same version,
        // the first one listed stays.
        if (tarnis::compare(best_version, int_version, Py_LT) &&
            tarnis::compare(int_version, current_version, Py_LE)) {
            best_version = int_version;
            best_path = py::reinterpret_borrow<object>(candidate);
        }
    }
    return best_path;
}

// Builds four numbers, three for the release and one for status plus serial, and packs them one
// byte apart. For '4.3a1', split into 4, ., 3, a and 1, the numbers are 4, 3, 0 and 0xA0 + 1,
// giving 0x040300A1.
object build_hex_version(handle version_string) {
    Private& p = priv();
    object segments = p.re.attr(S(strs::split))(S(strs::non_digit_runs), version_string);
    py::dict levels;
    levels[S(strs::a)] = py::int_(0xA0);
    levels[S(strs::b)] = py::int_(0xB0);
    levels[S(strs::rc)] = py::int_(0xC0);
    py::list digits;
    // A version without a pre-release marker keeps this final status, so '3.12' ends in F0.
    object release_status = py::int_(0xF0);
    for (handle segment : segments) {
        if (contains(levels, segment)) {
            release_status = levels[segment];
            // Two zeros and a cut to three pad a short release, so that the serial after the
            // marker lands in the fourth place: [4, 3] becomes [4, 3, 0], and the 1 of 'a1' then
            // makes [4, 3, 0, 1].
            digits.append(0);
            digits.append(0);
            digits = py::reinterpret_borrow<py::list>(object(digits[py::slice(0, 3, 1)]));
        } else if (equal(segment, S(strs::dot_dev)) || equal(segment, S(strs::dot_pre)) ||
                   equal(segment, S(strs::dot_post))) {
            // Stops the whole walk, so the number after a dev, pre or post marker never reaches
            // the digits.
            break;
        } else if (equal(segment, S(strs::dot))) {
            continue;
        } else {
            digits.append(tarnis::steal(PyNumber_Long(segment.ptr())));
        }
    }
    // Three zeros are enough to fill four places from a single number, and the slice below drops
    // the surplus.
    for (int i = 0; i < 3; ++i) digits.append(0);
    object fields = digits[py::slice(0, 4, 1)];
    fields[py::int_(3)] = tarnis::steal(PyNumber_Add(object(fields[py::int_(3)]).ptr(), release_status.ptr()));
    object hexversion = py::int_(0);
    object eight = py::int_(8);
    for (handle d : fields) {
        object shifted = tarnis::steal(PyNumber_Lshift(hexversion.ptr(), eight.ptr()));
        hexversion = tarnis::steal(PyNumber_Add(shifted.ptr(), d.ptr()));
    }
    return tarnis::steal(PyUnicode_Format(S(strs::hex_format).ptr(), hexversion.ptr()));
}

void print_version() {
    Private& p = priv();
    // The one-element tuple makes % formatting treat the version as a single value.
    object text = tarnis::steal(PyUnicode_Format(S(strs::version_format).ptr(), py::make_tuple(p.version).ptr()));
    builtin("print")(text);
    object err = p.sys.attr(S(strs::stderr_));
    // The text is repeated on stderr only when that is redirected somewhere other than stdout. A
    // terminal, a shared stream object or descriptors 1 and 2 with equal fstat results each end
    // the function here.
    if (truth(err.attr(S(strs::isatty))())) return;
    if (equal(p.sys.attr(S(strs::stdout_)), err)) return;
    if (equal(p.os.attr(S(strs::fstat))(1), p.os.attr(S(strs::fstat))(2))) return;
    err.attr(S(strs::write))(tarnis::steal(PyNumber_Add(text.ptr(), S(strs::newline).ptr())));
}

}  // namespace

void bind_find_versioned_file(Module& m) {
    Private& p = priv();
    // Worked out once while binding, so later calls compare against this stored integer.
    object current = tarnis::steal(PyNumber_Long(
        p.re.attr(S(strs::sub))(S(strs::version_pattern), S(strs::version_replacement), p.version).ptr()));
    object record = defaults_record(current);
    object f = m.function("find_versioned_file(directory, filename, suffix, _current_version)", "", find_versioned_file,
                          find_versioned_file_doc, record);
    // Publishes the very object held in the record, and does so before the function is handed to
    // the decorator.
    f.attr(S(strs::__defaults__)) = py::make_tuple(reinterpret_cast<DefaultsRecord*>(record.ptr())->default_value);
    bind_decorated(m, S(strs::cached_function), "find_versioned_file", f);
}

void bind_version_strings(Module& m) {
    m.def_function("build_hex_version(version_string, /)", build_hex_version, build_hex_version_doc);
    m.def_function("print_version()", print_version);
}

}  // namespace kitbag
