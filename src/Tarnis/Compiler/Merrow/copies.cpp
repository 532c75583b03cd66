// FusedCFuncDefNode: one specialised copy of the function per combination of specific types.
#include "Merrow/merrow.h"

namespace tarnis::merrow {

using py::literals::operator""_a;

namespace {

// Turns a fused function into one copy per combination of specific types and builds the dispatcher
// that selects among them. copy_def serves Python functions, copy_cdef C functions that may also
// have a Python wrapper. Both deep-copy the original node for a permutation, specialise its
// arguments, types and entry, give it a local scope and then resolve the type tests in its body.
// The scope env changes along the way: the original's entries leave its lists and new ones come
// in. The dispatcher is made last, from the original function.
bool flag(handle obj, handle name) { return truth(attr(obj, name)); }
object kandrel(handle name) { return attr(global(S(strs::Kandrel)), name); }

// for cname, fused_to_specific in permutations: the pair unpacked strictly.
template <class F>
void for_each_permutation(handle permutations, F&& step) {
    // step returns false to end the loop early. The two items are borrowed from held, so they get
    // references of their own before step runs.
    for (handle permutation : permutations) {
        PyObject* items[2];
        object held = unpack_sequence(permutation, 2, items);
        object cname = borrow(items[0]), fused_to_specific = borrow(items[1]);
        if (!step(cname, fused_to_specific)) break;
    }
}

object copy_def(handle self, handle env) {
    object node = attr(self, S(strs::node));
    py::list fused_argument_types;
    for (handle arg : attr(node, S(strs::args)))
        if (flag(attr(arg, S(strs::type)), S(strs::is_fused))) fused_argument_types.append(attr(arg, S(strs::type)));
    // Two arguments can have the same fused type. For f(T a, T b) with T being int or float, the
    // single remaining T gives two copies; counting it twice would suggest four.
    object fused_compound_types = call(kandrel(S(strs::unique)), fused_argument_types);
    object fused_types = call_method(self, S(strs::_get_fused_base_types), fused_compound_types);
    object permutations = call(kandrel(S(strs::get_all_specialized_permutations)), fused_types);
    set_attr(self, S(strs::fused_compound_types), fused_compound_types);
    object pyfunc_entries = attr(env, S(strs::pyfunc_entries));
    object entry = attr(node, S(strs::entry));
    // The original is not callable under its own entry any more, as the dispatcher takes its
    // place. The test is needed because remove raises for an absent entry.
    if (contains(pyfunc_entries, entry)) call_method(pyfunc_entries, S(strs::remove), entry);

    for_each_permutation(permutations, [&](handle cname, handle fused_to_specific) {
        object copied_node = deep_copy(node);
        // The deep copy brought a signature of its own; the copy is pointed back to the original's
        // object.
        set_attr(attr(copied_node, S(strs::entry)), S(strs::signature), attr(attr(node, S(strs::entry)), S(strs::signature)));
        call_method(self, S(strs::_specialize_function_args), attr(copied_node, S(strs::args)), fused_to_specific);
        set_attr(copied_node, S(strs::return_type),
                 call_method(attr(node, S(strs::return_type)), S(strs::specialize), fused_to_specific));
        // The code object has to refer to this copy, not to the node it was copied from, and is in
        // place before the declarations are analysed.
        set_attr(copied_node, S(strs::code_object), call(global(S(strs::CodeObjectNode)), copied_node));
        call_method(copied_node, S(strs::analyse_declarations), env);
        call_method(self, S(strs::create_new_local_scope), copied_node, env, fused_to_specific);
        call_method(self, S(strs::specialize_copied_def), copied_node, cname, attr(node, S(strs::entry)),
                    fused_to_specific, fused_compound_types);
        // Runs after specialize_copied_def, and before the entry is registered below under the
        // name it has by then.
        call(kandrel(S(strs::specialize_entry)), attr(copied_node, S(strs::entry)), cname);
        // Marks the copy as used, so that its definition is written even if no code in the module
        // calls it directly.
        set_attr(attr(copied_node, S(strs::entry)), S(strs::used), py::bool_(true));
        object copied_entry = attr(copied_node, S(strs::entry));
        check(PyObject_SetItem(attr(env, S(strs::entries)).ptr(), attr(copied_entry, S(strs::name)).ptr(),
                               copied_entry.ptr()));
        // The original's arguments show which types were fused and the copy's show what they
        // became; the name needs both.
        set_attr(copied_node, S(strs::name),
                 call(kandrel(S(strs::get_fused_specialized_name)), attr(copied_node, S(strs::name)),
                      attr(node, S(strs::args)), attr(copied_node, S(strs::args))));
        // New errors end the loop, so the same mistake in the body is not reported again for the
        // next permutation.
        return truth(call_method(self, S(strs::replace_fused_typechecks), copied_node));
    });

