// The record types behind the module's closures and generators; they are not bound to any module name.
#include "records.h"

namespace code {

// Creates the three record types in which nested functions and generators keep their variables,
// and stores each in the private module state. Each gc_fields call names all the object fields
// that records.h declares for its record. An object field added there belongs in the matching call
// too, so that the garbage collector can see the reference it holds.
void create_record_types(Module& m) {
    Private& p = priv();
    {
        tarnis::TypeBuilder<FunccontextScope> t(m, "__ovx_scope_struct_0_funccontext_property");
        t.gc_fields(&FunccontextScope::attribute_of, &FunccontextScope::name);
        t.immutable();
        p.funccontext_scope_type = t.create(false);
    }
    {
        tarnis::TypeBuilder<LabelInterceptorScope> t(m, "__ovx_scope_struct_1_label_interceptor");
        t.gc_fields(&LabelInterceptorScope::self, &LabelInterceptorScope::new_labels,
                    &LabelInterceptorScope::orig_labels, &LabelInterceptorScope::skip_to_label,
                    &LabelInterceptorScope::pos, &LabelInterceptorScope::trace, &LabelInterceptorScope::pairs,
                    &LabelInterceptorScope::new_label, &LabelInterceptorScope::orig_label);
        t.immutable();
        p.label_interceptor_scope_type = t.create(false);
    }
    {
        tarnis::TypeBuilder<IndenterScope> t(m, "__ovx_scope_struct_2_indenter");
        t.gc_fields(&IndenterScope::self, &IndenterScope::line);
        t.immutable();
        p.indenter_scope_type = t.create(false);
    }
}

}  // namespace code
