// Dependency files: one make rule listing what a generated file depends on.
#include "kitbag.h"

#include <string>

using namespace std::string_literals;

namespace kitbag {

namespace {

// Writes a path so that GNU make reads back exactly that name.  Blanks, "#",
// ":" and the wildcard characters take a backslash ("%" only in the target,
// where it would make a pattern rule; "|" only among prerequisites, where it
// separates order-only ones); a run of backslashes before such a character,
// or at the end of a name, is doubled because make halves it there; "$" is
// doubled; "=" is produced by a function call, as a plain or backslashed one
// turns the line into a variable assignment, and so are a vertical tab and a
// form feed in the target, which make would split it at.  Line ends, ";" (it
// starts a recipe) and a tab in the target cannot be written at all.
std::u32string escape_for_make(const std::u32string& path, bool target, bool last) {
    const std::u32string specials = target ? U" \t#:*?[%" : U" \t#:*?[|";
    std::u32string out;
    size_t backslashes = 0;
    for (char32_t c : path) {
        if (c == U'\n' || c == U'\r' || c == U';' || (target && c == U'\t')) throw std::invalid_argument("");
        if (c == U'\\') {
            ++backslashes;
            continue;
        }
        if (specials.find(c) != std::u32string::npos) {
            out.append(2 * backslashes + 1, U'\\');
            out += c;
        } else {
            out.append(backslashes, U'\\');
            if (c == U'$') out += U"$$";
            else if (c == U'=' || (target && (c == U'\v' || c == U'\f'))) out += U"$(if ,,"s + c + U")";
            else out += c;
        }
        backslashes = 0;
    }
    if (backslashes) {
        // The last prerequisite ends its line, where make keeps backslashes as
        // they are and an odd number continues the line.
        if (last) throw std::invalid_argument("");
        out.append(2 * backslashes, U'\\');
    }
    return out;
}

object escaped(handle path, bool target, bool last) {
    if (!PyUnicode_Check(path.ptr()))
        tarnis::raise(PyExc_TypeError, "expected str for a dependency file path, not %.200s", Py_TYPE(path.ptr())->tp_name);
    Py_UCS4* data = PyUnicode_AsUCS4Copy(path.ptr());
    if (!data) tarnis::throw_error();
    std::u32string text(reinterpret_cast<char32_t*>(data), PyUnicode_GET_LENGTH(path.ptr()));
    PyMem_Free(data);
    std::u32string out;
    try {
        out = escape_for_make(text, target, last);
    } catch (std::invalid_argument&) {
        tarnis::raise(PyExc_ValueError, "file name %R cannot be written to a make dependency file", path.ptr());
    }
    return tarnis::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// Relative to the working directory; a name starting with "~" would be
// expanded as a home directory by make, so it is written absolute.
object relative(handle path, handle cwd, bool absolute_fallback) {
    Private& p = priv();
    object rel;
    try {
        rel = p.os_path.attr(S(strs::relpath))(path, cwd);
    } catch (py::error_already_set& e) {
        if (!absolute_fallback || !is(e, PyExc_ValueError)) throw;
        return p.os_path.attr(S(strs::abspath))(path);
    }
    if (PyUnicode_Check(rel.ptr()) && PyUnicode_GET_LENGTH(rel.ptr()) > 0 && PyUnicode_READ_CHAR(rel.ptr(), 0) == U'~')
        return p.os_path.attr(S(strs::abspath))(path);
    return rel;
}

void write_depfile(handle target, handle source, handle dependencies) {
    Private& p = priv();
    object cwd = p.os.attr(S(strs::getcwd))();
    py::list paths;
    for (handle entry : dependencies) paths.append(relative(entry, cwd, true));
    py::list lines;
    Py_ssize_t n = PyList_GET_SIZE(paths.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) lines.append(escaped(PyList_GET_ITEM(paths.ptr(), i), false, i + 1 == n));
    object head = escaped(relative(target, cwd, false), true, false);
    object joined = S(strs::depfile_separator).attr(S(strs::join))(lines);
    py::str text = py::str("{}{}{}\n").format(head, S(strs::depfile_separator_first), joined);
    object f = builtin("open")(tarnis::steal(PyNumber_Add(target.ptr(), S(strs::dot_dep).ptr())), S(strs::w));
    try {
        f.attr(S(strs::write))(text);
    } catch (py::error_already_set&) {
        f.attr(S(strs::close))();
        throw;
    }
    f.attr(S(strs::close))();
}

}  // namespace

void bind_write_depfile(Module& m) { m.def_function("write_depfile(target, source, dependencies)", write_depfile); }

}  // namespace kitbag
