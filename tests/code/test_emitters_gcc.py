"""Emitted C compiled by gcc into an extension and loaded: set-up function, reference counts, exits, locks, rows."""

import importlib.machinery
import importlib.util
import shutil
import subprocess
import sys
import sysconfig

import pytest

from Tarnis.Compiler import Code, Glossal, Kandrel

from conftest import TextSource

GCC = shutil.which("gcc") or "gcc"
HOSTILE = 'mod.f"); exit(1); ("\\\n'

SUPPORT = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define TARNIS_UNUSED __attribute__((unused))
#define TARNIS_SMALL_CODE
#define unlikely(x) __builtin_expect(!!(x), 0)
static const char *__ovx_f[] = {"pkg/mod.ovx"};
#define __OVX_ERR(f_index, line, label) { \
    __ovx_filename = __ovx_f[f_index]; __ovx_lineno = line; __ovx_clineno = __LINE__; goto label; }
static int __ovx_nanny_depth = 0;
#define __Ovx_RefNannyDeclarations int __ovx_refnanny = 0;
#define __Ovx_RefNannySetupContext(name, acquire_gil) \
    (void)(name); (void)(acquire_gil); __ovx_refnanny = 1; __ovx_nanny_depth++;
#define __Ovx_RefNannyFinishContext() (void)__ovx_refnanny; __ovx_nanny_depth--;
#define __Ovx_INCREF(o) Py_INCREF(o)
#define __Ovx_DECREF(o) Py_DECREF(o)
#define __Ovx_XDECREF(o) Py_XDECREF(o)
#define __Ovx_CLEAR(o) Py_CLEAR(o)
#define __Ovx_XCLEAR(o) Py_CLEAR(o)
#define __Ovx_GOTREF(o) ((void)(o))
#define __Ovx_GIVEREF(o) ((void)(o))
#define __Ovx_XDECREF_SET(r, v) do { PyObject *__ovx_old = (PyObject *)(r); r = (v); Py_XDECREF(__ovx_old); } while (0)
#define __Ovx_TraceDeclarationsFunc int __ovx_tracing = 0;
#define __Ovx_PyMonitoring_ExitScope(nogil) (void)__ovx_tracing; (void)(nogil);
static int __ovx_tracebacks = 0;
static void __Ovx_AddTraceback(const char *name, int c_line, int py_line, const char *filename) {
    (void)name; (void)c_line; (void)py_line; (void)filename; __ovx_tracebacks++;
}
static void __Ovx_RaiseUnboundLocalError(const char *name) {
    PyErr_Format(PyExc_UnboundLocalError, "local variable '%s' referenced before assignment", name);
}
static void __Ovx_WriteUnraisable(const char *name, int c_line, int py_line, const char *filename, int full_tb,
                                  int nogil) {
    (void)c_line; (void)py_line; (void)filename; (void)full_tb; (void)nogil;
    PyObject *context = PyUnicode_FromString(name);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}
#define __Ovx_PyGILState_Ensure PyGILState_Ensure
#define __Ovx_PyGILState_Release PyGILState_Release
#define __Ovx_FastGIL_Remember()
#define __Ovx_FastGIL_Forget()
"""

MODULE = r"""
static PyObject *py_run(PyObject *self, PyObject *arg) {
    (void)self;
    if (__ovx_run(arg) < 0) return NULL;
    return PyLong_FromLong(__ovx_nanny_depth * 100 + __ovx_tracebacks);
}
static PyObject *py_unraisable(PyObject *self, PyObject *unused) {
    (void)self; (void)unused;
    __ovx_unraisable();
    Py_RETURN_NONE;
}
static PyMethodDef module_methods[] = {
    {"run", py_run, METH_O, NULL},
    {"unraisable", py_unraisable, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL}
};
static PyType_Slot counter_slots[] = {{Py_tp_methods, counter_methods}, {0, NULL}};
static PyType_Spec counter_spec = {"emitted.Counter", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, counter_slots};
static struct PyModuleDef moddef = {PyModuleDef_HEAD_INIT, "emitted", NULL, -1, module_methods,
                                    NULL, NULL, NULL, NULL};
