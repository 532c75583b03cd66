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
