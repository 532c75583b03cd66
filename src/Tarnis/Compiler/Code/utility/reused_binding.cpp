// A class method whose binding to a class hands out one bound-method object again while nobody
// else holds it, so that a call such as `UtilityCode.load_cached(name, file)` makes no new object.
// A bound method that only this class method refers to (and no weak reference) cannot be told
// from a fresh one: it is rebound to the class asked for.  Anything else gets a fresh binding.
#include "utility.h"

#include <structmember.h>

#include <utility>

namespace code {

namespace {

struct Reused {
    PyObject* method;  // strong reference; null until the first binding
};

Py_ssize_t callable_offset = -1;  // where classmethod keeps its callable (its __func__ member)
Py_ssize_t reused_offset = -1;    // where the subclass keeps its Reused

Reused* reused(PyObject* self) { return reinterpret_cast<Reused*>(reinterpret_cast<char*>(self) + reused_offset); }

PyObject* reused_get(PyObject* self, PyObject* obj, PyObject* type) {
    if (!type) type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    PyObject* callable = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + callable_offset);
    Reused* r = reused(self);
    if (PyObject* m = r->method; m && callable && Py_REFCNT(m) == 1) {
        auto* bound = reinterpret_cast<PyMethodObject*>(m);
        if (bound->im_func == callable && !bound->im_weakreflist) {
            Py_INCREF(m);  // first: code run by the release below cannot take it too
            if (bound->im_self != type) {
                PyObject* old = bound->im_self;
                bound->im_self = Py_NewRef(type);
                Py_DECREF(old);
            }
            return m;
        }
    }
    PyObject* fresh = PyClassMethod_Type.tp_descr_get(self, obj, type);
    if (fresh && Py_IS_TYPE(fresh, &PyMethod_Type)) Py_XSETREF(r->method, Py_NewRef(fresh));
    return fresh;
}

int reused_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reused(self)->method);
    return PyClassMethod_Type.tp_traverse(self, visit, arg);
}

int reused_clear(PyObject* self) {
    Py_CLEAR(reused(self)->method);
    return PyClassMethod_Type.tp_clear(self);
}

void reused_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject* method = std::exchange(reused(self)->method, nullptr);
    PyClassMethod_Type.tp_dealloc(self);
    Py_DECREF(type);
    Py_XDECREF(method);
}

// The offset of classmethod's callable, read from its __func__ member; -1 when it is no plain member.
Py_ssize_t find_callable_offset() {
    object member = tarnis::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyClassMethod_Type), "__func__"));
    if (!Py_IS_TYPE(member.ptr(), &PyMemberDescr_Type)) return -1;
    const PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(member.ptr())->d_member;
    return def->type == Py_T_OBJECT_EX || def->type == _Py_T_OBJECT ? def->offset : -1;
}

}  // namespace

object reused_binding_class_method(handle callable) {
#ifndef Py_GIL_DISABLED
    static PyTypeObject* type = [] {
        callable_offset = find_callable_offset();
        if (callable_offset < 0) return static_cast<PyTypeObject*>(nullptr);
        static PyType_Slot slots[] = {{Py_tp_descr_get, reinterpret_cast<void*>(reused_get)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(reused_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(reused_clear)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(reused_dealloc)},
                                      {0, nullptr}};
        static PyType_Spec spec = {"Tarnis.Compiler.Code.classmethod", -static_cast<int>(sizeof(Reused)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, slots};
        return reinterpret_cast<PyTypeObject*>(tarnis::steal(PyType_FromSpecWithBases(
                                                   &spec, reinterpret_cast<PyObject*>(&PyClassMethod_Type)))
                                                   .release()
                                                   .ptr());
    }();
    if (type) {
        object made = tarnis::steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(type), callable.ptr()));
        reused_offset = static_cast<char*>(PyObject_GetTypeData(made.ptr(), type)) - reinterpret_cast<char*>(made.ptr());
        return made;
    }
#endif
    return tarnis::steal(PyClassMethod_New(callable.ptr()));
}

}  // namespace code
