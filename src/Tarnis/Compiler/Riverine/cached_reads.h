// obj.<id> and bool(obj.<id>) for the attributes of tree nodes, entries and records read on every node or
// record: one cache per name (tarnis/instance_attrs.h), so only names read off one or two types in turn use them.
#pragma once

#include "module_strings.h"
#include "tarnis/instance_attrs.h"

namespace tarnis::riverine {

template <strs::Id id>
py::object attr_of(py::handle obj) {
    static tarnis::AttrCache cache;
    return tarnis::cached_attr(cache, obj, S(id));
}
template <strs::Id id>
bool flag_of(py::handle obj) {
    static tarnis::AttrCache cache;
    return tarnis::cached_truth(cache, obj, S(id));
}

}  // namespace tarnis::riverine
