/* Module code of the probe extension that test_utility_fondrel.py builds from the
   utility sections: every function here calls the support code of one section.
   Compiled as C and as C++ (FONDREL_CPP); the sections' prototypes come before this
   text and their definitions after it, as in a generated module. */

typedef struct {
    /* The widths limit what a description can carry: an 8-bit count holds up to 255, so 256 would
       be stored as 0, and first_line holds up to 1048575. */
    unsigned int argcount : 8;
    unsigned int num_posonly_args : 8;
    unsigned int num_kwonly_args : 8;
    unsigned int nlocals : 8;
    unsigned int flags : 28;
    unsigned int first_line : 20;
} __Ovx_PyCode_New_function_description;

static PyObject *probe_new_code(PyObject *self, PyObject *args) {
    unsigned int argcount, posonly, kwonly, flags, first_line;
    PyObject *varnames, *filename, *name, *line_table, *dedup, *result;
    __Ovx_PyCode_New_function_description descr;
    (void) self;
    /* "O!" and "U" reject a varnames that is no tuple, a name that is no str and a dedup that is
       no dict, so the unchecked tuple macros below can be used. "I" does no overflow check. */
    if (!PyArg_ParseTuple(args, "IIIIIO!UUOO!", &argcount, &posonly, &kwonly, &flags, &first_line, &PyTuple_Type,
                          &varnames, &filename, &name, &line_table, &PyDict_Type, &dedup))
        return NULL;
    descr.argcount = argcount;
    descr.num_posonly_args = posonly;
    descr.num_kwonly_args = kwonly;
    /* The number of locals is taken from the tuple, so it cannot disagree with the array of names
       passed below. */
    descr.nlocals = (unsigned int) PyTuple_GET_SIZE(varnames);
    descr.flags = flags;
    descr.first_line = first_line;
    /* The names are passed as a pointer to the tuple's own item array, which the argument tuple
       keeps alive during the call. None stands for an absent line table and becomes NULL. */
    result = __Ovx_PyCode_New(descr, &PyTuple_GET_ITEM(varnames, 0), filename, name,
                              line_table == Py_None ? NULL : line_table, dedup);
    return result;
}

static PyObject *probe_builtin(PyObject *self, PyObject *name) {
    (void) self;
    return __Ovx_GetBuiltinName(name);
}

/* call_unbound(type, name, obj, *args): the method `name` of `type` called on obj
   with 0 to 2 arguments, twice through one cache record; the record's method must
   stay the one looked up first. */
static PyObject *probe_call_unbound(PyObject *self, PyObject *args) {
    /* The record lives on the stack, so its cache lasts for this one call of the probe and every
       call starts with a fresh lookup. */
    __Ovx_CachedCFunction cached;
    PyObject *name, *obj, *first = NULL, *second = NULL, *looked_up = NULL, *result = NULL;
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    int round;
    (void) self;
    if (n < 3 || n > 5) {
        PyErr_SetString(PyExc_TypeError, "call_unbound(type, name, obj, *args) takes 0 to 2 arguments");
        return NULL;
    }
    cached.type = PyTuple_GET_ITEM(args, 0);
    name = PyTuple_GET_ITEM(args, 1);
    /* The record holds the address of the name variable, not the name itself, so the variable must
       stay in place as long as the record is used. */
    cached.method_name = &name;
    /* NULL marks the method as not yet looked up; the first round is expected to fill it in. */
    cached.method = NULL;
    obj = PyTuple_GET_ITEM(args, 2);
    for (round = 0; round < 2; round++) {
        PyObject *r;
        /* n also counts type, name and obj, so 3 means a call without arguments and 5 a call with
           two. */
        if (n == 3) r = __Ovx_CallUnboundCMethod0(&cached, obj);
        else if (n == 4) r = __Ovx_CallUnboundCMethod1(&cached, obj, PyTuple_GET_ITEM(args, 3));
        else r = __Ovx_CallUnboundCMethod2(&cached, obj, PyTuple_GET_ITEM(args, 3), PyTuple_GET_ITEM(args, 4));
        /* A failure in the second round still leaves a result from the first, so both rounds leave
           through the shared cleanup. */
        if (!r) goto done;
        if (round == 0) first = r;
        else second = r;
        /* The pointer seen after round one is the reference value; a different pointer after round
           two means that the cache was not used. */
        if (round == 0) looked_up = cached.method;
        else if (cached.method != looked_up) {
            PyErr_SetString(PyExc_AssertionError, "the cached method was looked up again");
            goto done;
        }
    }
    /* PyTuple_Pack takes references of its own, so the success path also runs through the releases
       below. */
    result = PyTuple_Pack(2, first, second);
done:
    Py_XDECREF(first);
    Py_XDECREF(second);
    /* The reference to the cached method is held by the record, and nothing else in this function
       would drop it. */
    Py_XDECREF(cached.method);
    return result;
}

