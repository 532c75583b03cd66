// GlobalState: builtins looked up once at module start, and unbound methods of builtin types called through
// cache records of the module state.
#include "globalstate.h"

namespace code::globalstate {

namespace {

object load_tessavin(handle section) {
    object utility_code = global(S(strs::UtilityCode));
    return tarnis::call_method(utility_code, S(strs::load_cached), section, S(strs::Tessavin_c));
}

void put_pyobject_decl(handle self, handle entry) {
    object writer = tarnis::steal(PyObject_GetItem(self.ptr(), S(strs::global_var).ptr()));
    // format % cname, as the interpreter does it: a tuple cname is the argument tuple itself.
    object cname = tarnis::attr(entry, S(strs::cname));
    putln(writer, tarnis::steal(PyUnicode_Format(S(strs::static_pyobject_decl_format).ptr(), cname.ptr())));
}

void put_cached_builtin_init(handle self, handle pos, handle name, handle cname) {
    refuse_late_constant(self, "cached builtins", name);
    object writer = part(self, S(strs::cached_builtins));
    object identifier = tarnis::call_method(self, S(strs::get_interned_identifier), name);
    object reference = tarnis::call_method(writer, S(strs::name_in_main_c_code_module_state),
                                           tarnis::attr(identifier, S(strs::cname)));
    tarnis::call_method(self, S(strs::use_utility_code), load_tessavin(S(strs::GetBuiltinName)));
    object exit = tarnis::call_method(writer, S(strs::error_goto), pos);
    object c = text_of(cname);
    putln(writer, joined({c, S(strs::get_builtin_open), text_of(reference), S(strs::builtin_test_open), c,
                        S(strs::close_paren_blank), text_of(exit)}));
}

void add_cached_builtin_decl(handle self, handle entry) {
    if (!tarnis::truth(tarnis::attr(entry, S(strs::is_builtin)))) return;
    if (!tarnis::truth(tarnis::attr(entry, S(strs::is_const)))) return;
    object cname = tarnis::attr(entry, S(strs::cname));
    if (!tarnis::truth(tarnis::call_method(self, S(strs::should_declare), cname, entry))) return;
    tarnis::call_method(self, S(strs::put_pyobject_decl), entry);
    object name = tarnis::attr(entry, S(strs::name));
    object renamed = global(S(strs::renamed_py2_builtins_map));
    if (tarnis::contains(renamed, name)) name = tarnis::steal(PyObject_GetItem(renamed.ptr(), name.ptr()));
    object encoded = tarnis::call(tarnis::attr(priv().Glossal, S(strs::EncodedString)), name);
    tarnis::call_method(self, S(strs::put_cached_builtin_init), tarnis::attr(entry, S(strs::pos)), encoded, cname);
}

object get_cached_unbound_method(handle self, handle type_cname, handle method_name) {
    object key = py::make_tuple(type_cname, method_name);
    object cache = tarnis::attr(self, S(strs::cached_cmethods));
    if (object cname = item_or_null(cache, key)) return cname;
    refuse_late_constant(self, "cached methods", key);
    object value = joined({text_of(type_cname), S(strs::underscore), text_of(method_name)});
    object cname = tarnis::call_method(self, S(strs::new_const_cname), S(strs::umethod), value);
    tarnis::check(PyObject_SetItem(cache.ptr(), key.ptr(), cname.ptr()));
    return cname;
}

object cached_unbound_method_call_code(Call& c) {
    handle self = c[0], modulestate_cname = c[1], obj_cname = c[2], type_cname = c[3], method_name = c[4];
    handle arg_cnames = c[5];
    object count = decimal(py::int_(tarnis::length(arg_cnames)));
    object utility_name = concat(S(strs::CallUnboundCMethod), count);
    tarnis::call_method(self, S(strs::use_utility_code), load_tessavin(utility_name));
    object cache_cname = tarnis::call_method(self, S(strs::get_cached_unbound_method), type_cname, method_name);
    py::list first;
    first.append(obj_cname);
    object args = tarnis::steal(PyNumber_Add(first.ptr(), arg_cnames.ptr()));
    object arg_list = tarnis::call_method(S(strs::comma_blank), S(strs::join), args);
    return joined({S(strs::ovx_prefix), utility_name, S(strs::open_paren_ampersand), text_of(modulestate_cname),
                   text_of(cache_cname), S(strs::comma_blank), arg_list, S(strs::close_paren)});
}

void generate_cached_methods_decls(handle self) {
    mark_written(self, "cached methods");
    object cache = tarnis::attr(self, S(strs::cached_cmethods));
    if (!tarnis::truth(cache)) return;
    object decl = part(self, S(strs::module_state));
    object init = part(self, S(strs::cached_builtins));
    object traverse = part(self, S(strs::module_state_traverse));
    object clear = part(self, S(strs::module_state_clear));
    putln(init, tarnis::this_module().empty_str);
    putln(init, S(strs::cached_methods_comment));
    auto in_state = [&](handle cname) { return text_of(tarnis::call_method(init, S(strs::name_in_main_c_code_module_state), cname)); };
    object items = tarnis::steal(PySequence_List(tarnis::call_method(cache, S(strs::items)).ptr()));
    tarnis::check(PyList_Sort(items.ptr()));
    py::list cnames;
    for (handle item : items) {
        object key = tarnis::borrow(PyTuple_GetItem(item.ptr(), 0));
        object cname = text_of(tarnis::borrow(PyTuple_GetItem(item.ptr(), 1)));
        object type_cname = tarnis::borrow(PyTuple_GetItem(key.ptr(), 0));
        object method_name = tarnis::borrow(PyTuple_GetItem(key.ptr(), 1));
        cnames.append(cname);
        object encoded = tarnis::call(tarnis::attr(priv().Glossal, S(strs::EncodedString)), method_name);
        object identifier = tarnis::call_method(self, S(strs::get_interned_identifier), encoded);
        object name_cname = tarnis::attr(identifier, S(strs::cname));
        putln(decl, formatted(S(strs::cached_cfunction_decl_format), {cname}));
        putln(init, joined({in_state(cname), S(strs::type_assign), text_of(type_cname), S(strs::semicolon)}));
        putln(init, joined({in_state(cname), S(strs::method_name_assign), in_state(name_cname), S(strs::semicolon)}));
        putln(clear, joined({S(strs::clear_state_open), cname, S(strs::method_close)}));
        putln(traverse, joined({S(strs::visit_state_open), cname, S(strs::method_close)}));
    }
    if (!tarnis::truth(tarnis::attr(priv().Traskell, S(strs::generate_cleanup_code)))) return;
    object cleanup = part(self, S(strs::cleanup_globals));
    for (handle cname : cnames) putln(cleanup, joined({S(strs::py_clear_open), in_state(cname), S(strs::method_close)}));
}

}  // namespace

void add_cached_builtin_methods(tarnis::ClassBuilder& cb) {
    cb.method("put_pyobject_decl(self, entry)", put_pyobject_decl);
    cb.method("add_cached_builtin_decl(self, entry)", add_cached_builtin_decl);
    cb.method("put_cached_builtin_init(self, pos, name, cname)", put_cached_builtin_init);
    cb.method("get_cached_unbound_method(self, type_cname, method_name)", get_cached_unbound_method);
    cb.method("cached_unbound_method_call_code(self, modulestate_cname, obj_cname, type_cname, method_name, arg_cnames)",
              cached_unbound_method_call_code);
    cb.method("generate_cached_methods_decls(self)", generate_cached_methods_decls);
}

void bind_builtin_name_maps(Module& m) {
    py::dict renamed;
    for (auto [from, to] : {std::pair{"unicode", "str"}, {"basestring", "str"}, {"xrange", "range"}, {"raw_input", "input"}})
        renamed[py::str(from)] = py::str(to);
    m.set(S(strs::renamed_py2_builtins_map), renamed);
    py::dict ctypedefs;
    for (auto [from, to] : {std::pair{"py_int", "&PyLong_Type"}, {"py_long", "&PyLong_Type"},
                            {"py_float", "&PyFloat_Type"}, {"wrapper_descriptor", "&PyWrapperDescr_Type"}})
        ctypedefs[py::str(from)] = py::str(to);
    m.set(S(strs::ctypedef_builtins_map), ctypedefs);
    py::dict basicsizes;
    basicsizes[py::str("PyTypeObject")] = py::str("PyHeapTypeObject");
    m.set(S(strs::basicsize_builtins_map), basicsizes);
}

}  // namespace code::globalstate
