"""GlobalState: cached builtins and unbound methods, the number table and the code-object table."""

import traceback

import pytest

from Tarnis.Compiler import Code, Glossal, Quelvast, Traskell

from module_generator import Source

STATE = Quelvast.modulestatevalue_cname + "->"
TABLE = Quelvast.numbertab_cname


class Identifier:
    def __init__(self, cname):
        self.cname = cname


@pytest.fixture
def source():
    return Source()


@pytest.fixture
def state(source):
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    state.initialize_main_c_code()
    state.module_pos = (source, 1, 0)
    return state


def text(state, name):
    return state.parts[name].getvalue()


def lines(state, name):
    """The part's lines after its section comment, indentation dropped."""
    return [line.strip() for line in text(state, name).splitlines()[1:] if line.strip()]


def loaded(state):
    return sorted((u.name, u.file) for u in state.utility_codes)


# --- cached builtins and unbound methods -------------------------------------------------------------------


class Entry:
    def __init__(self, name, cname, is_builtin=True, is_const=True, pos=None):
        self.name, self.cname, self.is_builtin, self.is_const, self.pos = name, cname, is_builtin, is_const, pos
        self.type, self.init = "PyObject *", None


def test_unbound_method_records_per_type_and_method(state):
    a = state.get_cached_unbound_method("&PyDict_Type", "items")
    assert state.get_cached_unbound_method("&PyDict_Type", "items") == a == "__ovx_umethod_PyDict_Type_items"
    assert state.get_cached_unbound_method("PyDict_Type", "items") == "__ovx_umethod_PyDict_Type_items_2"
    long_name = state.get_cached_unbound_method("&SomeVeryLongTypeObjectName_Type", "method_name_here")
    assert long_name == "__ovx_umethod_" + "SomeVeryLongTypeObjectName_Type_method_name_here"[:32].rstrip("_")


def test_unbound_method_call_text_uses_the_utility_once(state):
    first = state.cached_unbound_method_call_code("S->", "o", "&PyList_Type", "pop", [])
    again = state.cached_unbound_method_call_code("S->", "o", "&PyList_Type", "pop", [])
    two = state.cached_unbound_method_call_code("S->", "o", "&PyList_Type", "insert", ["i", "x"])
    assert first == again == "__Ovx_CallUnboundCMethod0(&S->__ovx_umethod_PyList_Type_pop, o)"
    assert two == "__Ovx_CallUnboundCMethod2(&S->__ovx_umethod_PyList_Type_insert, o, i, x)"
    assert loaded(state) == [("CachedCFunction", "Tessavin.c"), ("CallUnboundCMethod0", "Tessavin.c"),
                             ("CallUnboundCMethod2", "Tessavin.c")]
    with pytest.raises(TypeError):
        state.cached_unbound_method_call_code("S->", "o", "&PyList_Type", "sort", ("key",))
    assert ("&PyList_Type", "sort") in state.cached_cmethods


@pytest.fixture
def identifiers(state, monkeypatch):
    """Interned identifiers named after their text (the string pool is tested with its own class)."""
    asked = []

    def get_interned_identifier(text):
        asked.append((type(text), str(text)))
        return Identifier("__ovx_n_" + str(text))

    monkeypatch.setattr(state, "get_interned_identifier", get_interned_identifier, raising=False)
    return asked


@pytest.mark.parametrize("name, looked_up", [("xrange", "range"), ("raw_input", "input"), ("unicode", "str"),
                                             ("basestring", "str"), ("len", "len")])
def test_cached_builtin_declared_and_fetched(state, identifiers, source, name, looked_up):
    entry = Entry(name, "__ovx_builtin_" + name, pos=(source, 4, 0))
    state.add_cached_builtin_decl(entry)
    state.add_cached_builtin_decl(Entry(name, entry.cname, pos=(source, 5, 0)))
    assert lines(state, "global_var") == ["static PyObject *%s;" % entry.cname]
    fetch = [line for line in lines(state, "cached_builtins") if "GetBuiltinName" in line]
    exit = state.parts["cached_builtins"].error_goto((source, 4, 0))
    assert fetch == ["%s = __Ovx_GetBuiltinName(%s__ovx_n_%s); if (!%s) %s"
                     % (entry.cname, STATE, looked_up, entry.cname, exit)]
    assert identifiers == [(Glossal.EncodedString, looked_up)]
    assert loaded(state) == [("GetBuiltinName", "Tessavin.c")]


