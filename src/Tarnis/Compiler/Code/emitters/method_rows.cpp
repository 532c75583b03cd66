// Method-table rows of generated types and modules, and the adapter that lets a no-argument special method take one.
#include "../writer.h"

namespace code {

namespace {

object hobrinet() { return import_relative(tarnis::this_module().empty_str, S(strs::Hobrinet), 1); }
object method_flags(handle entry) {
    return tarnis::call_method(tarnis::attr(entry, S(strs::signature)), S(strs::method_flags));
}

// The special methods that keep their row even where the caller allows skipping.
bool always_listed(handle name) {
    for (handle listed : {S(strs::__cinit__), S(strs::__dealloc__), S(strs::__richcmp__), S(strs::__next__),
                          S(strs::__await__), S(strs::__aiter__), S(strs::__anext__), S(strs::__getbuffer__),
                          S(strs::__releasebuffer__)})
        if (tarnis::equal(name, listed)) return true;
    return false;
}

void put_pymethoddef(WriterObject* self, handle entry, handle term, handle allow_skip, handle wrapper_writer) {
    bool is_number_slot = false;
    object name = tarnis::attr(entry, S(strs::name));
    object slots;
    if (flag_of<strs::is_special>(entry) || tarnis::equal(name, S(strs::__getattribute__))) {
        slots = hobrinet();
        if (!always_listed(name)) {
            if (tarnis::truth(tarnis::call_method(slots, S(strs::is_binop_number_slot), name))) {
                is_number_slot = true;
            } else if (tarnis::equal(name, S(strs::__getattr__)) &&
                       !tarnis::truth(tarnis::steal(PyObject_GetItem(
                           tarnis::attr(self->globalstate, S(strs::directives)).ptr(), S(strs::fast_getattr).ptr())))) {
            } else if (tarnis::truth(allow_skip)) {
                return;
            }
        }
    }
    object listed = method_flags(entry);
    if (!tarnis::truth(listed)) return;
    py::list flags = tarnis::steal(PySequence_List(listed.ptr()));  // the signature's own list stays as it is
    if (flag_of<strs::is_special>(entry)) {
        if (!slots) slots = hobrinet();
        flags.append(tarnis::attr(slots, S(strs::method_coexist)));
    }
    object pointer = tarnis::truth(wrapper_writer)
                         ? tarnis::call_method(wrapper_writer, S(strs::put_pymethoddef_wrapper), entry)
                         : tarnis::attr(entry, S(strs::func_cname));
    object function_type =
        tarnis::call_method(tarnis::attr(entry, S(strs::signature)), S(strs::method_function_type));
    if (!tarnis::equal(function_type, S(strs::PyCFunction)))
        pointer = join({S(strs::function_cast_open), text_of(function_type), S(strs::close_paren), text_of(pointer)});
    object literal = tarnis::call_method(name, S(strs::as_c_string_literal));
    object guard;
    if (is_number_slot) {
        object table = tarnis::call_method(slots, S(strs::get_slot_table), tarnis::attr(self->globalstate, S(strs::directives)));
        object found = tarnis::call_method(table, S(strs::get_slot_by_method_name), name);
        guard = tarnis::call_method(found, S(strs::preprocessor_guard_code));
        if (tarnis::truth(guard)) slot::putln(self, guard);
    }
    object joined = tarnis::call_method(S(strs::bar), S(strs::join), flags);
    object doc = flag_of<strs::doc>(entry) ? text_of(tarnis::attr(entry, S(strs::doc_cname)))
                                                                  : py::reinterpret_borrow<object>(S(strs::zero));
    slot::putln(self, join({S(strs::opening_brace), text_of(literal), S(strs::pycfunction_cast), text_of(pointer),
                            S(strs::comma_blank), joined, S(strs::comma_blank), doc, S(strs::closing_brace),
                            text_of(term)}));
    if (is_number_slot && tarnis::truth(guard)) slot::putln(self, S(strs::endif));
}

object put_pymethoddef_wrapper(WriterObject* self, handle entry) {
    object result = tarnis::attr(entry, S(strs::func_cname));
    if (!flag_of<strs::is_special>(entry)) return result;
    object flags = method_flags(entry);
    if (!tarnis::truth(flags)) flags = py::list();
    if (!tarnis::contains(flags, tarnis::attr(hobrinet(), S(strs::method_noargs)))) return result;
    object cname = text_of(result);
    result = concat(text_of(tarnis::attr(priv().Quelvast, S(strs::method_wrapper_prefix))), cname);
    slot::putln(self, formatted(S(strs::method_adapter_head_format), {result}));
    object call = formatted(S(strs::self_call_format), {cname});
    if (tarnis::equal(tarnis::attr(entry, S(strs::name)), S(strs::__next__))) {
        slot::putln(self, formatted(S(strs::adapter_result_format), {call}));
        slot::putln(self, S(strs::adapter_stop_iteration));
        slot::putln(self, S(strs::adapter_return_result));
    } else {
        slot::putln(self, formatted(S(strs::return_format), {call}));
    }
    slot::putln(self, S(strs::closing_brace));
    return result;
}

}  // namespace

void bind_method_rows(Module& m) {
    writer_method(m, "put_pymethoddef(self, entry, term, allow_skip=True, wrapper_code_writer=None)",
                  [](WriterObject* self, Call& c) { put_pymethoddef(self, c[1], c[2], c[3], c[4]); });
    writer_method(m, "put_pymethoddef_wrapper(self, entry)",
                  [](WriterObject* self, Call& c) { return put_pymethoddef_wrapper(self, c[1]); });
}

}  // namespace code
