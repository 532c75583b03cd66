/* Test-only prelude of a generated module that holds just a string table: the macros and runtime helpers the
   table's code names, with the runtime's Pressel reader and the interpreter's zlib, bz2 and zstd decoders. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#ifndef TARNIS_IMMORTAL_CONSTANTS
#define TARNIS_IMMORTAL_CONSTANTS 0
#endif
#define TARNIS_COMPILING_IN_CPYTHON_FREETHREADING 0
#define TARNIS_ASSUME_SAFE_MACROS 0
#define __OVX_LIMITED_VERSION_HEX PY_VERSION_HEX
#define __Ovx_VISIT_CONST(obj) Py_VISIT(obj)
/* The index and line number are dropped, so code using this macro needs a label but no error
   position variables. */
#define __OVX_ERR(f_index, lineno, label) goto label;

#ifdef __cplusplus
extern "C"
#endif
int ovx_test_pressel_decode(const unsigned char *in, size_t length, size_t size, unsigned char *out);

__attribute__((unused)) static const char *__Ovx_PyBytes_AsString(PyObject *o) { return PyBytes_AsString(o); }

__attribute__((unused)) static PyObject *__Ovx_DecompressString_Pressel(const char *s, Py_ssize_t length,
                                                                        Py_ssize_t size) {
    /* The caller must know the exact decoded size: the bytes object is allocated with it and
       filled in place, and the reader reports failure when the decoded length differs. */
    PyObject *out = PyBytes_FromStringAndSize(NULL, size);
    if (!out) return NULL;
    if (ovx_test_pressel_decode((const unsigned char *)s, (size_t)length, (size_t)size,
                                (unsigned char *)PyBytes_AS_STRING(out)) < 0) {
        /* The half-made object is released here because the caller gets NULL and could not do it. */
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, "Pressel string data decompression failed");
        return NULL;
    }
    return out;
}

__attribute__((unused)) static PyObject *__Ovx_DecompressString(const char *s, Py_ssize_t length, int algo) {
    /* Any value other than 1 or 2 selects zstd. If the interpreter lacks the module, the import
       error reaches the caller. */
    const char *name = algo == 1 ? "zlib" : algo == 2 ? "bz2" : "compression.zstd";
    PyObject *module = PyImport_ImportModule(name);
    if (!module) return NULL;
    /* "y#" takes an explicit length, so null bytes in the compressed data survive;
       PY_SSIZE_T_CLEAN makes that length a Py_ssize_t. */
    PyObject *result = PyObject_CallMethod(module, "decompress", "y#", s, length);
    Py_DECREF(module);
    return result;
}
