// Shared utility functions: the SharedFunctionDecl record, the parse of an export block and the
// function-pointer declarations a module using the shared utility module receives.
#include "utility.h"

#include "tarnis/classes.h"

namespace code {

namespace {

struct ExportPatterns {
    object match_declaration, collapse_whitespace;
};
ExportPatterns& patterns() {
    static ExportPatterns* p = new ExportPatterns;
    return *p;
}

object strip(handle text) { return tarnis::call_method(text, S(strs::strip)); }
object replaced(handle text, handle old, handle replacement) {
    return tarnis::steal(PyUnicode_Replace(text.ptr(), old.ptr(), replacement.ptr(), -1));
}

}  // namespace

object parse_export_functions(handle self, handle export_proto) {
    tarnis::arg_type_test(export_proto, &PyUnicode_Type, false, "export_proto", true);
    Module& m = tarnis::this_module();
    if (debug()) {
        for (handle marker : {S(strs::line_comment), S(strs::comment_opener), S(strs::comment_closer)}) {
            if (PyUnicode_Contains(export_proto.ptr(), marker.ptr()) == 1)
                tarnis::raise_assertion(join({S(strs::export_comments_message), strip(export_proto),
                                              S(strs::in_file_newline), text_of(tarnis::attr(self, S(strs::file)))}));
        }
    }
    object decl_class = m.global(S(strs::SharedFunctionDecl));
    py::list result;
    object pieces = tarnis::steal(PyUnicode_Split(export_proto.ptr(), S(strs::semicolon_newline).ptr(), -1));
    for (handle raw : pieces) {
        object piece = replaced(strip(raw), S(strs::newline), m.empty_str);
        piece = tarnis::call(patterns().collapse_whitespace, S(strs::space), piece);
        if (PyUnicode_GET_LENGTH(piece.ptr()) == 0) continue;
        object found = tarnis::call(patterns().match_declaration, piece);
        if (found.is_none()) {
            if (debug())
                tarnis::raise_assertion(join({S(strs::export_format_message), tarnis::steal(PyObject_Repr(piece.ptr())),
                                              S(strs::in_newline), text_of(tarnis::attr(self, S(strs::file)))}));
            tarnis::none_has_no("group");
        }
        object ret = strip(tarnis::call_method(found, S(strs::group), S(strs::ret_type)));
        object name = strip(tarnis::call_method(found, S(strs::group), S(strs::func_name)));
        object params = strip(tarnis::call_method(found, S(strs::group), S(strs::func_params)));
        result.append(decl_class(py::arg("name") = name, py::arg("ret") = ret, py::arg("params") = params));
    }
    return result;
}

void create_shared_function_decl(Module& m) {
    object re = priv().re;
    patterns().match_declaration = tarnis::attr(
        tarnis::call_method(re, S(strs::compile), S(strs::export_declaration_pattern), tarnis::attr(re, S(strs::VERBOSE))),
        S(strs::match));
    patterns().collapse_whitespace =
        tarnis::attr(tarnis::call_method(re, S(strs::compile), S(strs::whitespace_run_pattern)), S(strs::sub));

    tarnis::ClassBuilder cb(m, "SharedFunctionDecl", py::tuple(), "Contains parsed declaration of shared utility function");
    py::dict annotations;
    for (const char* field : {"name", "ret", "params"}) annotations[py::str(field)] = py::str("str");
    cb.attr("__annotations__", annotations);
    object cls = cb.create(false);
    m.set(S(strs::SharedFunctionDecl), tarnis::call(m.global(S(strs::dataclass)), cls));
}

void bind_shared_declarations_writer(Module& m) {
    using U = UtilityCodeObject;
    add_method<U>(m, priv().utility_code_type, "_put_shared_function_declarations(self, code)", [](U* self, Call& c) {
        handle code = c[1];
        tarnis::arg_type_test(code, priv().writer_type, false, "code", false);
        WriterObject* w = as_writer(code);
        object name = self->name ? self->name : object(py::none());
        slot::putln(w, comment_header(name, py::none()));
        for (handle decl : self->shared_utility_functions ? self->shared_utility_functions : object(py::none())) {
            slot::putln(w, join({S(strs::static_space), text_form(tarnis::attr(decl, S(strs::ret))), S(strs::open_pointer),
                                 text_form(tarnis::attr(decl, S(strs::name))), S(strs::close_pointer_open_params),
                                 text_form(tarnis::attr(decl, S(strs::params))), S(strs::close_proto)}));
        }
        slot::putln(w);
    });
}

}  // namespace code