@pytest.mark.parametrize("flags", [dict(is_builtin=False), dict(is_const=False)])
def test_cached_builtin_needs_builtin_and_const(state, identifiers, flags):
    state.add_cached_builtin_decl(Entry("len", "b_len", **flags))
    assert lines(state, "global_var") == [] and identifiers == []


@pytest.mark.parametrize("cname, line", [("b_len", "static PyObject *b_len;"), (("b_len",), "static PyObject *b_len;"),
                                         (("a", "b"), TypeError), ((), TypeError)])
def test_object_declaration_formats_the_cname_with_percent(state, cname, line):
    """The cname is the right operand of "%": a tuple is the argument tuple itself."""
    if line is TypeError:
        with pytest.raises(TypeError):
            state.put_pyobject_decl(Entry("len", cname))
        assert lines(state, "global_var") == []
    else:
        state.put_pyobject_decl(Entry("len", cname))
        assert lines(state, "global_var") == [line]


def test_no_cached_methods_write_nothing(state):
    before = {name: text(state, name) for name in state.parts}
    assert state.generate_cached_methods_decls() is None
    assert {name: text(state, name) for name in state.parts} == before


def test_cached_methods_declared_sorted(state, identifiers, monkeypatch):
    keys = state.get_cached_unbound_method("&PyDict_Type", "keys")
    items = state.get_cached_unbound_method("&PyDict_Type", "items")
    monkeypatch.setattr(Traskell, "generate_cleanup_code", True)
    state.parts["cleanup_globals"] = state.rootwriter.insertion_point()
    state.generate_cached_methods_decls()
    assert lines(state, "module_state") == ["__Ovx_CachedCFunction %s;" % c for c in (items, keys)]
    init = lines(state, "cached_builtins")[-5:]
    assert init == ["/* Cached unbound methods */",
                    "%s%s.type = (PyObject*)&PyDict_Type;" % (STATE, items),
                    "%s%s.method_name = &%s__ovx_n_items;" % (STATE, items, STATE),
                    "%s%s.type = (PyObject*)&PyDict_Type;" % (STATE, keys),
                    "%s%s.method_name = &%s__ovx_n_keys;" % (STATE, keys, STATE)]
    assert lines(state, "module_state_clear") == ["Py_CLEAR(clear_module_state->%s.method);" % c for c in (items, keys)]
    assert lines(state, "module_state_traverse") == [
        "Py_VISIT(traverse_module_state->%s.method);" % c for c in (items, keys)]
    assert [line.strip() for line in text(state, "cleanup_globals").splitlines()] == [
        "Py_CLEAR(%s%s.method);" % (STATE, c) for c in (items, keys)]


# --- the number table --------------------------------------------------------------------------------------


def numbers(state, *values, py_type="int"):
    for value in values:
        if py_type == "float":
            state.get_float_const(value, value)
        else:
            state.get_int_const(value, py_type == "long")


def test_no_numbers_write_nothing(state):
    before = {name: text(state, name) for name in state.parts}
    state.generate_num_constants()
    assert {name: text(state, name) for name in state.parts} == before


def test_small_integers_in_slot_order(state):
    numbers(state, *"90 32768 63 -18 0 9 31 18 -1 2 8 3 5 32 1".split())
    state.generate_num_constants()
    init = lines(state, "init_constants")
    assert "static int8_t const cint_constants_1[] = {0,-1,1,2,3,5,8,9,-18,18,31,32,63,90};" in init
    assert "static int32_t const cint_constants_4[] = {32768L};" in init
    assert not any("cint_constants_2[]" in line for line in init)
    assert "PyObject **numbertab = %s%s + 0;" % (STATE, TABLE) in init
    assert "for (int i = 0; i < 15; i++) {" in init
    assert ("numbertab[i] = PyLong_FromLong((i < 14 ? cint_constants_1[i - 0] : cint_constants_4[i - 14]));"
            in init)
    defines = lines(state, "constant_name_defines")
    assert defines[:3] == ["#define __ovx_int_0 %s[0]" % TABLE, "#define __ovx_int_neg_1 %s[1]" % TABLE,
                           "#define __ovx_int_1 %s[2]" % TABLE]
    assert defines[-1] == "#define __ovx_int_32768 %s[14]" % TABLE
    assert lines(state, "module_state") == ["PyObject *%s[15];" % TABLE]
    assert lines(state, "module_state_traverse") == [
        "for (int i=0; i<15; ++i) { __Ovx_VISIT_CONST(traverse_module_state->%s[i]); }" % TABLE]
    assert "#if TARNIS_IMMORTAL_CONSTANTS" in init


