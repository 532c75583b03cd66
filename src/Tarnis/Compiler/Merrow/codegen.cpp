// FusedCFuncDefNode: the C code of the specialisations, the shared defaults and the fused function object.
#include "Merrow/merrow.h"

namespace tarnis::merrow {

namespace {

// Writes the C code for a fused function node: the definitions of its specialisations, and the
// execution code that creates the function objects. The shared defaults frame the latter: they are
// evaluated before the statements that read them and released after the last use. In between, the
// signatures object is stored in the fused function object, which is then assigned to its name.
// Steps for the dispatcher are skipped when the node has none.
bool is_function_statement(handle stat) {
    return check(PyObject_IsInstance(stat.ptr(), global(S(strs::FuncDefNode)).ptr())) != 0;
}

// A specialisation gets its definitions when it is used, or with cimport_from_ovx unless it is external.
bool writes_definitions(handle stat, handle options) {
    object entry = attr(stat, S(strs::entry));
    if (truth(attr(entry, S(strs::used)))) return true;
    if (!truth(attr(options, S(strs::cimport_from_ovx)))) return false;
    return !equal(attr(attr(stat, S(strs::entry)), S(strs::visibility)), S(strs::extern_));
}

object generate_function_definitions(handle self, handle env, handle code) {
    if (truth(attr(self, S(strs::py_func)))) {
        // The flag is set before any definition is written, so the dispatcher's own code is
        // generated with it.
        set_attr(attr(self, S(strs::py_func)), S(strs::pymethdef_required), py::bool_(true));
        call_method(attr(self, S(strs::fused_func_assignment)), S(strs::generate_function_definitions), env, code);
    }
    py::list fromlist;
    fromlist.append(S(strs::Traskell));
    // Level 1 makes this a relative import, resolved through the module's dictionary, as in "from
    // . import Traskell".
    object package = steal(PyImport_ImportModuleLevel("", mod().dict.ptr(), nullptr, fromlist.ptr(), 1));
    object options = import_from(package, S(strs::Traskell));
    for (handle stat : attr(self, S(strs::stats))) {
        if (!is_function_statement(stat) || !writes_definitions(stat, options)) continue;
        call_method(code, S(strs::mark_pos), attr(stat, S(strs::pos)));
        call_method(stat, S(strs::generate_function_definitions), env, code);
    }
    return py::none();
}


object generate_execution_code(handle self, handle code) {
    // The values come before the tuple, whose elements are clones of them, and both come before
    // the inherited method runs the statements.
    for (handle value : attr(self, S(strs::defaults)))
        if (!value.is_none()) call_method(value, S(strs::generate_evaluation_code), code);
    if (truth(attr(self, S(strs::py_func))))
        call_method(attr(self, S(strs::defaults_tuple)), S(strs::generate_evaluation_code), code);
    call_method(super_of(priv().class_cell, self), S(strs::generate_execution_code), code);

    if (truth(attr(self, S(strs::__signatures__)))) {
        object signatures = attr(self, S(strs::__signatures__));
        call_method(signatures, S(strs::generate_evaluation_code), code);
        object fused_func = attr(self, S(strs::resulting_fused_function));
        call_method(fused_func, S(strs::generate_evaluation_code), code);
        object function_result = steal(PyObject_Str(call_method(fused_func, S(strs::result)).ptr()));
        object signatures_result = steal(PyObject_Str(call_method(signatures, S(strs::result)).ptr()));
        // With results t2 and t1 the line reads: __Ovx_as_FusedFunctionObject(t2)->__signatures__
        // = t1;
        object line = steal(PyUnicode_FromFormat("__Ovx_as_FusedFunctionObject(%U)->__signatures__ = %U;",
                                                 function_result.ptr(), signatures_result.ptr()));
        call_method(code, S(strs::putln), line);
        // The function object now owns the reference. The temporary is therefore treated as
        // assigned away and not disposed of, which would drop the reference just stored.
        call_method(signatures, S(strs::generate_giveref), code);
        call_method(signatures, S(strs::generate_post_assignment_code), code);
        call_method(signatures, S(strs::free_temps), code);
        // The name is bound after the signatures are in place, so code that looks it up finds a
        // complete object.
        call_method(attr(self, S(strs::fused_func_assignment)), S(strs::generate_execution_code), code);
        call_method(fused_func, S(strs::generate_disposal_code), code);
        call_method(fused_func, S(strs::free_temps), code);
        call_method(attr(self, S(strs::defaults_tuple)), S(strs::generate_disposal_code), code);
        call_method(attr(self, S(strs::defaults_tuple)), S(strs::free_temps), code);
    }
    // Released last, because the copies and the tuple refer to these values through clones.
    for (handle value : attr(self, S(strs::defaults))) {
        if (value.is_none()) continue;
        call_method(value, S(strs::generate_disposal_code), code);
        call_method(value, S(strs::free_temps), code);
    }
    return py::none();
}

object annotate(handle self, handle code) {
    for (handle stat : attr(self, S(strs::stats))) call_method(stat, S(strs::annotate), code);
    return py::none();
}

}  // namespace

void add_codegen_methods(ClassBuilder& cb) {
    cb.method("generate_function_definitions(self, env, code)", generate_function_definitions)
        .method("generate_execution_code(self, code)", generate_execution_code)
        .method("annotate(self, code)", annotate);
}

}  // namespace tarnis::merrow
