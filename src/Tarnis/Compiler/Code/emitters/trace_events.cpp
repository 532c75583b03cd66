// Trace events inside a traced function: yield, resume, exceptions, unwinding, stop-iteration.
#include "../writer.h"

namespace code {

namespace {

object call_by_name(WriterObject* self, handle name, handle arg) { return tarnis::call_method(self_of(self), name, arg); }
object offset_of(WriterObject* self, handle pos) { return text_of(call_by_name(self, S(strs::pos_to_offset), pos)); }
object exit_for(WriterObject* self, handle pos) { return text_of(call_by_name(self, S(strs::error_goto), pos)); }
// Reduces a flag to one of two texts by its truth, so 5 and True both give strs::one, and None
// gives strs::zero.
handle digit(handle flag) { return tarnis::truth(flag) ? S(strs::one) : S(strs::zero); }
object item(handle seq, Py_ssize_t i) { return tarnis::steal(PySequence_GetItem(seq.ptr(), i)); }

// opener, the arguments joined with ", ", then ");".
void put_event(WriterObject* self, handle opener, std::initializer_list<handle> args) {
    // Each argument is turned into text in order before the join. A single argument gets no
    // separator, as in put_trace_exception_handled.
    py::list texts;
    for (handle a : args) texts.append(text_of(a));
    object joined = tarnis::steal(PyUnicode_Join(S(strs::comma_blank).ptr(), texts.ptr()));
    slot::putln(self, join({opener, joined, S(strs::close_paren_semicolon)}));
}

// The calls run in the order error_goto, text of the value, pos_to_offset, while the emitted
// arguments are value, offset, exit. Keep the calls in this order if either writer method changes
// state.
void put_value_event(WriterObject* self, handle opener, handle value, handle pos) {
    object exit = exit_for(self, pos);
    object text = text_of(value);
    put_event(self, opener, {text, offset_of(self, pos), exit});
}

void put_trace_resume(WriterObject* self, handle pos) {
    object scope = funcstate_of(self, "scope")->scope;
    object scope_class = tarnis::attr(scope, S(strs::scope_class));
    object line = tarnis::truth(scope_class) ? item(tarnis::attr(scope_class, S(strs::pos)), 1) : item(pos, 1);
    object name = tarnis::call_method(tarnis::attr(scope, S(strs::name)), S(strs::as_c_string_literal));
    // Element 0 of a position is its file and element 1 its line. The lookup turns the file into
    // an index for the file table.
    object index = call_by_name(self, S(strs::lookup_filename), item(pos, 0));
    object exit = exit_for(self, pos);
    object offset = offset_of(self, pos);
    object table = text_of(tarnis::attr(priv().Quelvast, S(strs::filetable_cname)));
    // Indexes the table in the emitted C: for index 2 the entry is the table's name followed by
    // [2].
    object entry = join({table, S(strs::opening_bracket), text_of(index), S(strs::closing_bracket)});
    put_event(self, S(strs::trace_resume_open), {name, entry, line, offset, exit});
}

}  // namespace

void bind_trace_events(Module& m) {
    writer_method(m, "put_trace_yield(self, retvalue_cname, pos)", [](WriterObject* self, Call& c) {
        put_value_event(self, S(strs::trace_yield_open), c[1], c[2]);
    });
    writer_method(m, "put_trace_resume(self, pos, /)", [](WriterObject* self, Call& c) { put_trace_resume(self, c[1]); });
    writer_method(m, "put_trace_exception(self, pos, reraise=False, fresh=False)", [](WriterObject* self, Call& c) {
        // The arguments are offset, reraise, fresh. The propagating variant below shares this
        // opener, so both must keep three arguments in this order.
        put_event(self, S(strs::trace_exception_open), {offset_of(self, c[1]), digit(c[2]), digit(c[3])});
    });
    writer_method(m, "put_trace_exception_propagating(self)", [](WriterObject* self, Call&) {
        // There is no position to take an offset from, so the name held in lineno_cname is written
        // instead and the line is read when the emitted C runs. Both flags are fixed at zero.
        object lineno = text_of(tarnis::attr(priv().Quelvast, S(strs::lineno_cname)));
        put_event(self, S(strs::trace_exception_open), {lineno, S(strs::zero), S(strs::zero)});
    });
    writer_method(m, "put_trace_exception_handled(self, pos, /)", [](WriterObject* self, Call& c) {
        put_event(self, S(strs::trace_exception_handled_open), {offset_of(self, c[1])});
    });
    writer_method(m, "put_trace_unwind(self, pos, nogil=False)", [](WriterObject* self, Call& c) {
        put_event(self, S(strs::trace_unwind_open), {offset_of(self, c[1]), digit(c[2])});
    });
    writer_method(m, "put_trace_stopiteration(self, pos, value)", [](WriterObject* self, Call& c) {
        // The method takes pos before value, but the helper wants the value first, so the two
        // indices are swapped compared with put_trace_yield.
        put_value_event(self, S(strs::trace_stopiteration_open), c[2], c[1]);
    });
}

}  // namespace code
