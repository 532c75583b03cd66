// A module's table of interned string constants, unpacked from its Pressel stream at load.
#pragma once

#include "tarnis/handles.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnis {

struct StringTable {
    const unsigned char* compressed;
    size_t compressed_size;
    size_t uncompressed_size;
    const uint32_t* lengths;  // UTF-8 byte length of each string, in table order
    size_t count;
    std::vector<PyObject*> strings{};  // interned, owned for the life of the process

    // Decodes the stream by the reader rules and interns every string.
    // RuntimeError "Pressel string data decompression failed" on a bad stream.
    void unpack();
    py::handle operator[](size_t i) const { return strings[i]; }
};

}  // namespace tarnis
