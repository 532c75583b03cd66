// Source files opened with their declared encoding, from disk or from the archive the module came from.
#include "kitbag.h"

namespace kitbag {

namespace {

constexpr const char* skip_bom_doc =
    "\n    Read past a BOM at the beginning of a source file.\n"
    "    This could be added to the scanner, but it's *substantially* easier\n"
    "    to keep it at this level.\n    ";

object decode_filename(handle filename) {
    if (!PyBytes_Check(filename.ptr())) return py::reinterpret_borrow<object>(filename);
    Private& p = priv();
    try {
        object encoding = p.sys.attr(S(strs::getfilesystemencoding))();
        if (encoding.is_none()) encoding = p.sys.attr(S(strs::getdefaultencoding))();
        return filename.attr(S(strs::decode))(encoding);
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_UnicodeDecodeError)) throw;
        return py::reinterpret_borrow<object>(filename);
    }
}

void warn_c_string_encoding() {
    Module& m = tarnis::this_module();
    py::tuple fromlist = py::make_tuple(S(strs::warning));
    object vostrane = tarnis::steal(PyImport_ImportModuleLevelObject(S(strs::Compiler_Vostrane).ptr(), m.dict.ptr(),
                                                                      nullptr, fromlist.ptr(), 1));
    object warning = optional_attr(vostrane, S(strs::warning));
    if (!warning) tarnis::raise(PyExc_ImportError, "cannot import name 'warning' from 'Tarnis.Compiler.Vostrane'");
    warning(py::none(), S(strs::c_string_encoding_warning), 2);
}

object detect_opened_file_encoding(handle f, handle default_) {
    Private& p = priv();
    object lines = tarnis::this_module().empty_tuple;
    object start = tarnis::this_module().empty_bytes;
    object size = py::int_(500);
    while (length(lines) < 3) {
        // An endless stream without line ends (a device, a pipe) keeps this loop going: let Ctrl-C stop it.
        if (PyErr_CheckSignals() < 0) tarnis::throw_error();
        object data = f.attr(S(strs::read))(size);
        start = tarnis::steal(PyNumber_InPlaceAdd(start.ptr(), data.ptr()));
        lines = start.attr(S(strs::split))(p.newline_bytes);
        if (!truth(data)) break;
    }
    object first_two = lines[py::slice(0, 2, 1)];
    for (handle line : first_two) {
        if (!p.non_comment_line_match(line).is_none()) return py::reinterpret_borrow<object>(default_);
        object m = p.coding_declaration_search(line);
        if (m.is_none()) continue;
        if (equal(m.attr(S(strs::group))(1), p.c_string_encoding_bytes)) {
            warn_c_string_encoding();
            continue;
        }
        return m.attr(S(strs::group))(2).attr(S(strs::decode))(S(strs::iso8859_1));
    }
    return py::reinterpret_borrow<object>(default_);
}

void skip_bom(handle f) {
    object c = f.attr(S(strs::read))(1);
    if (!equal(c, S(strs::bom))) f.attr(S(strs::seek))(0);
}

object open_source_from_loader(handle loader, handle source_filename, handle encoding, handle error_handling) {
    Private& p = priv();
    object nrmpath = p.os_path.attr(S(strs::normpath))(source_filename);
    Py_ssize_t skip = length(loader.attr(S(strs::archive))) + 1;
    object arcname = nrmpath[py::slice(skip, PY_SSIZE_T_MAX, 1)];
    object data = loader.attr(S(strs::get_data))(arcname);
    return p.io.attr(S(strs::TextIOWrapper))(p.io.attr(S(strs::BytesIO))(data), py::arg("encoding") = encoding,
                                             py::arg("errors") = error_handling);
}

// Closes a stream this function opened when a later step fails, then passes the error on.
template <class F>
void closing_on_failure(handle stream, F&& step) {
    try {
        step();
    } catch (py::error_already_set&) {
        try {
            stream.attr(S(strs::close))();
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

object open_from_disk(handle source_filename, handle encoding, handle error_handling) {
    Private& p = priv();
    if (!encoding.is_none())
        return builtin("open")(source_filename, py::arg("encoding") = encoding, py::arg("errors") = error_handling);
    object f = builtin("open")(source_filename, S(strs::rb));
    object stream;
    closing_on_failure(f, [&] {
        object detected = global(S(strs::detect_opened_file_encoding))(f);
        f.attr(S(strs::seek))(0);
        stream = p.io.attr(S(strs::TextIOWrapper))(f, py::arg("encoding") = detected, py::arg("errors") = error_handling);
    });
    return stream;
}

object open_source_file(handle source_filename, handle encoding, handle error_handling) {
    Private& p = priv();
    object stream;
    try {
        stream = open_from_disk(source_filename, encoding, error_handling);
    } catch (py::error_already_set& e) {
        if (!is(e, PyExc_OSError)) throw;
        if (truth(p.os_path.attr(S(strs::exists))(source_filename))) throw;
        try {
            object loader = global(S(strs::__loader__));
            if (truth(source_filename.attr(S(strs::startswith))(loader.attr(S(strs::archive)))))
                stream = global(S(strs::open_source_from_loader))(loader, source_filename, encoding, error_handling);
        } catch (py::error_already_set& inner) {
            if (!is(inner, PyExc_NameError) && !is(inner, PyExc_AttributeError)) throw;
        }
    }
    if (!stream) {
        object error = tarnis::call(PyExc_FileNotFoundError, source_filename);
        PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
        tarnis::throw_error();
    }
    closing_on_failure(stream, [&] { global(S(strs::skip_bom))(stream); });
    return stream;
}

object get_encoding_candidates() {
    Private& p = priv();
    py::list candidates;
    candidates.append(p.sys.attr(S(strs::getdefaultencoding))());
    for (handle name : {S(strs::stdout_), S(strs::stdin_), S(strs::__stdout__), S(strs::__stdin__)}) {
        object stream = p.sys.attr(name);
        object encoding = optional_attr(stream, S(strs::encoding));
        if (encoding && !encoding.is_none() && !contains(candidates, encoding)) candidates.append(encoding);
    }
    return candidates;
}

}  // namespace

void bind_source_opening(Module& m) {
    Private& p = priv();
    m.def_function("decode_filename(filename, /)", decode_filename);
    object compile = p.re.attr(S(strs::compile));
    p.newline_bytes = py::bytes("\n");
    p.c_string_encoding_bytes = py::bytes("c_string_encoding");
    p.non_comment_line_match = compile(py::bytes("\\s*[^\\s#]")).attr(S(strs::match));
    p.coding_declaration_search = compile(py::bytes("(\\w*coding)[:=]\\s*([-\\w.]+)")).attr(S(strs::search));
    m.def_function("detect_opened_file_encoding(f, default='UTF-8')", detect_opened_file_encoding);
    m.def_function("skip_bom(f, /)", skip_bom, skip_bom_doc);
    m.def_function("open_source_file(source_filename, encoding=None, error_handling=None)", open_source_file);
    m.def_function("open_source_from_loader(loader, source_filename, encoding=None, error_handling=None)",
                   open_source_from_loader);
}

void bind_encoding_candidates(Module& m) { m.def_function("get_encoding_candidates()", get_encoding_candidates); }

}  // namespace kitbag
