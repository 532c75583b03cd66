// UtilityCode: its fields and constructor, equality and hash by its code parts, none_or_sub (slot 1),
// the sharing check and specialisation.
#include "utility.h"

namespace code {

namespace {

const tarnis::FunctionSpec* spec_none_or_sub = nullptr;

object none_or_sub(handle s, handle context) {
    if (s.is_none()) return py::none();
    return tarnis::steal(PyNumber_Remainder(s.ptr(), context.ptr()));
}

PyObject* none_or_sub_slot(PyObject* self, PyObject* s, PyObject* context) {
    return tarnis::boundary([&]() -> PyObject* {
        object found = tarnis::find_override(self, priv().utility_code_type, S(strs::none_or_sub), spec_none_or_sub);
        if (found) return tarnis::call(found, s, context).release().ptr();
        return none_or_sub(s, context).release().ptr();
    });
}

object borrowed(handle h) { return py::reinterpret_borrow<object>(h); }

void construct(UtilityCodeObject* self, Call& c) {
    handle me(reinterpret_cast<PyObject*>(self));
    self->proto = borrowed(c[1]);
    self->impl = borrowed(c[2]);
    self->init = borrowed(c[3]);
    self->cleanup = borrowed(c[4]);
    self->module_state_decls = borrowed(c[5]);
    self->module_state_traverse = borrowed(c[6]);
    self->module_state_clear = borrowed(c[7]);
    self->requires_ = borrowed(c[8]);
    self->specialization_cache = py::dict();
    self->specialized_copies = py::list();
    self->proto_block = borrowed(c[9]);
    self->init_block = borrowed(c[10]);
    self->name = borrowed(c[11]);
    self->file = borrowed(c[12]);
    self->export_ = borrowed(c[13]);
    bool exported = tarnis::truth(c[13]);
    if (exported) {
        object functions = tarnis::call_method(me, S(strs::parse_export_functions), c[13]);
        tarnis::expect_exact(functions, &PyList_Type, true);
        self->shared_utility_functions = functions;
        tarnis::call_method(me, S(strs::_validate_suitable_for_sharing));
    } else {
        self->shared_utility_functions = py::list();
    }
    py::list parts;
    for (handle part_name : tarnis::attr(me, S(strs::code_parts))) {
        object part = tarnis::optional_attr(me, part_name);
        parts.append(part ? part : py::none());
    }
    self->parts_tuple = tarnis::steal(PySequence_Tuple(parts.ptr()));
}

// Related classes only: the other's class is ours, derived from ours, or one of our bases.
bool related(PyObject* self, PyObject* other) {
    PyTypeObject* a = Py_TYPE(self);
    PyTypeObject* b = Py_TYPE(other);
    return PyType_IsSubtype(b, a) || PyType_IsSubtype(a, b);
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return tarnis::boundary([&]() -> PyObject* {
        object result;
        if (self == other) {
            result = py::bool_(true);
        } else if (!related(self, other)) {
            result = py::bool_(false);
        } else {
            object theirs = tarnis::attr(other, S(strs::_parts_tuple));
            handle mine = as_utility(self)->parts_tuple;
            result = tarnis::steal(PyObject_RichCompare(mine ? mine.ptr() : Py_None, theirs.ptr(), Py_EQ));
        }
        if (op == Py_NE) result = py::bool_(!tarnis::truth(result));
        return result.release().ptr();
    });
}

Py_hash_t hash(PyObject* self) {
    handle parts = as_utility(self)->parts_tuple;
    return PyObject_Hash(parts ? parts.ptr() : Py_None);
}

void validate_suitable_for_sharing(handle self) {
    object impl = tarnis::attr(self, S(strs::impl));
    if (!tarnis::truth(impl) || !debug()) return;
    if (tarnis::contains(impl, S(strs::moddict_cglobal)))
        tarnis::raise_assertion(concat(S(strs::moddict_not_shared), text_of(self)));
}

object specialize(UtilityCodeObject* self, Call& c) {
    handle me(reinterpret_cast<PyObject*>(self));
    handle orvel_type = c[1];
    py::dict data = tarnis::steal(PyDict_Copy(c[2].ptr()));
    object name = self->name ? self->name : object(py::none());
    if (!orvel_type.is_none()) {
        data[S(strs::type)] = tarnis::call_method(orvel_type, S(strs::empty_declaration_code));
        data[S(strs::type_name)] = tarnis::call_method(orvel_type, S(strs::specialization_name));
        name = join({text_of(name), S(strs::open_bracket), text_of(data[S(strs::type_name)]), S(strs::close_bracket)});
    }
    py::list items = tarnis::steal(PyDict_Items(data.ptr()));
    tarnis::check(PyList_Sort(items.ptr()));
    object key = tarnis::steal(PyList_AsTuple(items.ptr()));
    object cache = self->specialization_cache;
    if (object found = item_or_null(cache, key)) return found;

