// Ordinary interpreter-level classes made from C++ at load, as a class statement would make them.
#pragma once

#include "tarnis/module.h"

#include <string>
#include <vector>

namespace tarnis {

class ClassBuilder {
public:
    // bases: a tuple of base classes (may hold objects with __mro_entries__).
    ClassBuilder(Module& m, const char* name, py::tuple bases = py::tuple(), const char* doc = nullptr,
                 py::dict keywords = py::dict());

    // The __class__ cell: methods that call zero-argument super() read the class from it.
    py::handle class_cell() const { return cell_; }

    // Methods take self as their first parameter, as in a class body.
    template <class F>
    ClassBuilder& method(const char* signature, F impl, const char* doc = nullptr) {
        return attr(Module::function_name(signature),
                    module_.function(signature, (qualname_ + ".").c_str(), std::move(impl), doc, cell_));
    }
    template <class F>
    ClassBuilder& classmethod(const char* signature, F impl, const char* doc = nullptr) {
        py::object f = module_.function(signature, (qualname_ + ".").c_str(), std::move(impl), doc, cell_);
        return attr(Module::function_name(signature), steal(PyClassMethod_New(f.ptr())));
    }
    template <class F>
    ClassBuilder& staticmethod(const char* signature, F impl, const char* doc = nullptr) {
        py::object f = module_.function(signature, (qualname_ + ".").c_str(), std::move(impl), doc, cell_);
        return attr(Module::function_name(signature), steal(PyStaticMethod_New(f.ptr())));
    }
    ClassBuilder& attr(const std::string& name, py::handle value);

    // Runs the metaclass and binds the class as a module attribute when asked.
    py::object create(bool bind_attribute = true);

private:
    Module& module_;
    std::string name_, qualname_;
    py::tuple orig_bases_;
    py::object bases_, meta_, ns_, cell_;
    py::dict keywords_;
};

// super(cls, self) with cls from a class cell, for zero-argument super() in C++ methods.
py::object super_of(py::handle class_cell, py::handle self);

}  // namespace tarnis
