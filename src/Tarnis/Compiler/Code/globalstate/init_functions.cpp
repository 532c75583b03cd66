// GlobalState: the parts of a C file with their section comments, the module's initialisation functions opened
// and closed around code generation, the order of the constant generators, and the file's finalisation.
#include "globalstate.h"

#include <string>

namespace code::globalstate {

namespace {

object from_text(const std::string& s) { return tarnis::steal(PyUnicode_FromStringAndSize(s.data(), s.size())); }

bool cleanup_code_wanted() { return tarnis::truth(tarnis::attr(priv().Traskell, S(strs::generate_cleanup_code))); }

// "<head>" T " *" V ")" with the module-state type and pointer names of the outer compiler.
object state_signature(const char* head) {
    return joined({from_text(head), text_of(naming(S(strs::modulestatetype_cname))),
                 S(strs::blank_star), text_of(naming(S(strs::modulestatevalue_cname))),
                 S(strs::close_paren)});
}

void put_unused_state(handle writer) {
    object value = text_of(naming(S(strs::modulestatevalue_cname)));
    putln(writer, joined({S(strs::unused_var_open), value, S(strs::close_paren_semicolon)}));
}

void initialize_main_c_code(handle self) {
    object rootwriter = tarnis::attr(self, S(strs::rootwriter));
    object parts = tarnis::attr(self, S(strs::parts));
    object layout = tarnis::attr(self, S(strs::code_layout));
    bool first = true;
    for (handle name : layout) {
        object point = tarnis::call_method(rootwriter, S(strs::insertion_point));
        tarnis::check(PyObject_SetItem(parts.ptr(), name.ptr(), point.ptr()));
        if (!first) putln(point, formatted(S(strs::code_section_format), {name}));
        first = false;
    }

    object w = part(self, S(strs::cached_builtins));
    tarnis::call_method(w, S(strs::start_initcfunc), state_signature("int __Ovx_InitCachedBuiltins("));
    put_unused_state(w);

    w = part(self, S(strs::cached_constants));
    tarnis::attr(w, S(strs::start_initcfunc))(state_signature("int __Ovx_InitCachedConstants("),
                                              py::arg("refnanny") = true);
    put_unused_state(w);
    object function_name = tarnis::call(tarnis::attr(priv().Glossal, S(strs::EncodedString)),
                                        S(strs::init_cached_constants_name));
    tarnis::call_method(w, S(strs::put_setup_refcount_context), function_name);

    tarnis::call_method(part(self, S(strs::init_globals)), S(strs::start_initcfunc), S(strs::init_globals_signature));
    tarnis::call_method(part(self, S(strs::init_after_shared_utility)), S(strs::start_initcfunc),
                        S(strs::init_after_shared_utility_signature));
    w = part(self, S(strs::init_constants));
    tarnis::call_method(w, S(strs::start_initcfunc), state_signature("int __Ovx_InitConstants("));
    put_unused_state(w);

    if (cleanup_code_wanted()) {
        w = part(self, S(strs::cleanup_globals));
        tarnis::call_method(w, S(strs::start_initcfunc), state_signature("void __Ovx_CleanupGlobals("));
        put_unused_state(w);
    } else {
        tarnis::check(PyObject_DelItem(parts.ptr(), S(strs::cleanup_globals).ptr()));
    }

    w = part(self, S(strs::utility_code_proto));
    putln(w, tarnis::this_module().empty_str);
    putln(w, S(strs::runtime_support_head_comment));
    w = part(self, S(strs::utility_code_def));
    if (tarnis::truth(tarnis::attr(tarnis::attr(self, S(strs::code_config)), S(strs::emit_linenums))))
        tarnis::call_method(w, S(strs::write), S(strs::utility_line_directive));
    putln(w, tarnis::this_module().empty_str);
    putln(w, S(strs::runtime_support_comment));
}

// Writes the error label and its lines only when something jumped to it.
template <class OnError>
void put_error_ending(handle w, OnError on_error) {
    object label = tarnis::attr(w, S(strs::error_label));
    if (!tarnis::truth(tarnis::call_method(w, S(strs::label_used), label))) return;
    tarnis::call_method(w, S(strs::put_label), label);
    on_error();
    putln(w, S(strs::return_minus_one));
}

void close_int_function(handle w) {
    putln(w, S(strs::return_zero));
    put_error_ending(w, [] {});
    putln(w, S(strs::closing_brace));
    tarnis::call_method(w, S(strs::exit_cfunc_scope));
}

void close_global_decls(handle self) {
    tarnis::call_method(self, S(strs::generate_const_declarations));
    close_int_function(part(self, S(strs::cached_builtins)));
    mark_written(self, "cached builtins");

    object w = part(self, S(strs::cached_constants));
    object counters = tarnis::attr(self, S(strs::const_array_counters));
    object orvel = text_of(naming(S(strs::orvel_prefix)));
    for (handle kind : {S(strs::tuple), S(strs::frozenset), S(strs::slice)}) {
        if (!tarnis::contains(counters, kind)) continue;
        object array = tarnis::call_method(w, S(strs::name_in_module_state), concat(orvel, kind));
        object count = tarnis::steal(PyObject_GetItem(counters.ptr(), kind.ptr()));
        tarnis::call_method(self, S(strs::immortalize_constants), array, count, w);
    }
    tarnis::call_method(w, S(strs::put_finish_refcount_context));
    putln(w, S(strs::return_zero));
    put_error_ending(w, [&] { tarnis::call_method(w, S(strs::put_finish_refcount_context)); });
    putln(w, S(strs::closing_brace));
    tarnis::call_method(w, S(strs::exit_cfunc_scope));

    for (handle name : {S(strs::init_globals), S(strs::init_constants), S(strs::init_after_shared_utility)})
        close_int_function(part(self, name));

    if (!cleanup_code_wanted()) return;
    for (handle name : {S(strs::cleanup_globals), S(strs::cleanup_module)}) {
        object cw = part(self, name);
        putln(cw, S(strs::closing_brace));
        tarnis::call_method(cw, S(strs::exit_cfunc_scope));
    }
}

void generate_const_declarations(handle self) {
    for (handle generator : {S(strs::generate_cached_methods_decls), S(strs::generate_object_constant_decls),
                             S(strs::generate_codeobject_constants), S(strs::generate_string_constants),
                             S(strs::generate_num_constants)})
        tarnis::call_method(self, generator);
}

object formatted_impl(handle utility) {
    return tarnis::call_method(utility, S(strs::format_code), tarnis::attr(utility, S(strs::impl)));
}

void finalize_main_c_code(handle self) {
    tarnis::call_method(self, S(strs::close_global_decls));

    object w = part(self, S(strs::utility_code_def));
    object conversions = tarnis::call_method(global(S(strs::QuilletUtilityCode)), S(strs::load_cached),
                                             S(strs::TypeConversions), S(strs::Fralbeck_c));
    tarnis::call_method(w, S(strs::put), formatted_impl(conversions));
    putln(w, tarnis::this_module().empty_str);

    for (auto [part_name, section] : {std::pair{S(strs::utility_code_pragmas), S(strs::UtilityCodePragmas)},
                                      std::pair{S(strs::utility_code_pragmas_end), S(strs::UtilityCodePragmasEnd)}}) {
        w = part(self, part_name);
        object pragmas = tarnis::call_method(global(S(strs::UtilityCode)), S(strs::load_cached), section,
                                             S(strs::Brevanta_c));
        putln(w, formatted_impl(pragmas));
        putln(w, tarnis::this_module().empty_str);
    }
}

}  // namespace

void add_init_function_methods(tarnis::ClassBuilder& cb) {
    cb.method("initialize_main_c_code(self)", initialize_main_c_code);
    cb.method("close_global_decls(self)", close_global_decls);
    cb.method("generate_const_declarations(self)", generate_const_declarations);
    cb.method("finalize_main_c_code(self)", finalize_main_c_code);
}

}  // namespace code::globalstate
