// Reference-count statements by C type: the type object writes the text, the writer marks the nanny and puts it.
#include "../writer.h"

namespace code {

namespace {

// The keyword names a statement method is called with, in the caller's order.
enum class Keywords { none, nanny, nanny_gil, clear_nanny_gil, gil };

// Each set's names tuple, made once (the names are the module's interned strings) and never
// freed, like the module's other process-wide state.
PyObject* keyword_names(Keywords k) {
    static PyObject* made[5] = {};
    PyObject*& t = made[static_cast<int>(k)];
    if (!t) {
        switch (k) {
            case Keywords::none: return nullptr;
            case Keywords::nanny: t = PyTuple_Pack(1, S(strs::nanny).ptr()); break;
            case Keywords::nanny_gil: t = PyTuple_Pack(2, S(strs::nanny).ptr(), S(strs::have_gil).ptr()); break;
            case Keywords::clear_nanny_gil:
                t = PyTuple_Pack(3, S(strs::clear_before_decref).ptr(), S(strs::nanny).ptr(), S(strs::have_gil).ptr());
                break;
            case Keywords::gil: t = PyTuple_Pack(1, S(strs::have_gil).ptr()); break;
        }
        if (!t) tarnis::throw_error();
    }
    return t;
}

// Asks the type for its statement (positional arguments, then the keywords' values) and writes it;
// each statement method has a look-up cache of its own.
template <strs::Id method_id>
void put_from_type(WriterObject* self, handle type, bool mark_nanny,
                   std::initializer_list<handle> positional, Keywords keywords = Keywords::none,
                   std::initializer_list<handle> values = {}) {
    if (mark_nanny) slot::handle_refnanny(self, type);
    // type.method(*positional, **keywords) as the interpreter's method call makes it.
    PyObject* argv[8];
    size_t n = 0;
    argv[n++] = type.ptr();
    for (handle a : positional) argv[n++] = a.ptr();
    for (handle v : values) argv[n++] = v.ptr();
    PyObject* names = keyword_names(keywords);
    static tarnis::ClassAttrCache cache;
    object text = call_cached_method(cache, S(method_id), argv, 1 + positional.size(), names);
    slot::putln(self, text);
}

object kandrel() { return import_relative(tarnis::this_module().empty_str, S(strs::Kandrel), 1); }

object typecast(handle to_type, handle from_type, handle expression) {
    return tarnis::call(tarnis::attr(kandrel(), S(strs::typecast)), to_type, from_type, expression);
}

void put_init_to_py_none(WriterObject* self, handle cname, handle type, handle nanny) {
    object py_object = tarnis::attr(kandrel(), S(strs::py_object_type));
    object cast = typecast(type, py_object, S(strs::py_none_text));
    handle incref = tarnis::truth(nanny) ? S(strs::init_none_nanny_incref) : S(strs::init_none_incref);
    slot::putln(self, join({text_of(cname), S(strs::assign_blanks), text_of(cast), incref}));
}

void put_make_object_deferred(WriterObject* self, handle cname) {
    object scope = funcstate_of(self, "scope")->scope;
    if (!flag_of<strs::is_module_scope>(scope) &&
        !flag_of<strs::is_c_class_scope>(scope) &&
        !flag_of<strs::is_py_class_scope>(scope))
        return;
    slot::putln(self, S(strs::deferred_refcount_if));
    slot::putln(self, join({S(strs::deferred_refcount_open), text_of(cname), S(strs::close_paren_semicolon)}));
    slot::putln(self, S(strs::endif));
}

}  // namespace

void bind_refcount_by_type(Module& m) {
    writer_method(m, "put_incref(self, cname, type, nanny=True)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_incref_code>(self, c[2], tarnis::truth(c[3]), {c[1]}, Keywords::nanny, {c[3]});
    });
    writer_method(m, "put_xincref(self, cname, type, nanny=True)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_xincref_code>(self, c[2], tarnis::truth(c[3]), {c[1]}, Keywords::nanny, {c[3]});
    });
    writer_method(m, "put_decref(self, cname, type, nanny=True, have_gil=True)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_decref_code>(self, c[2], tarnis::truth(c[3]), {c[1]}, Keywords::nanny_gil,
                      {c[3], c[4]});
    });
    writer_method(m, "put_xdecref(self, cname, type, nanny=True, have_gil=True)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_xdecref_code>(self, c[2], tarnis::truth(c[3]), {c[1]}, Keywords::nanny_gil,
                      {c[3], c[4]});
    });
    writer_method(m, "put_decref_clear(self, cname, type, clear_before_decref=False, nanny=True, have_gil=True)",
                  [](WriterObject* self, Call& c) {
                      put_from_type<strs::get_decref_clear_code>(self, c[2], tarnis::truth(c[4]), {c[1]},
                                    Keywords::clear_nanny_gil, {c[3], c[4], c[5]});
                  });
    writer_method(m, "put_xdecref_clear(self, cname, type, clear_before_decref=False, nanny=True, have_gil=True)",
                  [](WriterObject* self, Call& c) {
                      put_from_type<strs::get_xdecref_clear_code>(self, c[2], tarnis::truth(c[4]), {c[1]},
                                    Keywords::clear_nanny_gil, {c[3], c[4], c[5]});
                  });
    writer_method(m, "put_decref_set(self, cname, type, rhs_cname)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_decref_set_code>(self, c[2], true, {c[1], c[3]});
    });
    writer_method(m, "put_xdecref_set(self, cname, type, rhs_cname)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_xdecref_set_code>(self, c[2], true, {c[1], c[3]});
    });
    writer_method(m, "put_gotref(self, cname, type)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_gotref_code>(self, c[2], true, {c[1]});
    });
    writer_method(m, "put_giveref(self, cname, type)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_giveref_code>(self, c[2], true, {c[1]});
    });
    writer_method(m, "put_xgotref(self, cname, type)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_xgotref_code>(self, c[2], true, {c[1]});
    });
    writer_method(m, "put_xgiveref(self, cname, type)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_xgiveref_code>(self, c[2], true, {c[1]});
    });
    writer_method(m, "put_incref_memoryviewslice(self, slice_cname, type, have_gil)", [](WriterObject* self, Call& c) {
        put_from_type<strs::get_incref_memoryviewslice_code>(self, c[2], false, {c[1]}, Keywords::gil, {c[3]});
    });
    writer_method(m, "put_init_to_py_none(self, cname, type, nanny=True)",
                  [](WriterObject* self, Call& c) { put_init_to_py_none(self, c[1], c[2], c[3]); });
    writer_method(m, "put_make_object_deferred(self, cname)",
                  [](WriterObject* self, Call& c) { put_make_object_deferred(self, c[1]); });
    writer_method(m, "as_pyobject(self, cname, type)", [](WriterObject*, Call& c) {
        return typecast(tarnis::attr(kandrel(), S(strs::py_object_type)), c[2], c[1]);
    });
}

}  // namespace code
