// Unpacking the compressed string tables of generated modules.

/////////////// PyBytesAsString.proto ///////////////
#if defined(TARNIS_ASSUME_SAFE_MACROS) && TARNIS_ASSUME_SAFE_MACROS
#define __Ovx_PyBytes_AsString(o) PyBytes_AS_STRING(o)
#else
#define __Ovx_PyBytes_AsString(o) PyBytes_AsString(o)
#endif

/////////////// DecompressString.proto ///////////////
//@requires: PyBytesAsString
// The `length` bytes at `s` decompressed by algorithm `algo` (1 zlib, 2 bz2, 3 zstd),
// through the interpreter's own module of that algorithm; a new bytes object, or NULL
// with an exception set.
static PyObject *__Ovx_DecompressString(const char *s, Py_ssize_t length, int algo);

/////////////// DecompressString ///////////////
static PyObject *__Ovx_DecompressString(const char *s, Py_ssize_t length, int algo) {
    const char *module_name;
    PyObject *module, *decompress, *compressed, *result;
    switch (algo) {
    case 1: module_name = "zlib"; break;
    case 2: module_name = "bz2"; break;
    case 3: module_name = "compression.zstd"; break;
    default:
        PyErr_Format(PyExc_ValueError, "unknown string table compression %d", algo);
        return NULL;
    }
    module = PyImport_ImportModule(module_name);
    if (!module) return NULL;
    decompress = PyObject_GetAttrString(module, "decompress");
    Py_DECREF(module);
    if (!decompress) return NULL;
    compressed = PyBytes_FromStringAndSize(s, length);
    if (!compressed) {
        Py_DECREF(decompress);
        return NULL;
    }
    result = PyObject_CallOneArg(decompress, compressed);
    Py_DECREF(compressed);
    Py_DECREF(decompress);
    if (result && !PyBytes_CheckExact(result)) {
        PyErr_Format(PyExc_TypeError, "%s.decompress() returned %.200s, not bytes", module_name,
                     Py_TYPE(result)->tp_name);
        Py_CLEAR(result);
    }
    return result;
}

/////////////// DecompressString_Pressel.proto ///////////////
//@requires: PyBytesAsString
// The `length` bytes at `s`, a Pressel stream, decoded into a new bytes object of
// exactly `data_length` bytes; RuntimeError "Pressel string data decompression failed"
// unless decoding yields exactly that many bytes while consuming exactly `length`.
static PyObject *__Ovx_DecompressString_Pressel(const char *s, Py_ssize_t length, Py_ssize_t data_length);

/////////////// DecompressString_Pressel ///////////////
// Decodes the stream `in` (`in_size` bytes) into `out` (`out_size` bytes).  Returns 1
// when the item that completes the output is the stream's last; 0 for a truncated
// stream, bytes left over, or a back-reference reaching before the start of the
// output or past its end.  Reads and writes only inside both buffers.
static int __Ovx_PresselDecode(const unsigned char *in, size_t in_size, unsigned char *out, size_t out_size) {
    size_t i = 0, p = 0;
    if (out_size == 0) return in_size == 0;
    for (;;) {
        unsigned int group;
        int bit;
        if (i >= in_size) return 0;
        group = in[i++];
        for (bit = 0; bit < 8; bit++) {
            if ((group >> bit) & 1u) {
                if (i >= in_size) return 0;
                out[p++] = in[i++];
            } else {
                size_t gap, len;
                unsigned int b0, b1;
                if (in_size - i < 2) return 0;
                b0 = in[i];
                b1 = in[i + 1];
                if (b0 < 0x80) {
                    gap = b0;
                    len = (size_t) b1 + 3;
                    i += 2;
                } else if (b1 < 0x80) {
                    gap = 128 + (b0 & 0x7Fu) + ((b1 & 0x60u) << 2);
                    len = (size_t) (b1 & 0x1Fu) + 3;
                    i += 2;
                } else {
                    if (in_size - i < 3) return 0;
                    gap = 128 + (b0 & 0x7Fu) + ((size_t) (b1 & 0x7Fu) << 7);
                    len = (size_t) in[i + 2] + 3;
                    i += 3;
                }
                if (gap + len > p || len > out_size - p) return 0;
                // The run ends `gap` bytes before p: it never overlaps what it writes.
                memcpy(out + p, out + p - gap - len, len);
                p += len;
            }
            if (p >= out_size) return i == in_size;
        }
    }
}

static PyObject *__Ovx_DecompressString_Pressel(const char *s, Py_ssize_t length, Py_ssize_t data_length) {
    PyObject *result;
    if (length < 0 || data_length < 0) {
        PyErr_SetString(PyExc_RuntimeError, "Pressel string data decompression failed");
        return NULL;
    }
    result = PyBytes_FromStringAndSize(NULL, data_length);
    if (!result) return NULL;
    if (!__Ovx_PresselDecode((const unsigned char *) s, (size_t) length, (unsigned char *) PyBytes_AS_STRING(result),
                             (size_t) data_length)) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "Pressel string data decompression failed");
        return NULL;
    }
    return result;
}
