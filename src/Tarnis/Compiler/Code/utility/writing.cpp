// Writing a utility code into the output parts of one generated module: requirements first, then each
// section under its header, inline or into a shared header; the init section with its error check.
#include "utility.h"

namespace code {

namespace {

object part_of(handle globalstate, handle part_name) {
    return tarnis::steal(PyObject_GetItem(globalstate.ptr(), part_name.ptr()));
}
object field_or_none(const object& f) { return f ? f : object(py::none()); }

void put_code_section(handle self, handle writer, handle output, handle code_type, handle used_by) {
    tarnis::arg_type_test(writer, priv().writer_type, false, "writer", false);
    tarnis::arg_type_test(code_type, &PyUnicode_Type, false, "code_type", true);
    object code_string = tarnis::attr(self, code_type);
    if (!tarnis::truth(code_string)) return;
    bool can_be_reused = tarnis::equal(code_type, S(strs::proto)) || tarnis::equal(code_type, S(strs::impl));
    object result = tarnis::call(global(S(strs::process_utility_ccode)), self, output, code_string);
    PyObject* pair[2];
    object keep = tarnis::unpack_sequence(result, 2, pair);
    object processed = tarnis::borrow(pair[0]);
    bool module_specific = tarnis::truth(pair[1]);
    object name = tarnis::attr(self, S(strs::name));
    object title = tarnis::equal(code_type, S(strs::impl)) ? text_form(name)
                                                            : join({text_form(name), S(strs::dot), code_type});
    WriterObject* w = as_writer(writer);
    slot::putln(w, comment_header(title, used_by));
    if (can_be_reused && !module_specific) {
        object include_name = join({text_form(name), S(strs::underscore), code_type});
        tarnis::call_method(writer, S(strs::put_or_include), processed, include_name);
    } else {
        slot::put_multilines(w, processed);
    }
}

void put_init_code_section(handle self, handle output, handle init_block) {
    if (!tarnis::truth(tarnis::attr(self, S(strs::init)))) return;
    object writer = part_of(output, init_block);
    tarnis::call_method(self, S(strs::_put_code_section), writer, output, S(strs::init));
    object check = tarnis::call_method(writer, S(strs::error_goto_if_PyErr), tarnis::attr(output, S(strs::module_pos)));
    tarnis::call_method(writer, S(strs::putln), concat(S(strs::two_spaces), check));
    tarnis::call_method(writer, S(strs::putln));
}

bool has_shared_utility_code(UtilityCodeObject* self, handle globalstate) {
    handle functions = self->shared_utility_functions;
    if (!functions || functions.is_none() || !tarnis::truth(functions)) return false;
    object node = tarnis::attr(globalstate, S(strs::module_node));
    object context = tarnis::attr(tarnis::attr(node, S(strs::scope)), S(strs::context));
    return tarnis::truth(tarnis::attr(context, S(strs::shared_utility_qualified_name)));
}

void put_section(handle self, handle part, handle globalstate, handle code_type, handle used_by = handle()) {
    if (used_by)
        tarnis::call_method(self, S(strs::_put_code_section), part, globalstate, code_type, used_by);
    else
        tarnis::call_method(self, S(strs::_put_code_section), part, globalstate, code_type);
}

void put_code(UtilityCodeObject* self, handle globalstate, handle used_by) {
    handle me(reinterpret_cast<PyObject*>(self));
    tarnis::RecursionGuard guard(" while writing required utility code");
    bool shared = has_shared_utility_code(self, globalstate);
    object requires_ = field_or_none(self->requires_);
    if (tarnis::truth(requires_) && !shared) {
        object name = field_or_none(self->name);
        for (handle dependency : requires_)
            tarnis::attr(globalstate, S(strs::use_utility_code))(dependency, py::arg("used_by") = name);
    }
    object proto_block = field_or_none(self->proto_block);
    if (shared) tarnis::call_method(me, S(strs::_put_shared_function_declarations), part_of(globalstate, proto_block));
    tarnis::call_method(tarnis::attr(globalstate, S(strs::shared_utility_functions)), S(strs::extend),
                        field_or_none(self->shared_utility_functions));
    if (tarnis::truth(field_or_none(self->proto)))
        put_section(me, part_of(globalstate, proto_block), globalstate, S(strs::proto), used_by);
    if (!shared) put_section(me, part_of(globalstate, proto_block), globalstate, S(strs::export_));
    if (tarnis::truth(field_or_none(self->impl)) && !shared)
        put_section(me, part_of(globalstate, S(strs::utility_code_def)), globalstate, S(strs::impl), used_by);
    if (tarnis::truth(field_or_none(self->cleanup)) &&
        tarnis::truth(tarnis::attr(priv().Traskell, S(strs::generate_cleanup_code))))
        put_section(me, part_of(globalstate, S(strs::cleanup_globals)), globalstate, S(strs::cleanup));
    static const std::pair<const char*, const char*> state_parts[] = {
        {"module_state_decls", "module_state_contents"},
        {"module_state_traverse", "module_state_traverse_contents"},
        {"module_state_clear", "module_state_clear_contents"},
    };
    object* state_fields[] = {&self->module_state_decls, &self->module_state_traverse, &self->module_state_clear};
    for (int i = 0; i < 3; ++i) {
        if (!tarnis::truth(field_or_none(*state_fields[i]))) continue;
        put_section(me, part_of(globalstate, str_of(state_parts[i].second)), globalstate, str_of(state_parts[i].first));
    }
    if (tarnis::truth(field_or_none(self->init)))
        tarnis::attr(me, S(strs::_put_init_code_section))(globalstate,
                                                          py::arg("init_block") = field_or_none(self->init_block));
}

}  // namespace

object comment_header(handle title, handle used_by) {
    object tag = tarnis::this_module().empty_str;
    if (used_by && !used_by.is_none() && tarnis::truth(used_by))
        tag = join({S(strs::used_by_open), neutralise_comment_delimiters(text_form(used_by)), S(strs::close_paren)});
    return join({S(strs::comment_open_space), neutralise_comment_delimiters(text_form(title)), tag,
                 S(strs::space_comment_close)});
}

void bind_writing(Module& m) {
    using U = UtilityCodeObject;
    PyTypeObject* type = priv().utility_code_type;
    add_method<U>(m, type, "_put_code_section(self, writer, output, code_type, used_by=None)", [](U* self, Call& c) {
        put_code_section(handle(reinterpret_cast<PyObject*>(self)), c[1], c[2], c[3], c[4]);
    });
    add_method<U>(m, type, "_put_init_code_section(self, output, *, init_block='init_globals')",
                  [](U* self, Call& c) { put_init_code_section(handle(reinterpret_cast<PyObject*>(self)), c[1], c[2]); });
    bind_shared_declarations_writer(m);
    add_method<U>(m, type, "put_code(self, globalstate, used_by=None)",
                  [](U* self, Call& c) { put_code(self, c[1], c[2]); });
}

}  // namespace code
