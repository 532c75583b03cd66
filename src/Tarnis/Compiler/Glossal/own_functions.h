// The function objects Glossal made for the functions whose results other modules give without calling them
// while those functions stand where Glossal put them.  Glossal leaves them, as a capsule named by the signature
// below, in the process-wide tarnis_runtime module under own_functions_key, so that a reader recognises each one by
// the object itself (a function of another module renamed the same way is not Glossal's).  A reader that finds
// nothing there (or another object) calls the functions.
#pragma once

#include <Python.h>

namespace tarnis::glossal {

struct OwnFunctions {
    PyObject* escape_byte_string = nullptr;  // strong references, for the life of the process
    PyObject* utf8encode = nullptr;          // EncodedString.utf8encode
    PyObject* is_unicode = nullptr;          // the getter of the EncodedString.is_unicode property
};

inline constexpr const char* own_functions_signature = "struct tarnis::glossal::OwnFunctions *";
inline constexpr const char* own_functions_key = "_Tarnis_Compiler_Glossal_own_functions";

}  // namespace tarnis::glossal
