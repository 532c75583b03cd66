"""The module as it loads: its names, utility-code loading, and the assertion flag under -O."""

import pytest

from Tarnis.Compiler import Code


def test_names():
    public = {k for k in vars(Code) if not k.startswith("__")}
    for name in ("CCodeWriter", "FunctionState", "OrvelCodeWriter", "OvxCodeWriter", "UtilityCode",
                 "UtilityCodeBase", "AbstractUtilityCode", "CCodeConfig", "ClosureTempAllocator",
                 "funccontext_property", "_indent_chunk", "sub_quillet", "modifier_output_mapper",
                 "contextmanager", "dataclass"):
        assert name in public
    for internal in ("os", "re", "Quelvast", "partial", "operator", "SourceDescriptor", "_names_taken_default",
                     "_sub_quillet_cache"):
        assert internal not in public
    assert Code.CCodeWriter.__module__ == "Tarnis.Compiler.Code"
    assert "__ovx_vtable__" in Code.CCodeWriter.__dict__ and "__ovx_vtable__" in Code.FunctionState.__dict__


def test_types_and_subclassing():
    assert issubclass(Code.UtilityCode, Code.UtilityCodeBase) and issubclass(Code.UtilityCodeBase,
                                                                             Code.AbstractUtilityCode)
    with pytest.raises(TypeError):
        type("Sub", (Code.FunctionState,), {})
    type("Sub", (Code.CCodeWriter,), {})


def test_loader_caches_per_class():
    class Mine(Code.UtilityCode):
        pass

    a = Code.UtilityCode.load_cached("DefaultPlacementNew", "Zendrick.cpp")
    assert (a.name, a.file) == ("DefaultPlacementNew", "Zendrick.cpp")
    assert a is Code.UtilityCode.load_cached("DefaultPlacementNew", "Zendrick.cpp")
    mine = Mine.load_cached("DefaultPlacementNew", "Zendrick.cpp")
    assert mine is not a and type(mine) is Mine
    assert Code.UtilityCode.load("DefaultPlacementNew", "Zendrick.cpp") is not a


def test_sub_quillet(monkeypatch):
    import sys
    import types

    made = []

    class Template:
        def __init__(self, text, name=None):
            made.append((text, name))
            self.text = text

        def substitute(self, mapping):
            return self.text.upper() + str(sorted(mapping))

    monkeypatch.setitem(sys.modules, "Tarnis.Quillet", types.SimpleNamespace(Template=Template))
    cache = {}
    context = {}
    assert Code.sub_quillet("", context) is None and Code.sub_quillet(None, {}) is None
    assert Code.sub_quillet("ab", context, "f.c", "n", cache) == "AB['__name']"
    assert context == {"__name": "f.c:n"}
    Code.sub_quillet("ab", {}, None, None, cache)
    assert made == [("ab", "f.c:n")] and list(cache) == ["ab"]



@pytest.mark.parametrize("code", [
    # set_global_state twice replaces the state; insert across states splices; a prototype goes in place.
    "w.set_global_state(G(C.CCodeWriter()))",
    "w.insert(C.CCodeWriter())",
    "class U(C.UtilityCode):\n"
    "    def _put_code_section(self, *a): pass\n"
    "    def _put_init_code_section(self, *a): pass\n"
    "w.put_code_here(U(proto='p'))",
])
def test_assertions_off_under_optimisation(python_child, code):
    proc = python_child(
        "from Tarnis.Compiler import Code as C\n"
        "class G:\n"
        "    def __init__(self, w):\n"
        "        self.code_config = C.CCodeConfig()\n"
        "        w.set_global_state(self)\n"
        "w = C.CCodeWriter()\n"
        "G(w)\n" + code + "\nprint('ok')\n", "-O")
    assert proc.stdout == "ok\n"
