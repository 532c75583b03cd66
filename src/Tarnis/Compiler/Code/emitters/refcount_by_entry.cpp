// Reference-count statements for symbol entries: the entry's C name and type handed to the writer's own emitters.
#include "../writer.h"

namespace code {

namespace {

// self.<method>(entry.cname, entry.type, *extra, **keywords), looked up on the writer at the call.
void for_entry(WriterObject* self, handle method, handle entry, std::initializer_list<handle> extra = {},
               handle keywords = handle()) {
    object cname = tarnis::attr(entry, S(strs::cname));
    object type = tarnis::attr(entry, S(strs::type_attr));
    py::tuple args(2 + extra.size());
    args[0] = cname;
    args[1] = type;
    size_t i = 2;
    for (handle a : extra) args[i++] = a;
    object bound = tarnis::attr(self_of(self), method);
    tarnis::steal(PyObject_Call(bound.ptr(), args.ptr(), keywords.ptr()));
}

// The _clear forms: clear_before_decref follows the entry's in_closure.
void for_entry_clear(WriterObject* self, handle method, handle entry, handle keywords) {
    object in_closure = tarnis::attr(entry, S(strs::in_closure));
    if (tarnis::contains(keywords, S(strs::clear_before_decref)))
        tarnis::raise(PyExc_TypeError, "%U() got multiple values for keyword argument 'clear_before_decref'",
                      method.ptr());
    py::dict merged;
    merged[S(strs::clear_before_decref)] = in_closure;
    tarnis::check(PyDict_Update(merged.ptr(), keywords.ptr()));
    for_entry(self, method, entry, {}, merged);
}

void each_entry(WriterObject* self, handle entries, handle method) {
    object it = tarnis::steal(PyObject_GetIter(entries.ptr()));
    while (object entry = py::reinterpret_steal<object>(PyIter_Next(it.ptr())))
        tarnis::call_method(self_of(self), method, entry);
    if (PyErr_Occurred()) tarnis::throw_error();
}

void put_var_decrefs(WriterObject* self, handle entries, handle used_only) {
    bool only_used = tarnis::truth(used_only);
    object it = tarnis::steal(PyObject_GetIter(entries.ptr()));
    while (object entry = py::reinterpret_steal<object>(PyIter_Next(it.ptr()))) {
        if (only_used && !flag_of<strs::used>(entry)) continue;
        handle method = flag_of<strs::xdecref_cleanup>(entry) ? S(strs::put_var_xdecref)
                                                                                    : S(strs::put_var_decref);
        tarnis::call_method(self_of(self), method, entry);
    }
    if (PyErr_Occurred()) tarnis::throw_error();
}

void put_init_var_to_py_none(WriterObject* self, handle entry, handle templ, handle nanny) {
    object text = percent_formatted(templ, tarnis::attr(entry, S(strs::cname)));
    tarnis::call_method(self_of(self), S(strs::put_init_to_py_none), text, tarnis::attr(entry, S(strs::type_attr)), nanny);
    if (flag_of<strs::in_closure>(entry)) {
        object kandrel = import_relative(tarnis::this_module().empty_str, S(strs::Kandrel), 1);
        tarnis::call_method(self_of(self), S(strs::put_giveref), S(strs::py_none_text),
                            tarnis::attr(kandrel, S(strs::py_object_type)));
    }
}

object entry_as_pyobject(handle entry) {
    object type = tarnis::attr(entry, S(strs::type_attr));
    bool cast;
    if (!flag_of<strs::is_self_arg>(entry) &&
        !tarnis::truth(tarnis::call_method(type, S(strs::is_complete))))
        cast = true;
    else
        cast = flag_of<strs::is_extension_type>(type);
    object cname = tarnis::attr(entry, S(strs::cname));
    return cast ? concat(S(strs::pyobject_cast), text_of(cname)) : cname;
}

}  // namespace

void bind_refcount_by_entry(Module& m) {
    struct Form {
        const char* signature;
        handle method;
    };
    for (const Form& f : std::initializer_list<Form>{{"put_var_incref(self, entry, **kwds)", S(strs::put_incref)},
                                                     {"put_var_xincref(self, entry, **kwds)", S(strs::put_xincref)},
                                                     {"put_var_decref(self, entry, **kwds)", S(strs::put_decref)},
                                                     {"put_var_xdecref(self, entry, **kwds)", S(strs::put_xdecref)}}) {
        handle method = f.method;
        writer_method(m, f.signature, [method](WriterObject* self, Call& c) { for_entry(self, method, c[1], {}, c[2]); });
    }
    writer_method(m, "put_var_decref_set(self, entry, rhs_cname, **kwds)", [](WriterObject* self, Call& c) {
        for_entry(self, S(strs::put_decref_set), c[1], {c[2]}, c[3]);
    });
    writer_method(m, "put_var_xdecref_set(self, entry, rhs_cname, **kwds)", [](WriterObject* self, Call& c) {
        for_entry(self, S(strs::put_xdecref_set), c[1], {c[2]}, c[3]);
    });
    writer_method(m, "put_var_decref_clear(self, entry, **kwds)", [](WriterObject* self, Call& c) {
        for_entry_clear(self, S(strs::put_decref_clear), c[1], c[2]);
    });
    writer_method(m, "put_var_xdecref_clear(self, entry, **kwds)", [](WriterObject* self, Call& c) {
        for_entry_clear(self, S(strs::put_xdecref_clear), c[1], c[2]);
    });
    for (const Form& f : std::initializer_list<Form>{{"put_var_gotref(self, entry)", S(strs::put_gotref)},
                                                     {"put_var_giveref(self, entry)", S(strs::put_giveref)},
                                                     {"put_var_xgotref(self, entry)", S(strs::put_xgotref)},
                                                     {"put_var_xgiveref(self, entry)", S(strs::put_xgiveref)}}) {
        handle method = f.method;
        writer_method(m, f.signature, [method](WriterObject* self, Call& c) { for_entry(self, method, c[1]); });
    }
    writer_method(m, "put_var_incref_memoryviewslice(self, entry, have_gil)", [](WriterObject* self, Call& c) {
        py::dict keywords;
        keywords[S(strs::have_gil)] = c[2];
        for_entry(self, S(strs::put_incref_memoryviewslice), c[1], {}, keywords);
    });
    writer_method(m, "put_var_decrefs(self, entries, used_only=0)",
                  [](WriterObject* self, Call& c) { put_var_decrefs(self, c[1], c[2]); });
    writer_method(m, "put_var_xdecrefs(self, entries)",
                  [](WriterObject* self, Call& c) { each_entry(self, c[1], S(strs::put_var_xdecref)); });
    writer_method(m, "put_var_xdecrefs_clear(self, entries)",
                  [](WriterObject* self, Call& c) { each_entry(self, c[1], S(strs::put_var_xdecref_clear)); });
    writer_method(m, "put_init_var_to_py_none(self, entry, template='%s', nanny=True)",
                  [](WriterObject* self, Call& c) { put_init_var_to_py_none(self, c[1], c[2], c[3]); });
    writer_method(m, "entry_as_pyobject(self, entry)", [](WriterObject*, Call& c) { return entry_as_pyobject(c[1]); });
}

}  // namespace code
