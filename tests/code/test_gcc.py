"""Generated C checked by gcc: one function driven by hand, and #line directives read back through __FILE__/__LINE__."""

import random
import shutil
import subprocess
import sysconfig

import pytest

from Tarnis.Compiler import Code, Kandrel

from conftest import TextSource

GCC = shutil.which("gcc") or "gcc"
WARNINGS = ["-std=c11", "-Wall", "-Wextra", "-Werror"]

PRELUDE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define TARNIS_UNUSED __attribute__((unused))
static const char *__ovx_f[] = {"pkg/mod.ovx"};
#define __OVX_ERR(f_index, line, label) { \
    __ovx_filename = __ovx_f[f_index]; __ovx_lineno = line; __ovx_clineno = __LINE__; goto label; }
"""

HOSTILE_LINES = [
    "def f(a):",
    '    s = "*/ int injected; /*"',
    "    t = 1 /* not a comment",
    "    u = 'ends in a backslash' \\",
    "    for i in range(a):",
    "        if i: continue",
    "        break",
    "    return s",
]


def compile_c(tmp_path, text, *extra, link=False):
    path = tmp_path / "unit.c"
    path.write_text(text)
    out = tmp_path / ("prog" if link else "unit.o")
    cmd = [GCC, *WARNINGS, *extra, str(path), "-o", str(out)] + ([] if link else ["-c"])
    proc = subprocess.run(cmd, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr + "\n" + text
    return out


def test_hand_driven_function(tmp_path, make_writer):
    obj = Kandrel.DeclaredCType("PyObject *", "PyObject *{}", is_pyobject=True, needs_refcounting=True)
    cint = Kandrel.DeclaredCType("Py_ssize_t")
    src = TextSource("pkg/mod.ovx", HOSTILE_LINES)
    pos = lambda n: (src, n, 4)  # noqa: E731

    w = make_writer()
    w.putln(PRELUDE)
    w.putln("PyObject *f(PyObject *a);")
    w.putln("PyObject *f(PyObject *a) {")
    w.enter_cfunc_scope(type("Scope", (), {"name": "f", "directives": {"cpp_locals": False}})())
    decls = w.insertion_point()  # after the function's opening line, as the set-up function heads do
    fs = w.funcstate
    result = fs.allocate_temp(obj, True)
    w.putln("%s = NULL;" % result)
    w.mark_pos(pos(2), trace=False)
    s = fs.allocate_temp(obj, True)
    w.putln('%s = PyUnicode_FromString("*/ int injected; /*"); if (!%s) %s' % (s, s, w.error_goto(pos(2))))
    w.mark_pos(pos(5), trace=False)
    i = fs.allocate_temp(cint, False)
    n = fs.allocate_temp(cint, False, static=True)
    w.putln("%s = PyLong_AsSsize_t(a); if (%s == -1 && PyErr_Occurred()) %s" % (n, n, w.error_goto(pos(5))))
    old = w.new_loop_labels()
    w.putln("for (%s = 0; %s < %s; %s++) {" % (i, i, n, i))
    w.mark_pos(pos(6), trace=False)
    w.putln("if (%s) %s" % (i, "goto %s;" % w.continue_label))
    w.use_label(w.continue_label)
    w.put_goto(w.break_label)
    w.put_label(w.continue_label)
    w.putln("}")
    w.put_label(w.break_label)
    w.set_loop_labels(old)
    fs.release_temp(i)
    fs.release_temp(n)
    saved = w.all_new_labels()
    w.putln("if (!a) %s" % w.error_goto(None))
    new_error = w.error_label
    w.set_all_labels(saved)
    w.begin_block()
    skip = w.new_label("skip")
    for new, orig in w.label_interceptor([new_error], [w.error_label], skip_to_label=skip):
        w.putln("Py_CLEAR(%s);" % s)
    w.end_block()
    w.put_label(skip)
    w.mark_pos(pos(8), trace=False)
    w.putln("%s = %s; %s = NULL;" % (result, s, s))
    fs.release_temp(s)
    w.put_goto(w.return_label)
    w.put_label(w.error_label)
    for name, type_ in fs.temps_holding_reference():
        w.putln("Py_XDECREF(%s);" % name)
    w.putln('(void)__ovx_filename; (void)__ovx_lineno; (void)__ovx_clineno;')
    w.putln("return NULL;")
    w.put_label(w.return_label)
    w.putln("return %s;" % result)
    fs.release_temp(result)
    w.putln("}")
    decls.put_temp_declarations(fs)
    w.exit_cfunc_scope()
    text = w.getvalue()
    assert "injected" not in text.replace('"*/ int injected; /*"', "").replace(
        "*[inserted by tarnis to avoid comment closer]/ int injected; /[inserted by tarnis to avoid comment start]*", "")
    compile_c(tmp_path, text, "-I" + sysconfig.get_paths()["include"])
    assert len(w.buffer.allmarkers()) == text.count("\n")


def printf_program(w, rng, names):
    """Writes printf lines after random markers; returns the expected (id, file, line) of each."""
    expected = []
    points = [w]
    for ident in range(60):
        target = rng.choice(points)
        if rng.random() < 0.1:
            points.append(target.insertion_point())
        src = TextSource(rng.choice(names), ["l%d" % k for k in range(1, 30)])
        line = rng.randrange(1, 30)
        target.mark_pos((src, line, 0))
        target.putln('printf("%%d|%%zu|%%s|%%d\\n", %d, strlen(__FILE__), __FILE__, __LINE__);' % ident)
        expected.append((ident, src.get_escaped_description(), line))
    return expected


@pytest.mark.parametrize("seed", range(3))
def test_line_directives_name_the_marked_position(tmp_path, make_writer, seed):
    rng = random.Random(seed)
    names = ["plain.ovx", "with blank.ovx", 'quo"te.ovx', "back\\slash\\dir.ovx", "close*/ open/*.ovx",
             "new\nline.ovx", "tab\there.ovx", "ünïcode.ovx", "trailing\\", "q??/x.ovx", "a??=b??(c??'.ovx",
             "???/.ovx", "one?/.ovx", "ends??", "??\n??/"]
    w = make_writer(emit_code_comments=bool(seed % 2))
    w.putln("#include <stdio.h>")
    w.putln("#include <string.h>")
    w.putln("int main(void) {")
    body = w.insertion_point()
    w.putln("return 0;")
    w.putln("}")
    expected = printf_program(body, rng, names)
    prog = compile_c(tmp_path, w.getvalue(), link=True)
    out = subprocess.run([str(prog)], capture_output=True, check=True).stdout
    seen = {}
    while out:
        ident, length, rest = out.split(b"|", 2)
        length = int(length)
        name, rest = rest[:length].decode("utf-8"), rest[length + 1:]
        line, out = rest.split(b"\n", 1)
        seen[int(ident)] = (int(ident), name, int(line))
    assert sorted(seen.values()) == sorted(expected)

