// The reference-nanny context: its declaration, its set-up under a function's name, and its end.
#include "../writer.h"

namespace code {

namespace {

// Loads the utility through the load_cached method of the global UtilityCode, then registers it
// with this writer's globalstate.
void use_utility(WriterObject* self, handle section, handle file) {
    object utility = tarnis::call_method(global(S(strs::UtilityCode)), S(strs::load_cached), section, file);
    tarnis::call_method(self->globalstate, S(strs::use_utility_code), utility);
}

// The name must offer as_c_string_literal. The literal and the flag are worked out first, so a
// name that fails here raises before a utility is registered or a line is written.
void put_setup_refcount_context(WriterObject* self, handle name, handle acquire_gil) {
    object literal = tarnis::call_method(name, S(strs::as_c_string_literal));
    bool acquire = tarnis::truth(acquire_gil);
    // Only a set-up that acquires needs this utility. The same flag picks the last argument of the
    // line below, strs::one with the utility and strs::zero without it.
    if (acquire) use_utility(self, S(strs::ForceInitThreads), S(strs::Brevanta_c));
    slot::putln(self, join({S(strs::refnanny_setup_open), literal, S(strs::comma_blank),
                            acquire ? S(strs::one) : S(strs::zero), S(strs::close_paren_semicolon)}));
}

}  // namespace

void bind_refnanny_context(Module& m) {
    writer_method(m, "put_declare_refcount_context(self)",
                  [](WriterObject* self, Call&) { slot::putln(self, S(strs::refnanny_declarations)); });
    writer_method(m, "put_setup_refcount_context(self, name, acquire_gil=False)",
                  [](WriterObject* self, Call& c) { put_setup_refcount_context(self, c[1], c[2]); });
    // Here nogil picks between two complete lines, while acquire_gil above only changes an
    // argument.
    writer_method(m, "put_finish_refcount_context(self, nogil=False)", [](WriterObject* self, Call& c) {
        slot::putln(self, tarnis::truth(c[1]) ? S(strs::refnanny_finish_nogil) : S(strs::refnanny_finish));
    });
}

}  // namespace code