/* raise_unbound(kind, name, nogil): the raise helper of that kind, called without
   the interpreter lock when nogil is true. */
static PyObject *probe_raise_unbound(PyObject *self, PyObject *args) {
    const char *kind, *name;
    int nogil;
    (void) self;
    if (!PyArg_ParseTuple(args, "ssp", &kind, &name, &nogil)) return NULL;
    if (nogil) {
        /* The name points into a str that the argument tuple keeps alive, so it can be read while
           the lock is released. The macro pair opens and closes a C block and must stay in the
           same scope. */
        Py_BEGIN_ALLOW_THREADS
        if (!strcmp(kind, "RaiseUnboundLocalError")) __Ovx_RaiseUnboundLocalErrorNogil(name);
        else if (!strcmp(kind, "RaiseClosureNameError")) __Ovx_RaiseClosureNameErrorNogil(name);
        else if (!strcmp(kind, "RaiseCppGlobalNameError")) __Ovx_RaiseCppGlobalNameErrorNogil(name);
        else if (!strcmp(kind, "RaiseCppAttributeError")) __Ovx_RaiseCppAttributeErrorNogil(name);
        Py_END_ALLOW_THREADS
    } else {
        if (!strcmp(kind, "RaiseUnboundLocalError")) __Ovx_RaiseUnboundLocalError(name);
        else if (!strcmp(kind, "RaiseClosureNameError")) __Ovx_RaiseClosureNameError(name);
        else if (!strcmp(kind, "RaiseCppGlobalNameError")) __Ovx_RaiseCppGlobalNameError(name);
        else if (!strcmp(kind, "RaiseCppAttributeError")) __Ovx_RaiseCppAttributeError(name);
    }
    /* An unknown kind matches no branch and ends up here, as does a helper that sets no error.
       NULL is thus returned with an exception set in either case. */
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no error raised");
    return NULL;
}

/* unraisable(name, exception, full_traceback, nogil): raises `exception` in a call of
   this function's own and reports it as unraisable; returns whether an error is left. */
static PyObject *probe_unraisable(PyObject *self, PyObject *args) {
    const char *name;
    PyObject *exception;
    int full_traceback, nogil;
    (void) self;
    if (!PyArg_ParseTuple(args, "sOpp", &name, &exception, &full_traceback, &nogil)) return NULL;
    /* The exception is set without being raised by Python code, so the helper starts with a
       pending error as generated code would have. */
    PyErr_SetObject((PyObject *) Py_TYPE(exception), exception);
    if (nogil) {
        /* The pending error is stored in the thread state, so it outlasts the release of the lock.
           The last argument tells the helper whether the lock is released (1) or held (0). */
        Py_BEGIN_ALLOW_THREADS
        __Ovx_WriteUnraisable(name, __LINE__, 7, "probe.ovx", full_traceback, 1);
        Py_END_ALLOW_THREADS
    } else {
        __Ovx_WriteUnraisable(name, __LINE__, 7, "probe.ovx", full_traceback, 0);
    }
    /* False means that the helper consumed the error. If it is left pending, True is returned with
       an exception set, which the interpreter itself reports as a SystemError. */
    return PyBool_FromLong(PyErr_Occurred() != NULL);
}