@pytest.mark.parametrize("values, arrays, capi", [
    (["0", "1", "127"], ["static int8_t const cint_constants_1[] = {0,1,127};"], "PyLong_FromLong"),
    (["128", "-128"], ["static int16_t const cint_constants_2[] = {-128,128};"], "PyLong_FromLong"),
    (["2147483648", "9223372036854775807", "5"],
     ["static int8_t const cint_constants_1[] = {5};",
      "static int64_t const cint_constants_8[] = {2147483648LL,9223372036854775807LL};"], "PyLong_FromLongLong"),
])
def test_integer_width_classes(state, values, arrays, capi):
    numbers(state, *values)
    state.generate_num_constants()
    init = lines(state, "init_constants")
    assert [line for line in init if "cint_constants_" in line and "[] =" in line] == arrays
    assert any(line.startswith("numbertab[i] = %s(" % capi) for line in init)


def test_large_integers_as_base32_digits(state):
    numbers(state, str(2 ** 64), str(-2 ** 64), "9223372036854775808", "-9223372036854775808", "7")
    numbers(state, "0.5", "1e100", py_type="float")
    state.generate_num_constants()
    init = lines(state, "init_constants")
    assert "static double const c_constants[] = {0.5,1e100};" in init
    digits = [line for line in init if line.startswith("const char* c_constant")]
    assert digits == ['const char* c_constant = "-8000000000000\\0008000000000000\\000-g000000000000'
                      '\\000g000000000000";']
    assert "PyObject **numbertab = %s%s + 3;" % (STATE, TABLE) in init
    assert init[init.index("char *end_pos;") + 1] == "numbertab[i] = PyLong_FromString(c_constant, &end_pos, 32);"
    assert "c_constant = end_pos + 1;" in init
    assert lines(state, "constant_name_defines")[-1] == "#define __ovx_int_18446744073709551616 %s[6]" % TABLE


def test_large_block_starts_after_the_floats(state):
    numbers(state, str(2 ** 70))
    numbers(state, "1.5", py_type="float")
    state.generate_num_constants()
    init = lines(state, "init_constants")
    assert "PyObject **numbertab = %s%s + 1;" % (STATE, TABLE) in init
    assert not any("cint_constants" in line for line in init)


def test_many_floats_count_with_ssize_t_in_a_static_array(state):
    numbers(state, *["%d.5" % i for i in range(40000)], py_type="float")
    state.generate_num_constants()
    init = lines(state, "init_constants")
    assert "for (Py_ssize_t i = 0; i < 40000; i++) {" in init
    assert sum(line.startswith("static double const c_constants[] = {") for line in init) == 1
    assert "for (Py_ssize_t i=0; i<40000; ++i) { Py_CLEAR(clear_module_state->%s[i]); }" % TABLE in lines(
        state, "module_state_clear")


def test_bad_number_text_propagates(state):
    numbers(state, "12x")
    with pytest.raises(ValueError):
        state.generate_num_constants()


def test_failing_inner_step_is_named_in_the_traceback(state):
    numbers(state, "1")
    state.module_pos = (object(), 1, 0)
    with pytest.raises(AttributeError) as info:
        state.generate_num_constants()
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert "Tarnis.Compiler.Code.GlobalState.generate_num_constants.assign_constant" in names


@pytest.mark.parametrize("cname", [7, b"__ovx_int_1", Glossal.EncodedString("__ovx_int_1")])
def test_define_step_refuses_a_cname_that_is_no_str(state, cname):
    numbers(state, "1", "2")
    state.num_const_index["2", "int"].cname = cname
    with pytest.raises(TypeError, match="Expected str, got %s" % type(cname).__name__) as info:
        state.generate_num_constants()
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert "Tarnis.Compiler.Code.GlobalState.generate_num_constants.define_constants" in names
    assert lines(state, "constant_name_defines") == ["#define __ovx_int_1 %s[0]" % TABLE]


def test_define_step_writes_a_none_cname_as_none(state):
    numbers(state, "1")
    state.num_const_index["1", "int"].cname = None
    state.generate_num_constants()
    assert lines(state, "constant_name_defines") == ["#define None %s[0]" % TABLE]


# --- the code-object table ---------------------------------------------------------------------------------


