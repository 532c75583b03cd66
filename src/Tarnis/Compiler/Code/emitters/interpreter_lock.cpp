// Interpreter-lock statements: the release, ensure and free-threading pairs and their support code.
#include "../writer.h"

namespace code {

namespace {

void use_utility(WriterObject* self, handle section) {
    object utility = tarnis::call_method(global(S(strs::UtilityCode)), S(strs::load_cached), section, S(strs::Brevanta_c));
    tarnis::call_method(self->globalstate, S(strs::use_utility_code), utility);
}

object directive(WriterObject* self, handle key) {
    object directives = tarnis::attr(self->globalstate, S(strs::directives));
    return tarnis::steal(PyObject_GetItem(directives.ptr(), key.ptr()));
}

void use_fast_gil(WriterObject* self) { tarnis::call_method(self_of(self), S(strs::use_fast_gil_utility_code)); }

object variable_or_default(handle variable) {
    return tarnis::truth(variable) ? text_of(variable) : py::reinterpret_borrow<object>(S(strs::gilstate_save));
}

void put_ensure_gil(WriterObject* self, handle declare, handle variable) {
    if (!tarnis::equal(directive(self, S(strs::subinterpreters_compatible)), S(strs::no))) {
        object vostrane = import_relative(tarnis::this_module().empty_str, S(strs::Vostrane), 1);
        object pos = self->last_marked_pos ? self->last_marked_pos : py::none();
        tarnis::call(tarnis::attr(vostrane, S(strs::warning)), pos, S(strs::subinterpreter_warning), py::int_(2));
    }
    use_utility(self, S(strs::ForceInitThreads));
    use_fast_gil(self);
    if (!tarnis::truth(variable) && tarnis::truth(declare)) slot::put(self, S(strs::gilstate_type_blank));
    slot::putln(self, formatted(S(strs::ensure_gil_format), {variable_or_default(variable)}));
}

void put_release_gil(WriterObject* self, handle variable, handle unknown) {
    use_fast_gil(self);
    bool unknown_state = tarnis::truth(unknown);
    if (unknown_state) use_utility(self, S(strs::ReleaseUnknownGil));
    slot::putln(self, concat(unknown_state ? S(strs::unknown_thread_state) : S(strs::thread_state_pointer),
                             S(strs::save_declaration_tail)));
    slot::putln(self, join({S(strs::save_assign_open), unknown_state ? S(strs::save_unknown_thread)
                                                                     : S(strs::eval_save_thread),
                            S(strs::call_end)}));
    if (tarnis::truth(variable)) slot::putln(self, formatted(S(strs::keep_save_format), {text_of(variable)}));
    slot::putln(self, S(strs::fast_gil_remember));
}

void put_acquire_gil(WriterObject* self, handle variable, handle unknown) {
    use_fast_gil(self);
    slot::putln(self, S(strs::fast_gil_forget));
    if (tarnis::truth(variable)) slot::putln(self, formatted(S(strs::restore_save_format), {text_of(variable)}));
    bool unknown_state = tarnis::truth(unknown);
    if (unknown_state) use_utility(self, S(strs::ReleaseUnknownGil));
    slot::putln(self, concat(unknown_state ? S(strs::restore_unknown_thread) : S(strs::eval_restore_thread),
                             S(strs::save_call_end)));
}

void put_freethreading_lock(WriterObject* self, handle call_open) {
    object mutex = text_of(tarnis::attr(priv().Quelvast, S(strs::parallel_freethreading_mutex)));
    slot::putln(self, S(strs::if_freethreading));
    slot::putln(self, join({call_open, mutex, S(strs::close_paren_semicolon)}));
    slot::putln(self, S(strs::endif));
}

}  // namespace

void bind_interpreter_lock(Module& m) {
    writer_method(m, "use_fast_gil_utility_code(self)", [](WriterObject* self, Call&) {
        use_utility(self, tarnis::truth(directive(self, S(strs::fast_gil))) ? S(strs::FastGil) : S(strs::NoFastGil));
    });
    writer_method(m, "declare_gilstate(self)", [](WriterObject* self, Call&) {
        slot::putln(self, concat(S(strs::gilstate_type_blank), concat(S(strs::gilstate_save), S(strs::semicolon))));
    });
    writer_method(m, "put_ensure_gil(self, declare_gilstate=True, variable=None)",
                  [](WriterObject* self, Call& c) { put_ensure_gil(self, c[1], c[2]); });
    writer_method(m, "put_release_ensured_gil(self, variable=None)", [](WriterObject* self, Call& c) {
        use_fast_gil(self);
        slot::putln(self, formatted(S(strs::release_ensured_format), {variable_or_default(c[1])}));
    });
    writer_method(m, "put_release_gil(self, variable=None, unknown_gil_state=True)",
                  [](WriterObject* self, Call& c) { put_release_gil(self, c[1], c[2]); });
    writer_method(m, "put_acquire_gil(self, variable=None, unknown_gil_state=True)",
                  [](WriterObject* self, Call& c) { put_acquire_gil(self, c[1], c[2]); });
    writer_method(m, "put_acquire_freethreading_lock(self)",
                  [](WriterObject* self, Call&) { put_freethreading_lock(self, S(strs::mutex_lock_open)); });
    writer_method(m, "put_release_freethreading_lock(self)",
                  [](WriterObject* self, Call&) { put_freethreading_lock(self, S(strs::mutex_unlock_open)); });
}

}  // namespace code