/* gil_states(): the states seen by the lock helpers, as a tuple of flags:
   (ensure while held, ensure while released, held after the unknown-state save
   while held, held after the unknown-state save while released, held at the end). */
static PyObject *probe_gil_states(PyObject *self, PyObject *unused) {
    int held_in_ensure_held, held_in_ensure_released, held_after_save_held, held_after_save_released;
    (void) self;
    (void) unused;
    {
        /* The lock is already held here, so this is a nested ensure, and its release must leave
           the lock held for the steps below. */
        PyGILState_STATE state = __Ovx_PyGILState_Ensure();
        held_in_ensure_held = PyGILState_Check();
        __Ovx_PyGILState_Release(state);
    }
    {
        PyThreadState *_save;
        /* From here to PyEval_RestoreThread the thread does not hold the lock, so no object may be
           touched. The steps nest like brackets: remember after the release, forget before the
           restore. */
        _save = PyEval_SaveThread();
        __Ovx_FastGIL_Remember();
        {
            /* This ensure has to take the lock for real, and its release gives it up again so that
               the next block also starts without it. */
            PyGILState_STATE state = __Ovx_PyGILState_Ensure();
            held_in_ensure_released = PyGILState_Check();
            __Ovx_PyGILState_Release(state);
        }
        {
            __Ovx_UnknownThreadState inner;
            inner = __Ovx_SaveUnknownThread();
            /* PyThreadState_GetUnchecked returns NULL when there is no current thread state, where
               PyThreadState_Get would abort the process. */
            held_after_save_released = PyThreadState_GetUnchecked() != NULL;
            __Ovx_RestoreUnknownThread(inner);
        }
        __Ovx_FastGIL_Forget();
        PyEval_RestoreThread(_save);
    }
    {
        __Ovx_UnknownThreadState _save;
        _save = __Ovx_SaveUnknownThread();
        __Ovx_FastGIL_Remember();
        held_after_save_held = PyThreadState_GetUnchecked() != NULL;
        __Ovx_FastGIL_Forget();
        __Ovx_RestoreUnknownThread(_save);
    }
    /* The tuple's order is not the order of measurement: the third flag is taken last of the four
       stored ones. The fifth is read here, after all the restores, and shows whether the lock came
       back. */
    return Py_BuildValue("(iiiii)", held_in_ensure_held, held_in_ensure_released, held_after_save_held,
                         held_after_save_released, PyGILState_Check());
}

#ifdef __cplusplus
#include <thread>
#else
#include <pthread.h>
#endif

typedef struct {
    /* Borrowed: the caller's argument keeps the callable alive until the thread has been joined. */
    PyObject *callable;
    /* A new reference made by the thread and handed on to the caller, or NULL on failure. */
    PyObject *result;
} probe_foreign_call;

/* The signature is the one pthread_create needs; std::thread accepts it too and ignores the return
   value. */
static void *probe_foreign_thread(void *arg) {
    probe_foreign_call *call = (probe_foreign_call *) arg;
    /* The thread starts without a thread state, so it must get one and the lock before it may call
       any Python code. */
    PyGILState_STATE state = __Ovx_PyGILState_Ensure();
    call->result = PyObject_CallNoArgs(call->callable);
    /* An exception belongs to the thread state it was raised in and would not reach the calling
       thread. It is dropped here, and the NULL result makes the caller raise an error of its own. */
    if (!call->result) PyErr_Clear();
    __Ovx_PyGILState_Release(state);
    return NULL;
}

