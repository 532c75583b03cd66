// FusedCFuncDefNode: the dispatcher's fetching of one argument and the instance checks of its ordinary types.
#include "Merrow/dispatch_methods.h"
#include "Merrow/generated_source.h"

namespace tarnis::merrow {

namespace {

// The utility section a Code class loads by name, looked up in Code at the time of use.
object load_cached_utility(handle section, handle file) {
    object code = steal(PyImport_ImportModule("Tarnis.Compiler.Code"));
    return call_method(attr(code, S(strs::UtilityCode)), S(strs::load_cached), section, file);
}

}  // namespace

// Writes an if/elif/else chain that leaves the argument in arg, looking at the positional
// arguments first, then the keywords, then the default. For index 1 and name b it starts with "if
// 1 < arg_count:" and "arg = (<tuple>args)[1]".
object unpack_argument(handle, handle ovx_code, handle arg, handle arg_tuple_idx, handle min_positional_args,
                       handle default_idx, handle env) {
    std::string name = identifier_text(attr_of<strs::name>(arg), "argument name");
    std::string idx = decimal_text(arg_tuple_idx, "argument index");
    put_chunk(ovx_code, Chunk()
                            .line(0, "# PROCESSING ARGUMENT " + idx)
                            .line(0, "if " + idx + " < arg_count:")
                            .line(1, "arg = (<tuple>args)[" + idx + "]")
                            .line(0, "elif kwargs is not None and '" + name + "' in <dict>kwargs:")
                            .line(1, "arg = (<dict>kwargs)['" + name + "']")
                            .line(0, "else:"));
    // The chunk ends in an open "else:". Both branches below write one line as its body, and
    // without the indent the generated source would not parse.
    indent(ovx_code);
    if (flag_of<strs::default_>(arg)) {
        putln(ovx_code, "arg = (<tuple>defaults)[" + decimal_text(default_idx, "default index") + "]");
    } else {
        std::string minimum = decimal_text(min_positional_args, "minimum positional argument count");
        // The generated line calls a C helper, so its utility code is registered with env as well.
        object utility = load_cached_utility(S(strs::FusedFunctionArgTypeError), S(strs::Zaptrine_c));
        call_method(env, S(strs::use_utility_code), utility);
        putln(ovx_code, "__Ovx_RaiseFusedFunctionArgTypeError(\"" + name + "\", " + idx + ", " + minimum +
                            ", arg_count)");
    }
    dedent(ovx_code);
    return py::none();
}

object fused_instance_checks(handle, handle normal_types, handle ovx_code, handle) {
    // The tests are written in the order of normal_types and the first match returns, so that
    // order decides when an object is an instance of two types. An empty list writes nothing.
    for (handle specific_type : normal_types) {
        object py_type_name = call_method(specific_type, S(strs::py_type_name));
        std::string type_name = dotted_name_text(py_type_name, "interpreter type name");
        std::string signature = literal_text(attr_of<strs::specialization_string>(specific_type), "signature string");
        put_chunk(ovx_code, Chunk()
                                .line(0, "if isinstance(arg, " + type_name + "):")
                                .line(1, "return '" + signature + "'"));
    }
    return py::none();
}

}  // namespace tarnis::merrow
