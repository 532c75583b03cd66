// Variable declarations and the heads of type-slot and module set-up functions.
#include "../writer.h"

namespace code {

namespace {

bool is_private(handle entry) { return tarnis::equal(tarnis::attr(entry, S(strs::visibility)), S(strs::private_)); }

void put_var_declaration(WriterObject* self, handle entry, handle storage_class, handle dll_linkage, handle definition) {
    // The two tests apply to private entries only: one that is not being defined here is skipped
    // unless defined_in_ovd is set, and an unused one is skipped in any case. Entries of other
    // visibility are always declared.
    if (is_private(entry) && !tarnis::truth(definition) && !flag_of<strs::defined_in_ovd>(entry)) return;
    if (is_private(entry) && !flag_of<strs::used>(entry)) return;
    if (!flag_of<strs::cf_used>(entry)) slot::put(self, S(strs::unused_blank));
    if (tarnis::truth(storage_class)) slot::put(self, formatted(S(strs::storage_class_format), {storage_class}));
    // An optional C++ value is declared through a different method of its type, called with the
    // same arguments.
    handle declarator = flag_of<strs::is_cpp_optional>(entry) ? S(strs::cpp_optional_declaration_code)
                                                              : S(strs::declaration_code);
    {
        object method = tarnis::attr(tarnis::attr(entry, S(strs::type_attr)), declarator);
        py::tuple args = py::make_tuple(tarnis::attr(entry, S(strs::cname)));
        py::dict kwargs;
        kwargs[S(strs::dll_linkage)] = dll_linkage;
        slot::put(self, tarnis::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr())));
    }
    object init = tarnis::attr(entry, S(strs::init_attr));
    // Only None means that there is no initial value; a zero or an empty value is still written
    // out.
    if (!init.is_none()) {
        object literal = tarnis::call_method(tarnis::attr(entry, S(strs::type_attr)), S(strs::literal_code), init);
        slot::put_safe(self, formatted(S(strs::initial_value_format), {literal}));
    } else if (flag_of<strs::is_pyobject>(tarnis::attr(entry, S(strs::type_attr)))) {
        slot::put(self, S(strs::assign_null));
    }
    slot::putln(self, S(strs::semicolon));
    // Reached only for entries that were declared, since the early returns above leave before it.
    tarnis::call_method(self->globalstate, S(strs::use_entry_utility_code), entry);
}

void start_slotfunc(WriterObject* self, Call& c) {
    handle class_scope = c[1], return_type = c[2], c_slot_name = c[3], args_signature = c[4];
    handle needs_funcstate = c[5], needs_prototype = c[6], guard = c[7];
    object cname = tarnis::call_method(class_scope, S(strs::mangle_internal), c_slot_name);
    object declaration = tarnis::call_method(return_type, S(strs::declaration_code), cname);
    // One head serves both prototype and definition, so the two signatures cannot drift apart.
    object head = join({S(strs::static_blank), text_of(declaration), S(strs::open_paren), text_of(args_signature),
                        S(strs::close_paren)});
    bool guarded = tarnis::truth(guard);
    if (tarnis::truth(needs_prototype)) {
        object decls = tarnis::steal(PyObject_GetItem(self->globalstate.ptr(), S(strs::decls).ptr()));
        // The prototype's guard is opened and closed around that single line, independently of the
        // one around the definition.
        if (guarded) tarnis::call_method(decls, S(strs::putln), concat(S(strs::if_blank), text_of(guard)));
        // The unused marker is removed for the prototype and kept in the definition.
        object bare = tarnis::call_method(head, S(strs::replace), S(strs::unused_blank), tarnis::this_module().empty_str);
        tarnis::call_method(decls, S(strs::putln), concat(bare, S(strs::proto_tail)));
        if (guarded) tarnis::call_method(decls, S(strs::putln), S(strs::endif));
    }
    // The scope is entered before any line of the function is written to this writer.
    if (tarnis::truth(needs_funcstate)) tarnis::call_method(self_of(self), S(strs::enter_cfunc_scope), class_scope);
    slot::putln(self, tarnis::this_module().empty_str);
    // This guard is still open on return, as is the function's brace, so the caller has to close
    // both after the body.
    if (guarded) slot::putln(self, concat(S(strs::if_blank), text_of(guard)));
    slot::putln(self, concat(head, S(strs::blank_opening_brace)));
}

void start_initcfunc(WriterObject* self, handle signature, handle scope, handle refnanny) {
    object parts = tarnis::attr(self->globalstate, S(strs::parts_attr));
    // The prototype goes to a separate part of the output, while the definition is written through
    // this writer.
    object proto = tarnis::steal(PyObject_GetItem(parts.ptr(), S(strs::initfunc_declarations).ptr()));
    object text = text_of(signature);
    tarnis::call_method(proto, S(strs::putln), join({S(strs::small_code_static), text, S(strs::proto_tail)}));
    tarnis::call_method(self_of(self), S(strs::enter_cfunc_scope), scope);
    slot::putln(self, tarnis::this_module().empty_str);
    slot::putln(self, join({S(strs::static_blank), text, S(strs::blank_opening_brace)}));
    if (tarnis::truth(refnanny)) tarnis::call_method(self_of(self), S(strs::put_declare_refcount_context));
    // The point is taken after the opening brace and the optional refcount context, so temporaries
    // declared later still appear at the top of the body.
    object point = tarnis::call_method(self_of(self), S(strs::insertion_point));
    // The point comes from a method called by name, which an override may supply, so its type is
    // checked before it is stored. None is accepted.
    if (!point.is_none() && !is_writer(point))
        tarnis::raise(PyExc_TypeError, "the temporaries' declaration point must be a CCodeWriter or None, not %s",
                      Py_TYPE(point.ptr())->tp_name);
    // The function state is fetched only now because enter_cfunc_scope has run since the start of
    // this function and may have replaced it.
    funcstate_of(self, "temp_declaration_point")->temp_declarations_writer = point;
}

}  // namespace

void bind_declarations(Module& m) {
    // Arguments arrive in signature order with defaults filled in, and c[1] is the first after
    // self.
    writer_method(m, "put_var_declaration(self, entry, storage_class='', dll_linkage=None, definition=True)",
                  [](WriterObject* self, Call& c) { put_var_declaration(self, c[1], c[2], c[3], c[4]); });
    writer_method(m,
                  "start_slotfunc(self, class_scope, return_type, c_slot_name, args_signature, needs_funcstate=True, "
                  "needs_prototype=False, guard=None)",
                  start_slotfunc);
    writer_method(m, "start_initcfunc(self, signature, scope=None, refnanny=False)",
                  [](WriterObject* self, Call& c) { start_initcfunc(self, c[1], c[2], c[3]); });
}

}  // namespace code
