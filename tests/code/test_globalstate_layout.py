"""GlobalState: its fields, its part layouts, declarations offered once, the cached-constants writer, module-state loops."""

import pytest

from Tarnis.Compiler import Code

from conftest import TextSource


@pytest.fixture
def state():
    writer = Code.CCodeWriter()
    return Code.GlobalState(writer, "module node", Code.CCodeConfig(emit_linenums=False))


def test_constructor_fields_and_writer(state):
    assert state.rootwriter.globalstate is state
    assert state.module_node == "module node" and state.common_utility_include_dir is None
    assert not state.in_utility_code_generation
    empty = {
        "filename_table": {}, "filename_list": [], "input_file_contents": {}, "utility_codes": set(),
        "declared_cnames": {}, "parts": {}, "const_cnames_used": {}, "string_const_index": {},
        "dedup_const_index": {}, "pyunicode_ptr_const_index": {}, "codeobject_constants": [],
        "num_const_index": {}, "arg_default_constants": [], "const_array_counters": {}, "cached_cmethods": {},
        "initialised_constants": set(), "shared_utility_functions": [],
    }
    assert {name: getattr(state, name) for name in empty} == empty
    other = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    assert all(getattr(other, name) is not getattr(state, name) for name in empty)
    assert list(vars(state))[:9] == ["filename_table", "filename_list", "input_file_contents", "utility_codes",
                                     "declared_cnames", "in_utility_code_generation", "code_config",
                                     "common_utility_include_dir", "parts"]


@pytest.mark.parametrize("args", [(), (Code.CCodeWriter(), None), (Code.CCodeWriter(), None, None, None, None)])
def test_constructor_argument_count(args):
    with pytest.raises(TypeError):
        Code.GlobalState(*args)


def test_layouts_and_module_attributes():
    layout = Code.GlobalState.code_layout
    assert len(layout) == 42 and layout[0] == "h_code" and layout[-1] == "end"
    assert layout.index("pystring_table") == 28 and layout.index("init_codeobjects") == 32
    assert Code.GlobalState.h_code_layout == ["h_code", "utility_code_proto_before_types", "type_declarations",
                                              "utility_code_proto", "end"]
    assert Code.GlobalState.directives == {}
    assert Code.GlobalState.__doc__ is None
    assert Code.GlobalState.lookup_filename.__qualname__ == "GlobalState.lookup_filename"


def test_main_h_code_makes_parts_in_order(state):
    state.initialize_main_h_code()
    assert list(state.parts) == Code.GlobalState.h_code_layout
    for name in reversed(Code.GlobalState.h_code_layout):
        state[name].putln(name)
    assert state.rootwriter.getvalue() == "".join(name + "\n" for name in Code.GlobalState.h_code_layout)
    with pytest.raises(KeyError):
        state["module_code"]


class Entry:
    def __init__(self, type, init=None):
        self.type, self.init = type, init


def test_should_declare_once(state):
    first, second = Entry("int"), Entry("int")
    assert state.should_declare("x", first) is True
    assert state.should_declare("x", second) is False
    assert state.declared_cnames == {"x": first}


@pytest.mark.parametrize("clash", [Entry("long"), Entry("int", init="1")])
def test_should_declare_clash_is_an_assertion(state, clash):
    state.should_declare("x", Entry("int"))
    with pytest.raises(AssertionError):
        state.should_declare("x", clash)


def test_cached_constants_writer_once_per_target(state):
    state.parts["cached_constants"] = marker = object()
    assert state.get_cached_constants_writer("t") is marker
    assert state.get_cached_constants_writer("t") is None
    assert state.get_cached_constants_writer("u") is marker
    assert state.initialised_constants == {"t", "u"}


@pytest.mark.parametrize("count, flag, counter, visit", [
    (5, True, "int", "Py_VISIT"),
    (32767, False, "int", "__Ovx_VISIT_CONST"),
    (32768, True, "Py_ssize_t", "Py_VISIT"),
])
def test_traverse_and_clear_lines(state, count, flag, counter, visit):
    state.initialize_main_h_code()
    state.parts["module_state_traverse"] = traverse = state.rootwriter.insertion_point()
    state.parts["module_state_clear"] = clear = state.rootwriter.insertion_point()
    state._generate_module_array_traverse_and_clear("__ovx_tuple", count, flag)
    loop = f"for ({counter} i=0; i<{count}; ++i) {{ "
    assert traverse.getvalue() == loop + visit + "(traverse_module_state->__ovx_tuple[i]); }\n"
    assert clear.getvalue() == loop + "Py_CLEAR(clear_module_state->__ovx_tuple[i]); }\n"


def test_immortalize_block_is_static_and_balanced(state):
    writer = state.rootwriter
    Code.GlobalState.immortalize_constants("table_expr", 7, writer)
    state.immortalize_constants(array_cname="again", constant_count="n", writer=writer)
    lines = writer.getvalue().splitlines()
    assert len(lines) == 46
    assert lines[0] == "#if TARNIS_IMMORTAL_CONSTANTS" and lines[22] == "#endif"
    assert lines[2] == "  PyObject **table = table_expr;" and lines[3] == "  for (Py_ssize_t i=0; i<7; ++i) {"
    assert lines[14] == "      Py_SET_REFCNT(table[i], ((Py_ssize_t)_Py_IMMORTAL_REFCNT_LOCAL + 1));"
    assert lines[23] == "#if TARNIS_IMMORTAL_CONSTANTS"
