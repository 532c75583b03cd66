// The methods of FusedCFuncDefNode that write the dispatcher's source: argument fetching and instance
// checks, buffer and memory-view checks, NumPy dtype cases, and the dispatcher with its type mappers.
#pragma once

#include "Merrow/merrow.h"

namespace tarnis::merrow {

// argument_checks.cpp
object unpack_argument(handle self, handle ovx_code, handle arg, handle arg_tuple_idx, handle min_positional_args,
                       handle default_idx, handle env);
object fused_instance_checks(handle self, handle normal_types, handle ovx_code, handle env);

// buffer_checks.cpp
object dtype_name(handle self, handle dtype);
object dtype_type(handle self, handle dtype);
object sizeof_dtype(handle self, handle dtype);
object buffer_check_numpy_dtype_setup_cases(handle self, handle ovx_code);
object buffer_parse_format_string_check(handle self, handle ovx_code, handle decl_code, handle specialized_type,
                                        handle env);
object buffer_checks(handle self, handle buffer_types, handle pythran_types, handle ovx_code, handle decl_code,
                     handle accept_none, handle env);
object buffer_declarations(handle self, handle ovx_code, handle decl_code, handle all_buffer_types,
                           handle pythran_types);

// dtype_checks.cpp
object buffer_check_numpy_dtype(handle self, handle ovx_code, handle specialized_buffer_types, handle pythran_types);

// dispatch.cpp
object split_fused_types(handle self, handle arg);
object make_fused_cpdef(handle self, handle orig_py_func, handle env, handle is_def);

}  // namespace tarnis::merrow
