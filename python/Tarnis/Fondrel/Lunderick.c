/////////////// Import.proto ///////////////

static PyObject *__Ovx_Import(PyObject *name, PyObject *from_list, int level);

/////////////// Import ///////////////

/* `import name` (or `from name import from_list`) at the given relative level; a new reference. */
static PyObject *__Ovx_Import(PyObject *name, PyObject *from_list, int level) {
    return PyImport_ImportModuleLevelObject(name, NULL, NULL, from_list, level);
}

/////////////// ImportNumPyArray.proto ///////////////

static PyObject *__ovx_numpy_ndarray = NULL;

static PyObject *__Ovx_ImportNumPyArrayTypeIfAvailable(void);

/////////////// ImportNumPyArray.cleanup ///////////////

Py_CLEAR(__ovx_numpy_ndarray);

/////////////// ImportNumPyArray ///////////////
//@requires: Import

/* numpy.ndarray when NumPy can be imported and offers a type of that name, else None; looked up once
   and kept.  A new reference; never fails. */
static PyObject *__Ovx_ImportNumPyArrayTypeIfAvailable(void) {
    if (__ovx_numpy_ndarray == NULL) {
        PyObject *ndarray = NULL;
        PyObject *name = PyUnicode_FromString("numpy");
        PyObject *numpy = name ? __Ovx_Import(name, NULL, 0) : NULL;
        Py_XDECREF(name);
        if (numpy != NULL) {
            ndarray = PyObject_GetAttrString(numpy, "ndarray");
            Py_DECREF(numpy);
        }
        if (ndarray == NULL || !PyType_Check(ndarray)) {
            Py_XDECREF(ndarray);
            PyErr_Clear();
            ndarray = Py_NewRef(Py_None);
        }
        __ovx_numpy_ndarray = ndarray;
    }
    return Py_NewRef(__ovx_numpy_ndarray);
}
