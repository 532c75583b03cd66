"""Reference-count statements by C type and for symbol entries: what the type is asked, what is written, nanny marking."""

import pytest

from Tarnis.Compiler import Code, Kandrel

T = Kandrel.RecordingCType


@pytest.fixture
def w(writer):
    writer.enter_cfunc_scope()
    return writer


def nanny_marked(w):
    return w.funcstate.needs_refnanny


@pytest.mark.parametrize("call, method, args, kwargs, marked, line", [
    (lambda w, t: w.put_incref("a", t), "get_incref_code", ("a",), {"nanny": True}, True, "__Ovx_INCREF(a);"),
    (lambda w, t: w.put_incref("a", t, 0), "get_incref_code", ("a",), {"nanny": 0}, False, "Py_INCREF(a);"),
    (lambda w, t: w.put_xincref("a", t, nanny=False), "get_xincref_code", ("a",), {"nanny": False}, False,
     "Py_XINCREF(a);"),
    (lambda w, t: w.put_decref("a", t), "get_decref_code", ("a",), {"nanny": True, "have_gil": True}, True,
     "__Ovx_DECREF(a);"),
    (lambda w, t: w.put_xdecref("a", t, have_gil=0), "get_xdecref_code", ("a",), {"nanny": True, "have_gil": 0},
     True, "__Ovx_XDECREF(a);"),
    (lambda w, t: w.put_decref_clear("a", t), "get_decref_clear_code", ("a",),
     {"clear_before_decref": False, "nanny": True, "have_gil": True}, True, "__Ovx_DECREF(a); a = 0;"),
    (lambda w, t: w.put_xdecref_clear("a", t, True, False, False), "get_xdecref_clear_code", ("a",),
     {"clear_before_decref": True, "nanny": False, "have_gil": False}, False, "Py_XCLEAR(a);"),
    (lambda w, t: w.put_decref_set("a", t, "b"), "get_decref_set_code", ("a", "b"), {}, True,
     "__Ovx_DECREF_SET(a, b);"),
    (lambda w, t: w.put_xdecref_set("a", t, rhs_cname="b"), "get_xdecref_set_code", ("a", "b"), {}, True,
     "__Ovx_XDECREF_SET(a, b);"),
    (lambda w, t: w.put_gotref("a", t), "get_gotref_code", ("a",), {}, True, "__Ovx_GOTREF(a);"),
    (lambda w, t: w.put_giveref("a", t), "get_giveref_code", ("a",), {}, True, "__Ovx_GIVEREF(a);"),
    (lambda w, t: w.put_xgotref("a", t), "get_xgotref_code", ("a",), {}, True, "__Ovx_XGOTREF(a);"),
    (lambda w, t: w.put_xgiveref("a", t), "get_xgiveref_code", ("a",), {}, True, "__Ovx_XGIVEREF(a);"),
    (lambda w, t: w.put_incref_memoryviewslice("s", t, have_gil=1), "get_incref_memoryviewslice_code", ("s",),
     {"have_gil": 1}, False, "__OVX_INC_MEMVIEW(&s, 1);"),
])
def test_type_emitters(w, call, method, args, kwargs, marked, line):
    t = T()
    call(w, t)
    assert t.calls == [(method, args, kwargs)]
    assert [type(v) for v in t.calls[0][2].values()] == [type(v) for v in kwargs.values()]
    assert nanny_marked(w) == marked
    assert w.getvalue() == line + "\n"


def test_statement_method_changed_between_calls(w):
    class Kind(T):
        pass

    t, other = Kind(), Kind()
    w.put_gotref("a", t)
    t.get_gotref_code = lambda cname: "instance(%s);" % cname  # the instance's own value comes first
    w.put_gotref("b", t)
    w.put_gotref("c", other)
    del t.get_gotref_code
    Kind.get_gotref_code = lambda self, cname: "class(%s);" % cname
    w.put_gotref("d", t)
    Kind.get_gotref_code = staticmethod(lambda cname: "static(%s);" % cname)  # bound to nothing
    w.put_gotref("e", t)
    del Kind.get_gotref_code
    w.put_gotref("f", t)
    assert w.getvalue().split() == ["__Ovx_GOTREF(a);", "instance(b);", "__Ovx_GOTREF(c);", "class(d);",
                                    "static(e);", "__Ovx_GOTREF(f);"]


