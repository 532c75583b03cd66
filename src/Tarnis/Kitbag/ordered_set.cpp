// OrderedSet: an ordinary class whose elements iterate in the order of their first addition.
#include "kitbag.h"

#include "tarnis/classes.h"

namespace kitbag {

namespace {

void init(handle self, handle elements) {
    tarnis::check(PyObject_SetAttr(self.ptr(), S(strs::_list).ptr(), py::list().ptr()));
    tarnis::check(PyObject_SetAttr(self.ptr(), S(strs::_set).ptr(), tarnis::steal(PySet_New(nullptr)).ptr()));
    tarnis::steal(PyObject_CallMethodOneArg(self.ptr(), S(strs::update).ptr(), elements.ptr()));
}

object iter(handle self) {
    object items = tarnis::steal(PyObject_GetAttr(self.ptr(), S(strs::_list).ptr()));
    return tarnis::steal(PyObject_GetIter(items.ptr()));
}

void update(handle self, handle elements) {
    object it = tarnis::steal(PyObject_GetIter(elements.ptr()));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        object element = tarnis::steal(e);
        tarnis::steal(PyObject_CallMethodOneArg(self.ptr(), S(strs::add).ptr(), element.ptr()));
    }
    if (PyErr_Occurred()) tarnis::throw_error();
}

void add(handle self, handle e) {
    object set = tarnis::steal(PyObject_GetAttr(self.ptr(), S(strs::_set).ptr()));
    if (contains(set, e)) return;
    object items = tarnis::steal(PyObject_GetAttr(self.ptr(), S(strs::_list).ptr()));
    if (PyList_CheckExact(items.ptr())) tarnis::check(PyList_Append(items.ptr(), e.ptr()));
    else tarnis::steal(PyObject_CallMethodOneArg(items.ptr(), S(strs::append).ptr(), e.ptr()));
    if (PySet_CheckExact(set.ptr())) tarnis::check(PySet_Add(set.ptr(), e.ptr()));
    else tarnis::steal(PyObject_CallMethodOneArg(set.ptr(), S(strs::add).ptr(), e.ptr()));
}

bool non_empty(handle self) {
    object set = tarnis::steal(PyObject_GetAttr(self.ptr(), S(strs::_set).ptr()));
    return truthy(set);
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
