// Utility code written inline, or once into a shared header named by its digest and included from there.
#include "../writer.h"

namespace code {

namespace {

// Compared with the length of the code as given, before it is encoded, and the limit itself still
// counts as inline: a str of 1024 characters is written in place, one of 1025 goes to a header.
constexpr Py_ssize_t inline_limit = 1024;

object os_call(handle name, handle arg) { return tarnis::call_method(priv().os, name, arg); }
// The tuple is sized from the list because the os.path functions used here take different numbers
// of arguments: one for exists and isabs, two for join.
object path_call(handle name, std::initializer_list<handle> args) {
    object path = tarnis::attr(priv().os, S(strs::path));
    py::tuple t(args.size());
    size_t i = 0;
    for (handle a : args) t[i++] = a;
    return tarnis::steal(PyObject_Call(tarnis::attr(path, name).ptr(), t.ptr(), nullptr));
}
bool exists(handle path) { return tarnis::truth(path_call(S(strs::exists), {path})); }

// A header name stays one file name inside the directory.
void check_header_name(handle name) {
    // Tested first because the path checks below would also take other types, such as bytes. A
    // subclass of str passes.
    if (!PyUnicode_Check(name.ptr())) tarnis::raise(PyExc_TypeError, "a header name must be str, not %s",
                                                    Py_TYPE(name.ptr())->tp_name);
    // Both slashes are refused on every platform, whatever its own separator is, and two dots are
    // refused anywhere in the name, so "a..b" fails as well as "../a".
    bool bad = tarnis::truth(path_call(S(strs::isabs), {name})) || tarnis::contains(name, S(strs::forward_slash)) ||
               tarnis::contains(name, S(strs::backslash)) || tarnis::contains(name, S(strs::dot_dot));
    if (!bad) {
        // os.altsep is None on platforms with a single separator, so it must be tested for None
        // before it is searched for in the name.
        object altsep = tarnis::attr(priv().os, S(strs::altsep));
        bad = tarnis::contains(name, tarnis::attr(priv().os, S(strs::sep))) ||
              (!altsep.is_none() && tarnis::contains(name, altsep));
    }
    if (bad) tarnis::raise(PyExc_ValueError, "header name %R must be a plain file name", name.ptr());
}

void write_file(handle path, handle code) {
    object file = tarnis::call_method(priv().Kitbag, S(strs::open_new_file), path);
    try {
        tarnis::call_method(file, S(strs::write), code);
    } catch (py::error_already_set&) {
        // A failing close is only reported, so the caller still gets the write error, which is the
        // one that explains the missing header.
        try {
            tarnis::call_method(file, S(strs::close));
        } catch (py::error_already_set& e) {
            tarnis::report_unraisable(e, "closing a shared header after a failed write");
        }
        throw;
    }
    // Stands outside the try block, so an error raised by this close, for instance while buffered
    // text is flushed, reaches the caller and the file is not closed a second time.
    tarnis::call_method(file, S(strs::close));
}

// Removes the temporary file on an error path; a failing removal becomes the context of the error in flight.
void remove_temporary(handle temporary, py::error_already_set& original) {
    try {
        if (exists(temporary)) os_call(S(strs::remove), temporary);
    } catch (py::error_already_set& removal) {
        // PyException_SetContext takes over a reference to the context, hence the inc_ref.
        PyException_SetContext(original.value().ptr(), removal.value().inc_ref().ptr());
    }
}

void place_header(handle path, handle code) {
    // The process id keeps two processes that write the same header from sharing a temporary file.
    // As the name extends path, the file lies in the same directory and the replace below stays
    // within one file system.
    object temporary = join({path, S(strs::tmp_suffix), text_of(tarnis::call_method(priv().os, S(strs::getpid)))});
    try {
        write_file(temporary, code);
        // The header appears under its final name only after it has been written and closed, so
        // another process that finds path does not include half a file.
        tarnis::call_method(priv().os, S(strs::replace), temporary, path);
    } catch (py::error_already_set& e) {
        // Another process may have placed the header first. That counts as success, because the
        // digest in the name means the file at path was made from the same code. The same errors
        // without a file at path are real failures and are thrown on.
        bool raced = (e.matches(PyExc_FileExistsError) || e.matches(PyExc_PermissionError)) && exists(path);
        if (!raced) {
            remove_temporary(temporary, e);
            throw;
        }
        if (exists(temporary)) os_call(S(strs::remove), temporary);
    }
}

void put_or_include(WriterObject* self, handle code, handle name) {
    object directory = tarnis::attr(self->globalstate, S(strs::include_dir_attr));
    // Without an include directory the code goes inline whatever its size. The name is checked
    // only past this point, so a bad name raises only when a header is really needed.
    if (!tarnis::truth(directory) || tarnis::length(code) <= inline_limit) {
        slot::put_multilines(self, code);
        return;
    }
    check_header_name(name);
    // sha256 works on bytes. Since the digest is part of the file name, changed code under the
    // same name gets a new file, and an existing path can be included without reading it.
    object encoded = tarnis::call_method(code, S(strs::encode), S(strs::utf_8));
    object digest = tarnis::call_method(tarnis::call_method(priv().hashlib, S(strs::sha256), encoded), S(strs::hexdigest));
    object path = path_call(S(strs::join), {directory, join({name, S(strs::underscore), digest, S(strs::dot_h)})});
    if (!exists(path)) place_header(path, code);
    // Only the text of the include line gets forward slashes; path itself was used unchanged for
    // the file.
    object shown = tarnis::call_method(path, S(strs::replace), S(strs::backslash), S(strs::forward_slash));
    slot::put_multilines(self, join({S(strs::include_open), text_of(shown), S(strs::quote_newline)}));
}

}  // namespace

void bind_shared_headers(Module& m) {
    writer_method(m, "put_or_include(self, code, name)",
                  [](WriterObject* self, Call& c) { put_or_include(self, c[1], c[2]); });
}

}  // namespace code
