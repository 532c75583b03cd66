// Extension types with fixed C++ fields, C method tables, type import and override look-up.
#pragma once

#include "tarnis/errors.h"
#include "tarnis/module.h"

#include <functional>
#include <new>
#include <string>
#include <vector>

namespace tarnis {

// First member of every extension object.  Objects are built with placement
// new over the interpreter's zeroed allocation, so fields of type py::object
// start out null and C++ members are constructed normally.
struct ObjectBase {
    PyObject ob_base;
};

// How a public object field checks a value on assignment.
using FieldCheck = std::function<void(py::handle)>;
FieldCheck exact_or_none(PyTypeObject* type);  // "Expected %.42s, got %.200s"
FieldCheck instance_or_none(PyTypeObject* type);  // "Cannot convert %.200s to %.200s"

// Size check when importing a type another module defines.
enum class SizeCheck { error_if_smaller, ignore };

// Imports a type from a module: the type check, the size check (smaller is
// ValueError, larger a warning) and a reference kept for the process.
PyTypeObject* import_type(const char* module_name, const char* class_name, size_t expected_size,
                          SizeCheck check = SizeCheck::error_if_smaller);
// The C method table a type publishes under __ovx_vtable__.
void* vtable_of(PyTypeObject* type);
template <class VT>
VT* import_vtable(PyTypeObject* type) {
    return static_cast<VT*>(vtable_of(type));
}
void publish_vtable(PyTypeObject* type, void* table);

// Overridable C-level methods: returns the attribute `name` of self when an
// interpreter-level subclass or the instance overrides the class's own
// function `own`; null when the built-in method applies.
py::object find_override(py::handle self, PyTypeObject* own_type, py::handle name, const FunctionSpec* own);

// Casts self to T after checking it is an instance of type ("Cannot convert").
template <class T>
T* self_as(py::handle self, PyTypeObject* type) {
    if (!Py_IS_TYPE(self.ptr(), type)) expect_instance(self, type, false);
    return reinterpret_cast<T*>(self.ptr());
}

// object.__new__ for a type flagged abstract (it raises the interpreter's TypeError).
PyObject* abstract_new(PyTypeObject* type);

namespace detail {
template <class T>
struct TypeInfo {
    static inline std::vector<py::object T::*> object_fields{};
    static inline PyTypeObject* type = nullptr;
};
template <class T>
struct FieldAccess {
    py::object T::* member;
    FieldCheck check;
};
}  // namespace detail

template <class T>
class TypeBuilder {
public:
    TypeBuilder(Module& m, const char* short_name, const char* doc = nullptr)
        : module_(m), name_(short_name), qualified_(std::string(m.dotted_name()) + "." + short_name) {
        if (doc) doc_ = doc;
        flags_ = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    }

