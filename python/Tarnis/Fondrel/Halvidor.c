// Reporting an exception that cannot be raised to a caller.

/////////////// WriteUnraisableException.proto ///////////////
// Reports the current exception as unraisable in the function `name` ("Exception
// ignored in: 'name'") and clears it; the traceback is shown only when
// `full_traceback` is true.  With `nogil` true the caller does not hold the
// interpreter lock.  The position arguments are those of the failing line.
static void __Ovx_WriteUnraisable(const char *name, int clineno, int lineno, const char *filename,
                                  int full_traceback, int nogil);

/////////////// WriteUnraisableException ///////////////
static void __Ovx_WriteUnraisable(const char *name, int clineno, int lineno, const char *filename,
                                  int full_traceback, int nogil) {
    PyGILState_STATE state = PyGILState_LOCKED;
    PyObject *exc, *context;
    (void) clineno;
    (void) lineno;
    (void) filename;
    if (nogil) state = PyGILState_Ensure();
    exc = PyErr_GetRaisedException();
    if (exc) {
        if (!full_traceback) PyException_SetTraceback(exc, Py_None);
        context = PyUnicode_FromString(name);
        if (!context) PyErr_Clear();
        PyErr_SetRaisedException(exc);
        PyErr_WriteUnraisable(context);
        Py_XDECREF(context);
    }
    if (nogil) PyGILState_Release(state);
}