/* call_in_foreign_thread(f): f() called from a thread the interpreter has never seen. */
static PyObject *probe_call_in_foreign_thread(PyObject *self, PyObject *callable) {
    probe_foreign_call call;
    (void) self;
    call.callable = callable;
    /* Starting from NULL makes a thread that could not be created look the same as a call that
       failed. */
    call.result = NULL;
    /* The lock must be released before the join: the new thread waits for it in its ensure call,
       so holding it here would leave both threads waiting for each other. The join also keeps the
       stack record valid while the thread uses it. */
    Py_BEGIN_ALLOW_THREADS
#ifdef __cplusplus
    std::thread thread(probe_foreign_thread, &call);
    thread.join();
#else
    {
        pthread_t thread;
        if (pthread_create(&thread, NULL, probe_foreign_thread, &call) == 0) pthread_join(thread, NULL);
    }
#endif
    Py_END_ALLOW_THREADS
    if (!call.result) {
        PyErr_SetString(PyExc_RuntimeError, "the call in the foreign thread failed");
        return NULL;
    }
    return call.result;
}

static PyObject *probe_decompress(PyObject *self, PyObject *args) {
    Py_buffer data;
    int algo;
    PyObject *result;
    (void) self;
    /* "y*" locks the buffer of the object passed in, so from here on every path has to release it. */
    if (!PyArg_ParseTuple(args, "y*i", &data, &algo)) return NULL;
    result = __Ovx_DecompressString((const char *) data.buf, data.len, algo);
    /* The buffer is released before the result is looked at, which covers success and failure
       alike; a NULL result goes on with its exception set. */
    PyBuffer_Release(&data);
    return result;
}

/* decompress_pressel(stream, data_length) -> bytes, read back through __Ovx_PyBytes_AsString. */
static PyObject *probe_decompress_pressel(PyObject *self, PyObject *args) {
    Py_buffer stream;
    Py_ssize_t data_length;
    PyObject *data, *copy;
    const char *bytes;
    (void) self;
    /* The second argument is the length of the decoded data, not of the stream, since the reader
       must know its output size beforehand. */
    if (!PyArg_ParseTuple(args, "y*n", &stream, &data_length)) return NULL;
    data = __Ovx_DecompressString_Pressel((const char *) stream.buf, stream.len, data_length);
    PyBuffer_Release(&stream);
    if (!data) return NULL;
    bytes = __Ovx_PyBytes_AsString(data);
    /* The pointer leads into data, so the copy must be made before data is released. Taking the
       length from the object keeps any null bytes. */
    copy = bytes ? PyBytes_FromStringAndSize(bytes, PyBytes_GET_SIZE(data)) : NULL;
    Py_DECREF(data);
    return copy;
}

/* to_c(kind, obj): the TypeConversions function of that C type applied to obj. */
static PyObject *probe_to_c(PyObject *self, PyObject *args) {
    const char *kind;
    PyObject *obj;
    /* A long can hold every value of the types assigned to it below. Unsigned int is handled apart
       because long may have 32 bits, where 4294967295 would come out as -1. */
    long value;
    (void) self;
    if (!PyArg_ParseTuple(args, "sO", &kind, &obj)) return NULL;
    if (!strcmp(kind, "signed char")) value = __Ovx_PyLong_As_signed_char(obj);
    else if (!strcmp(kind, "short")) value = __Ovx_PyLong_As_short(obj);
    else if (!strcmp(kind, "int")) value = __Ovx_PyLong_As_int(obj);
    else if (!strcmp(kind, "unsigned char")) value = __Ovx_PyLong_As_unsigned_char(obj);
    else if (!strcmp(kind, "unsigned short")) value = __Ovx_PyLong_As_unsigned_short(obj);
    else if (!strcmp(kind, "unsigned int")) {
        unsigned int u = __Ovx_PyLong_As_unsigned_int(obj);
        return PyErr_Occurred() ? NULL : PyLong_FromUnsignedLong(u);
    }
    else {
        PyErr_SetString(PyExc_ValueError, kind);
        return NULL;
    }
    /* A return value cannot signal failure by itself, since -1 is also a valid signed result, so
       the error indicator decides. */
    if (PyErr_Occurred()) return NULL;
    return PyLong_FromLong(value);
}

