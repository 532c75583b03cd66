"""Whole C modules written by a real GlobalState, compiled by gcc or g++ and imported.

The generator plays the outer compiler's part: it opens the parts, lets a test fill the pools, finishes the main
code (the global declarations, and the utility codes the pools used, loaded from Tarnis/Fondrel and put into the
parts), and surrounds the parts with a module-state struct, traverse and clear functions and a PyInit that runs the
initialisation functions and hands the tables back as module attributes.
"""

import importlib.util
import pathlib
import shutil
import subprocess
import sys
import sysconfig

from Tarnis.Compiler import Code, Quelvast, Scanning

HERE = pathlib.Path(__file__).parent
GCC = shutil.which("gcc") or "gcc"
GXX = shutil.which("g++") or "g++"
LANGUAGES = {"c": (GCC, ["-std=c11"], ".c"), "c++": (GXX, ["-std=c++17"], ".cpp")}

T, V, G = Quelvast.modulestatetype_cname, Quelvast.modulestatevalue_cname, Quelvast.modulestateglobal_cname


class Source(Scanning.SourceDescriptor):
    def get_description(self):
        return "pkg/mod.ovx"

    def get_filenametable_entry(self):
        return "pkg/mod.ovx"

    def get_lines(self, encoding=None, error_handling=None):
        return []


class Module:
    """One generated module: fill `state`, then `build()` writes, compiles and imports it."""

    counter = 0

    def __init__(self, tmp_path, name=None):
        Module.counter += 1
        self.name = name or "generated_%d" % Module.counter
        self.tmp_path = tmp_path
        self.writer = Code.CCodeWriter()
        self.state = Code.GlobalState(self.writer, None, Code.CCodeConfig())
        self.state.module_pos = (Source(), 1, 0)
        self.state.initialize_main_c_code()
        self.exports = []  # (attribute name, C expression of a new or borrowed reference, borrowed?)
        self.body = []  # extra statements of PyInit, run after the initialisation functions
        self._heads()

    def _heads(self):
        part = self.state.parts
        part["h_code"].putln('#include "prelude.h"')
        part["module_state"].putln("typedef struct {")
        part["module_state_end"].putln("int unused_member;")
        part["module_state_end"].putln("} %s;" % T)
        part["module_state_end"].putln("static %s %s_static;" % (T, G))
        part["module_state_end"].putln("static %s *const %s = &%s_static;" % (T, G, G))
        part["module_state_clear"].putln("static int __ovx_clear(%s *clear_module_state) {" % T)
        part["module_state_clear_end"].putln("return 0;")
        part["module_state_clear_end"].putln("}")
        part["module_state_traverse"].putln(
            "static int __ovx_traverse(%s *traverse_module_state, visitproc visit, void *arg) {" % T)
        part["module_state_traverse_end"].putln("return 0;")
        part["module_state_traverse_end"].putln("}")

    def export(self, attribute, expression):
        """A module attribute holding the object of a C expression that borrows its reference."""
        self.exports.append((attribute, expression))

    def text(self):
        main = self.state.parts["main_method"]
        main.putln("static int __ovx_m_traverse(PyObject *m, visitproc visit, void *arg) {")
        main.putln("(void)m;")
        main.putln("return __ovx_traverse(%s, visit, arg);" % G)
        main.putln("}")
        main.putln("static int __ovx_m_clear(PyObject *m) { (void)m; return __ovx_clear(%s); }" % G)
        main.putln("static struct PyModuleDef __ovx_moduledef = {PyModuleDef_HEAD_INIT, \"%s\", NULL, 0, NULL, NULL,"
                   " __ovx_m_traverse, __ovx_m_clear, NULL};" % self.name)
        main.putln("PyMODINIT_FUNC PyInit_%s(void) {" % self.name)
        main.putln("%s *%s = %s;" % (T, V, G))
        main.putln("PyObject *m = PyModule_Create(&__ovx_moduledef);")
        main.putln("if (!m) return NULL;")
        for call in ("__Ovx_InitConstants(%s)" % V, "__Ovx_InitCachedBuiltins(%s)" % V,
                     "__Ovx_InitCachedConstants(%s)" % V, "__Ovx_InitGlobals()", "__Ovx_InitAfterSharedUtility()",
                     "__Ovx_CreateCodeObjects(%s)" % V):
            main.putln("if (%s < 0) goto bad;" % call)
        main.putln("{")
        for line in self.body:
            main.putln(line)
        main.putln("}")
        for attribute, expression in self.exports:
            main.putln('if (PyModule_AddObjectRef(m, "%s", %s) < 0) goto bad;' % (attribute, expression))
        main.putln("return m;")
        main.putln("bad:")
        main.putln("Py_DECREF(m);")
        main.putln("return NULL;")
        main.putln("}")
        return self.writer.getvalue()

    def build(self, language="c", defines=(), close=True):
        if close:
            self.state.finalize_main_c_code()
        compiler, standard, suffix = LANGUAGES[language]
        source = self.tmp_path / (self.name + suffix)
        source.write_text(self.text())
        target = self.tmp_path / (self.name + sysconfig.get_config_var("EXT_SUFFIX"))
        cmd = [compiler, *standard, "-O2", "-Wall", "-Werror", "-shared", "-fPIC", "-I", str(HERE),
               "-I", sysconfig.get_paths()["include"], *("-D" + d for d in defines), str(source), "-o", str(target)]
        if language == "c++":
            cmd[1:1] = ["-x", "c++"]
        proc = subprocess.run(cmd, capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr[:6000]
        return target

    def load(self, target):
        spec = importlib.util.spec_from_file_location(self.name, target)
        module = importlib.util.module_from_spec(spec)
        sys.modules.pop(self.name, None)
        spec.loader.exec_module(module)
        return module

    def build_and_import(self, language="c", defines=()):
        return self.load(self.build(language, defines))
