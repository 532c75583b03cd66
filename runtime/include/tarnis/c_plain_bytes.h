// The bytes that a C string literal holds as they stand, wherever they are in it.
#pragma once

#include <cstddef>

namespace tarnis {

// Printable ASCII other than the backslash, the two quotes and '?' (which may start a trigraph).
struct PlainCBytes {
    bool of[256] = {};
    constexpr PlainCBytes() {
        for (int b = 0x20; b < 0x7F; ++b) of[b] = b != '\\' && b != '"' && b != '\'' && b != '?';
    }
};
inline constexpr PlainCBytes plain_c_bytes_table;

// The number of leading bytes of p[0..n) that are plain.
inline size_t plain_c_prefix(const unsigned char* p, size_t n) {
    size_t i = 0;
    while (i < n && plain_c_bytes_table.of[p[i]]) ++i;
    return i;
}

// Whether every byte is plain: the C escaping of such bytes is their ASCII text.
inline bool plain_c_bytes(const char* p, size_t n) {
    return plain_c_prefix(reinterpret_cast<const unsigned char*>(p), n) == n;
}

}  // namespace tarnis
