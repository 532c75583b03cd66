// Module-wide support of generated modules: the pragmas around the utility code,
// code objects from compact descriptors, and the interpreter-lock helpers.

/////////////// UtilityCodePragmas ///////////////
// Opens the region that holds the utility code definitions: a generated module
// defines support functions that some configurations of it never call.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#elif defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable: 4505)
#endif

/////////////// UtilityCodePragmasEnd ///////////////
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#elif defined(_MSC_VER)
#pragma warning(pop)
#endif

/////////////// NewCodeObj.proto ///////////////
// __Ovx_PyCode_New(descr, varnames, filename, funcname, line_table, tuple_dedup_map)
// makes the code object that the descriptor `descr` (a __Ovx_PyCode_New_function_description)
// describes: `varnames` points to descr.nlocals names, parameters first; `line_table` is the
// location table (bytes, or NULL for none) and gives the number of instruction units;
// `tuple_dedup_map` is a dictionary through which equal name tuples are made once.
// Returns a new reference, or NULL with an exception set.
static PyObject *__Ovx_NewCodeObj(unsigned int argcount, unsigned int num_posonly_args,
                                  unsigned int num_kwonly_args, unsigned int nlocals, unsigned int flags,
                                  unsigned int first_line, PyObject *const *varnames, PyObject *filename,
                                  PyObject *funcname, PyObject *line_table, PyObject *tuple_dedup_map);
#define __Ovx_PyCode_New(descr, varnames, filename, funcname, line_table, tuple_dedup_map) \
    __Ovx_NewCodeObj((descr).argcount, (descr).num_posonly_args, (descr).num_kwonly_args, (descr).nlocals, \
                     (descr).flags, (descr).first_line, varnames, filename, funcname, line_table, tuple_dedup_map)

/////////////// NewCodeObj ///////////////
// The instruction units a location table covers: every entry starts with a byte whose
// high bit is set and whose low three bits hold its unit count minus one.
static Py_ssize_t __Ovx_LineTableUnits(PyObject *line_table) {
    const unsigned char *table = (const unsigned char *) PyBytes_AS_STRING(line_table);
    Py_ssize_t size = PyBytes_GET_SIZE(line_table), units = 0, i;
    for (i = 0; i < size; i++) {
        if (table[i] & 0x80) units += (table[i] & 7) + 1;
    }
    return units;
}

static int __Ovx_NopOpcode(void) {
    static int nop = -1;
    if (nop < 0) {
        PyObject *opcode = PyImport_ImportModule("opcode");
        PyObject *opmap = opcode ? PyObject_GetAttrString(opcode, "opmap") : NULL;
        PyObject *number = opmap ? PyMapping_GetItemString(opmap, "NOP") : NULL;
        long value = number ? PyLong_AsLong(number) : -1;
        Py_XDECREF(number);
        Py_XDECREF(opmap);
        Py_XDECREF(opcode);
        if (value < 0 || value > 255) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "opcode.opmap['NOP'] is not an opcode");
            return -1;
        }
        nop = (int) value;
    }
    return nop;
}

static PyObject *__Ovx_NewCodeObj(unsigned int argcount, unsigned int num_posonly_args,
                                  unsigned int num_kwonly_args, unsigned int nlocals, unsigned int flags,
                                  unsigned int first_line, PyObject *const *varnames, PyObject *filename,
                                  PyObject *funcname, PyObject *line_table, PyObject *tuple_dedup_map) {
    PyObject *names = NULL, *empty_tuple = NULL, *empty_bytes = NULL, *code_bytes = NULL;
    PyObject *result = NULL;
    Py_ssize_t units, i;
    int nop;
    if (line_table && !PyBytes_Check(line_table)) {
        PyErr_SetString(PyExc_TypeError, "a code object's location table must be bytes");
        return NULL;
    }
    nop = __Ovx_NopOpcode();
    if (nop < 0) return NULL;
    names = PyTuple_New((Py_ssize_t) nlocals);
    if (!names) goto done;
    for (i = 0; i < (Py_ssize_t) nlocals; i++) {
        Py_INCREF(varnames[i]);
        PyTuple_SET_ITEM(names, i, varnames[i]);
    }
    if (tuple_dedup_map) {
        PyObject *shared = PyDict_SetDefault(tuple_dedup_map, names, names);
        if (!shared) goto done;
        Py_INCREF(shared);
        Py_SETREF(names, shared);
    }
    empty_tuple = PyTuple_New(0);
    empty_bytes = PyBytes_FromStringAndSize(NULL, 0);
    if (!empty_tuple || !empty_bytes) goto done;
    if (!line_table) line_table = empty_bytes;
    units = __Ovx_LineTableUnits(line_table);
    if (units == 0) units = 1;
    code_bytes = PyBytes_FromStringAndSize(NULL, units * 2);
    if (!code_bytes) goto done;
    for (i = 0; i < units; i++) {
        PyBytes_AS_STRING(code_bytes)[2 * i] = (char) nop;
        PyBytes_AS_STRING(code_bytes)[2 * i + 1] = 0;
    }
    result = (PyObject *) PyUnstable_Code_NewWithPosOnlyArgs(
        (int) argcount, (int) num_posonly_args, (int) num_kwonly_args, (int) nlocals, 0, (int) flags, code_bytes,
        empty_tuple, empty_tuple, names, empty_tuple, empty_tuple, filename, funcname, funcname, (int) first_line,
        line_table, empty_bytes);
done:
    Py_XDECREF(code_bytes);
    Py_XDECREF(empty_bytes);
    Py_XDECREF(empty_tuple);
    Py_XDECREF(names);
    return result;
}

