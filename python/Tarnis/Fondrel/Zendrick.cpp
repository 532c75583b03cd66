// Support of generated C++ modules.

/////////////// DefaultPlacementNew.proto ///////////////
// Constructs the object at `x` in place by value-initialisation: the default
// construction of a C++ variable that generated code keeps in raw storage.
#include <new>
template <typename T>
static void __Ovx_default_placement_construct(T *x) {
    ::new (static_cast<void *>(x)) T();
}

/////////////// OptionalLocals.proto ///////////////
// C++ class variables held in an optional wrapper, so that one without a value
// can be told apart (the cpp_locals directive).
#if __cplusplus >= 201703L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201703L)
#include <optional>
template <typename T>
using __Ovx_Optional_Type = std::optional<T>;
#else
#error "C++ variables held in optional wrappers (cpp_locals) need C++17 or later"
#endif