PyMODINIT_FUNC PyInit_emitted(void) {
    PyObject *m = PyModule_Create(&moddef);
    if (!m) return NULL;
    __ovx_module_obj = m;
    PyObject *counter = PyType_FromSpec(&counter_spec);
    if (!counter || PyModule_AddObject(m, "Counter", counter) < 0) { Py_XDECREF(counter); Py_DECREF(m); return NULL; }
    return m;
}
"""


class Entry:
    def __init__(self, cname, type, **attrs):
        self.visibility, self.defined_in_ovd, self.used, self.cf_used = "public", False, True, True
        self.is_cpp_optional, self.init, self.cname, self.type = False, None, cname, type
        self.in_closure = self.from_closure = self.is_cglobal = self.is_variable = self.is_member = False
        self.name = Glossal.EncodedString("v")
        self.__dict__.update(attrs)


class Signature:
    def method_flags(self):
        return ["METH_NOARGS"]

    def method_function_type(self):
        return "PyCFunction"


class NextMethod:
    name = Glossal.EncodedString("__next__")
    is_special = True
    signature = Signature()
    func_cname = "__ovx_pw_next"
    doc = None
    doc_cname = "0"


def emit():
    obj = Kandrel.RecordingCType()
    cint = Kandrel.DeclaredCType("int")
    src = TextSource("pkg/mod.ovx", ["line %d" % i for i in range(1, 20)])
    pos = lambda n: (src, n, 0)  # noqa: E731

    w = Code.CCodeWriter()
    from recording_state import RecordingGlobalState
    gs = RecordingGlobalState(w, None, Code.CCodeConfig())
    w.putln(SUPPORT)
    gs.parts["initfunc_declarations"] = w.insertion_point()
    gs.parts["decls"] = w.insertion_point()
    w.put_var_declaration(Entry("__ovx_module_obj", obj), "static")
    w.put_var_declaration(Entry("__ovx_unused_count", cint, cf_used=False, init=7), "static")

    w.start_initcfunc("int __ovx_run(PyObject *arg)", refnanny=True)
    w.putln("int __ovx_skip_add_traceback = 0;")
    w.put_trace_declarations()
    w.put_setup_refcount_context(Glossal.EncodedString("run"))
    fs = w.funcstate
    local = Entry("__ovx_v_local", obj)
    w.put_var_declaration(local)
    w.putln("if (arg != Py_Ellipsis) %s = Py_NewRef(arg);" % local.cname)
    w.put_error_if_unbound(pos(2), local)
    t = fs.allocate_temp(obj, True)
    w.putln("%s = PyNumber_Add(arg, arg); %s" % (t, w.error_goto_if_null(t, pos(3))))
    w.put_gotref(t, obj)
    w.put_xdecref_set(t, obj, "PyNumber_Multiply(arg, arg)")
    w.putln(w.error_goto_if_null(t, pos(4)))
    r = fs.allocate_temp(cint, False)
    w.putln("%s = PyObject_IsTrue(%s);" % (r, t))
    w.put_error_if_neg(pos(5), r)
    fs.release_temp(r)
    w.put_decref_clear(t, obj)
    w.begin_block()
    w.put_release_gil(unknown_gil_state=False)
    w.put_acquire_gil(unknown_gil_state=False)
    w.end_block()
    w.begin_block()
    w.put_ensure_gil()
    w.put_release_ensured_gil()
    w.end_block()
    w.put_var_xdecref_clear(local)
    w.put_trace_exit()
    w.put_finish_refcount_context()
    w.putln("return 0;")
    w.put_label(w.error_label)
    fs.has_except_star = True
    w.put_xdecref_clear(t, obj)
    fs.release_temp(t)
    w.put_var_xdecref_clear(local)
    w.put_add_traceback(Glossal.EncodedString("mod.run"))
    w.put_finish_refcount_context()
    w.putln("return -1;")
    w.putln("}")
    w.exit_cfunc_scope()

    w.start_initcfunc("void __ovx_unraisable(void)")
    w.putln('PyErr_SetString(PyExc_ValueError, "boom"); %s' % w.error_goto(pos(9)))
    w.put_label(w.error_label)
    w.put_unraisable(HOSTILE)
    w.putln("}")
    w.exit_cfunc_scope()

    w.putln("static PyObject *__ovx_pw_next(PyObject *self) { (void)self; return NULL; }")
    wrappers = w.insertion_point()
    w.putln("static PyMethodDef counter_methods[] = {")
    w.put_pymethoddef(NextMethod(), ",", wrapper_code_writer=wrappers)
    w.putln("{NULL, NULL, 0, NULL}")
    w.putln("};")
    w.putln(MODULE)
    return w.getvalue()


@pytest.fixture(scope="module")
def emitted(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("emitted")
    text = emit()
    (tmp / "emitted.c").write_text(text)
    target = tmp / ("emitted" + importlib.machinery.EXTENSION_SUFFIXES[0])
    cmd = [GCC, "-std=c11", "-Wall", "-Wextra", "-Werror", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
           str(tmp / "emitted.c"), "-o", str(target)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr + "\n" + text
    spec = importlib.util.spec_from_file_location("emitted", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module, text


def test_function_runs_and_fails_cleanly(emitted):
    module, text = emitted
    assert module.run(3) == 0  # nanny balanced, no traceback entry
    with pytest.raises(TypeError):
        module.run(object())
    assert module.run(2) == 1  # the failure above added one traceback entry, the nanny stayed balanced
    with pytest.raises(UnboundLocalError, match="local variable 'v' referenced before assignment"):
        module.run(...)
    assert module.run(2) == 2
    assert "PyGILState_STATE __ovx_gilstate_save = __Ovx_PyGILState_Ensure();" in text


def test_adapter_raises_stop_iteration(emitted):
    module, _ = emitted
    with pytest.raises(StopIteration):
        module.Counter().__next__()


def test_unraisable_name_arrives_intact(emitted, monkeypatch):
    module, _ = emitted
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append((info.exc_type, info.object)))
    module.unraisable()
    assert seen == [(ValueError, HOSTILE)]