#ifdef __cplusplus
#include <string>

/* The default values make construction visible: raw storage would not hold 7 and this text unless
   the constructor had run. */
struct ProbeDefaults {
    int count = 7;
    std::string text = "made in place";
};

/* placement_new(): an object constructed in raw storage, and an empty optional local. */
static PyObject *probe_placement_new(PyObject *self, PyObject *unused) {
    (void) self;
    (void) unused;
    /* A plain unsigned char array may start at any address, so the alignment has to be asked for
       explicitly. */
    alignas(ProbeDefaults) unsigned char storage[sizeof(ProbeDefaults)];
    ProbeDefaults *made = reinterpret_cast<ProbeDefaults *>(storage);
    __Ovx_default_placement_construct(&(*made));
    /* Py_BuildValue copies the text into a Python string, so the object can be destroyed right
       afterwards. */
    PyObject *result = Py_BuildValue("(is)", made->count, made->text.c_str());
    /* The compiler sees just a byte array and would not run this destructor, which frees what the
       string member owns. */
    made->~ProbeDefaults();
    __Ovx_Optional_Type<ProbeDefaults> local;
    /* This is read before emplace, so it shows whether a fresh local starts out empty. */
    int had_value = local.has_value();
    local.emplace();
    /* "N" hands over the reference to result, so it must not be released here; a NULL from the
       first call makes this one fail too. With an empty start the value is ((7, "made in place"),
       0, 7). */
    PyObject *with_optional = Py_BuildValue("(Nii)", result, had_value, local->count);
    return with_optional;
}
#endif

/* placement_new is listed in the C++ build alone, so a test must not expect it from the C build. */
static PyMethodDef probe_methods[] = {
    {"new_code", probe_new_code, METH_VARARGS, NULL},
    {"builtin", probe_builtin, METH_O, NULL},
    {"call_unbound", probe_call_unbound, METH_VARARGS, NULL},
    {"raise_unbound", probe_raise_unbound, METH_VARARGS, NULL},
    {"unraisable", probe_unraisable, METH_VARARGS, NULL},
    {"gil_states", probe_gil_states, METH_NOARGS, NULL},
    {"call_in_foreign_thread", probe_call_in_foreign_thread, METH_O, NULL},
    {"decompress", probe_decompress, METH_VARARGS, NULL},
    {"decompress_pressel", probe_decompress_pressel, METH_VARARGS, NULL},
    {"to_c", probe_to_c, METH_VARARGS, NULL},
#ifdef __cplusplus
    {"placement_new", probe_placement_new, METH_NOARGS, NULL},
#endif
    {NULL, NULL, 0, NULL},
};

/* The -1 says that the module keeps its state in globals and cannot be initialised more than once
   with separate state. */
static struct PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT, FONDREL_PROBE_NAME_TEXT, NULL, -1, probe_methods, NULL, NULL, NULL, NULL,
};

/* Two steps are needed because ## does not expand its operands: pasting directly would give
   PyInit_FONDREL_PROBE_NAME instead of the name that macro stands for. */
#define FONDREL_INIT_NAME(name) FONDREL_INIT_NAME2(name)
#define FONDREL_INIT_NAME2(name) PyInit_##name

#ifdef __cplusplus
extern "C"
#endif
PyMODINIT_FUNC FONDREL_INIT_NAME(FONDREL_PROBE_NAME)(void);

PyMODINIT_FUNC FONDREL_INIT_NAME(FONDREL_PROBE_NAME)(void) {
#if __OVX_FORCE_INIT_THREADS
    return PyModule_Create(&probe_module);
#else
#error "ForceInitThreads is missing"
#endif
}
