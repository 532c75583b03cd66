// The shared compiled-function type: signatures, argument parsing and calls into C++.
#pragma once

#include "tarnis/handles.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnis {

// One parameter of a signature written as in the interpreter's language,
// e.g. "f(a, /, b: int = 0, *args, c, **kw) -> str".
struct Param {
    enum Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
    std::string name;
    Kind kind = positional_or_keyword;
    std::string default_expr;  // evaluated once, in the module's namespace, when the function is made
    std::string annotation;    // kept as text, as the compiler keeps annotations
    bool has_default = false;
    bool has_annotation = false;
    PyObject* interned = nullptr;
};

struct Signature {
    std::string name;
    std::vector<Param> params;
    std::string return_annotation;
    bool has_return_annotation = false;
    size_t n_positional = 0;  // positional-only plus positional-or-keyword
    // The argument count of a call that binds by position alone (every parameter positional,
    // no *args, **kwargs or keyword-only ones); SIZE_MAX when there is none.
    size_t exact_arity = SIZE_MAX;
    int var_positional = -1;
    int var_keyword = -1;
    static Signature parse(const char* text);
};

struct FunctionObject;

// The arguments of one call, bound to the parameters in signature order.
// Entries are borrowed for the length of the call.
class Call {
public:
    py::handle operator[](size_t i) const { return values_[i]; }
    size_t size() const { return n_; }
    FunctionObject* function() const { return function_; }
    // The object the function was made with (closures, bound state); None when none.
    py::handle closure() const;

private:
    friend struct CallBinder;
    PyObject** values_ = nullptr;
    size_t n_ = 0;
    FunctionObject* function_ = nullptr;
};

using Impl = std::function<py::object(Call&)>;

struct FunctionSpec {
    Signature sig;
    Impl impl;
    std::string qualname;
    std::string traceback_name;  // dotted name used for traceback entries
    std::string source_file;     // file named by traceback entries and __code__; empty: traceback_name
    int first_line = 0;          // the definition's place in its module, in definition order
    std::string doc;
    bool has_doc = false;
    mutable PyObject* code = nullptr;  // __code__, made on first use and kept for the process
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* closure;
    PyObject* weakreflist;
};

// The shared type; null until the module's runtime step fetched or made it.
PyTypeObject* function_type();
bool is_function(py::handle obj);
// Adds the traceback entry a failed call of the function `spec` describes adds (its name, first
// line and its module's source file) to the error being raised.
void add_traceback_of(const FunctionSpec* spec);
// Creates the type (for the module that owns it) or checks one found elsewhere.
py::object create_function_type();
void adopt_function_type(py::handle type);

// Interns the parameter names (Param::interned) of a signature; done once, when its spec is made.
void intern_parameter_names(Signature& sig);

// Makes a function object.  Defaults are evaluated in `globals`.
py::object make_function(const FunctionSpec* spec, py::handle module_name, py::handle globals,
                         py::handle closure = py::none());

namespace detail {
template <class F, size_t... I>
Impl adapt_handles(F f, std::index_sequence<I...>) {
    return [f = std::move(f)](Call& c) -> py::object {
        if constexpr (std::is_void_v<decltype(f((static_cast<void>(I), py::handle())...))>) {
            f(c[I]...);
            return py::none();
        } else {
            return py::object(f(c[I]...));
        }
    };
}
template <class F, size_t N>
constexpr bool invocable_with_n_handles() {
    return []<size_t... I>(std::index_sequence<I...>) {
        return std::is_invocable_v<F, decltype(static_cast<void>(I), py::handle())...>;
    }(std::make_index_sequence<N>());
}
}  // namespace detail

// Turns a callable into an Impl: either it takes Call&, or one py::handle per parameter.
template <class F>
Impl adapt(F f, size_t nparams) {
    if constexpr (std::is_invocable_v<F, Call&>) {
        using R = std::invoke_result_t<F, Call&>;
        if constexpr (std::is_void_v<R>) return [f = std::move(f)](Call& c) { f(c); return py::object(py::none()); };
        else return [f = std::move(f)](Call& c) { return py::object(f(c)); };
    } else {
        Impl out;
        [&]<size_t... N>(std::index_sequence<N...>) {
            ((N == nparams && !out ? (void)([&] {
                  if constexpr (detail::invocable_with_n_handles<F, N>())
                      out = detail::adapt_handles(f, std::make_index_sequence<N>());
              }())
                                   : (void)0),
             ...);
        }(std::make_index_sequence<9>());
        if (!out) throw std::invalid_argument("callable does not match the signature's parameter count");
        return out;
    }
}

}  // namespace tarnis
