// GlobalState: the module-state declarations of argument defaults and constant arrays, with their traverse,
// clear and cleanup code.
#include "string_entries.h"

namespace code::globalstate {

namespace {

object text(const char* s) { return py::str(s); }

// Items sorted by (length of the C name, C name); the entries themselves are never compared.
py::list by_name_length(handle entries) {
    py::list keyed;
    Py_ssize_t i = 0;
    for (handle entry : entries) {
        object cname = tarnis::attr(entry, S(strs::cname));
        keyed.append(py::make_tuple(py::int_(tarnis::length(cname)), cname, py::int_(i++)));
    }
    tarnis::check(PyList_Sort(keyed.ptr()));
    return keyed;
}

void declare_argument_defaults(handle self) {
    object defaults = tarnis::attr(self, S(strs::arg_default_constants));
    py::list keyed = by_name_length(defaults);
    object state = part(self, S(strs::module_state));
    for (handle item : keyed) {
        object cname = tarnis::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        object entry = tarnis::steal(PySequence_GetItem(defaults.ptr(), ssize_of(PyTuple_GET_ITEM(item.ptr(), 2))));
        object type = tarnis::attr(entry, S(strs::type));
        putln(state, concat(text_of(tarnis::call_method(type, S(strs::declaration_code), cname)), S(strs::semicolon)));
        if (!tarnis::truth(tarnis::attr(type, S(strs::needs_refcounting)))) continue;
        tarnis::attr(part(self, S(strs::module_state_clear)), S(strs::put_xdecref_clear))(
            concat(text("clear_module_state->"), cname), type, py::arg("clear_before_decref") = true,
            py::arg("nanny") = false);
        object visited = cname;
        if (tarnis::truth(tarnis::attr(type, S(strs::is_memoryviewslice)))) visited = concat(cname, text(".memview"));
        putln(part(self, S(strs::module_state_traverse)),
              joined({text("Py_VISIT(traverse_module_state->"), visited, S(strs::close_paren_semicolon)}));
    }
}

void declare_constant_arrays(handle self) {
    Private& p = priv();
    object counters = tarnis::attr(self, S(strs::const_array_counters));
    object items = tarnis::steal(PySequence_List(tarnis::call_method(counters, S(strs::items)).ptr()));
    tarnis::check(PyList_Sort(items.ptr()));
    object orvel = text_of(naming(S(strs::orvel_prefix)));
    for (handle item : items) {
        object prefix = tarnis::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
        object count = tarnis::borrow(PyTuple_GET_ITEM(item.ptr(), 1));
        object array = concat(orvel, text_of(prefix));
        putln(part(self, S(strs::module_state)),
              joined({text("PyObject *"), array, S(strs::opening_bracket), decimal(count), S(strs::closing_bracket),
                    S(strs::semicolon)}));
        tarnis::call_method(self, S(strs::_generate_module_array_traverse_and_clear), array, count, py::bool_(false));
        object level = tarnis::call(p.cleanup_level_for_type, prefix);
        if (level.is_none()) continue;
        object wanted = tarnis::attr(p.Traskell, S(strs::generate_cleanup_code));
        if (!tarnis::compare(level, wanted, Py_LE)) continue;
        object writer = part(self, S(strs::cleanup_globals));
        tarnis::call_method(writer, S(strs::put), joined({text("for (size_t i=0; i<"), decimal(count), text("; ++i) ")}));
        object element = tarnis::call_method(writer, S(strs::name_in_main_c_code_module_state),
                                             concat(array, text("[i]")));
        putln(writer, joined({text("{ Py_CLEAR("), element, text("); }")}));
    }
}

}  // namespace

void generate_object_constant_decls(handle self) {
    mark_written(self, "object constants");
    declare_argument_defaults(self);
    declare_constant_arrays(self);
}

}  // namespace code::globalstate
