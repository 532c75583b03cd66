/////////////// FusedFunctionArgTypeError.proto ///////////////

static int __Ovx_RaiseFusedFunctionArgTypeError(PyObject *arg_name, Py_ssize_t arg_tuple_idx,
                                                Py_ssize_t min_positional_args, Py_ssize_t arg_count);

/////////////// FusedFunctionArgTypeError ///////////////

/* The dispatcher of a fused function found no value for an argument without a default: one that
   should have come by position reports the positional count, a keyword-only one its name.  Always
   raises and returns -1. */
static int __Ovx_RaiseFusedFunctionArgTypeError(PyObject *arg_name, Py_ssize_t arg_tuple_idx,
                                                Py_ssize_t min_positional_args, Py_ssize_t arg_count) {
    if (arg_tuple_idx < min_positional_args) {
        PyErr_Format(PyExc_TypeError, "Expected at least %zd positional argument%s, got %zd",
                     min_positional_args, min_positional_args == 1 ? "" : "s", arg_count);
    } else {
        PyErr_Format(PyExc_TypeError, "Missing keyword-only argument: '%S'", arg_name);
    }
    return -1;
}