def test_nanny_marking_follows_the_type(w):
    w.put_gotref("a", T(supports_refnanny=False))
    assert not nanny_marked(w)


def test_init_to_py_none_and_casts(w):
    t = T(c_name="struct S *")
    w.put_init_to_py_none("a", t)
    w.put_init_to_py_none(3, Kandrel.py_object_type, 0)
    assert w.getvalue() == ("a = ((struct S *)Py_None); __Ovx_INCREF(Py_None);\n"
                            "3 = Py_None; Py_INCREF(Py_None);\n")
    assert not nanny_marked(w) and t.calls == []
    assert w.as_pyobject("a", t) == "((PyObject *)a)"
    assert w.as_pyobject("o", Kandrel.py_object_type) == "o"


class Scope:
    is_module_scope = is_c_class_scope = is_py_class_scope = False


@pytest.mark.parametrize("flag, lines", [(None, 0), ("is_module_scope", 3), ("is_c_class_scope", 3),
                                         ("is_py_class_scope", 3)])
def test_make_object_deferred(writer, flag, lines):
    scope = Scope()
    if flag:
        setattr(scope, flag, True)
    writer.enter_cfunc_scope(scope)
    writer.put_make_object_deferred("__ovx_v")
    expected = ("#if TARNIS_COMPILING_IN_CPYTHON && PY_VERSION_HEX >= 0x030E0000\n"
                "PyUnstable_Object_EnableDeferredRefcount(__ovx_v);\n#endif\n")
    assert writer.getvalue() == (expected if lines else "")


class Entry:
    def __init__(self, cname="v", type=None, **flags):
        self.cname = cname
        self.type = type if type is not None else T()
        self.in_closure = self.used = self.xdecref_cleanup = self.is_self_arg = False
        self.__dict__.update(flags)


@pytest.mark.parametrize("call, method, args, kwargs", [
    (lambda w, e: w.put_var_incref(e), "get_incref_code", ("v",), {"nanny": True}),
    (lambda w, e: w.put_var_xincref(e, nanny=False), "get_xincref_code", ("v",), {"nanny": False}),
    (lambda w, e: w.put_var_decref(e, nanny=0), "get_decref_code", ("v",), {"nanny": 0, "have_gil": True}),
    (lambda w, e: w.put_var_xdecref(e, have_gil=False), "get_xdecref_code", ("v",), {"nanny": True, "have_gil": False}),
    (lambda w, e: w.put_var_decref_set(e, "r"), "get_decref_set_code", ("v", "r"), {}),
    (lambda w, e: w.put_var_xdecref_set(e, "r"), "get_xdecref_set_code", ("v", "r"), {}),
    (lambda w, e: w.put_var_decref_clear(e), "get_decref_clear_code", ("v",),
     {"clear_before_decref": False, "nanny": True, "have_gil": True}),
    (lambda w, e: w.put_var_xdecref_clear(e, nanny=False), "get_xdecref_clear_code", ("v",),
     {"clear_before_decref": False, "nanny": False, "have_gil": True}),
    (lambda w, e: w.put_var_gotref(e), "get_gotref_code", ("v",), {}),
    (lambda w, e: w.put_var_giveref(e), "get_giveref_code", ("v",), {}),
    (lambda w, e: w.put_var_xgotref(e), "get_xgotref_code", ("v",), {}),
    (lambda w, e: w.put_var_xgiveref(e), "get_xgiveref_code", ("v",), {}),
    (lambda w, e: w.put_var_incref_memoryviewslice(e, False), "get_incref_memoryviewslice_code", ("v",),
     {"have_gil": False}),
])
def test_entry_forms(w, call, method, args, kwargs):
    e = Entry()
    call(w, e)
    assert e.type.calls == [(method, args, kwargs)]


def test_clear_follows_in_closure(w):
    e = Entry(in_closure=1)
    w.put_var_decref_clear(e)
    assert e.type.calls[0][2]["clear_before_decref"] == 1
    assert w.getvalue() == "__Ovx_CLEAR(v);\n"