    TypeBuilder& subclassable(bool yes = true) {
        if (yes) flags_ |= Py_TPFLAGS_BASETYPE;
        else flags_ &= ~Py_TPFLAGS_BASETYPE;
        return *this;
    }
    // Setting or deleting an attribute of the type raises the interpreter's TypeError for an immutable
    // type: for a type that cannot be subclassed, whose C functions and table the modules call without
    // looking for an override.  The module's own set-up writes its dictionary with set_class_attr.
    TypeBuilder& immutable() {
        flags_ |= Py_TPFLAGS_IMMUTABLETYPE;
        return *this;
    }
    TypeBuilder& base(PyTypeObject* b) {
        base_ = b;
        return *this;
    }
    // Objects of the type are not tracked by the cyclic garbage collector
    // (the type has no traverse or clear slot and may declare no gc_fields).
    // An interpreter-level subclass is still collected: the interpreter gives
    // heap subclasses collector support of their own.
    TypeBuilder& untracked() {
        flags_ &= ~Py_TPFLAGS_HAVE_GC;
        return *this;
    }
    // Object fields visited by the collector and set to None when it clears.
    template <class... M>
    TypeBuilder& gc_fields(M... members) {
        (detail::TypeInfo<T>::object_fields.push_back(static_cast<py::object T::*>(members)), ...);
        return *this;
    }
    // A public attribute over an object field; deleting it stores None.
    TypeBuilder& field(const char* attr, py::object T::* member, FieldCheck check = {}, bool readonly = false) {
        auto* access = new detail::FieldAccess<T>{member, std::move(check)};  // lives with the type
        getset_.push_back({attr, &get_field, readonly ? nullptr : &set_field, nullptr, access});
        return *this;
    }
    TypeBuilder& getset(const char* attr, getter g, setter s = nullptr, void* closure = nullptr) {
        getset_.push_back({attr, g, s, nullptr, closure});
        return *this;
    }
    TypeBuilder& slot(int id, void* fn) {
        slots_.push_back({id, fn});
        return *this;
    }
    // __init__ from a signature; impl receives the object and the bound arguments.
    template <class F>
    TypeBuilder& init(const char* signature, F impl) {
        init_spec_ = module_.make_spec(signature, (name_ + ".").c_str(),
                                       [impl = std::move(impl)](Call& c) -> py::object {
                                           T* self = self_as<T>(c[0], detail::TypeInfo<T>::type);
                                           impl(self, c);
                                           return py::none();
                                       },
                                       nullptr);
        return *this;
    }
    // An interpreter-level method bound as a compiled function in the type's
    // dictionary after the type is made.  The first parameter is self.
    template <class F>
    const FunctionSpec* method(const char* signature, F impl, const char* doc = nullptr) {
        const FunctionSpec* spec = module_.make_spec(
            signature, (name_ + ".").c_str(),
            [impl = std::move(impl)](Call& c) -> py::object {
                T* self = self_as<T>(c[0], detail::TypeInfo<T>::type);
                if constexpr (std::is_void_v<std::invoke_result_t<F, T*, Call&>>) {
                    impl(self, c);
                    return py::none();
                } else {
                    return py::object(impl(self, c));
                }
            },
            doc);
        methods_.push_back(spec);
        return spec;
    }
    TypeBuilder& vtable(void* table) {
        vtable_ = table;
        return *this;
    }
    // Makes the type, publishes the table, binds methods and the module attribute.
    PyTypeObject* create(bool bind_attribute = true);
    // The compiled __init__ given to init(), or null: for a module that runs its body directly.
    static const FunctionSpec* init_spec() { return init_spec_; }

private:
    static int traverse(PyObject* self, visitproc visit, void* arg) {
        Py_VISIT(Py_TYPE(self));
        T* obj = reinterpret_cast<T*>(self);
        for (auto member : detail::TypeInfo<T>::object_fields) Py_VISIT((obj->*member).ptr());
        return 0;
    }
    static int clear(PyObject* self) {
        T* obj = reinterpret_cast<T*>(self);
        for (auto member : detail::TypeInfo<T>::object_fields) {
            py::object old = std::move(obj->*member);
            obj->*member = py::none();
        }
        return 0;
    }
    static PyObject* tp_new(PyTypeObject* type, PyObject*, PyObject*) {
        // An abstract subclass is handed to the interpreter's generic object
        // creation, which refuses it with its own TypeError.
        PyObject* self = PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT) ? abstract_new(type) : type->tp_alloc(type, 0);
        if (!self) return nullptr;
        T* obj = reinterpret_cast<T*>(self);
        new (obj) T;
        for (auto member : detail::TypeInfo<T>::object_fields)
            if (!(obj->*member)) obj->*member = py::none();
        return self;
    }
    static void dealloc(PyObject* self) {
        PyTypeObject* type = Py_TYPE(self);
        if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
        if (type->tp_finalize && PyObject_CallFinalizerFromDealloc(self) < 0) return;
        reinterpret_cast<T*>(self)->~T();
        type->tp_free(self);
        Py_DECREF(type);
    }
    static int tp_init(PyObject* self, PyObject* args, PyObject* kwargs) {
        if (!init_function_) return 0;
        return boundary([&]() -> int {
            py::object full = steal(PyTuple_New(PyTuple_GET_SIZE(args) + 1));
            PyTuple_SET_ITEM(full.ptr(), 0, Py_NewRef(self));
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
                PyTuple_SET_ITEM(full.ptr(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
            steal(PyObject_Call(init_function_, full.ptr(), kwargs));
            return 0;
        });
    }
    static PyObject* get_field(PyObject* self, void* closure) {
        auto* access = static_cast<detail::FieldAccess<T>*>(closure);
        py::object& v = reinterpret_cast<T*>(self)->*(access->member);
        return Py_NewRef(v ? v.ptr() : Py_None);
    }
    static int set_field(PyObject* self, PyObject* value, void* closure) {
        auto* access = static_cast<detail::FieldAccess<T>*>(closure);
        return boundary([&]() -> int {
            py::object v = value ? borrow(value) : py::none();
            if (value && access->check) access->check(v);
            reinterpret_cast<T*>(self)->*(access->member) = std::move(v);
            return 0;
        });
    }

    Module& module_;
    std::string name_, qualified_, doc_;
    unsigned long flags_;
    PyTypeObject* base_ = nullptr;
    std::vector<PyGetSetDef> getset_;
    std::vector<PyType_Slot> slots_;
    std::vector<const FunctionSpec*> methods_;
    void* vtable_ = nullptr;
    static inline const FunctionSpec* init_spec_ = nullptr;
    static inline PyObject* init_function_ = nullptr;  // kept for the life of the process
};

// Shared tail of TypeBuilder::create, outside the template.
PyTypeObject* create_type(Module& m, const std::string& qualified, const std::string& short_name, const std::string& doc,
                          unsigned long flags, Py_ssize_t basicsize, PyTypeObject* base, std::vector<PyGetSetDef>& getset,
                          std::vector<PyType_Slot>& slots, void* vtable, const std::vector<const FunctionSpec*>& methods,
                          bool bind_attribute);

template <class T>
PyTypeObject* TypeBuilder<T>::create(bool bind_attribute) {
    std::vector<PyType_Slot> slots = slots_;
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&tp_new)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc)});
    if (flags_ & Py_TPFLAGS_HAVE_GC) {
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear)});
    } else if (!detail::TypeInfo<T>::object_fields.empty()) {
        raise(PyExc_SystemError, "type %s is not tracked but declares collected fields", qualified_.c_str());
    }
    if (init_spec_) slots.push_back({Py_tp_init, reinterpret_cast<void*>(&tp_init)});
    PyTypeObject* t = create_type(module_, qualified_, name_, doc_, flags_, sizeof(T), base_, getset_, slots, vtable_,
                                  methods_, bind_attribute);
    detail::TypeInfo<T>::type = t;
    if (init_spec_) init_function_ = release(make_function(init_spec_, module_.name, module_.dict));
    return t;
}

// type.name = value while the module sets its types up, an immutable one too: the type's own dictionary, then
// PyType_Modified.  Not for the name of a slot (__init__, __eq__, ...), whose C slot this does not update.
void set_class_attr(PyTypeObject* type, py::handle name, py::handle value);

// Creates an object of the type without running __init__ (fields None).
template <class T>
py::object new_object(PyTypeObject* type) {
    return steal(type->tp_new(type, this_module().empty_tuple.ptr(), nullptr));
}

// The same for an exact type of the module's own whose every object field the caller sets at once, before the
// object is used or anything else runs: the fields start out null rather than None.
template <class T>
py::object new_object_to_fill(PyTypeObject* type) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) throw_error();
    new (reinterpret_cast<T*>(self)) T;
    return steal(self);
}

}  // namespace tarnis