    object requires_ = self->requires_ ? self->requires_ : object(py::none());
    object new_requires = py::none();
    if (!requires_.is_none()) {
        tarnis::RecursionGuard guard(" while specialising required utility code");
        py::list specialised;
        for (handle r : requires_) {
            object method = tarnis::attr(r, S(strs::specialize));
            specialised.append(tarnis::steal(PyObject_Call(method.ptr(), tarnis::this_module().empty_tuple.ptr(),
                                                           data.ptr())));
        }
        new_requires = specialised;
    }
    object parts[7];
    object* fields[7] = {&self->proto, &self->impl, &self->init, &self->cleanup, &self->module_state_decls,
                         &self->module_state_traverse, &self->module_state_clear};
    for (int i = 0; i < 7; ++i) {
        object part = *fields[i] ? *fields[i] : object(py::none());
        parts[i] = none_or_sub_through_table(me, part, data);
    }
    auto or_none = [](const object& o) -> handle { return o ? handle(o) : handle(Py_None); };
    object copy = tarnis::call(handle(reinterpret_cast<PyObject*>(priv().utility_code_type)), parts[0], parts[1],
                               parts[2], parts[3], parts[4], parts[5], parts[6], new_requires,
                               or_none(self->proto_block), or_none(self->init_block), name);
    tarnis::check(PyObject_SetItem(cache.ptr(), key.ptr(), copy.ptr()));
    tarnis::check(PyList_Append(self->specialized_copies.ptr(), copy.ptr()));
    return copy;
}

}  // namespace

UtilityCodeVTable utility_code_vtable{};

object none_or_sub_through_table(handle self, handle s, handle context) {
    return tarnis::steal(none_or_sub_slot(self.ptr(), s.ptr(), context.ptr()));
}

void create_utility_code_type(Module& m) {
    Private& p = priv();
    utility_code_vtable.base = utility_code_base_vtable;
    utility_code_vtable.none_or_sub = &none_or_sub_slot;
    using U = UtilityCodeObject;
    tarnis::TypeBuilder<U> t(m, "UtilityCode",
                             "\n    Stores utility code to add during code generation.\n\n"
                             "    See GlobalState.put_utility_code.\n\n"
                             "    hashes/equals by instance\n\n"
                             "    proto           C prototypes\n"
                             "    impl            implementation code\n"
                             "    init            code to call on module initialization\n"
                             "    requires        utility code dependencies\n"
                             "    proto_block     the place in the resulting file where the prototype should\n"
                             "                    end up\n"
                             "    name            name of the utility code (or None)\n"
                             "    file            filename of the utility code file this utility was loaded\n"
                             "                    from (or None)\n    ");
    t.subclassable()
        .base(p.utility_code_base_type)
        .gc_fields(&U::name, &U::proto, &U::export_, &U::impl, &U::init, &U::cleanup, &U::proto_block,
                   &U::init_block, &U::module_state_decls, &U::module_state_traverse, &U::module_state_clear,
                   &U::requires_, &U::specialization_cache, &U::specialized_copies, &U::file, &U::parts_tuple,
                   &U::shared_utility_functions)
        .field("name", &U::name)
        .field("proto", &U::proto)
        .field("export", &U::export_)
        .field("impl", &U::impl)
        .field("init", &U::init)
        .field("cleanup", &U::cleanup)
        .field("module_state_decls", &U::module_state_decls, {}, true)
        .field("module_state_traverse", &U::module_state_traverse, {}, true)
        .field("module_state_clear", &U::module_state_clear, {}, true)
        .field("requires", &U::requires_)
        .field("file", &U::file)
        .field("_parts_tuple", &U::parts_tuple, {}, true)
        .init("__init__(self, proto=None, impl=None, init=None, cleanup=None, module_state_decls=None, "
              "module_state_traverse=None, module_state_clear=None, requires=None, "
              "proto_block='utility_code_proto', init_block='init_globals', name=None, file=None, export=None)",
              construct);
    t.slot(Py_tp_richcompare, reinterpret_cast<void*>(&richcompare));
    t.slot(Py_tp_hash, reinterpret_cast<void*>(&hash));
    t.vtable(&utility_code_vtable);
    p.utility_code_type = t.create();
}

void bind_utility_code_members(Module& m) {
    using U = UtilityCodeObject;
    PyTypeObject* type = priv().utility_code_type;
    py::list parts;
    for (const char* n : {"proto", "export", "impl", "init", "cleanup", "module_state_decls", "module_state_traverse",
                          "module_state_clear"})
        parts.append(str_of(n));
    set_type_attr(type, "code_parts", parts);
    add_method<U>(m, type, "parse_export_functions(self, export_proto)",
                  [](U* self, Call& c) { return parse_export_functions(handle(reinterpret_cast<PyObject*>(self)), c[1]); });
    spec_none_or_sub = add_method<U>(m, type, "none_or_sub(self, s, context)",
                                     [](U*, Call& c) { return none_or_sub(c[1], c[2]); });
    add_method<U>(m, type, "specialize(self, orvel_type=None, **data)", specialize);
    add_method<U>(m, type, "_validate_suitable_for_sharing(self)",
                  [](U* self, Call&) { validate_suitable_for_sharing(handle(reinterpret_cast<PyObject*>(self))); });
    bind_writing(m);
}

}  // namespace code

namespace code {

void create_utility_code_types(Module& m) {
    create_base_types(m);
    create_utility_code_type(m);
}

}  // namespace code
