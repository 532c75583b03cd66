// FusedCFuncDefNode: the dispatcher's cases that match a NumPy dtype against each buffer specialisation.
#include "Merrow/dispatch_methods.h"
#include "Merrow/generated_source.h"

namespace tarnis::merrow {

// Writes the dispatcher's test of a NumPy dtype: for each specialised buffer type, an "if" line on
// item size and dimension count, with a "return" of that type's signature string under it. The
// set-up cases are written first, and the insertion points for int, float and complex are then
// looked up in the same writer. The helpers are called by name on self, so overrides of them
// count.
object buffer_check_numpy_dtype(handle self, handle ovx_code, handle specialized_buffer_types, handle pythran_types) {
    OwnMethods& own = priv().own;
    by_name(own.buffer_check_numpy_dtype_setup_cases, self, S(strs::_buffer_check_numpy_dtype_setup_cases),
            buffer_check_numpy_dtype_setup_cases, ovx_code);
    object types = steal(PyNumber_Add(pythran_types.ptr(), specialized_buffer_types.ptr()));
    for (handle final_type : types) {
        bool is_pythran = flag_of<strs::is_pythran_expr>(final_type);
        // A Pythran type takes its dtype and dimension count from org_buffer, while the signature
        // string below still comes from final_type.
        object buffer_type = is_pythran ? attr_of<strs::org_buffer>(final_type) : borrow(final_type.ptr());
        object dtype = attr_of<strs::dtype>(buffer_type);
        std::string size_test =
            text_of(by_name(own.sizeof_dtype, self, S(strs::_sizeof_dtype), sizeof_dtype, handle(dtype))) +
            " == itemsize";
        object name = by_name(own.dtype_name, self, S(strs::_dtype_name), dtype_name, handle(dtype));
        const std::pair<bool, object> categories[] = {
            {flag_of<strs::is_int>(dtype), named_point(ovx_code, S(strs::dtype_int))},
            {flag_of<strs::is_float>(dtype), named_point(ovx_code, S(strs::dtype_float))},
            {flag_of<strs::is_complex>(dtype), named_point(ovx_code, S(strs::dtype_complex))},
        };
        for (const auto& [applies, writer] : categories) {
            if (!applies) continue;
            std::string condition = size_test + " and (<Py_ssize_t>arg.ndim) == " +
                                    decimal_text(attr_of<strs::ndim>(buffer_type), "dimension count");
            // Item size cannot tell signed from unsigned integers, so their signs are compared
            // too: equal signs give 0 from the XOR and match, 1 ^ 0 gives 1 and rejects.
            if (flag_of<strs::is_int>(dtype))
                condition += " and not (" + identifier_text(name, "dtype name") + "_is_signed ^ dtype_signed)";
            if (is_pythran) condition += " and arg_is_pythran_compatible";
            std::string signature =
                literal_text(attr_of<strs::specialization_string>(final_type), "signature string");
            with_indenter(writer, "if " + condition + ":", [&] { putln(writer, "return '" + signature + "'"); });
        }
    }
    return py::none();
}

}  // namespace tarnis::merrow
