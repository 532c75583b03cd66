// Pointing a shared library's calls of one C function at another function: its relocation slots for the
// function's symbol (the procedure linkage table's, and any taken address's) are rewritten in place.
#include "reader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace harrowlink {

namespace {

#if defined(__x86_64__)
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT, kGlobDat = R_X86_64_GLOB_DAT;
#elif defined(__aarch64__)
constexpr unsigned kJumpSlot = R_AARCH64_JUMP_SLOT, kGlobDat = R_AARCH64_GLOB_DAT;
#else
constexpr unsigned kJumpSlot = ~0u, kGlobDat = ~0u;  // no known slots: nothing is redirected
#endif

// The library's read-only-after-relocation range, where a slot is written only after the page is made
// writable for the moment.
struct Relro {
    ElfW(Addr) base = 0, lo = 0, hi = 0;
};

int find_relro(dl_phdr_info* info, size_t, void* data) {
    auto* r = static_cast<Relro*>(data);
    if (info->dlpi_addr != r->base) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_GNU_RELRO) {
            r->lo = info->dlpi_addr + ph.p_vaddr;
            r->hi = r->lo + ph.p_memsz;
        }
    }
    return 1;
}

bool write_slot(void** slot, void* to, const Relro& relro) {
    auto at = reinterpret_cast<ElfW(Addr)>(slot);
    if (at < relro.lo || at >= relro.hi) {
        __atomic_store_n(slot, to, __ATOMIC_RELEASE);
        return true;
    }
    auto page_size = static_cast<ElfW(Addr)>(sysconf(_SC_PAGESIZE));
    void* page = reinterpret_cast<void*>(at & ~(page_size - 1));
    if (mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
    __atomic_store_n(slot, to, __ATOMIC_RELEASE);
    mprotect(page, page_size, PROT_READ);
    return true;
}

}  // namespace

bool redirect_library_call(const void* in_library, const char* name, void* to) noexcept {
    Dl_info info;
    link_map* map = nullptr;
    if (!dladdr1(in_library, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !map || !map->l_ld)
        return false;
    const ElfW(Addr) base = map->l_addr;
    // glibc stores the dynamic section's addresses relocated; other loaders may leave them as linked.
    auto address = [&](ElfW(Addr) v) { return v < base ? v + base : v; };
    const ElfW(Sym)* symbols = nullptr;
    const char* names = nullptr;
    const ElfW(Rela)* tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    bool plt_rela = true;
    for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
        switch (d->d_tag) {
            case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(address(d->d_un.d_ptr)); break;
            case DT_STRTAB: names = reinterpret_cast<const char*>(address(d->d_un.d_ptr)); break;
            case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
            case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
            case DT_PLTREL: plt_rela = d->d_un.d_val == DT_RELA; break;
            case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(address(d->d_un.d_ptr)); break;
            case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
            default: break;
        }
    }
    if (!symbols || !names || !plt_rela) return false;
    Relro relro;
    relro.base = base;
    dl_iterate_phdr(find_relro, &relro);
    bool redirected = false;
    for (int t = 0; t < 2; ++t) {
        if (!tables[t]) continue;
        for (size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
            const ElfW(Rela)& r = tables[t][i];
            unsigned type = ELF64_R_TYPE(r.r_info);
            if (type != kJumpSlot && type != kGlobDat) continue;
            if (std::strcmp(names + symbols[ELF64_R_SYM(r.r_info)].st_name, name) != 0) continue;
            if (!write_slot(reinterpret_cast<void**>(base + r.r_offset), to, relro)) return false;
            redirected = true;
        }
    }
    return redirected;
}

}  // namespace harrowlink
