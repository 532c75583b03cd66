"""The C sections the dispatcher declares compile with gcc into a module and behave as declared."""

import importlib.machinery
import importlib.util
import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

from reference import utility_format

FONDREL = pathlib.Path(__file__).resolve().parents[2] / "python" / "Tarnis" / "Fondrel"

PROBE = r"""
static PyObject *probe_arg_error(PyObject *self, PyObject *args) {
    PyObject *name; Py_ssize_t idx, min_args, count;
    if (!PyArg_ParseTuple(args, "Onnn", &name, &idx, &min_args, &count)) return NULL;
    if (__Ovx_RaiseFusedFunctionArgTypeError(name, idx, min_args, count) != -1 || !PyErr_Occurred()) {
        PyErr_SetString(PyExc_AssertionError, "the argument error did not raise");
    }
    return NULL;
}
static PyObject *probe_ndarray(PyObject *self, PyObject *unused) { return __Ovx_ImportNumPyArrayTypeIfAvailable(); }
static PyObject *probe_little(PyObject *self, PyObject *unused) { return PyBool_FromLong(__Ovx_Is_Little_Endian()); }
static PyObject *probe_import(PyObject *self, PyObject *name) { return __Ovx_Import(name, NULL, 0); }
static PyMethodDef probe_methods[] = {
    {"arg_error", probe_arg_error, METH_VARARGS, NULL},
    {"ndarray", probe_ndarray, METH_NOARGS, NULL},
    {"little", probe_little, METH_NOARGS, NULL},
    {"import_", probe_import, METH_O, NULL},
    {NULL, NULL, 0, NULL}
};
static struct PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "utility_probe", NULL, -1, probe_methods};
PyMODINIT_FUNC PyInit_utility_probe(void) { return PyModule_Create(&probe_module); }
"""


def section_code(file, name):
    proto, impl, _ = utility_format.parse_file(str(FONDREL / file))[name]
    return (proto or "") + "\n" + (impl or "") + "\n"


@pytest.fixture(scope="module")
def probe(tmp_path_factory):
    folder = tmp_path_factory.mktemp("utility_probe")
    source = folder / "utility_probe.c"
    source.write_text("#include <Python.h>\n#include <stdint.h>\n"
                      + section_code("Zaptrine.c", "FusedFunctionArgTypeError")
                      + section_code("Lunderick.c", "Import") + section_code("Lunderick.c", "ImportNumPyArray")
                      + section_code("Brevanta.c", "IsLittleEndian") + PROBE)
    target = folder / ("utility_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(["gcc", "-shared", "-fPIC", "-Wall", "-Werror", "-I", sysconfig.get_paths()["include"],
                    str(source), "-o", str(target)], check=True, capture_output=True, text=True)
    loader = importlib.machinery.ExtensionFileLoader("utility_probe", str(target))
    spec = importlib.util.spec_from_file_location("utility_probe", str(target), loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


@pytest.mark.parametrize("idx, minimum, count, message", [
    (1, 2, 1, "Expected at least 2 positional arguments, got 1"),
    (0, 1, 0, "Expected at least 1 positional argument, got 0"),
    (3, 2, 2, "Missing keyword-only argument: 'größe'"),
])
def test_argument_error(probe, idx, minimum, count, message):
    with pytest.raises(TypeError) as info:
        probe.arg_error("größe", idx, minimum, count)
    assert str(info.value) == message


def test_support_functions(probe):
    import numpy

    assert probe.ndarray() is numpy.ndarray and probe.ndarray() is numpy.ndarray
    assert probe.little() is (sys.byteorder == "little")
    assert probe.import_("os") is os


def test_ndarray_is_none_without_numpy(tmp_path, probe):
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import importlib.machinery, importlib.util\n"
            "loader = importlib.machinery.ExtensionFileLoader('utility_probe', %r)\n"
            "spec = importlib.util.spec_from_file_location('utility_probe', %r, loader=loader)\n"
            "m = importlib.util.module_from_spec(spec); loader.exec_module(m)\n"
            "assert m.ndarray() is None, m.ndarray()\n") % (probe.__file__, probe.__file__)
    subprocess.run([sys.executable, "-c", code], check=True)
