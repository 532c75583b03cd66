// Closure and generator records of the module's nested functions and generators.
#pragma once

#include "code.h"

namespace code {

// funccontext_property: the getter and setter read both fields.
struct FunccontextScope : tarnis::ObjectBase {
    object attribute_of, name;
};

// CCodeWriter.label_interceptor while it runs.
struct LabelInterceptorScope : tarnis::ObjectBase {
    object self, new_labels, orig_labels, skip_to_label, pos, trace;
    object pairs, new_label, orig_label;
};

// OvxCodeWriter.indenter while its block runs.
struct IndenterScope : tarnis::ObjectBase {
    object self, line;
};

template <class T>
T* scope_of(handle closure) {
    return reinterpret_cast<T*>(closure.ptr());
}

}  // namespace code
