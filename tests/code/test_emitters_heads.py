"""Variable declarations, slot and set-up function heads, and method-table rows with their adapter."""

import pytest

from Tarnis.Compiler import Code, Glossal, Kandrel

OBJECT = Kandrel.DeclaredCType("PyObject", "PyObject *{}", is_pyobject=True)
INT = Kandrel.DeclaredCType("int")
AGGREGATE = Kandrel.DeclaredCType("struct pair", "struct pair {}")


class Entry:
    def __init__(self, type=INT, **attrs):
        self.visibility = "public"
        self.defined_in_ovd = False
        self.used = self.cf_used = True
        self.is_cpp_optional = False
        self.init = None
        self.type = type
        self.cname = "__ovx_v_x"
        self.__dict__.update(attrs)


def entry_uses(w):
    return [a[0] for n, a in w.globalstate.requests if n == "use_entry_utility_code"]


@pytest.mark.parametrize("entry, kwargs, text", [
    (Entry(), {}, "int __ovx_v_x;\n"),
    (Entry(OBJECT), {"storage_class": "static"}, "static PyObject *__ovx_v_x = NULL;\n"),
    (Entry(cf_used=False, init=3), {"storage_class": "static"}, "TARNIS_UNUSED static int __ovx_v_x = 3;\n"),
    (Entry(is_cpp_optional=True), {}, "__Ovx_Optional_Type<int> __ovx_v_x;\n"),
    (Entry(visibility="private", defined_in_ovd=True), {"definition": False}, "int __ovx_v_x;\n"),
    (Entry(visibility="private"), {"definition": False}, ""),
    (Entry(visibility="private", used=False), {}, ""),
    (Entry(visibility="extern", used=False), {}, "int __ovx_v_x;\n"),
])
def test_put_var_declaration(writer, entry, kwargs, text):
    writer.put_var_declaration(entry, **kwargs)
    assert writer.getvalue() == text
    assert entry_uses(writer) == ([entry] if text else [])


def test_declaration_initialiser_keeps_the_level(writer):
    class Aggregate(Kandrel.DeclaredCType):
        def literal_code(self, value):
            return "{%s, %s}" % value

    writer.put_var_declaration(Entry(Aggregate("struct pair", "struct pair {}"), init=(1, 2)))
    writer.putln("next;")
    assert writer.getvalue() == "struct pair __ovx_v_x = {1, 2};\nnext;\n"


def test_declaration_passes_dll_linkage(writer):
    seen = []

    class Linked(Kandrel.DeclaredCType):
        def declaration_code(self, entity_code, dll_linkage=None):
            seen.append(dll_linkage)
            return "int %s" % entity_code

    writer.put_var_declaration(Entry(Linked("int")), "", "DL_EXPORT")
    assert seen == ["DL_EXPORT"]


class ClassScope:
    def mangle_internal(self, name):
        return "__ovx_tp_" + name


class Part(Code.CCodeWriter):
    pass


@pytest.fixture
def parts(writer, make_writer):
    made = {name: make_writer() for name in ("decls", "initfunc_declarations")}
    writer.globalstate.parts.update(made)
    return made


@pytest.mark.parametrize("guard, prototype", [(None, False), ("", True), ("PY_VERSION_HEX >= 0x030D0000", True)])
def test_start_slotfunc(writer, parts, guard, prototype):
    writer.start_slotfunc(ClassScope(), OBJECT, "repr", "PyObject *o, TARNIS_UNUSED PyObject *a",
                          needs_prototype=prototype, guard=guard)
    head = "static PyObject *__ovx_tp_repr(PyObject *o, TARNIS_UNUSED PyObject *a)"
    opened = "#if %s\n" % guard if guard else ""
    assert writer.getvalue() == "\n" + opened + head + " {\n"
    proto = head.replace("TARNIS_UNUSED ", "") + "; /*proto*/\n"
    assert parts["decls"].getvalue() == ((opened + proto + ("#endif\n" if guard else "")) if prototype else "")
    assert writer.funcstate.scope.__class__ is ClassScope


def test_start_slotfunc_without_funcstate(writer, parts):
    writer.start_slotfunc(ClassScope(), INT, "len", "PyObject *o", False)
    assert writer.funcstate is None


@pytest.mark.parametrize("refnanny", [False, True])
def test_start_initcfunc(writer, parts, refnanny):
    writer.start_initcfunc("int __ovx_init_constants(void)", refnanny=refnanny)
    assert parts["initfunc_declarations"].getvalue() == (
        "static TARNIS_SMALL_CODE int __ovx_init_constants(void); /*proto*/\n")
    temp = writer.funcstate.allocate_temp(OBJECT, manage_ref=True)
    writer.funcstate.release_temp(temp)
    writer.putln("return 0;")
    writer.putln("}")
    writer.exit_cfunc_scope()
    nanny = "  __Ovx_RefNannyDeclarations\n" if refnanny else ""
    assert writer.getvalue() == ("\nstatic int __ovx_init_constants(void) {\n" + nanny +
                                 "  PyObject *%s = NULL;\n  return 0;\n}\n" % temp)


