// Name look-ups and the errors generated code raises for names without a value.

/////////////// GetBuiltinName.proto ///////////////
// The builtin called `name` (a str), as a new reference; NameError when there is none.
static PyObject *__Ovx_GetBuiltinName(PyObject *name);

/////////////// GetBuiltinName ///////////////
static PyObject *__Ovx_GetBuiltinName(PyObject *name) {
    PyObject *builtins = PyImport_ImportModule("builtins");
    PyObject *result = NULL;
    int found;
    if (!builtins) return NULL;
    found = PyObject_GetOptionalAttr(builtins, name, &result);
    Py_DECREF(builtins);
    if (found == 0) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return result;
}

/////////////// CachedCFunction.proto ///////////////
// A method of a type, looked up once by name and kept for the module's lifetime:
// `type` is the type object, `method_name` points to the interned name, `method`
// holds the looked-up method (NULL until the first call).
typedef struct {
    PyObject *type;
    PyObject **method_name;
    PyObject *method;
} __Ovx_CachedCFunction;
static PyObject *__Ovx_CachedCFunctionMethod(__Ovx_CachedCFunction *cfunc);

/////////////// CachedCFunction ///////////////
// A borrowed reference to the cached method, looked up on the first call.
static PyObject *__Ovx_CachedCFunctionMethod(__Ovx_CachedCFunction *cfunc) {
    if (!cfunc->method) cfunc->method = PyObject_GetAttr(cfunc->type, *cfunc->method_name);
    return cfunc->method;
}

/////////////// CallUnboundCMethod0.proto ///////////////
//@requires: CachedCFunction
static PyObject *__Ovx_CallUnboundCMethod0(__Ovx_CachedCFunction *cfunc, PyObject *self);

/////////////// CallUnboundCMethod0 ///////////////
static PyObject *__Ovx_CallUnboundCMethod0(__Ovx_CachedCFunction *cfunc, PyObject *self) {
    PyObject *method = __Ovx_CachedCFunctionMethod(cfunc);
    PyObject *args[1];
    if (!method) return NULL;
    args[0] = self;
    return PyObject_Vectorcall(method, args, 1, NULL);
}

/////////////// CallUnboundCMethod1.proto ///////////////
//@requires: CachedCFunction
static PyObject *__Ovx_CallUnboundCMethod1(__Ovx_CachedCFunction *cfunc, PyObject *self, PyObject *arg);

/////////////// CallUnboundCMethod1 ///////////////
static PyObject *__Ovx_CallUnboundCMethod1(__Ovx_CachedCFunction *cfunc, PyObject *self, PyObject *arg) {
    PyObject *method = __Ovx_CachedCFunctionMethod(cfunc);
    PyObject *args[2];
    if (!method) return NULL;
    args[0] = self;
    args[1] = arg;
    return PyObject_Vectorcall(method, args, 2, NULL);
}

/////////////// CallUnboundCMethod2.proto ///////////////
//@requires: CachedCFunction
static PyObject *__Ovx_CallUnboundCMethod2(__Ovx_CachedCFunction *cfunc, PyObject *self, PyObject *arg1,
                                           PyObject *arg2);

/////////////// CallUnboundCMethod2 ///////////////
static PyObject *__Ovx_CallUnboundCMethod2(__Ovx_CachedCFunction *cfunc, PyObject *self, PyObject *arg1,
                                           PyObject *arg2) {
    PyObject *method = __Ovx_CachedCFunctionMethod(cfunc);
    PyObject *args[3];
    if (!method) return NULL;
    args[0] = self;
    args[1] = arg1;
    args[2] = arg2;
    return PyObject_Vectorcall(method, args, 3, NULL);
}

/////////////// RaiseUnboundLocalError.proto ///////////////
static void __Ovx_RaiseUnboundLocalError(const char *varname);

/////////////// RaiseUnboundLocalError ///////////////
static void __Ovx_RaiseUnboundLocalError(const char *varname) {
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%s' where it is not associated with a value",
                 varname);
}

/////////////// RaiseUnboundLocalErrorNogil.proto ///////////////
//@requires: RaiseUnboundLocalError
static void __Ovx_RaiseUnboundLocalErrorNogil(const char *varname);

/////////////// RaiseUnboundLocalErrorNogil ///////////////
static void __Ovx_RaiseUnboundLocalErrorNogil(const char *varname) {
    PyGILState_STATE state = PyGILState_Ensure();
    __Ovx_RaiseUnboundLocalError(varname);
    PyGILState_Release(state);
}

/////////////// RaiseClosureNameError.proto ///////////////
static void __Ovx_RaiseClosureNameError(const char *varname);

/////////////// RaiseClosureNameError ///////////////
static void __Ovx_RaiseClosureNameError(const char *varname) {
    PyErr_Format(PyExc_NameError,
                 "cannot access free variable '%s' where it is not associated with a value in enclosing scope",
                 varname);
}

/////////////// RaiseClosureNameErrorNogil.proto ///////////////
//@requires: RaiseClosureNameError
static void __Ovx_RaiseClosureNameErrorNogil(const char *varname);

/////////////// RaiseClosureNameErrorNogil ///////////////
static void __Ovx_RaiseClosureNameErrorNogil(const char *varname) {
    PyGILState_STATE state = PyGILState_Ensure();
    __Ovx_RaiseClosureNameError(varname);
    PyGILState_Release(state);
}

/////////////// RaiseCppGlobalNameError.proto ///////////////
static void __Ovx_RaiseCppGlobalNameError(const char *varname);

/////////////// RaiseCppGlobalNameError ///////////////
static void __Ovx_RaiseCppGlobalNameError(const char *varname) {
    PyErr_Format(PyExc_NameError, "C++ global '%s' is not initialized", varname);
}

/////////////// RaiseCppGlobalNameErrorNogil.proto ///////////////
//@requires: RaiseCppGlobalNameError
static void __Ovx_RaiseCppGlobalNameErrorNogil(const char *varname);

/////////////// RaiseCppGlobalNameErrorNogil ///////////////
static void __Ovx_RaiseCppGlobalNameErrorNogil(const char *varname) {
    PyGILState_STATE state = PyGILState_Ensure();
    __Ovx_RaiseCppGlobalNameError(varname);
    PyGILState_Release(state);
}

/////////////// RaiseCppAttributeError.proto ///////////////
static void __Ovx_RaiseCppAttributeError(const char *varname);

/////////////// RaiseCppAttributeError ///////////////
static void __Ovx_RaiseCppAttributeError(const char *varname) {
    PyErr_Format(PyExc_AttributeError, "C++ attribute '%s' is not initialized", varname);
}

/////////////// RaiseCppAttributeErrorNogil.proto ///////////////
//@requires: RaiseCppAttributeError
static void __Ovx_RaiseCppAttributeErrorNogil(const char *varname);

/////////////// RaiseCppAttributeErrorNogil ///////////////
static void __Ovx_RaiseCppAttributeErrorNogil(const char *varname) {
    PyGILState_STATE state = PyGILState_Ensure();
    __Ovx_RaiseCppAttributeError(varname);
    PyGILState_Release(state);
}
