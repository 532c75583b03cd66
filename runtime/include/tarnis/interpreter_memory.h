// Records a module keeps beside interpreter objects, taken from the interpreter's allocator.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace tarnis {

namespace memory_detail {
// Under the address sanitizer the storage comes from the C library, where the sanitizer sees every use of it (the
// interpreter's pools hide a use after free).
#if defined(__SANITIZE_ADDRESS__)
inline void* take(size_t n) { return std::malloc(n ? n : 1); }
inline void give_back(void* p) noexcept { std::free(p); }
#else
inline void* take(size_t n) { return PyMem_Malloc(n); }
inline void give_back(void* p) noexcept { PyMem_Free(p); }
#endif
}  // namespace memory_detail

// Small records come from the interpreter's pools, so that room freed interpreter objects left there is used again;
// from the C library's heap they would grow the process beside it.  Made and freed only with the interpreter lock held.
struct InterpreterAllocated {
    static void* operator new(size_t n) {
        if (void* p = memory_detail::take(n)) return p;
        throw std::bad_alloc();
    }
    static void operator delete(void* p) noexcept { memory_detail::give_back(p); }
};

// The same for a container's storage.
template <class T>
struct InterpreterAllocator {
    using value_type = T;
    InterpreterAllocator() = default;
    template <class U>
    InterpreterAllocator(const InterpreterAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > PY_SSIZE_T_MAX / sizeof(T)) throw std::bad_alloc();
        if (void* p = memory_detail::take(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, size_t) noexcept { memory_detail::give_back(p); }
    template <class U>
    bool operator==(const InterpreterAllocator<U>&) const noexcept { return true; }
};

}  // namespace tarnis
