"""Writing utility code into the output parts: order, headers, requirements first, the shared-library case,
the clean-up option, the init error check, shared headers."""

import os

import pytest

from Tarnis.Compiler import Code, Traskell

from globalstate_double import GlobalStateDouble

PARTS = ["utility_code_proto", "utility_code_proto_before_types", "utility_code_def", "cleanup_globals",
         "module_state_contents", "module_state_traverse_contents", "module_state_clear_contents", "init_globals",
         "init_late"]


class Writer(Code.CCodeWriter):
    def error_goto_if_PyErr(self, pos):
        return f"if (PyErr_Occurred()) goto error_at_{pos};"


class Namespace:
    def __init__(self, **kw):
        self.__dict__.update(kw)


class State(GlobalStateDouble):
    def __init__(self, shared_name=None, include_dir=None):
        super().__init__(Writer(), common_utility_include_dir=include_dir)
        for name in PARTS:
            self.parts[name] = w = Writer()
            w.set_global_state(self)
        self.module_node = Namespace(scope=Namespace(context=Namespace(shared_utility_qualified_name=shared_name)))
        self.module_pos = 7
        self.shared_utility_functions = []
        self.utility_codes = set()

    def use_utility_code(self, utility_code, used_by=None):
        if utility_code and utility_code not in self.utility_codes:
            self.utility_codes.add(utility_code)
            utility_code.put_code(self, used_by=used_by)

    def text(self):
        return {name: w.getvalue() for name, w in self.parts.items() if w.getvalue()}


@pytest.fixture
def cleanup_on(monkeypatch):
    monkeypatch.setattr(Traskell, "generate_cleanup_code", True, raising=False)


def full(name, **extra):
    parts = dict(proto=f"int {name}(void);", impl=f"int {name}(void) {{ return 0; }}", init=f"{name}_init();",
                 cleanup=f"{name}_clean();", module_state_decls=f"int {name}_d;", module_state_traverse=f"{name}_t;",
                 module_state_clear=f"{name}_c;")
    parts.update(extra)
    return Code.UtilityCode(name=name, **parts)


def test_every_section_in_its_part(cleanup_on):
    state = State()
    dep = full("D")
    state.use_utility_code(full("U", requires=[dep], export="static int e(void);\n"), used_by="caller")
    # every text passes the formatting step of the chain, which ends it in an empty line
    assert state.text() == {
        "utility_code_proto": "/* D.proto (used by U) */\nint D(void);\n\n"
                              "/* U.proto (used by caller) */\nint U(void);\n\n"
                              "/* U.export */\nstatic int e(void);\n\n",
        "utility_code_def": "/* D (used by U) */\nint D(void) { return 0; }\n\n"
                            "/* U (used by caller) */\nint U(void) { return 0; }\n\n",
        "cleanup_globals": "/* D.cleanup */\nD_clean();\n\n/* U.cleanup */\nU_clean();\n\n",
        "module_state_contents": "/* D.module_state_decls */\nint D_d;\n\n/* U.module_state_decls */\nint U_d;\n\n",
        "module_state_traverse_contents": "/* D.module_state_traverse */\nD_t;\n\n"
                                          "/* U.module_state_traverse */\nU_t;\n\n",
        "module_state_clear_contents": "/* D.module_state_clear */\nD_c;\n\n/* U.module_state_clear */\nU_c;\n\n",
        "init_globals": "/* D.init */\nD_init();\n\n  if (PyErr_Occurred()) goto error_at_7;\n\n"
                        "/* U.init */\nU_init();\n\n  if (PyErr_Occurred()) goto error_at_7;\n\n",
    }
    assert [(d.name, d.ret) for d in state.shared_utility_functions] == [("e", "int")]


def test_cleanup_option_read_at_each_use(monkeypatch):
    monkeypatch.setattr(Traskell, "generate_cleanup_code", False, raising=False)
    state = State()
    state.use_utility_code(full("U"))
    assert "cleanup_globals" not in state.text()
    monkeypatch.setattr(Traskell, "generate_cleanup_code", 1)
    state.use_utility_code(full("V"))
    assert state.text()["cleanup_globals"] == "/* V.cleanup */\nV_clean();\n\n"


