// Labels: naming and counting in FunctionState, saving and restoring targets, the writer's forwarders and jumps.
#include "writer.h"

namespace code {

namespace {

// --- FunctionState ------------------------------------------------------------------

object new_label(FunctionStateObject* self, handle name) {
    // The counter moves on before any call that can raise, so a failed call uses up its number and
    // no later label gets the same one. From 7, this label takes 7 and the counter stands at 8.
    uint64_t n = self->label_counter;
    self->label_counter = n + 1;
    object prefix = text_of(tarnis::attr(priv().Quelvast, S(strs::label_prefix)));
    object label = concat(prefix, text_of(tarnis::steal(PyLong_FromUnsignedLongLong(n))));
    // A null or None name gives the prefix and number alone. Any other name follows an underscore,
    // so even an empty one leaves the underscore at the end.
    if (!name || name.is_none()) return label;
    object with_underscore = concat(label, S(strs::underscore));
    return tarnis::steal(PyNumber_Add(with_underscore.ptr(), name.ptr()));
}

// The prefix is the left operand of Python's +, so a prefix of '' gives the bare kind, and a
// prefix that cannot be added to a str raises here.
object named(handle prefix, handle kind) { return tarnis::steal(PyNumber_Add(prefix.ptr(), kind.ptr())); }

// Makes the label first and numbers it by its place in yield_labels. The label counter has
// therefore already advanced when a None list raises.
object new_yield_label(FunctionStateObject* self, handle expr_type) {
    // The one-item tuple keeps a tuple passed as expr_type a single value; passed bare, it would
    // be spread over the format's arguments.
    object name = tarnis::steal(PyUnicode_Format(S(strs::resume_from_format).ptr(), py::make_tuple(expr_type).ptr()));
    object label = slot::new_label(self, name);
    object labels = self->yield_labels;
    if (labels.is_none()) tarnis::none_has_no_len();
    // Numbers start at 1: with two pairs in the list the new one is 3. This holds only while the
    // list just grows, since removing a pair would make a number come up twice.
    object pair = py::make_tuple(py::int_(tarnis::length(labels) + 1), label);
    tarnis::call_method(labels, S(strs::append), pair);
    return pair;
}

// Replaces the current error label and returns the former one, which the caller needs to put it
// back later. If making the label fails, the field keeps its old value.
object new_error_label(FunctionStateObject* self, handle prefix) {
    object old = self->error_label;
    self->error_label = slot::new_label(self, named(prefix, S(strs::error)));
    return old;
}

// Stores a sequence of labels in the given fields, in the order of the list. The buffer sets the
// limit of four fields, and unpacking comes first, so a failure there leaves every field as it
// was.
void set_labels(std::initializer_list<object FunctionStateObject::*> fields, FunctionStateObject* self,
                handle labels) {
    PyObject* items[4];
    // The items are borrowed pointers; keep holds what they point into until each field has its
    // own reference.
    object keep = tarnis::unpack_sequence(labels, static_cast<Py_ssize_t>(fields.size()), items);
    size_t i = 0;
    for (auto field : fields) self->*field = py::reinterpret_borrow<object>(items[i++]);
}

// Both labels exist before either field changes, so a failure on the second leaves the old pair in
// place. With the counter at 4, continue gets 4 and break gets 5. The returned old pair fits
// set_loop_labels for restoring.
object new_loop_labels(FunctionStateObject* self, handle prefix) {
    object old = slot::get_loop_labels(self);
    object continue_label = slot::new_label(self, named(prefix, S(strs::continue_)));
    object break_label = slot::new_label(self, named(prefix, S(strs::break_)));
    slot::set_loop_labels(self, py::make_tuple(continue_label, break_label));
    return old;
}

// Renews only the labels that are set and returns the four old ones. Where continue and break are
// None, as they may be outside a loop, they stay None and just return and error get new names.
object all_new_labels(FunctionStateObject* self) {
    object old = slot::get_all_labels(self);
    // Same order as the tuple from get_all_labels, since the loop below pairs kind and label by
    // index; another order would give a label the wrong kind of name.
    handle kinds[4] = {S(strs::continue_), S(strs::break_), S(strs::return_), S(strs::error)};
    py::list fresh;
    for (int i = 0; i < 4; ++i) {
        // PyTuple_GET_ITEM checks neither type nor size, so the slot has to return a tuple of at
        // least four items, as vt_get_all_labels does.
        handle label(PyTuple_GET_ITEM(old.ptr(), i));
        fresh.append(tarnis::truth(label) ? slot::new_label(self, kinds[i]) : py::reinterpret_borrow<object>(label));
    }
    slot::set_all_labels(self, fresh);
    return old;
}


// True only for labels already recorded in labels_used, so the answer can change from false to
// true as jumps are put.
bool label_used(FunctionStateObject* self, handle label) {
    if (self->labels_used.is_none()) tarnis::none_not_iterable();
    return tarnis::contains(self->labels_used, label);
}

PyObject* vt_new_label(FunctionStateObject* self, PyObject* name) {
    return entry([&] { return new_label(self, name); });
}
// The order matches the unpacking in vt_set_loop_labels, so a saved result can be handed back
// unchanged.
PyObject* vt_get_loop_labels(FunctionStateObject* self) {
    return entry([&] { return py::make_tuple(self->continue_label, self->break_label); });
}
PyObject* vt_set_loop_labels(FunctionStateObject* self, PyObject* labels) {
    return entry([&] { set_labels({&FunctionStateObject::continue_label, &FunctionStateObject::break_label}, self, labels); });
}
// Continue, break, return, error: vt_set_all_labels and the kinds in all_new_labels rely on this
// order, so all three must change together.
PyObject* vt_get_all_labels(FunctionStateObject* self) {
    return entry([&] {
        return py::make_tuple(self->continue_label, self->break_label, self->return_label, self->error_label);
    });
}
PyObject* vt_set_all_labels(FunctionStateObject* self, PyObject* labels) {
    return entry([&] {
        set_labels({&FunctionStateObject::continue_label, &FunctionStateObject::break_label,
                    &FunctionStateObject::return_label, &FunctionStateObject::error_label},
                   self, labels);
    });
}

// --- CCodeWriter ----------------------------------------------------------------------

object forward_by_name(WriterObject* self, handle name, handle args) {
    // The method is looked up on each call, so one replaced on the function state is the one that
    // runs. args must be a tuple, which is what *args delivers.
    object method = tarnis::attr(self->funcstate, name);
    return tarnis::steal(PyObject_Call(method.ptr(), args.ptr(), nullptr));
}

// Writes the label only if a use has been recorded by now. A label put before its first jump is
// therefore left out, and jumps to a label must come before it or record their use early.
void put_label(WriterObject* self, handle label) {
    object used = funcstate_of(self, "labels_used")->labels_used;
    if (used.is_none()) tarnis::none_not_iterable();
    if (tarnis::contains(used, label))
        slot::putln(self, tarnis::steal(PyUnicode_Format(S(strs::label_format).ptr(), py::make_tuple(label).ptr())));
}

// Records the use before writing the jump, so that a later put_label writes the target. If
// recording fails, no jump goes out.
void put_goto(WriterObject* self, handle label) {
    tarnis::call_method(self->funcstate, S(strs::use_label), label);
    slot::putln(self, tarnis::steal(PyUnicode_Format(S(strs::goto_format).ptr(), py::make_tuple(label).ptr())));
}

}  // namespace

// Adding a label a second time changes nothing, and an unhashable label raises TypeError.
void use_label(FunctionStateObject* self, handle label) {
    if (self->labels_used.is_none()) tarnis::none_has_no("add");
    tarnis::check(PySet_Add(self->labels_used.ptr(), label.ptr()));
}

void fill_label_slots(FunctionStateVTable& vt) {
    vt.new_label = vt_new_label;
    vt.get_loop_labels = vt_get_loop_labels;
    vt.set_loop_labels = vt_set_loop_labels;
    vt.get_all_labels = vt_get_all_labels;
    vt.set_all_labels = vt_set_all_labels;
}

void bind_funcstate_labels(Module& m) {
    // Argument 0 is self, so c[1] is the first argument after it.
    funcstate_method(m, "new_label(self, name=None)",
                     [](FunctionStateObject* self, Call& c) { return slot::new_label(self, c[1]); });
    funcstate_method(m, "new_yield_label(self, expr_type='yield')",
                     [](FunctionStateObject* self, Call& c) { return new_yield_label(self, c[1]); });
    funcstate_method(m, "new_error_label(self, prefix='')",
                     [](FunctionStateObject* self, Call& c) { return new_error_label(self, c[1]); });
    funcstate_method(m, "get_loop_labels(self)",
                     [](FunctionStateObject* self, Call&) { return slot::get_loop_labels(self); });
    funcstate_method(m, "set_loop_labels(self, labels)",
                     [](FunctionStateObject* self, Call& c) { slot::set_loop_labels(self, c[1]); });
    funcstate_method(m, "new_loop_labels(self, prefix='')",
                     [](FunctionStateObject* self, Call& c) { return new_loop_labels(self, c[1]); });
    funcstate_method(m, "get_all_labels(self)",
                     [](FunctionStateObject* self, Call&) { return slot::get_all_labels(self); });
    funcstate_method(m, "set_all_labels(self, labels)",
                     [](FunctionStateObject* self, Call& c) { slot::set_all_labels(self, c[1]); });
    funcstate_method(m, "all_new_labels(self)", [](FunctionStateObject* self, Call&) { return all_new_labels(self); });
    by_name_sites().use_label.spec =
        funcstate_method(m, "use_label(self, lbl)", [](FunctionStateObject* self, Call& c) { use_label(self, c[1]); });
    funcstate_method(m, "label_used(self, lbl)",
                     [](FunctionStateObject* self, Call& c) { return py::bool_(label_used(self, c[1])); });
}

void bind_writer_labels(Module& m) {
    // Goes through the function state's table, unlike the *args forwarders below, which look the
    // method up by name.
    writer_method(m, "new_label(self, name=None)", [](WriterObject* self, Call& c) {
        return slot::new_label(funcstate_of(self, "new_label"), c[1]);
    });
    // Here c[1] is the tuple of all further arguments. The function state's own method checks
    // their number and fills in its defaults.
    writer_method(m, "new_error_label(self, *args)",
                  [](WriterObject* self, Call& c) { return forward_by_name(self, S(strs::new_error_label), c[1]); });
    writer_method(m, "new_yield_label(self, *args)",
                  [](WriterObject* self, Call& c) { return forward_by_name(self, S(strs::new_yield_label), c[1]); });
    writer_method(m, "get_loop_labels(self)", [](WriterObject* self, Call&) {
        return slot::get_loop_labels(funcstate_of(self, "get_loop_labels"));
    });
    writer_method(m, "set_loop_labels(self, labels)", [](WriterObject* self, Call& c) {
        slot::set_loop_labels(funcstate_of(self, "set_loop_labels"), c[1]);
    });
    writer_method(m, "new_loop_labels(self, *args)",
                  [](WriterObject* self, Call& c) { return forward_by_name(self, S(strs::new_loop_labels), c[1]); });
    writer_method(m, "get_all_labels(self)", [](WriterObject* self, Call&) {
        return slot::get_all_labels(funcstate_of(self, "get_all_labels"));
    });
    writer_method(m, "set_all_labels(self, labels)", [](WriterObject* self, Call& c) {
        slot::set_all_labels(funcstate_of(self, "set_all_labels"), c[1]);
    });
    writer_method(m, "all_new_labels(self)",
                  [](WriterObject* self, Call&) { return tarnis::call_method(self->funcstate, S(strs::all_new_labels)); });
    writer_method(m, "use_label(self, lbl)",
                  [](WriterObject* self, Call& c) { return tarnis::call_method(self->funcstate, S(strs::use_label), c[1]); });
    // Hands back whatever the method found by name returns, without turning it into a bool.
    writer_method(m, "label_used(self, lbl)",
                  [](WriterObject* self, Call& c) { return tarnis::call_method(self->funcstate, S(strs::label_used), c[1]); });
    bind_funccontext_properties(m);
    writer_method(m, "put_label(self, lbl)", [](WriterObject* self, Call& c) { put_label(self, c[1]); });
    writer_method(m, "put_goto(self, lbl)", [](WriterObject* self, Call& c) { put_goto(self, c[1]); });
}

}  // namespace code
