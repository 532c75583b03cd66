// CCodeWriter constant and module-state names: forwarders to the global state and the module-state rules.
#include "writer.h"

namespace code {

namespace {

// Turns constants and C names into the text by which generated code reaches them. Most methods ask
// the writer's global state for a constant, read the cname when the answer is an entry, and hand
// it to in_module_state, which calls the writer's own name_in_module_state by name. That method
// picks the wording by the scope of the current function state. A few results, such as those of
// get_string_const and get_pyunicode_ptr_const, are returned without this last step.
object in_module_state(WriterObject* self, handle cname) {
    return tarnis::call_method(self_of(self), S(strs::name_in_module_state), cname);
}

// The global state's method `name` called by the method protocol (no bound method is made).
template <class... Args>
object global_state_call(WriterObject* self, handle name, Args&&... args) {
    return tarnis::call_method(self->globalstate, name, std::forward<Args>(args)...);
}

object cname_of(handle entry) { return tarnis::attr(entry, S(strs::cname)); }

object name_in_module_state(WriterObject* self, handle cname) {
    object scope = funcstate_of(self, "scope")->scope;
    // Without a scope the writer's own rule for the main module code applies; otherwise the scope
    // decides how the name is written.
    if (scope.is_none())
        return tarnis::call_method(self_of(self), S(strs::name_in_main_c_code_module_state), cname);
    return tarnis::call_method(scope, S(strs::name_in_module_state), cname);
}

object module_state_name(handle constant, handle cname) {
    // `constant` is the name of an attribute of Quelvast, not the prefix itself, and the attribute
    // is looked up on each call.
    object prefix = text_of(tarnis::attr(priv().Quelvast, constant));
    return join({prefix, S(strs::arrow), text_of(cname)});
}

object get_py_version_hex(handle pyversion) {
    // An exact tuple is used as it is. Any other iterable, a tuple subclass included, is copied
    // into a plain tuple, so the addition below joins two plain tuples.
    object version = PyTuple_CheckExact(pyversion.ptr()) ? py::reinterpret_borrow<object>(pyversion)
                                                         : tarnis::steal(PySequence_Tuple(pyversion.ptr()));
    // Four zeros pad even an empty version: (3, 8) becomes (3, 8, 0, 0, 0, 0) and the slice keeps
    // (3, 8, 0, 0). Parts after the fourth are cut off, so the format always gets four values.
    object padded = tarnis::steal(PyNumber_Add(version.ptr(), py::make_tuple(0, 0, 0, 0).ptr()));
    object four = tarnis::steal(PySequence_GetSlice(padded.ptr(), 0, 4));
    return tarnis::steal(PyUnicode_Format(S(strs::version_hex_format).ptr(), four.ptr()));
}

void static_method(Module& m, const char* signature, object (*impl)(handle)) {
    const tarnis::FunctionSpec* spec = m.make_spec(signature, "CCodeWriter.", impl, nullptr);
    object f = tarnis::make_function(spec, m.name, m.dict);
    // Wrapped as a staticmethod so that a call through an instance passes cname alone, which is
    // the one argument `impl` takes.
    set_type_attr(priv().writer_type, spec->sig.name.c_str(), tarnis::steal(PyStaticMethod_New(f.ptr())));
}

}  // namespace

object lookup_filename(WriterObject* self, handle source_desc) {
    // Static, so one cache serves the calls of every writer.
    static tarnis::ClassAttrCache method;
    object state = self->globalstate;  // held for the call
    return call_cached(method, state, S(strs::lookup_filename), source_desc);
}

void bind_names(Module& m) {
    writer_method(m, "get_py_int(self, str_value, longness)", [](WriterObject* self, Call& c) {
        return in_module_state(self, cname_of(global_state_call(self, S(strs::get_int_const), c[1], c[2])));
    });
    writer_method(m, "get_py_float(self, str_value, value_code)", [](WriterObject* self, Call& c) {
        return in_module_state(self, cname_of(global_state_call(self, S(strs::get_float_const), c[1], c[2])));
    });
    writer_method(m, "get_py_const(self, prefix, dedup_key=None)", [](WriterObject* self, Call& c) {
        // The global state's answer is used as the cname itself here, with no entry to unwrap;
        // get_py_codeobj_const does the same.
        return in_module_state(self, global_state_call(self, S(strs::get_py_const), c[1], c[2]));
    });
    writer_method(m, "get_string_const(self, text, /)", [](WriterObject* self, Call& c) {
        // The cname goes back bare, whereas get_py_string_const qualifies it for the module state.
        return cname_of(global_state_call(self, S(strs::get_string_const), c[1]));
    });
    writer_method(m, "get_pyunicode_ptr_const(self, text, /)", [](WriterObject* self, Call& c) {
        return global_state_call(self, S(strs::get_pyunicode_ptr_const), c[1]);
    });
    writer_method(m, "get_py_string_const(self, text, identifier=None)", [](WriterObject* self, Call& c) {
        return in_module_state(self, cname_of(global_state_call(self, S(strs::get_py_string_const), c[1], c[2])));
    });
    writer_method(m, "get_py_codeobj_const(self, node, /)", [](WriterObject* self, Call& c) {
        return in_module_state(self, global_state_call(self, S(strs::get_py_codeobj_const), c[1]));
    });
    writer_method(m, "get_argument_default_const(self, type, /)", [](WriterObject* self, Call& c) {
        return in_module_state(self, cname_of(global_state_call(self, S(strs::get_argument_default_const), c[1])));
    });
    writer_method(m, "intern(self, text, /)", [](WriterObject* self, Call& c) {
        // Goes through the writer's method and not straight to the global state, so that a
        // subclass's get_py_string_const also serves intern.
        return tarnis::call_method(self_of(self), S(strs::get_py_string_const), c[1]);
    });
    writer_method(m, "intern_identifier(self, text, /)", [](WriterObject* self, Call& c) {
        return object(tarnis::attr(self_of(self), S(strs::get_py_string_const))(c[1], py::arg("identifier") = true));
    });
    writer_method(m, "get_cached_constants_writer(self, target=None)", [](WriterObject* self, Call& c) {
        return global_state_call(self, S(strs::get_cached_constants_writer), c[1]);
    });
    writer_method(m, "name_in_module_state(self, cname, /)",
                  [](WriterObject* self, Call& c) { return name_in_module_state(self, c[1]); });
    static_method(m, "name_in_main_c_code_module_state(cname)",
                  [](handle cname) { return module_state_name(S(strs::modulestatevalue_cname), cname); });
    static_method(m, "name_in_slot_module_state(cname)",
                  [](handle cname) { return module_state_name(S(strs::modulestateglobal_cname), cname); });
    writer_method(m, "namespace_cname_in_module_state(self, scope, /)", [](WriterObject* self, Call& c) {
        // A Python class scope keeps its namespace cname as it stands; for other scopes the name
        // is qualified.
        bool class_body = flag_of<strs::is_py_class_scope>(c[1]);
        object namespace_cname = tarnis::attr(c[1], S(strs::namespace_cname));
        return class_body ? namespace_cname : in_module_state(self, namespace_cname);
    });
    writer_method(m, "typeptr_cname_in_module_state(self, type, /)", [](WriterObject* self, Call& c) {
        // The opposite sense to the namespace method: here a set flag leads to the module-state
        // form, and a type without it keeps its bare name.
        bool extension_type = flag_of<strs::is_extension_type>(c[1]);
        object typeptr_cname = tarnis::attr(c[1], S(strs::typeptr_cname));
        return extension_type ? in_module_state(self, typeptr_cname) : typeptr_cname;
    });
    writer_method(m, "get_py_version_hex(self, pyversion, /)",
                  [](WriterObject*, Call& c) { return get_py_version_hex(c[1]); });
    // The spec that the registration returns is also kept in the table of by-name call sites.
    by_name_sites().lookup_filename.spec = writer_method(
        m, "lookup_filename(self, source_desc, /)", [](WriterObject* self, Call& c) { return lookup_filename(self, c[1]); });
}

}  // namespace code