def test_shared_library_case(cleanup_on):
    state = State(shared_name="pkg._shared")
    dep = full("D")
    u = full("U", requires=[dep], export="static int e(int x);\n", proto_block="utility_code_proto_before_types")
    state.use_utility_code(u)
    text = state.text()
    assert text["utility_code_proto_before_types"] == ("/* U */\nstatic int(*e)(int x); /*proto*/\n\n"
                                                      "/* U.proto */\nint U(void);\n\n")
    assert "utility_code_def" not in text and "D" not in "".join(text.values())
    assert text["init_globals"].startswith("/* U.init */")


@pytest.mark.parametrize("shared_name", [None, ""])
def test_export_without_shared_module_is_written_inline(shared_name):
    state = State(shared_name=shared_name)
    state.use_utility_code(Code.UtilityCode(name="U", export="static int e(void);\n", impl="x;"))
    assert state.text() == {"utility_code_proto": "/* U.export */\nstatic int e(void);\n\n",
                            "utility_code_def": "/* U */\nx;\n\n"}
    assert len(state.shared_utility_functions) == 1


def test_empty_utility_writes_nothing_but_still_looks_up_its_part():
    state = State()
    Code.UtilityCode(name="E").put_code(state)
    assert state.text() == {} and state.shared_utility_functions == []
    with pytest.raises(KeyError, match="nowhere"):
        Code.UtilityCode(name="E", proto_block="nowhere").put_code(state)


def test_headers_cannot_end_their_comment():
    state = State()
    state.use_utility_code(Code.UtilityCode(name="a*/b/*c", impl="x;"), used_by="u*/v")
    assert state.text()["utility_code_def"] == (
        "/* a*[inserted by tarnis to avoid comment closer]/b/[inserted by tarnis to avoid comment start]*c "
        "(used by u*[inserted by tarnis to avoid comment closer]/v) */\nx;\n\n")


def test_module_specific_text_is_never_put_into_a_shared_header(tmp_path):
    long_impl = "int big(void) {\n" + "  x();\n" * 300 + "}"
    state = State(include_dir=str(tmp_path))
    state.use_utility_code(Code.UtilityCode(name="Big", impl=long_impl))
    assert state.text()["utility_code_def"].startswith('/* Big */\n#include "')
    assert [f for f in os.listdir(tmp_path) if f.startswith("Big_impl_")]
    specific = Code.UtilityCode(name="Spec", impl=long_impl + '\nPYIDENT("name")')
    state.use_utility_code(specific)
    assert 'Spec */\nint big(void)' in state.text()["utility_code_def"]


def test_section_writer_argument_checks():
    u = Code.UtilityCode(impl="x;")
    state = State()
    with pytest.raises(TypeError, match="writer"):
        u._put_code_section(None, state, "impl")
    with pytest.raises(TypeError, match="code_type"):
        u._put_code_section(Writer(), state, b"impl")


def test_requirement_cycle_is_written_once_each():
    state = State()
    a = Code.UtilityCode(name="A", impl="a;", requires=[])
    b = Code.UtilityCode(name="B", impl="b;", requires=[a])
    a.requires.append(b)
    state.use_utility_code(a)
    assert state.text()["utility_code_def"] == "/* B (used by A) */\nb;\n\n/* A */\na;\n\n"


def test_deep_requirement_chain_in_a_child(python_child):
    code = """
from Tarnis.Compiler import Code
class State:
    def __init__(self):
        self.seen = set()
        self.shared_utility_functions = []
    def __getitem__(self, key):
        return Code.CCodeWriter()
    def use_utility_code(self, u, used_by=None):
        if u not in self.seen:
            self.seen.add(u)
            u.put_code(self, used_by=used_by)
top = Code.UtilityCode(impl=None, name="leaf")
for i in range(10000):
    top = Code.UtilityCode(name=str(i), requires=[top], module_state_decls=str(i))
try:
    top.put_code(State())
except RecursionError:
    print("RecursionError")
else:
    print("written")
"""
    out = python_child(code, check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() in ("RecursionError", "written")
