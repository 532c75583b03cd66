// FusedCFuncDefNode: the dispatcher takes the function's identity, and the table of specialisations.
#include "Merrow/merrow.h"

namespace tarnis::merrow {

using py::literals::operator""_a;

namespace {

// Makes the dispatcher stand in for the fused function and builds the table from signature strings
// to specialised function objects. update_fused_defnode_entry copies the original's identity onto
// the dispatcher's entry, puts that entry into the scope, gathers the def nodes of the copies and
// hands them to synthesize_defnodes. That method fills __signatures__ and specialized_pycfuncs.
// Each step depends on whether the source was a def function: then the copies are def nodes
// themselves, otherwise their py_func is used.
bool source_is_def(handle self) {
    return check(PyObject_IsInstance(attr(self, S(strs::node)).ptr(), global(S(strs::DefNode)).ptr())) != 0;
}
object sarkelin(handle name) { return attr(global(S(strs::Sarkelin)), name); }


object update_fused_defnode_entry(handle self, handle env) {
    object entry = attr(attr(self, S(strs::py_func)), S(strs::entry));
    // The name has to be copied before the scope is changed below, because entry.name is the key
    // used there.
    for (handle name : {S(strs::name), S(strs::pos), S(strs::cname), S(strs::func_cname), S(strs::pyfunc_cname),
                        S(strs::pymethdef_cname), S(strs::doc), S(strs::doc_cname), S(strs::is_member),
                        S(strs::scope)})
        set_attr(entry, name, attr(attr(attr(self, S(strs::orig_py_func)), S(strs::entry)), name));
    object orig_py_func = attr(self, S(strs::orig_py_func));
    set_attr(attr(self, S(strs::py_func)), S(strs::name), attr(orig_py_func, S(strs::name)));
    set_attr(attr(self, S(strs::py_func)), S(strs::doc), attr(attr(self, S(strs::orig_py_func)), S(strs::doc)));
    object entries = attr(env, S(strs::entries));
    // The None default lets pop succeed when the scope has no such key.
    call_method(entries, S(strs::pop), S(strs::__ovx_fused_cpdef), py::none());
    bool is_def = source_is_def(self);
    // A def function's name is bound to the dispatcher's entry outright. Otherwise the declared C
    // entry stays in the scope and the dispatcher's entry hangs on its as_variable; a name missing
    // from the scope raises here.
    if (is_def) {
        check(PyObject_SetItem(attr(env, S(strs::entries)).ptr(), attr(entry, S(strs::name)).ptr(), entry.ptr()));
    } else {
        object declared = steal(PyObject_GetItem(attr(env, S(strs::entries)).ptr(), attr(entry, S(strs::name)).ptr()));
        set_attr(declared, S(strs::as_variable), entry);
    }
    call_method(attr(env, S(strs::pyfunc_entries)), S(strs::append), entry);
    set_attr(attr(attr(self, S(strs::py_func)), S(strs::entry)), S(strs::fused_cfunction), self);

    py::list def_nodes;
    for (handle node : attr(self, S(strs::nodes))) {
        if (source_is_def(self)) {
            def_nodes.append(node);
        } else {
            def_nodes.append(attr(node, S(strs::py_func)));
            // Each copy's C entry also points to the one dispatcher entry, as the declared entry
            // does above.
            set_attr(attr(node, S(strs::entry)), S(strs::as_variable), entry);
        }
    }
    // Called by name on self, so an override of synthesize_defnodes is honoured.
    call_method(self, S(strs::synthesize_defnodes), def_nodes);
    return py::none();
}

object synthesize_defnodes(handle self, handle nodes) {
    for (handle node : nodes) {
        object signature = attr(attr(node, S(strs::entry)), S(strs::signature));
        // NO is read from the signature's own FastcallUsed. This loop finishes for every node
        // before the function-object nodes are made from them.
        set_attr(signature, S(strs::use_fastcall), attr(attr(signature, S(strs::FastcallUsed)), S(strs::NO)));
    }
    object encoded_string = attr(global(S(strs::Glossal)), S(strs::EncodedString));
    py::list signatures;
    // Signatures, keys and values are built in the order of nodes, and the zips below pair them by
    // position alone; a changed order in one list would send a signature to the wrong copy.
    for (handle node : nodes) signatures.append(call(encoded_string, attr(node, S(strs::specialized_signature_string))));
    py::list keys;
    object unicode_node = sarkelin(S(strs::UnicodeNode));
    for (handle pair : call(priv().zip, nodes, signatures)) {
        PyObject* items[2];
        object held = unpack_sequence(pair, 2, items);
        keys.append(unicode_node(attr(borrow(items[0]), S(strs::pos)), "value"_a = borrow(items[1])));
    }
    py::list values;
    object from_defnode = attr(sarkelin(S(strs::PyCFunctionNode)), S(strs::from_defnode));
    for (handle node : nodes) values.append(from_defnode(node, "binding"_a = true));

    object pairs = call(priv().zip, keys, values);
    set_attr(self, S(strs::__signatures__),
             call(attr(sarkelin(S(strs::DictNode)), S(strs::from_pairs)), attr(self, S(strs::pos)), pairs));
    // The same node objects sit in this list and in the __signatures__ dictionary, so the marks
    // set in the next loop show in both.
    set_attr(self, S(strs::specialized_pycfuncs), values);
    for (handle value : values) set_attr(value, S(strs::is_specialization), py::bool_(true));
    // The dispatcher's code object is made from the first copy, so nodes must not be empty: index
    // 0 would raise.
    object first = steal(PySequence_GetItem(nodes.ptr(), 0));
    set_attr(attr(self, S(strs::py_func)), S(strs::code_object), call(global(S(strs::CodeObjectNode)), first));
    return py::none();
}

object attach_fused_py_funcs(handle self) {
    for (handle node : attr(self, S(strs::nodes))) {
        // The back link to the dispatcher goes on the def node of each copy: the copy itself for a
        // def function, its py_func otherwise.
        if (source_is_def(self))
            set_attr(node, S(strs::fused_py_func), attr(self, S(strs::py_func)));
        else
            set_attr(attr(node, S(strs::py_func)), S(strs::fused_py_func), attr(self, S(strs::py_func)));
    }
    return py::none();
}

}  // namespace

void add_fused_function_methods(ClassBuilder& cb) {
    cb.method("attach_fused_py_funcs(self)", attach_fused_py_funcs)
        .method("update_fused_defnode_entry(self, env)", update_fused_defnode_entry)
        .method("synthesize_defnodes(self, nodes)", synthesize_defnodes);
}

}  // namespace tarnis::merrow
