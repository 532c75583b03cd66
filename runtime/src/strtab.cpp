// Unpacking of a module's compressed string-constant table.
#include "tarnis/strtab.h"

#include "pressel_codec.h"
#include "tarnis/errors.h"

namespace tarnis {

void StringTable::unpack() {
    std::vector<uint8_t> text;
    if (!pressel::decompress({compressed, compressed_size}, uncompressed_size, text))
        raise(PyExc_RuntimeError, "Pressel string data decompression failed");
    strings.clear();
    strings.reserve(count);
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        if (at + lengths[i] > text.size())
            raise(PyExc_RuntimeError, "Pressel string data decompression failed");
        PyObject* s = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(text.data()) + at, lengths[i], nullptr);
        if (!s) throw_error();
        PyUnicode_InternInPlace(&s);
        strings.push_back(s);
        at += lengths[i];
    }
}

}  // namespace tarnis