    set_attr(self, S(strs::orig_py_func), node);
    set_attr(self, S(strs::py_func), attr(self, S(strs::make_fused_cpdef))(node, env, "is_def"_a = true));
    return py::none();
}

// The first entry of the scope with the same C name and the same resolved type, or null.
object reusable_entry(handle env, handle entry, handle type) {
    for (handle orig_entry : attr(env, S(strs::cfunc_entries))) {
        if (!equal(attr(entry, S(strs::cname)), attr(orig_entry, S(strs::cname)))) continue;
        if (truth(call_method(type, S(strs::same_as_resolved_type), attr(orig_entry, S(strs::type)))))
            return borrow(orig_entry.ptr());
    }
    // An empty object tests as false, which copy_cdef uses to tell that nothing was found.
    return object();
}

// entry.used or source.defined_in_ovd or env.is_c_class_scope or entry.is_cmethod
object used_value(handle entry, handle source_entry, handle env) {
    // Works like Python's "or": the first true operand is returned itself, not as a bool, and the
    // later ones are not read. If all three are false, the last operand decides.
    for (auto [owner, name] : {std::pair{entry, S(strs::used)}, std::pair{source_entry, S(strs::defined_in_ovd)},
                               std::pair{env, S(strs::is_c_class_scope)}}) {
        object value = attr(owner, name);
        if (truth(value)) return value;
    }
    return attr(entry, S(strs::is_cmethod));
}

object copy_cdef(handle self, handle env) {
    object node = attr(self, S(strs::node));
    object permutations = call_method(attr(node, S(strs::type)), S(strs::get_all_specialized_permutations));
    object orig_py_func = attr(node, S(strs::py_func));
    set_attr(self, S(strs::orig_py_func), orig_py_func);
    // Detached before the copying, so that the deep copies do not carry the original's wrapper.
    // declare_cpdef_wrapper gives a copy its own one below.
    set_attr(node, S(strs::py_func), py::none());
    if (truth(orig_py_func))
        call_method(attr(env, S(strs::pyfunc_entries)), S(strs::remove), attr(orig_py_func, S(strs::entry)));
    object fused_types = call_method(attr(node, S(strs::type)), S(strs::get_fused_types));
    set_attr(self, S(strs::fused_compound_types), fused_types);
    py::list new_cfunc_entries;
    bool cannot_specialize = false;

    for_each_permutation(permutations, [&](handle cname, handle fused_to_specific) {
        object copied_node = deep_copy(node);
        object type;
        try {
            type = call_method(attr(copied_node, S(strs::type)), S(strs::specialize), fused_to_specific);
        } catch (py::error_already_set& e) {
            // The return type depends on a fused type that the arguments do not fix. This is
            // reported once as a compile error and ends the loop; other exceptions pass through.
            if (!e.matches(global(S(strs::CannotSpecialize)))) throw;
            call(global(S(strs::error)), attr(copied_node, S(strs::pos)),
                 S(strs::return_type_cannot_be_determined));
            cannot_specialize = true;
            return false;
        }
        call_method(self, S(strs::_specialize_function_args), attr(attr(copied_node, S(strs::cfunc_declarator)), S(strs::args)),
                    fused_to_specific);
        object entry = attr(copied_node, S(strs::entry));
        object name = call(kandrel(S(strs::get_fused_specialized_name)), call_method(copied_node, S(strs::declared_name)),
                           attr(node, S(strs::args)), attr(copied_node, S(strs::args)));
        attr(type, S(strs::specialize_entry))(entry, cname, "name"_a = name);

        // The scope may already hold this specialisation, for instance from an earlier
        // declaration. Its entry is then used instead of a second one for the same C function, and
        // it is not added to new_cfunc_entries.
        if (object orig_entry = reusable_entry(env, entry, type)) {
            set_attr(copied_node, S(strs::entry), orig_entry);
            object reused = attr(copied_node, S(strs::entry));
            // The existing entry keeps its C function name if it has one; otherwise it takes the
            // one just computed.
            if (!truth(attr(reused, S(strs::func_cname))))
                set_attr(reused, S(strs::func_cname), attr(entry, S(strs::func_cname)));
            entry = orig_entry;
            type = attr(orig_entry, S(strs::type));
        } else {
            new_cfunc_entries.append(entry);
        }
        // type and entry may both have been replaced above, so node, entry and type are linked
        // again here. The steps below read the return type and declare the wrapper from this final
        // state.
        set_attr(copied_node, S(strs::type), type);
        set_attr(entry, S(strs::type), type);
        set_attr(type, S(strs::entry), entry);
        set_attr(entry, S(strs::used), used_value(entry, attr(node, S(strs::entry)), env));

        object declarator = attr(node, S(strs::cfunc_declarator));
        // The struct for optional arguments depends on the specialised type, so it is declared per
        // copy, with cname to keep the names apart.
        if (truth(attr(declarator, S(strs::optional_arg_count))))
            attr(declarator, S(strs::declare_optional_arg_struct))(type, env, "fused_cname"_a = cname);
        set_attr(copied_node, S(strs::return_type), attr(type, S(strs::return_type)));
        call_method(self, S(strs::create_new_local_scope), copied_node, env, fused_to_specific);
        call_method(copied_node, S(strs::declare_cpdef_wrapper), env);
        object wrapper = attr(copied_node, S(strs::py_func));
        if (truth(wrapper)) {
            // The copy's wrapper is reached through the dispatcher, so it does not stay in the
            // scope as a Python function of its own.
            call_method(attr(env, S(strs::pyfunc_entries)), S(strs::remove), attr(wrapper, S(strs::entry)));
            call_method(self, S(strs::specialize_copied_def), attr(copied_node, S(strs::py_func)), cname,
                        attr(attr(node, S(strs::entry)), S(strs::as_variable)), fused_to_specific, fused_types);
        }
        return truth(call_method(self, S(strs::replace_fused_typechecks), copied_node));
    });
    // Leaves before cfunc_entries is touched: the entries collected so far are dropped and no
    // dispatcher is built.
    if (cannot_specialize) {
        set_attr(self, S(strs::py_func), py::none());
        return py::none();
    }

