// FusedCFuncDefNode.analyse_expressions: the copies, the dispatcher and the default values shared by all copies.
#include "Merrow/merrow.h"

namespace tarnis::merrow {

using py::literals::operator""_a;

namespace {

// Analyses a fused function node and prepares the default values its copies share. Control enters
// at analyse_expressions, which handles the dispatcher's nodes first, then collects the defaults,
// then analyses the statements and gives the copies among them their values. If there is a
// dispatcher, the defaults are finally packed into a tuple for it and for the specialised function
// objects. The list in self.defaults links these steps and has to be complete before a copy reads
// it.
object analysed(handle node, handle env) { return call_method(node, S(strs::analyse_expressions), env); }

// self.<field> = self.<field>.analyse_expressions(env)
void analyse_field(handle self, handle field, handle env) { set_attr(self, field, analysed(attr(self, field), env)); }

void declare_complex_types(handle self, handle env) {
    // A compound argument type can contain several fused types, hence the three levels. A specific
    // type reached twice gets the call twice.
    for (handle compound : attr(self, S(strs::fused_compound_types)))
        for (handle fused_type : call_method(compound, S(strs::get_fused_types)))
            for (handle specific : attr(fused_type, S(strs::types)))
                if (truth(attr(specific, S(strs::is_complex))))
                    call_method(specific, S(strs::create_declaration_utility_code), env);
}

// One value per argument of the function as written: None, a copy of a literal, or a proxy of a temporary.
void analyse_defaults(handle self, handle env, py::list defaults) {
    for (handle arg : attr(attr(self, S(strs::node)), S(strs::args))) {
        if (!truth(attr(arg, S(strs::default_)))) {
            // The None keeps list and arguments aligned: f(a, b=1) gives [None, copy of 1], which
            // share_defaults pairs by position.
            defaults.append(py::none());
            continue;
        }
        set_attr(arg, S(strs::default_), analysed(attr(arg, S(strs::default_)), env));
        object value = attr(arg, S(strs::default_));
        // A literal can be repeated in the copies. Another value is held in a temporary behind a
        // proxy, so it is evaluated once and read through clones.
        if (truth(attr(value, S(strs::is_literal))))
            defaults.append(call(attr(global(S(strs::copy)), S(strs::copy)), value));
        else
            defaults.append(call(global(S(strs::ProxyNode)), call_method(value, S(strs::coerce_to_temp), env)));
    }
}

// Each copy reads the shared values, coerced to its own argument types; the dispatcher keeps its own.
void share_defaults(handle copy, handle env, handle defaults) {
    for (handle pair : call(priv().zip, attr(copy, S(strs::args)), defaults)) {
        PyObject* items[2];
        // held owns what items points to, so arg and shared are valid within this iteration.
        object held = unpack_sequence(pair, 2, items);
        handle arg = items[0], shared = items[1];
        if (shared.is_none()) continue;
        // A fresh CloneNode lets coerce_to build on a node of this copy while the shared proxy
        // stays untouched.
        object source = truth(attr(shared, S(strs::is_literal)))
                            ? borrow(shared.ptr())
                            : analysed(call(global(S(strs::CloneNode)), shared), env);
        set_attr(arg, S(strs::default_), call_method(source, S(strs::coerce_to), attr(arg, S(strs::type)), env));
    }
}

// for i, item in enumerate(self.<field>): item = self.<field>[i] = replace(item); then(item)
template <class Replace, class Then>
void replace_items(handle self, handle field, Replace&& replace, Then&& then) {
    object items = attr(self, field);
    object iterator = steal(PyObject_GetIter(items.ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        object item = py::reinterpret_steal<object>(PyIter_Next(iterator.ptr()));
        // PyIter_Next gives null both at the end and on failure; the pending exception tells them
        // apart.
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            break;
        }
        object result = replace(item);
        // The field is read again for the store, while the iteration stays on the sequence fetched
        // at the start.
        check(PySequence_SetItem(attr(self, field).ptr(), i, result.ptr()));
        then(result);
    }
}

void analyse_statements(handle self, handle env, handle defaults) {
    replace_items(
        self, S(strs::stats), [&](handle stat) { return analysed(stat, env); },
        [&](handle stat) {
            // This runs after the analysed statement is stored. The dispatcher is recognised by
            // identity, not by type, since it is a function node too.
            if (check(PyObject_IsInstance(stat.ptr(), global(S(strs::FuncDefNode)).ptr())) &&
                !stat.is(attr(self, S(strs::py_func))))
                share_defaults(stat, env, defaults);
        });
}

void make_defaults_tuple(handle self, handle env, handle defaults) {
    py::list clones;
    // Arguments without a default drop out: [None, x, y] gives a tuple of two, so tuple index and
    // argument index can differ.
    for (handle value : defaults)
        if (truth(value)) clones.append(call(global(S(strs::CloneNode)), value));
    set_attr(self, S(strs::defaults_tuple), global(S(strs::TupleNode))(attr(self, S(strs::pos)), "args"_a = clones));
    // The elements were analysed in analyse_defaults, so the children are skipped.
    object typed = attr(attr(self, S(strs::defaults_tuple)), S(strs::analyse_types))(env, "skip_children"_a = true);
    set_attr(self, S(strs::defaults_tuple), call_method(typed, S(strs::coerce_to_pyobject), env));
    // The proxy goes on after the coercion; the clones made below then refer to the finished
    // Python tuple.
    set_attr(self, S(strs::defaults_tuple), call(global(S(strs::ProxyNode)), attr(self, S(strs::defaults_tuple))));
    set_attr(attr(attr(self, S(strs::resulting_fused_function)), S(strs::arg)), S(strs::defaults_tuple),
             call(global(S(strs::CloneNode)), attr(self, S(strs::defaults_tuple))));

    replace_items(
        self, S(strs::specialized_pycfuncs), [&](handle function) { return call_method(function, S(strs::analyse_types), env); },
        [&](handle function) {
            set_attr(function, S(strs::defaults_tuple), call(global(S(strs::CloneNode)), attr(self, S(strs::defaults_tuple))));
        });
}

object analyse_expressions(handle self, handle env) {
    declare_complex_types(self, env);
    if (truth(attr(self, S(strs::py_func)))) {
        for (handle field : {S(strs::__signatures__), S(strs::py_func), S(strs::resulting_fused_function),
                             S(strs::fused_func_assignment)})
            analyse_field(self, field, env);
    }
    py::list defaults;
    // Stored while still empty: the node and the calls below share this one list, which code
    // generation reads later.
    set_attr(self, S(strs::defaults), defaults);
    analyse_defaults(self, env, defaults);
    analyse_statements(self, env, defaults);
    if (truth(attr(self, S(strs::py_func)))) make_defaults_tuple(self, env, defaults);
    return borrow(self.ptr());
}

}  // namespace

void add_analysis_methods(ClassBuilder& cb) { cb.method("analyse_expressions(self, env)", analyse_expressions); }

}  // namespace tarnis::merrow
