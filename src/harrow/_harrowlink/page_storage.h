// Storage of a connection's row batches that goes back to the system as soon as it is let go.
//
// A batch holds up to hundreds of kilobytes, and a burst of readers on many threads makes as many batches
// at once. Taken from malloc, that storage stays in the allocator once freed: every thread has an arena of
// its own, glibc raises its mmap threshold to the size of a large block freed, and the top of an arena
// other than the main one is not given back even by malloc_trim. So a service's memory grew with every
// burst while nothing was alive. Large blocks are therefore mapped from the system and unmapped when
// freed; small ones, which cost nothing to keep, come from malloc as before.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace harrowlink {

// Blocks of at least this many bytes are mapped (below it, a page-rounded mapping would waste more than
// the allocator keeps).
constexpr size_t kPagedFrom = 64 * 1024;

inline void* take_pages(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
}

inline void give_back_pages(void* p, size_t bytes) noexcept { munmap(p, bytes); }

// A block of `bytes` bytes, mapped or from malloc by its size.
inline void* take_block(size_t bytes) { return bytes >= kPagedFrom ? take_pages(bytes) : ::operator new(bytes); }

inline void give_back_block(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes >= kPagedFrom) give_back_pages(p, bytes);
    else ::operator delete(p);
}

// An allocator for the batches' vectors: a block is mapped or from malloc by its size, which its release
// is told again.
template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(take_block(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { give_back_block(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using PagedVector = std::vector<T, PageAllocator<T>>;

}  // namespace harrowlink
