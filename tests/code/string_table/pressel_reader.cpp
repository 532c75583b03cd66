// Test-only: the runtime's Pressel reader behind a C entry, for generated modules that unpack a string table.
#include "pressel_codec.h"

#include <cstring>

extern "C" int ovx_test_pressel_decode(const unsigned char* in, size_t length, size_t size, unsigned char* out) {
    std::vector<uint8_t> decoded;
    if (!tarnis::pressel::decompress({in, length}, size, decoded) || decoded.size() != size) return -1;
    if (size) std::memcpy(out, decoded.data(), size);
    return 0;
}