def test_entry_forms_call_the_writer_by_name(global_state_class):
    seen = []

    class Mine(Code.CCodeWriter):
        def put_decref(self, cname, type, **kwds):
            seen.append(("put_decref", cname, kwds))

        def put_xdecref(self, cname, type, **kwds):
            seen.append(("put_xdecref", cname, kwds))

    w = Mine()
    global_state_class(w, None, Code.CCodeConfig())
    w.put_var_decrefs([Entry("a"), Entry("b", xdecref_cleanup=True)])
    w.put_var_decref(Entry("c"), nanny=False)
    assert seen == [("put_decref", "a", {}), ("put_xdecref", "b", {}), ("put_decref", "c", {"nanny": False})]


class Unreadable:
    """An entry whose `used` may not be read."""

    def __init__(self, cname):
        self.cname, self.type, self.xdecref_cleanup = cname, T(), False

    @property
    def used(self):
        raise AssertionError("used was read")


def test_var_decrefs_selection(w):
    w.put_var_decrefs([Unreadable("a")])
    w.put_var_decrefs([Entry("b", used=False), Entry("c", used=True, xdecref_cleanup=True)], used_only=True)
    w.put_var_decrefs(())
    w.put_var_xdecrefs(iter([Entry("d")]))
    w.put_var_xdecrefs_clear([Entry("e", in_closure=True)])
    assert w.getvalue() == "__Ovx_DECREF(a);\n__Ovx_XDECREF(c);\n__Ovx_XDECREF(d);\n__Ovx_XCLEAR(e);\n"


@pytest.mark.parametrize("entry, template, nanny, text", [
    (Entry(), "%s", True, "v = Py_None; __Ovx_INCREF(Py_None);\n"),
    (Entry(in_closure=True), "s->%s", False, "s->v = Py_None; Py_INCREF(Py_None);\n__Ovx_GIVEREF(Py_None);\n"),
])
def test_init_var_to_py_none(w, entry, template, nanny, text):
    entry.type = Kandrel.py_object_type
    w.put_init_var_to_py_none(entry, template, nanny)
    assert w.getvalue() == text


@pytest.mark.parametrize("entry, text", [
    (Entry(is_self_arg=True, type=T(complete=False)), "v"),
    (Entry(is_self_arg=True, type=T(is_extension_type=True)), "(PyObject *)v"),
    (Entry(type=T(complete=False)), "(PyObject *)v"),
    (Entry(type=T()), "v"),
])
def test_entry_as_pyobject(w, entry, text):
    assert w.entry_as_pyobject(entry) == text


class TestErrors:
    def test_clear_before_decref_twice(self, w):
        e = Entry()
        with pytest.raises(TypeError, match="multiple values for keyword argument 'clear_before_decref'"):
            w.put_var_xdecref_clear(e, clear_before_decref=True)
        assert e.type.calls == [] and w.getvalue() == ""

    @pytest.mark.parametrize("call", [
        lambda w, e: w.put_var_decref_set(e, "r", nanny=False),
        lambda w, e: w.put_incref_memoryviewslice("s", e.type),
        lambda w, e: w.put_gotref("a", e.type, nanny=True),
        lambda w, e: w.put_var_gotref(e, nanny=True),
    ])
    def test_bad_arguments(self, w, call):
        e = Entry()
        with pytest.raises(TypeError):
            call(w, e)
        assert e.type.calls == [] and w.getvalue() == "" and not nanny_marked(w)

    @pytest.mark.parametrize("template, error", [("%s%s", TypeError), ("plain", TypeError), (b"%s", TypeError),
                                                 ("%d", TypeError)])
    def test_bad_template(self, w, template, error):
        with pytest.raises(error):
            w.put_init_var_to_py_none(Entry(), template)
        assert w.getvalue() == ""

    def test_entries_lacking_attributes(self, w, writer):
        with pytest.raises(AttributeError):
            w.put_var_decrefs([Entry("a"), object()])
        assert w.getvalue() == "__Ovx_DECREF(a);\n"
        with pytest.raises(AttributeError):
            w.entry_as_pyobject(object())
        with pytest.raises(AttributeError):
            w.put_gotref("a", object())

    def test_type_without_the_method_keeps_the_mark(self, w):
        class Bare:
            supports_refnanny = True
        with pytest.raises(AttributeError):
            w.put_gotref("a", Bare())
        assert nanny_marked(w) and w.getvalue() == ""

    def test_deferred_without_funcstate(self, writer):
        with pytest.raises(AttributeError):
            writer.put_make_object_deferred("a")
