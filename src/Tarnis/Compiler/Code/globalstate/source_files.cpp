// GlobalState: the file-name table and the source lines prepared for quoting in C comments.
#include "globalstate.h"

namespace code::globalstate {

namespace {

// Looks key up in a mapping; a null object for a missing key only.
object lookup(handle mapping, handle key) {
    PyObject* found = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (found) return tarnis::steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) tarnis::throw_error();
    PyErr_Clear();
    return object();
}

object lookup_filename(handle self, handle source_desc) {
    object entry = tarnis::call_method(source_desc, S(strs::get_filenametable_entry));
    object table = tarnis::attr(self, S(strs::filename_table));
    if (object index = lookup(table, entry)) return index;
    object names = tarnis::attr(self, S(strs::filename_list));
    object index = py::int_(tarnis::length(names));
    tarnis::call_method(names, S(strs::append), source_desc);
    tarnis::check(PyObject_SetItem(table.ptr(), entry.ptr(), index.ptr()));
    return index;
}

object commented_file_contents(handle self, handle source_desc) {
    object cache = tarnis::attr(self, S(strs::input_file_contents));
    if (object lines = lookup(cache, source_desc)) return lines;
    object source = tarnis::attr(source_desc, S(strs::get_lines))(py::arg("encoding") = S(strs::ASCII),
                                                                   py::arg("error_handling") = S(strs::ignore));
    py::list lines;
    for (handle line : source) {
        object text = tarnis::contains(line, S(strs::slash)) ? neutralise_comment_delimiters(line)
                                                              : tarnis::borrow(line.ptr());
        lines.append(concat(S(strs::comment_line_start), text));
    }
    if (lines.empty()) lines.append(tarnis::this_module().empty_str);
    tarnis::check(PyObject_SetItem(cache.ptr(), source_desc.ptr(), lines.ptr()));
    return lines;
}

}  // namespace

void add_source_file_methods(tarnis::ClassBuilder& cb) {
    cb.method("lookup_filename(self, source_desc)", lookup_filename);
    cb.method("commented_file_contents(self, source_desc)", commented_file_contents);
}

}  // namespace code::globalstate