class DefNode:
    def __init__(self, args=0, kwonly=0, posonly=0, line=1, genexpr=False):
        self.args, self.num_kwonly_args, self.num_posonly_args = ["a"] * args, kwonly, posonly
        self.pos, self.is_generator_expression = (None, line, 0), genexpr


class CodeNode:
    def __init__(self, def_node, nlocals=0):
        self.def_node, self.varnames = def_node, ["v%d" % i for i in range(nlocals)]

    def generate_codeobj(self, writer, error_label):
        writer.putln("/* code object %d, on failure %s */" % (len(self.varnames), error_label))


def descriptor_widths(state):
    fields = [line for line in lines(state, "init_codeobjects") if line.startswith("unsigned int")]
    return {line.split()[2]: int(line.split(":")[1].strip(" ;")) for line in fields}


def test_no_code_objects_still_give_the_function(state):
    state.generate_codeobject_constants()
    init = lines(state, "init_codeobjects")
    assert init == ["static int __Ovx_CreateCodeObjects(%s *%s) {" % (Quelvast.modulestatetype_cname,
                                                                     Quelvast.modulestatevalue_cname),
                    "TARNIS_UNUSED_VAR(%s);" % Quelvast.modulestatevalue_cname, "return 0;", "}"]
    assert lines(state, "module_state") == [] and loaded(state) == []
    assert any("__Ovx_CreateCodeObjects" in line for line in lines(state, "initfunc_declarations"))


@pytest.mark.parametrize("nodes, widths", [
    ([CodeNode(DefNode())], dict(argcount=1, num_posonly_args=1, num_kwonly_args=1, nlocals=1, first_line=1)),
    ([CodeNode(DefNode(args=9, kwonly=9, posonly=9, genexpr=True, line=1000), nlocals=3)],
     dict(argcount=1, num_posonly_args=1, num_kwonly_args=1, nlocals=2, first_line=10)),
    ([CodeNode(DefNode(args=5, kwonly=2), nlocals=5), CodeNode(DefNode(args=1, posonly=1, line=70000))],
     dict(argcount=2, num_posonly_args=1, num_kwonly_args=2, nlocals=3, first_line=17)),
])
def test_descriptor_widths(state, nodes, widths):
    for node in nodes:
        state.get_py_codeobj_const(node)
    state.generate_codeobject_constants()
    assert descriptor_widths(state) == dict(widths, flags=28)
    init = lines(state, "init_codeobjects")
    assert init[init.index("PyObject* tuple_dedup_map = PyDict_New();") + 2:][:len(nodes)] == [
        "/* code object %d, on failure bad */" % len(n.varnames) for n in nodes]
    assert init[-6:] == ["Py_DECREF(tuple_dedup_map);", "return 0;", "bad:", "Py_DECREF(tuple_dedup_map);",
                         "return -1;", "}"]
    assert lines(state, "module_state") == ["PyObject *%s[%d];" % (Quelvast.codeobjtab_cname, len(nodes))]
    assert loaded(state) == [("NewCodeObj", "Brevanta.c")]


def test_every_interpreter_flag_fits_the_descriptor():
    def sample(a, /, b, *args, c, **kw):
        """doc"""
        yield a

    flags = [f.__code__.co_flags for f in (sample, test_every_interpreter_flag_fits_the_descriptor, Entry.__init__)]
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    state.initialize_main_c_code()
    state.get_py_codeobj_const(CodeNode(DefNode()))
    state.generate_codeobject_constants()
    width = descriptor_widths(state)["flags"]
    assert all(flag < 1 << width for flag in flags) and 0x8000000 < 1 << width


class Bare:
    pass


@pytest.mark.parametrize("call", [
    lambda state: state.add_cached_builtin_decl(Bare()),
    lambda state: state.get_py_codeobj_const(Bare()) and state.generate_codeobject_constants(),
    lambda state: state.get_py_codeobj_const(CodeNode(Bare())) and state.generate_codeobject_constants(),
])
def test_incomplete_doubles_raise_attribute_errors(state, call):
    with pytest.raises(AttributeError):
        call(state)


def test_failing_code_object_node_propagates(state):
    class Failing(CodeNode):
        def generate_codeobj(self, writer, error_label):
            raise ValueError("cannot describe")

    state.get_py_codeobj_const(Failing(DefNode()))
    with pytest.raises(ValueError, match="cannot describe"):
        state.generate_codeobject_constants()
