"""GlobalState: the parts of a C file, the initialisation functions, the generator order and finalisation."""

import pytest

from Tarnis.Compiler import Code, Quelvast, Traskell

from module_generator import Source

T, V = Quelvast.modulestatetype_cname, Quelvast.modulestatevalue_cname


def make_state(**config):
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig(**config))
    state.initialize_main_c_code()
    return state


def lines(state, name):
    return [line.strip() for line in state.parts[name].getvalue().splitlines() if line.strip()]


@pytest.fixture
def calls(monkeypatch):
    """The generators of the constant declarations, recorded in call order instead of run."""
    order = []
    for name in ("generate_cached_methods_decls", "generate_object_constant_decls", "generate_codeobject_constants",
                 "generate_string_constants", "generate_num_constants"):
        monkeypatch.setattr(Code.GlobalState, name, lambda self, name=name: order.append(name), raising=False)
    return order


@pytest.mark.parametrize("cleanup", [False, True])
def test_parts_and_their_section_comments(monkeypatch, cleanup):
    monkeypatch.setattr(Traskell, "generate_cleanup_code", cleanup)
    state = make_state()
    assert len(state.parts) == 42 if cleanup else 41
    assert ("cleanup_globals" in state.parts) is cleanup
    whole = state.rootwriter.getvalue()
    comments = [line for line in whole.splitlines() if line.startswith("/* #### Code section: ")]
    assert comments == ["/* #### Code section: %s ### */" % name for name in Code.GlobalState.code_layout[1:]]
    assert lines(state, "cached_builtins")[1:] == ["static int __Ovx_InitCachedBuiltins(%s *%s) {" % (T, V),
                                                   "TARNIS_UNUSED_VAR(%s);" % V]
    assert lines(state, "init_globals")[1:] == ["static int __Ovx_InitGlobals(void) {"]
    heads = lines(state, "initfunc_declarations")[1:]
    assert heads[:5] == [
        "static TARNIS_SMALL_CODE int __Ovx_InitCachedBuiltins(%s *%s); /*proto*/" % (T, V),
        "static TARNIS_SMALL_CODE int __Ovx_InitCachedConstants(%s *%s); /*proto*/" % (T, V),
        "static TARNIS_SMALL_CODE int __Ovx_InitGlobals(void); /*proto*/",
        "static TARNIS_SMALL_CODE int __Ovx_InitAfterSharedUtility(void); /*proto*/",
        "static TARNIS_SMALL_CODE int __Ovx_InitConstants(%s *%s); /*proto*/" % (T, V)]
    assert len(heads) == 6 if cleanup else 5
    assert lines(state, "utility_code_proto")[1:] == ["/* --- Runtime support code (head) --- */"]


@pytest.mark.parametrize("linenums, head", [
    (False, "\n/* --- Runtime support code --- */\n"),
    (True, '\n#line 1 "tarnis_utility"\n\n/* --- Runtime support code --- */\n'),
])
def test_utility_code_def_head(linenums, head):
    text = make_state(emit_linenums=linenums).parts["utility_code_def"].getvalue()
    assert text.split("### */\n", 1)[1] == head


def test_generators_run_in_order(calls):
    make_state().generate_const_declarations()
    assert calls == ["generate_cached_methods_decls", "generate_object_constant_decls",
                     "generate_codeobject_constants", "generate_string_constants", "generate_num_constants"]


def test_functions_without_errors_close_plainly(calls):
    state = make_state()
    state.close_global_decls()
    assert len(calls) == 5
    for name in ("cached_builtins", "init_globals", "init_constants", "init_after_shared_utility"):
        assert lines(state, name)[-2:] == ["return 0;", "}"]
    cached = lines(state, "cached_constants")
    assert cached[-3:] == ["__Ovx_RefNannyFinishContext();", "return 0;", "}"]
    assert not any("IMMORTAL" in line for line in cached)


def test_an_error_jump_writes_the_label(calls):
    source = Source()
    state = make_state()
    writer = state.parts["init_globals"]
    writer.putln("if (f() < 0) %s" % writer.error_goto((source, 3, 0)))
    label = writer.error_label
    state.close_global_decls()
    assert lines(state, "init_globals")[-4:] == ["return 0;", "%s:;" % label, "return -1;", "}"]
    assert lines(state, "cached_builtins")[-2:] == ["return 0;", "}"]


def test_only_used_constant_arrays_are_immortalised(calls):
    state = make_state()
    state.get_py_const("slice")
    state.get_py_const("slice")
    state.get_py_const("code")
    state.close_global_decls()
    cached = lines(state, "cached_constants")
    tables = [line for line in cached if line.startswith("PyObject **table = ")]
    assert tables == ["PyObject **table = %s->%sslice;" % (V, Quelvast.orvel_prefix)]
    assert "for (Py_ssize_t i=0; i<2; ++i) {" in cached


def test_cleanup_functions_close_with_a_brace(calls, monkeypatch):
    monkeypatch.setattr(Traskell, "generate_cleanup_code", True)
    state = make_state()
    state.parts["cleanup_module"].start_initcfunc("void cleanup_module(void)")
    state.close_global_decls()
    assert lines(state, "cleanup_globals")[1:] == ["static void __Ovx_CleanupGlobals(%s *%s) {" % (T, V),
                                                   "TARNIS_UNUSED_VAR(%s);" % V, "}"]
    assert lines(state, "cleanup_module")[-1] == "}"


class Snippet:
    def __init__(self, impl):
        self.impl = impl

    def format_code(self, code):
        return code.strip() + "\n\n"


class Loader:
    loaded = []

    @classmethod
    def load_cached(cls, name, file):
        cls.loaded.append((cls.__name__, name, file))
        return Snippet("  /* %s of %s */  \n" % (name, file))


def test_finalisation_writes_the_fixed_snippets(calls, monkeypatch):
    quillet = type("QuilletUtilityCode", (Loader,), {})
    plain = type("UtilityCode", (Loader,), {})
    monkeypatch.setattr(Loader, "loaded", [])
    monkeypatch.setattr(Code, "QuilletUtilityCode", quillet, raising=False)
    monkeypatch.setattr(Code, "UtilityCode", plain)
    state = make_state()
    state.finalize_main_c_code()
    assert len(calls) == 5
    assert Loader.loaded == [("QuilletUtilityCode", "TypeConversions", "Fralbeck.c"),
                             ("UtilityCode", "UtilityCodePragmas", "Brevanta.c"),
                             ("UtilityCode", "UtilityCodePragmasEnd", "Brevanta.c")]
    assert state.parts["utility_code_def"].getvalue().endswith(
        "/* --- Runtime support code --- */\n/* TypeConversions of Fralbeck.c */\n\n\n")
    assert state.parts["utility_code_pragmas"].getvalue().endswith("/* UtilityCodePragmas of Brevanta.c */\n\n\n\n")
    assert state.utility_codes == set()


def test_finalisation_stops_at_a_missing_part(calls):
    state = make_state()
    del state.parts["utility_code_def"]
    with pytest.raises(KeyError):
        state.finalize_main_c_code()
    assert len(calls) == 5
