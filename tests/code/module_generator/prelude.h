/* Test-only support of generated modules: the macros and helpers that generated code names, written plainly.
 * Generated code includes this first. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

#define TARNIS_UNUSED __attribute__((unused))
#define TARNIS_UNUSED_VAR(x) (void)(x)
#define TARNIS_SMALL_CODE
#define TARNIS_INLINE inline
#ifndef likely
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#endif
#ifndef TARNIS_IMMORTAL_CONSTANTS
#define TARNIS_IMMORTAL_CONSTANTS 0
#endif
#define TARNIS_COMPILING_IN_CPYTHON_FREETHREADING 0
#define TARNIS_ASSUME_SAFE_MACROS 0

/* The error position goes into the function's own variables, which exit_cfunc_scope declares. */
#define __OVX_ERR(f_index, line, label) { __ovx_filename = "pkg/mod.ovx"; __ovx_lineno = line; \
    __ovx_clineno = __LINE__; (void)__ovx_filename; (void)__ovx_lineno; (void)__ovx_clineno; (void)(f_index); \
    goto label; }

#define __Ovx_RefNannyDeclarations
#define __Ovx_RefNannySetupContext(name, acquire_gil)
#define __Ovx_RefNannyFinishContext()
#define __Ovx_VISIT_CONST(obj) Py_VISIT(obj)

/* GetBuiltinName of Tessavin.c */
static TARNIS_UNUSED PyObject *__Ovx_GetBuiltinName(PyObject *name) {
    PyObject *builtins = PyEval_GetFrameBuiltins();
    PyObject *result = NULL;
    if (builtins && PyDict_GetItemRef(builtins, name, &result) == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    Py_XDECREF(builtins);
    return result;
}

/* CallUnboundCMethod0-2 of Tessavin.c: the method is looked up once, on the first call. */
typedef struct {
    PyObject *type;
    PyObject **method_name;
    PyObject *method;
} __Ovx_CachedCFunction;

static TARNIS_UNUSED PyObject *__Ovx_CallUnboundCMethodN(__Ovx_CachedCFunction *cfunc, PyObject *const *args,
                                                        size_t nargs) {
    if (!cfunc->method) {
        cfunc->method = PyObject_GetAttr(cfunc->type, *cfunc->method_name);
        if (!cfunc->method) return NULL;
    }
    return PyObject_Vectorcall(cfunc->method, args, nargs, NULL);
}
static TARNIS_UNUSED PyObject *__Ovx_CallUnboundCMethod0(__Ovx_CachedCFunction *cfunc, PyObject *self) {
    PyObject *args[] = {self};
    return __Ovx_CallUnboundCMethodN(cfunc, args, 1);
}
static TARNIS_UNUSED PyObject *__Ovx_CallUnboundCMethod1(__Ovx_CachedCFunction *cfunc, PyObject *self,
                                                        PyObject *arg) {
    PyObject *args[] = {self, arg};
    return __Ovx_CallUnboundCMethodN(cfunc, args, 2);
}
static TARNIS_UNUSED PyObject *__Ovx_CallUnboundCMethod2(__Ovx_CachedCFunction *cfunc, PyObject *self,
                                                        PyObject *arg1, PyObject *arg2) {
    PyObject *args[] = {self, arg1, arg2};
    return __Ovx_CallUnboundCMethodN(cfunc, args, 3);
}

/* NewCodeObj of Brevanta.c: a code object from its descriptor; each descriptor is also kept, as read, for the
 * tests in __ovx_test_descriptors. */
static PyObject *__ovx_test_descriptors;
#define __OVX_DESCRIPTOR_TUPLE(d) Py_BuildValue("(IIIIII)", (unsigned)(d).argcount, (unsigned)(d).num_posonly_args, \
    (unsigned)(d).num_kwonly_args, (unsigned)(d).nlocals, (unsigned)(d).flags, (unsigned)(d).first_line)
static TARNIS_UNUSED PyObject *__Ovx_PyCode_New_Test(PyObject *descriptor, int argcount, int posonly, int kwonly,
                                                    int flags, int first_line, PyObject *varnames, const char *name,
                                                    PyObject *tuple_dedup_map) {
    PyObject *code = NULL, *empty_bytes = NULL, *empty_tuple = NULL, *filename = NULL, *funcname = NULL;
    if (!descriptor) return NULL;
    if (!__ovx_test_descriptors && !(__ovx_test_descriptors = PyList_New(0))) goto done;
    if (PyList_Append(__ovx_test_descriptors, descriptor) < 0) goto done;
    if (PyDict_SetDefaultRef(tuple_dedup_map, varnames, varnames, NULL) < 0) goto done;
    empty_bytes = PyBytes_FromStringAndSize("", 0);
    empty_tuple = PyTuple_New(0);
    filename = PyUnicode_FromString("pkg/mod.ovx");
    funcname = PyUnicode_FromString(name);
    if (!empty_bytes || !empty_tuple || !filename || !funcname) goto done;
    code = (PyObject *)PyUnstable_Code_NewWithPosOnlyArgs(
        argcount, posonly, kwonly, (int)PyTuple_GET_SIZE(varnames), 0, flags, empty_bytes, empty_tuple, empty_tuple,
        varnames, empty_tuple, empty_tuple, filename, funcname, funcname, first_line, empty_bytes, empty_bytes);
done:
    Py_DECREF(descriptor);
    Py_XDECREF(empty_bytes);
    Py_XDECREF(empty_tuple);
    Py_XDECREF(filename);
    Py_XDECREF(funcname);
    return code;
}
#define __OVX_NEW_CODE(d, varnames, name, tuple_dedup_map) __Ovx_PyCode_New_Test(__OVX_DESCRIPTOR_TUPLE(d), \
    (int)(d).argcount, (int)(d).num_posonly_args, (int)(d).num_kwonly_args, (int)(d).flags, (int)(d).first_line, \
    varnames, name, tuple_dedup_map)