    object cfunc_entries = attr(env, S(strs::cfunc_entries));
    object source_entry = attr(node, S(strs::entry));
    if (contains(cfunc_entries, source_entry)) {
        Py_ssize_t cindex = PySequence_Index(cfunc_entries.ptr(), source_entry.ptr());
        if (cindex < 0) throw_error();
        // The copies take the original's place, so the order of the scope is kept: [a, f, b] with
        // copies f0 and f1 becomes [a, f0, f1, b]. If all copies reused existing entries, the list
        // is empty and f just disappears.
        check(PySequence_SetSlice(cfunc_entries.ptr(), cindex, cindex + 1, new_cfunc_entries.ptr()));
    } else {
        call_method(cfunc_entries, S(strs::extend), new_cfunc_entries);
    }
    // Without a Python wrapper there is nothing to dispatch from Python, and the false value is
    // stored as it is.
    if (truth(orig_py_func))
        set_attr(self, S(strs::py_func), attr(self, S(strs::make_fused_cpdef))(orig_py_func, env, "is_def"_a = false));
    else
        set_attr(self, S(strs::py_func), orig_py_func);
    return py::none();
}

object specialize_copied_def(handle self, handle node, handle cname, handle py_entry, handle f2s,
                             handle fused_compound_types) {
    object fused_types = call_method(self, S(strs::_get_fused_base_types), fused_compound_types);
    object signature_string = kandrel(S(strs::specialization_signature_string));
    py::list texts;
    // One text per base fused type, in the order of fused_types. The joined string identifies the
    // copy, so that order must be the same for all copies of a function.
    for (handle fused_type : fused_types) texts.append(call(signature_string, fused_type, f2s));
    set_attr(node, S(strs::specialized_signature_string), call_method(S(strs::bar), S(strs::join), texts));
    object entry = attr(node, S(strs::entry));
    // Prefixing by cname keeps the method definitions of the copies apart in the C code.
    set_attr(entry, S(strs::pymethdef_cname),
             call(kandrel(S(strs::get_fused_cname)), cname, attr(entry, S(strs::pymethdef_cname))));
    // The docstring and its C name come from the original's entry, so the copies share one string.
    set_attr(attr(node, S(strs::entry)), S(strs::doc), attr(py_entry, S(strs::doc)));
    set_attr(attr(node, S(strs::entry)), S(strs::doc_cname), attr(py_entry, S(strs::doc_cname)));
    return py::none();
}

object replace_fused_typechecks(handle, handle copied_node) {
    object vostrane = global(S(strs::Vostrane));
    // Counted before the transform, so that earlier errors do not matter: 3 before and 3 after
    // gives true, 3 before and 4 after gives false. The callers stop making copies on false.
    object num_errors = call_method(vostrane, S(strs::get_errors_count));
    object transform = call(attr(global(S(strs::Nestrova)), S(strs::ReplaceFusedTypeChecks)),
                            attr(copied_node, S(strs::local_scope)));
    call(transform, copied_node);
    bool more = compare(call_method(vostrane, S(strs::get_errors_count)), num_errors, Py_GT);
    return py::bool_(!more);
}

}  // namespace

void add_copy_methods(ClassBuilder& cb) {
    cb.method("copy_def(self, env)", copy_def)
        .method("copy_cdef(self, env)", copy_cdef)
        .method("specialize_copied_def(self, node, cname, py_entry, f2s, fused_compound_types)", specialize_copied_def)
        .method("replace_fused_typechecks(self, copied_node)", replace_fused_typechecks);
}

}  // namespace tarnis::merrow
