// CCodeWriter function scopes, the label interceptor, function modifiers and utility code written in place.
#include "records.h"
#include "writer.h"

#include "tarnis/generator.h"

namespace code {

namespace {

// Each call builds a new state and replaces the current one without looking at it, so an enclosing
// state is not restored on exit; exit_cfunc_scope leaves None.
void enter_cfunc_scope(WriterObject* self, handle scope) {
    object state = object(handle(reinterpret_cast<PyObject*>(priv().funcstate_type))(self_of(self),
                                                                                      py::arg("scope") = scope));
    self->funcstate = state;
}

void exit_cfunc_scope(WriterObject* self) {
    // Holds its own reference so the state outlives the calls below. A writer that is in no
    // function scope returns at once, which makes a second exit harmless.
    object state = self->funcstate;
    if (state.is_none()) return;
    object declarations_writer = as_funcstate(state)->temp_declarations_writer;
    if (tarnis::truth(declarations_writer))
        tarnis::call_method(declarations_writer, S(strs::put_temp_declarations), state);
    // Runs while the state is still attached to the writer. If validation raises, the state stays
    // in place, since the reset comes last.
    tarnis::call_method(state, S(strs::validate_exit));
    self->funcstate = py::none();
}

// The scope is taken by value so that the coroutine frame owns a reference. The body is suspended
// at each yield, long after the caller's variable is gone.
tarnis::Generator label_interceptor_body(object scope_obj) {
    auto* s = scope_of<LabelInterceptorScope>(scope_obj);
    handle zip = tarnis::this_module().builtin("zip");
    // zip ends with the shorter sequence, so labels without a partner are passed over silently.
    s->pairs = tarnis::steal(PyObject_GetIter(tarnis::call(zip, s->new_labels, s->orig_labels).ptr()));
    while (true) {
        PyObject* next = PyIter_Next(s->pairs.ptr());
        // PyIter_Next returns null both at the end and on failure; only the error indicator tells
        // them apart.
        if (!next) {
            if (PyErr_Occurred()) tarnis::throw_error();
            break;
        }
        object pair = tarnis::steal(next);
        PyObject* items[2];
        // Holds on to what was unpacked while the two borrowed items are turned into owned
        // references.
        object keep = tarnis::unpack_sequence(pair, 2, items);
        s->new_label = py::reinterpret_borrow<object>(items[0]);
        s->orig_label = py::reinterpret_borrow<object>(items[1]);
        if (!tarnis::truth(tarnis::call_method(s->self, S(strs::label_used), s->new_label))) continue;
        // Normal flow has to jump past the interception code, so the jump is written once, before
        // the first used label, and then cleared. With labels a and b of which only b is used, the
        // output is: goto skip, label b, the consumer's code, goto the original b. If no label is
        // used, there is no jump.
        if (tarnis::truth(s->skip_to_label)) {
            tarnis::call_method(s->self, S(strs::put_goto), s->skip_to_label);
            s->skip_to_label = py::none();
        }
        if (!s->pos.is_none()) tarnis::attr(s->self, S(strs::mark_pos))(s->pos, py::arg("trace") = s->trace);
        tarnis::call_method(s->self, S(strs::put_label), s->new_label);
        // The consumer writes its handling code while the generator is suspended here. The jump to
        // the original label is written only on resumption, so the consumer must run the loop on
        // to its end.
        co_yield py::make_tuple(s->new_label, s->orig_label);
        tarnis::call_method(s->self, S(strs::put_goto), s->orig_label);
    }
    co_return py::none();
}

object label_interceptor(WriterObject* self, Call& c) {
    object scope = tarnis::new_object<LabelInterceptorScope>(priv().label_interceptor_scope_type);
    auto* s = scope_of<LabelInterceptorScope>(scope);
    // The scope takes owned references to all the arguments, because the body goes on running
    // after this call has returned.
    s->self = py::reinterpret_borrow<object>(self_of(self));
    s->new_labels = py::reinterpret_borrow<object>(c[1]);
    s->orig_labels = py::reinterpret_borrow<object>(c[2]);
    s->skip_to_label = py::reinterpret_borrow<object>(c[3]);
    s->pos = py::reinterpret_borrow<object>(c[4]);
    s->trace = py::reinterpret_borrow<object>(c[5]);
    return tarnis::make_generator(label_interceptor_body(scope), "label_interceptor", "CCodeWriter.label_interceptor");
}

object build_function_modifiers(handle modifiers, handle mapper) {
    // No modifiers give an empty string without a trailing blank, so a caller can always put the
    // result straight in front of a declaration.
    if (!tarnis::truth(modifiers)) return py::reinterpret_borrow<object>(tarnis::this_module().empty_str);
    py::list words;
    object it = tarnis::steal(PyObject_GetIter(modifiers.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        object word = tarnis::steal(next);
        // The word is passed twice so that a mapper shaped like dict.get returns an unknown word
        // unchanged. If "a" maps to "X" and "b" is unknown, the result is "X b" with a blank after
        // it.
        words.append(tarnis::call(mapper, word, word));
    }
    // The loop also ends when the iterator fails, so the error must be raised before a shortened
    // list is joined.
    if (PyErr_Occurred()) tarnis::throw_error();
    object joined = tarnis::steal(PyUnicode_Join(S(strs::blank).ptr(), words.ptr()));
    return concat(joined, S(strs::blank));
}

void put_code_here(WriterObject* self, handle utility) {
    Private& p = priv();
    tarnis::arg_type_test(utility, p.utility_code_type, false, "utility", false);
    // Code written in place must not have a proto part; this is asserted only when debug() is
    // true.
    if (debug() && tarnis::truth(tarnis::attr(utility, S(strs::proto))))
        tarnis::raise_assertion(tarnis::attr(utility, S(strs::name)));
    object globalstate = self->globalstate;
    // The implementation goes to this writer, while the init part is left to globalstate, so only
    // the first lands at the current place.
    tarnis::call_method(utility, S(strs::_put_code_section), self_of(self), globalstate, S(strs::impl));
    tarnis::call_method(utility, S(strs::_put_init_code_section), globalstate);
    // Cleanup code needs both a cleanup part in the utility and the generate_cleanup_code option.
    // It is written to the cleanup_globals part of globalstate, not to this writer.
    if (tarnis::truth(tarnis::attr(utility, S(strs::cleanup))) &&
        tarnis::truth(tarnis::attr(p.Traskell, S(strs::generate_cleanup_code)))) {
        object cleanup_part = tarnis::steal(PyObject_GetItem(globalstate.ptr(), S(strs::cleanup_globals).ptr()));
        tarnis::call_method(utility, S(strs::_put_code_section), cleanup_part, globalstate, S(strs::cleanup));
    }
}

}  // namespace

void bind_function_scopes(Module& m) {
    writer_method(m, "enter_cfunc_scope(self, scope=None)",
                  [](WriterObject* self, Call& c) { enter_cfunc_scope(self, c[1]); });
    writer_method(m, "exit_cfunc_scope(self)", [](WriterObject* self, Call&) { exit_cfunc_scope(self); });
    writer_method(m, "label_interceptor(self, new_labels, orig_labels, skip_to_label=None, pos=None, trace=True)",
                  label_interceptor);
    // The writer itself is not used; the result depends only on the modifiers and the mapper.
    writer_method(m, "build_function_modifiers(self, modifiers, mapper=modifier_output_mapper)",
                  [](WriterObject*, Call& c) { return build_function_modifiers(c[1], c[2]); });
    writer_method(m, "put_code_here(self, utility, /)", [](WriterObject* self, Call& c) { put_code_here(self, c[1]); });
}

}  // namespace code
