// FusedCFuncDefNode: the dispatcher's cases that match a NumPy dtype against each buffer specialisation.
#include "Merrow/dispatch_methods.h"
#include "Merrow/generated_source.h"

namespace tarnis::merrow {

namespace {

bool flag(handle obj, handle name) { return truth(attr(obj, name)); }

}  // namespace

object buffer_check_numpy_dtype(handle self, handle ovx_code, handle specialized_buffer_types, handle pythran_types) {
    call_method(self, S(strs::_buffer_check_numpy_dtype_setup_cases), ovx_code);
    object types = steal(PyNumber_Add(pythran_types.ptr(), specialized_buffer_types.ptr()));
    for (handle final_type : types) {
        bool is_pythran = flag(final_type, S(strs::is_pythran_expr));
        object buffer_type = is_pythran ? attr(final_type, S(strs::org_buffer)) : borrow(final_type.ptr());
        object dtype = attr(buffer_type, S(strs::dtype));
        std::string size_test = text_of(call_method(self, S(strs::_sizeof_dtype), dtype)) + " == itemsize";
        object name = call_method(self, S(strs::_dtype_name), dtype);
        const std::pair<bool, object> categories[] = {
            {flag(dtype, S(strs::is_int)), named_point(ovx_code, S(strs::dtype_int))},
            {flag(dtype, S(strs::is_float)), named_point(ovx_code, S(strs::dtype_float))},
            {flag(dtype, S(strs::is_complex)), named_point(ovx_code, S(strs::dtype_complex))},
        };
        for (const auto& [applies, writer] : categories) {
            if (!applies) continue;
            std::string condition = size_test + " and (<Py_ssize_t>arg.ndim) == " +
                                    decimal_text(attr(buffer_type, S(strs::ndim)), "dimension count");
            if (flag(dtype, S(strs::is_int)))
                condition += " and not (" + identifier_text(name, "dtype name") + "_is_signed ^ dtype_signed)";
            if (is_pythran) condition += " and arg_is_pythran_compatible";
            std::string signature =
                literal_text(attr(final_type, S(strs::specialization_string)), "signature string");
            with_indenter(writer, "if " + condition + ":", [&] { putln(writer, "return '" + signature + "'"); });
        }
    }
    return py::none();
}

}  // namespace tarnis::merrow
