// TemplateError, the continue/break signals, bunch and the Empty value.
#include "quillet.h"

namespace quillet {

namespace {

handle exception_base() { return handle(PyExc_Exception); }

object template_error_str(handle self) {
    object msg = tarnis::steal(PyUnicode_Join(S(strs::space).ptr(), tarnis::attr(self, S(strs::args)).ptr()));
    object position = tarnis::attr(self, S(strs::position));
    if (tarnis::truth(position)) {
        object line = tarnis::steal(PySequence_GetItem(position.ptr(), 0));
        object column = tarnis::steal(PySequence_GetItem(position.ptr(), 1));
        msg = percent("%s at line %s column %s", tuple_of({msg, line, column}));
    }
    object name = tarnis::attr(self, S(strs::name));
    if (tarnis::truth(name)) msg = tarnis::steal(PyNumber_InPlaceAdd(msg.ptr(), percent(" in %s", name).ptr()));
    return msg;
}

}  // namespace

void bind_exceptions(Module& m) {
    {
        tarnis::ClassBuilder cb(m, "TemplateError", py::make_tuple(exception_base()),
                                "Exception raised while parsing a template\n    ");
        cb.method("__init__(self, message, position, name=None)", [](handle self, handle message, handle position,
                                                                      handle name) {
            // Exception's __new__ has already put the positional constructor arguments into args;
            // this call cuts args back to the message alone. Without it the join in __str__ would
            // meet the position tuple and raise TypeError.
            tarnis::attr(exception_base(), S(strs::__init__))(self, message);
            tarnis::set_attr(self, S(strs::position), position);
            tarnis::set_attr(self, S(strs::name), name);
        });
        cb.method("__str__(self, /)", template_error_str);
        cb.create();
    }
    // Neither signal adds methods or data to Exception, so a handler tells them apart by type.
    tarnis::ClassBuilder(m, "_TemplateContinue", py::make_tuple(exception_base())).create();
    tarnis::ClassBuilder(m, "_TemplateBreak", py::make_tuple(exception_base())).create();
}

namespace {

// dict.__getitem__(self, key): the dictionary's own lookup, __missing__ included.
object dict_getitem(handle self, handle key) {
    // Going straight to dict's slot avoids the __getitem__ that bunch binds below, which would
    // call back into this function without end.
    return tarnis::steal(PyDict_Type.tp_as_mapping->mp_subscript(self.ptr(), key.ptr()));
}

object bunch_getitem(handle self, handle key) {
    if (!tarnis::contains(self, S(strs::default_))) return dict_getitem(self, key);
    try {
        return dict_getitem(self, key);
    } catch (py::error_already_set& e) {
        // A KeyError alone leads to the default entry; the TypeError of an unhashable key, for
        // one, goes on to the caller.
        if (!e.matches(PyExc_KeyError)) throw;
    }
    return dict_getitem(self, S(strs::default_));
}

object bunch_repr(handle self) {
    object class_name = py::str(tarnis::attr(tarnis::attr(self, S(strs::__class__)), S(strs::__name__)));
    object items = tarnis::steal(PySequence_List(tarnis::call_method(self, S(strs::items)).ptr()));
    // Sorting puts the pairs in key order instead of insertion order, so bunch(b=1, a="x") prints
    // as <bunch a='x' b=1>. Keys that cannot be compared with each other make the repr raise.
    tarnis::check(PyList_Sort(items.ptr()));
    py::list pieces;
    for (handle pair : items) {
        object key = tarnis::steal(PySequence_GetItem(pair.ptr(), 0));
        object value = tarnis::steal(PySequence_GetItem(pair.ptr(), 1));
        pieces.append(percent("%s=%r", tuple_of({key, value})));
    }
    object joined = tarnis::steal(PyUnicode_Join(S(strs::space).ptr(), pieces.ptr()));
    return percent("<%s %s>", tuple_of({class_name, joined}));
}

}  // namespace

void bind_bunch(Module& m) {
    tarnis::ClassBuilder cb(m, "bunch", py::make_tuple(handle(reinterpret_cast<PyObject*>(&PyDict_Type))));
    cb.method("__init__(self, **kw)", [](handle self, handle kw) {
        PyObject *key, *value;
        // The loop writes to self and leaves kw alone, as PyDict_Next requires. The writes pass
        // through __setattr__ and so end up as dict items.
        Py_ssize_t at = 0;
        while (PyDict_Next(kw.ptr(), &at, &key, &value)) tarnis::set_attr(self, key, value);
    });
    cb.method("__setattr__(self, name, value)",
              [](handle self, handle name, handle value) { tarnis::check(PyObject_SetItem(self.ptr(), name.ptr(), value.ptr())); });
    // Python turns to __getattr__ after the normal lookup has failed, so dict's own methods hide
    // keys of the same name: with b = bunch(items=1), b.items is the method and b["items"] is 1.
    cb.method("__getattr__(self, name)", [](handle self, handle name) -> object {
        try {
            return tarnis::steal(PyObject_GetItem(self.ptr(), name.ptr()));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
        }
        // Attribute access has to fail with AttributeError, or hasattr and getattr with a fallback
        // would let the KeyError through.
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        tarnis::throw_error();
    });
    cb.method("__getitem__(self, key)", bunch_getitem);
    cb.method("__repr__(self, /)", bunch_repr);
    cb.create();
}

void bind_empty(Module& m) {
    tarnis::ClassBuilder cb(m, "_Empty");
    // Returning self lets a call on the empty value be followed by further calls.
    cb.method("__call__(self, *args, **kw)", [](handle self, handle, handle) { return py::reinterpret_borrow<object>(self); });
    cb.method("__str__(self, /)", [](handle) { return mod().empty_str; });
    cb.method("__repr__(self, /)", [](handle) { return py::reinterpret_borrow<object>(S(strs::Empty)); });
    cb.method("__unicode__(self, /)", [](handle) { return mod().empty_str; });
    cb.method("__iter__(self, /)", [](handle) { return tarnis::steal(PyObject_GetIter(mod().empty_tuple.ptr())); });
    cb.method("__bool__(self, /)", [](handle) { return py::bool_(false); });
    cb.create();
    // The single instance is published first and the class name removed after it; the instance
    // keeps its class alive.
    m.set(S(strs::Empty), m.global(S(strs::_Empty))());
    tarnis::check(PyDict_DelItem(m.dict.ptr(), S(strs::_Empty).ptr()));
}

}  // namespace quillet
