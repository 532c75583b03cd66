// The defaults record and the six scope record types that hold closures and generator state.
#include "kitbag.h"

namespace kitbag {

void create_record_types(Module& m) {
    Private& p = priv();
    {
        tarnis::TypeBuilder<DefaultsRecord> t(m, "__ovx_defaults");
        t.gc_fields(&DefaultsRecord::default_value);
        t.immutable();
        p.defaults_type = t.create(false);
    }
    {
        tarnis::TypeBuilder<TryFinallyScope> t(m, "__ovx_scope_struct__try_finally_contextmanager");
        t.gc_fields(&TryFinallyScope::gen_func);
        t.immutable();
        p.scope_try_finally = t.create(false);
    }
    {
        using S_ = FindCacheAttributesScope;
        tarnis::TypeBuilder<S_> t(m, "__ovx_scope_struct_1__find_cache_attributes");
        t.gc_fields(&S_::attr_name, &S_::match, &S_::obj, &S_::saved_iterator);
        t.immutable();
        p.scope_find_cache_attributes = t.create(false);
    }
    {
        tarnis::TypeBuilder<CachedMethodScope> t(m, "__ovx_scope_struct_2_cached_method");
        t.gc_fields(&CachedMethodScope::cache_name, &CachedMethodScope::f);
        t.immutable();
        p.scope_cached_method = t.create(false);
    }
    {
        using S_ = CapturedFdScope;
        tarnis::TypeBuilder<S_> t(m, "__ovx_scope_struct_3_captured_fd");
        t.gc_fields(&S_::encoding, &S_::get_output, &S_::orig_stream, &S_::read_output, &S_::stream, &S_::temp_file,
                    &S_::saved_exit, &S_::saved_exc_type, &S_::saved_exc_value, &S_::saved_exc_traceback);
        t.immutable();
        p.scope_captured_fd = t.create(false);
    }
    {
        using S_ = SetDedupScope;
        tarnis::TypeBuilder<S_> t(m, "__ovx_scope_struct_4_set_dedup");
        t.gc_fields(&S_::it, &S_::item, &S_::seen, &S_::saved_iterator);
        t.immutable();
        p.scope_set_dedup = t.create(false);
    }
    {
        tarnis::TypeBuilder<AddMetaclassScope> t(m, "__ovx_scope_struct_5_add_metaclass");
        t.gc_fields(&AddMetaclassScope::metaclass);
        t.immutable();
        p.scope_add_metaclass = t.create(false);
    }
}

}  // namespace kitbag
