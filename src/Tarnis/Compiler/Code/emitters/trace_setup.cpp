// Trace set-up of a traced function: the tracing test, declarations, frame, start, scope exit and return.
#include "../writer.h"

namespace code {

namespace {

object item(handle seq, Py_ssize_t i) { return tarnis::steal(PySequence_GetItem(seq.ptr(), i)); }
object by_name(WriterObject* self, handle name, handle arg) { return tarnis::call_method(self_of(self), name, arg); }
handle digit(handle flag) { return tarnis::truth(flag) ? S(strs::one) : S(strs::zero); }
object quelvast(handle name) { return text_of(tarnis::attr(priv().Quelvast, name)); }

// Reads by subscript, so a key that the directives do not have raises instead of counting as
// false.
object directive(WriterObject* self, handle key) {
    object directives = tarnis::attr(self->globalstate, S(strs::directives));
    return tarnis::steal(PyObject_GetItem(directives.ptr(), key.ptr()));
}

// Behaves like Python's "profile or linetrace": it returns the directive's own value, not a bool
// made from it, and reads linetrace only when profile is false.
object is_tracing(WriterObject* self) {
    object profile = directive(self, S(strs::profile));
    if (tarnis::truth(profile)) return profile;
    return directive(self, S(strs::linetrace));
}

void put_trace_start(WriterObject* self, Call& c) {
    handle name = c[1], pos = c[2], nogil = c[3], is_generator = c[4], is_cpdef_func = c[5];
    // The generator flag picks only the macro; both macros receive the same seven arguments.
    handle macro = tarnis::truth(is_generator) ? S(strs::trace_start_gen) : S(strs::trace_start_func);
    object literal = tarnis::call_method(name, S(strs::as_c_string_literal));
    object table = quelvast(S(strs::filetable_cname));
    object index = by_name(self, S(strs::lookup_filename), item(pos, 0));
    object line = item(pos, 1);
    // The offset and nogil go through the decimal format. Unlike put_trace_exit and
    // put_trace_return, this method does not reduce nogil to a truth test first.
    object offset = formatted(S(strs::decimal_format), {by_name(self, S(strs::pos_to_offset), pos)});
    object nogil_digits = formatted(S(strs::decimal_format), {nogil});
    // For a cpdef function the name held in skip_dispatch_cname is written, so its value is read
    // when the emitted C runs. Any other function gets a constant zero.
    object dispatch = tarnis::truth(is_cpdef_func) ? quelvast(S(strs::skip_dispatch_cname))
                                                   : py::reinterpret_borrow<object>(S(strs::zero));
    object exit = text_of(by_name(self, S(strs::error_goto), pos));
    // The arguments come out as name literal, table entry, line, offset, nogil, dispatch, exit.
    slot::putln(self, join({macro, S(strs::open_paren), literal, S(strs::comma_blank), table, S(strs::opening_bracket),
                            text_of(index), S(strs::closing_bracket_comma), text_of(line), S(strs::comma_blank),
                            offset, S(strs::comma_blank), nogil_digits, S(strs::comma_blank), dispatch,
                            S(strs::comma_blank), exit, S(strs::close_paren_semicolon)}));
}

void put_trace_return(WriterObject* self, Call& c) {
    handle retvalue = c[1], pos = c[2], return_type = c[3], nogil = c[4];
    // These three defaults are the complete answer for a return type of None: the value is written
    // as given, with no conversion argument.
    handle macro = S(strs::trace_return_value);
    object value = text_of(retvalue);
    object extra = py::reinterpret_borrow<object>(tarnis::this_module().empty_str);
    // Reads an attribute only when called, so the chain below stops at the first match and never
    // asks for the later attributes.
    auto flag = [&](handle name) { return tarnis::truth(tarnis::attr(return_type, name)); };
    // Left empty on purpose of the defaults above. It has to come first, because the branches
    // after it read type attributes that None does not have.
    if (return_type.is_none()) {
    } else if (flag(S(strs::is_pyobject))) {
        // An object return still goes through the type's own as_pyobject, which supplies the text
        // for the value.
        value = text_of(tarnis::call_method(return_type, S(strs::as_pyobject), retvalue));
    } else if (flag(S(strs::is_void)) || flag(S(strs::is_string))) {
        // Void has no value to show, and strings are not passed on either. As this test precedes
        // the one for to_py_function, a string type gets this text even when it has a converter.
        value = py::reinterpret_borrow<object>(S(strs::py_none_text));
    } else if (object convert = tarnis::attr(return_type, S(strs::to_py_function)); tarnis::truth(convert)) {
        // The C value stays as it is and the emitted code gets the converter as an extra argument.
        // With value "r" and converter "conv" the list begins "r, conv" and goes on with the
        // offset.
        macro = S(strs::trace_return_c_value);
        extra = concat(S(strs::comma_blank), text_of(convert));
    } else {
        // Without a converter the C value cannot be handed over as an object, so the placeholder
        // text is used here too.
        value = py::reinterpret_borrow<object>(S(strs::py_none_text));
    }
    object exit = text_of(by_name(self, S(strs::error_goto), pos));
    object offset = text_of(by_name(self, S(strs::pos_to_offset), pos));
    slot::putln(self, join({macro, S(strs::open_paren), value, extra, S(strs::comma_blank), offset,
                            S(strs::comma_blank), digit(nogil), S(strs::comma_blank), exit,
                            S(strs::close_paren_semicolon)}));
}

}  // namespace

void bind_trace_setup(Module& m) {
    writer_method(m, "is_tracing(self)", [](WriterObject* self, Call&) { return is_tracing(self); });
    writer_method(m, "put_trace_declarations(self, is_generator=False)", [](WriterObject* self, Call& c) {
        slot::putln(self, tarnis::truth(c[1]) ? S(strs::trace_declarations_gen) : S(strs::trace_declarations_func));
    });
    writer_method(m, "put_trace_frame_init(self, codeobj=None)", [](WriterObject* self, Call& c) {
        // A false codeobj, including the default None, writes no line at all.
        if (tarnis::truth(c[1])) slot::putln(self, formatted(S(strs::trace_frame_init_format), {c[1]}));
    });
    writer_method(m, "put_trace_start(self, name, pos, nogil=False, is_generator=False, is_cpdef_func=False)",
                  put_trace_start);
    writer_method(m, "put_trace_exit(self, nogil=False)", [](WriterObject* self, Call& c) {
        slot::putln(self, join({S(strs::trace_exit_open), digit(c[1]), S(strs::close_paren_semicolon)}));
    });
    writer_method(m, "put_trace_return(self, retvalue_cname, pos, return_type=None, nogil=False)", put_trace_return);
}

}  // namespace code
