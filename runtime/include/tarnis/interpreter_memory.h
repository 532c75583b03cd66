// Records a module keeps beside interpreter objects, taken from the interpreter's allocator.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>

namespace tarnis {

// Small records come from the interpreter's pools, so that room freed interpreter objects left there is used again;
// from the C library's heap they would grow the process beside it.  Made and freed only with the interpreter lock held.
struct InterpreterAllocated {
    static void* operator new(size_t n) {
        if (void* p = PyMem_Malloc(n)) return p;
        throw std::bad_alloc();
    }
    static void operator delete(void* p) noexcept { PyMem_Free(p); }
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
        if (void* p = PyMem_Malloc(n * sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, size_t) noexcept { PyMem_Free(p); }
    template <class U>
    bool operator==(const InterpreterAllocator<U>&) const noexcept { return true; }
};

}  // namespace tarnis
