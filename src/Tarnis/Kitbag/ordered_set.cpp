// OrderedSet: an ordinary class whose elements iterate in the order of their first addition.
#include "kitbag.h"

#include "tarnis/classes.h"

namespace kitbag {

namespace {

void init(handle self, handle elements) {
    tarnis::set_attr(self, S(strs::_list), py::list());
    tarnis::set_attr(self, S(strs::_set), tarnis::steal(PySet_New(nullptr)));
    tarnis::call_method(self, S(strs::update), elements);
}

object iter(handle self) {
    object items = tarnis::attr(self, S(strs::_list));
    return tarnis::steal(PyObject_GetIter(items.ptr()));
}

void update(handle self, handle elements) {
    object it = tarnis::steal(PyObject_GetIter(elements.ptr()));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        object element = tarnis::steal(e);
        tarnis::call_method(self, S(strs::add), element);
    }
    if (PyErr_Occurred()) tarnis::throw_error();
}

void add(handle self, handle e) {
    object set = tarnis::attr(self, S(strs::_set));
    if (contains(set, e)) return;
    object items = tarnis::attr(self, S(strs::_list));
    if (PyList_CheckExact(items.ptr())) tarnis::check(PyList_Append(items.ptr(), e.ptr()));
    else tarnis::call_method(items, S(strs::append), e);
    if (PySet_CheckExact(set.ptr())) tarnis::check(PySet_Add(set.ptr(), e.ptr()));
    else tarnis::call_method(set, S(strs::add), e);
}

bool non_empty(handle self) {
    return truth(tarnis::attr(self, S(strs::_set)));
}

}  // namespace

void bind_ordered_set(Module& m) {
    tarnis::ClassBuilder cb(m, "OrderedSet");
    cb.method("__init__(self, elements=())", init)
        .method("__iter__(self, /)", iter)
        .method("update(self, elements)", update)
        .method("add(self, e)", add);
    object bool_method = m.function("__bool__(self, /)", "OrderedSet.", [](handle self) { return py::bool_(non_empty(self)); },
                                    nullptr, cb.class_cell());
    cb.attr("__bool__", bool_method);
    cb.attr("__nonzero__", bool_method);
    cb.create();
}

}  // namespace kitbag
