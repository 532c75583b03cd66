// obj.<id> and bool(obj.<id>) with one cached read (tarnis/instance_attrs.h) per name, for a module's
// attributes read on every call or node; the ids are the including module's own (module_strings.h).
// One cache per name, so they suit names read off one or two types in turn.
#pragma once

#include "module_strings.h"
#include "tarnis/instance_attrs.h"

namespace tarnis {

template <strs::Id id>
py::object attr_of(py::handle obj) {
    static AttrCache cache;
    return cached_attr(cache, obj, S(id));
}
template <strs::Id id>
bool flag_of(py::handle obj) {
    static AttrCache cache;
    return cached_truth(cache, obj, S(id));
}

}  // namespace tarnis
