// Ordinary classes: base resolution, metaclass choice, namespace and the __class__ cell.
#include "tarnis/classes.h"

#include "tarnis/errors.h"

namespace tarnis {

namespace {

// types.resolve_bases: replaces bases that define __mro_entries__.
py::object resolve_bases(py::tuple bases, bool& changed) {
    changed = false;
    py::list out;
    for (py::handle b : bases) {
        if (PyType_Check(b.ptr())) {
            out.append(b);
            continue;
        }
        PyObject* meth = nullptr;
        if (PyObject_GetOptionalAttrString(b.ptr(), "__mro_entries__", &meth) < 0) throw_error();
        if (!meth) {
            out.append(b);
            continue;
        }
        py::object m = steal(meth);
        py::object entries = m(bases);
        if (!PyTuple_Check(entries.ptr())) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        for (py::handle e : entries) out.append(e);
        changed = true;
    }
    return steal(PyList_AsTuple(out.ptr()));
}

// The most derived metaclass of the bases, as the class statement picks it.
py::object calculate_meta(py::handle meta, py::handle bases) {
    PyTypeObject* winner = reinterpret_cast<PyTypeObject*>(meta.ptr());
    for (py::handle b : bases) {
        PyTypeObject* t = Py_TYPE(b.ptr());
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return borrow(reinterpret_cast<PyObject*>(winner));
}

}  // namespace

std::string Module::function_name(const char* signature) {
    std::string s(signature);
    size_t open = s.find('(');
    std::string n = s.substr(0, open);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n;
}

ClassBuilder::ClassBuilder(Module& m, const char* name, py::tuple bases, const char* doc, py::dict keywords)
    : module_(m), name_(name), qualname_(name), orig_bases_(bases), keywords_(keywords) {
    bool changed = false;
    bases_ = resolve_bases(bases, changed);
    py::object meta;
    if (keywords_.contains("metaclass")) {
        meta = keywords_["metaclass"];
        PyDict_DelItemString(keywords_.ptr(), "metaclass");
    } else {
        meta = PyTuple_GET_SIZE(bases_.ptr()) ? borrow(reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases_.ptr(), 0))))
                                             : borrow(reinterpret_cast<PyObject*>(&PyType_Type));
    }
    if (PyType_Check(meta.ptr())) meta = calculate_meta(meta, bases_);
    meta_ = meta;
    PyObject* prepare = nullptr;
    if (PyObject_GetOptionalAttrString(meta_.ptr(), "__prepare__", &prepare) < 0) throw_error();
    if (prepare) {
        py::object p = steal(prepare);
        py::object args = steal(PyTuple_Pack(2, py::str(name_).ptr(), bases_.ptr()));
        ns_ = steal(PyObject_Call(p.ptr(), args.ptr(), keywords_.ptr()));
    } else {
        ns_ = py::dict();
    }
    ns_[py::str("__module__")] = m.name;
    ns_[py::str("__qualname__")] = py::str(qualname_);
    if (doc) ns_[py::str("__doc__")] = py::str(doc);
    if (changed) ns_[py::str("__orig_bases__")] = orig_bases_;
    cell_ = steal(PyCell_New(nullptr));
}

ClassBuilder& ClassBuilder::attr(const std::string& name, py::handle value) {
    check(PyObject_SetItem(ns_.ptr(), py::str(name).ptr(), value.ptr()));
    return *this;
}

py::object ClassBuilder::create(bool bind_attribute) {
    ns_[py::str("__classcell__")] = cell_;
    py::object args = steal(PyTuple_Pack(3, py::str(name_).ptr(), bases_.ptr(), ns_.ptr()));
    py::object cls = steal(PyObject_Call(meta_.ptr(), args.ptr(), keywords_.ptr()));
    if (bind_attribute) module_.set(name_.c_str(), cls);
    return cls;
}

py::object super_of(py::handle class_cell, py::handle self) {
    PyObject* cls = PyCell_Get(class_cell.ptr());
    if (!cls) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
        throw_error();
    }
    py::object c = steal(cls);
    return steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), c.ptr(), self.ptr(), nullptr));
}

}  // namespace tarnis