def test_start_initcfunc_point_must_be_a_writer(global_state_class, parts):
    class Odd(Code.CCodeWriter):
        def insertion_point(self):
            return "not a writer"

    w = Odd()
    gs = global_state_class(w, None, Code.CCodeConfig())
    gs.parts.update(parts)
    with pytest.raises(TypeError):
        w.start_initcfunc("int f(void)")


def test_heads_need_their_parts(writer):
    with pytest.raises(KeyError):
        writer.start_initcfunc("int f(void)")
    with pytest.raises(KeyError):
        writer.start_slotfunc(ClassScope(), INT, "len", "PyObject *o", needs_prototype=True)
    assert writer.getvalue() == ""


class Signature:
    def __init__(self, flags, function_type="PyCFunction"):
        self.flags, self.function_type = flags, function_type

    def method_flags(self):
        return list(self.flags) if self.flags is not None else None

    def method_function_type(self):
        return self.function_type


class Method:
    def __init__(self, name, flags=("METH_O",), special=False, function_type="PyCFunction", doc=None):
        self.name = Glossal.EncodedString(name)
        self.is_special = special
        self.signature = Signature(flags, function_type)
        self.func_cname = "__ovx_pw_" + name.strip("_")
        self.doc = doc
        self.doc_cname = "__ovx_doc_" + name.strip("_")


def row(name, pointer, flags, doc="0", term=","):
    return '{"%s", (PyCFunction)%s, %s, %s}%s\n' % (name, pointer, flags, doc, term)


@pytest.mark.parametrize("method, allow_skip, fast_getattr, text", [
    (Method("meth", doc="text"), True, False, row("meth", "__ovx_pw_meth", "METH_O", "__ovx_doc_meth")),
    (Method("meth", doc=""), True, False, row("meth", "__ovx_pw_meth", "METH_O")),
    (Method("__repr__", special=True), True, False, ""),
    (Method("__repr__", special=True), False, False, row("__repr__", "__ovx_pw_repr", "METH_O|METH_COEXIST")),
    (Method("__dealloc__", special=True), True, False, row("__dealloc__", "__ovx_pw_dealloc", "METH_O|METH_COEXIST")),
    (Method("__getattribute__"), False, False, row("__getattribute__", "__ovx_pw_getattribute", "METH_O")),
    (Method("__getattribute__"), True, False, ""),
    (Method("__getattr__", special=True), True, False, row("__getattr__", "__ovx_pw_getattr", "METH_O|METH_COEXIST")),
    (Method("__getattr__", special=True), True, True, ""),
    (Method("__add__", special=True), True, False, row("__add__", "__ovx_pw_add", "METH_O|METH_COEXIST")),
    (Method("__matmul__", special=True), True, False,
     "#if PY_VERSION_HEX >= 0x03050000\n" + row("__matmul__", "__ovx_pw_matmul", "METH_O|METH_COEXIST") + "#endif\n"),
    (Method("__add__", flags=(), special=True), True, False, ""),
    (Method("f", flags=("METH_VARARGS", "METH_KEYWORDS"), function_type="PyCFunctionWithKeywords"), True, False,
     row("f", "(void(*)(void))(PyCFunctionWithKeywords)__ovx_pw_f", "METH_VARARGS|METH_KEYWORDS")),
])
def test_put_pymethoddef(writer, method, allow_skip, fast_getattr, text):
    writer.globalstate.directives["fast_getattr"] = fast_getattr
    writer.put_pymethoddef(method, ",", allow_skip)
    assert writer.getvalue() == text


NEXT_ADAPTER = ("static PyObject *__ovx_methwrap___ovx_pw_next(PyObject *self, TARNIS_UNUSED PyObject *arg) {\n"
                "  PyObject *res = __ovx_pw_next(self);\n"
                "  if (!res && !PyErr_Occurred()) { PyErr_SetNone(PyExc_StopIteration); }\n"
                "  return res;\n}\n")


@pytest.mark.parametrize("method, adapter, pointer", [
    (Method("__next__", ("METH_NOARGS",), True), NEXT_ADAPTER, "__ovx_methwrap___ovx_pw_next"),
    (Method("__reduce__", ("METH_NOARGS",), True),
     "static PyObject *__ovx_methwrap___ovx_pw_reduce(PyObject *self, TARNIS_UNUSED PyObject *arg) {\n"
     "  return __ovx_pw_reduce(self);\n}\n", "__ovx_methwrap___ovx_pw_reduce"),
    (Method("__next__", ("METH_O",), True), "", "__ovx_pw_next"),
    (Method("plain", ("METH_NOARGS",)), "", "__ovx_pw_plain"),
])
def test_adapter(writer, make_writer, method, adapter, pointer):
    wrappers = make_writer()
    writer.put_pymethoddef(method, "", False, wrappers)
    assert wrappers.getvalue() == adapter
    assert pointer in writer.getvalue()


def test_no_adapter_without_a_writer(writer):
    writer.put_pymethoddef(Method("__next__", ("METH_NOARGS",), True), ",")
    assert writer.getvalue() == row("__next__", "__ovx_pw_next", "METH_NOARGS|METH_COEXIST")


def test_missing_fast_getattr_directive(writer):
    writer.globalstate.directives = {}
    with pytest.raises(KeyError):
        writer.put_pymethoddef(Method("__getattr__", special=True), ",")