/////////////// ForceInitThreads.proto ///////////////
// The interpreter initialises its thread support itself; code that takes the
// interpreter lock from a foreign thread asks for this section all the same.
#ifndef __OVX_FORCE_INIT_THREADS
#define __OVX_FORCE_INIT_THREADS 1
#endif

/////////////// FastGil.proto ///////////////
// Taking the interpreter lock: a thread whose thread state is attached already holds
// it, and nothing is done for it on either side.  One module may ask for both this
// and NoFastGil; the one it writes first defines the names.
#ifndef __OVX_GILSTATE_DEFINED
#define __OVX_GILSTATE_DEFINED
#define __OVX_FAST_GIL 1
static PyGILState_STATE __Ovx_FastGilEnsure(void);
static void __Ovx_FastGilRelease(PyGILState_STATE state);
#define __Ovx_PyGILState_Ensure __Ovx_FastGilEnsure
#define __Ovx_PyGILState_Release __Ovx_FastGilRelease
#define __Ovx_FastGIL_Remember()
#define __Ovx_FastGIL_Forget()
#endif

/////////////// FastGil ///////////////
// PyGILState_LOCKED stands for "held already": only an ensure that attached a
// thread state is undone by its release.
#if defined(__OVX_FAST_GIL) && !defined(__OVX_FAST_GIL_DEFINED)
#define __OVX_FAST_GIL_DEFINED
static PyGILState_STATE __Ovx_FastGilEnsure(void) {
    if (PyThreadState_GetUnchecked() != NULL) return PyGILState_LOCKED;
    return PyGILState_Ensure();
}

static void __Ovx_FastGilRelease(PyGILState_STATE state) {
    if (state != PyGILState_LOCKED) PyGILState_Release(state);
}
#endif

/////////////// NoFastGil.proto ///////////////
#ifndef __OVX_GILSTATE_DEFINED
#define __OVX_GILSTATE_DEFINED
#define __Ovx_PyGILState_Ensure PyGILState_Ensure
#define __Ovx_PyGILState_Release PyGILState_Release
#define __Ovx_FastGIL_Remember()
#define __Ovx_FastGIL_Forget()
#endif

/////////////// ReleaseUnknownGil.proto ///////////////
// Giving up the interpreter lock in a thread that may or may not hold it.
typedef struct {
    PyThreadState *thread_state;
    int was_held;
} __Ovx_UnknownThreadState;
static __Ovx_UnknownThreadState __Ovx_SaveUnknownThread(void);
static void __Ovx_RestoreUnknownThread(__Ovx_UnknownThreadState state);

/////////////// ReleaseUnknownGil ///////////////
static __Ovx_UnknownThreadState __Ovx_SaveUnknownThread(void) {
    __Ovx_UnknownThreadState state;
    state.thread_state = NULL;
    state.was_held = PyThreadState_GetUnchecked() != NULL;
    if (state.was_held) state.thread_state = PyEval_SaveThread();
    return state;
}

static void __Ovx_RestoreUnknownThread(__Ovx_UnknownThreadState state) {
    if (state.was_held) PyEval_RestoreThread(state.thread_state);
}

/////////////// IsLittleEndian.proto ///////////////

static int __Ovx_Is_Little_Endian(void);

/////////////// IsLittleEndian ///////////////

/* Whether the machine stores the lowest byte of a word first (known at compile time, asked at run time). */
static int __Ovx_Is_Little_Endian(void) {
    union {
        uint32_t u32;
        uint8_t u8[4];
    } probe;
    probe.u32 = 0x01020304u;
    return probe.u8[0] == 4;
}
