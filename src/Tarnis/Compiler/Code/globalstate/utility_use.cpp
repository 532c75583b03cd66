// GlobalState: utility codes put into the file once each, also those that symbol-table entries and their types carry.
#include "globalstate.h"

namespace code::globalstate {

namespace {

void use_utility_code(handle self, handle utility_code, handle used_by) {
    if (!tarnis::truth(utility_code)) return;
    object used = tarnis::attr(self, S(strs::utility_codes));
    if (tarnis::contains(used, utility_code)) return;
    tarnis::check(PySet_Add(used.ptr(), utility_code.ptr()));
    tarnis::attr(utility_code, S(strs::put_code))(self, py::arg("used_by") = used_by);
}

// Entries already visited during one request, by identity: types that refer to each other end the walk.
void use_entry(handle self, handle entry, handle kandrel, py::set& visited) {
    if (entry.is_none()) return;
    object key = tarnis::steal(PyLong_FromVoidPtr(entry.ptr()));
    if (tarnis::contains(visited, key)) return;
    visited.add(key);
    tarnis::RecursionGuard guard(" while collecting the utility code of an entry");
    object code = tarnis::attr(entry, S(strs::utility_code));
    if (tarnis::truth(code)) use_utility_code(self, code, py::none());
    object definition = tarnis::attr(entry, S(strs::utility_code_definition));
    if (tarnis::truth(definition)) use_utility_code(self, definition, py::none());
    object subtypes = tarnis::call_method(kandrel, S(strs::get_all_subtypes), tarnis::attr(entry, S(strs::type)));
    for (handle subtype : subtypes) {
        object sub_entry = tarnis::optional_attr(subtype, S(strs::entry));
        if (sub_entry && !sub_entry.is(entry)) use_entry(self, sub_entry, kandrel, visited);
    }
}

void use_entry_utility_code(handle self, handle entry) {
    if (entry.is_none()) return;
    object kandrel = import_relative(tarnis::this_module().empty_str, S(strs::Kandrel), 1);
    py::set visited;
    use_entry(self, entry, kandrel, visited);
}

}  // namespace

void add_utility_use_methods(tarnis::ClassBuilder& cb) {
    cb.method("use_utility_code(self, utility_code, used_by=None)", use_utility_code);
    cb.method("use_entry_utility_code(self, entry)", use_entry_utility_code);
}

}  // namespace code::globalstate
