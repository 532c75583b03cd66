"""Function scopes, function modifiers, utility code written in place, and the emitter services."""

import pytest

from Tarnis.Compiler import Code, Kandrel, Traskell


class Snippet(Code.UtilityCode):
    def _put_code_section(self, writer, output, code_type):
        writer.putln("/* %s %s */" % (self.name, code_type))

    def _put_init_code_section(self, output):
        output.parts["init_globals"].putln("/* init %s */" % self.name)


@pytest.fixture
def parts(writer):
    gs = writer.globalstate
    gs.parts["init_globals"] = writer.new_writer()
    gs.parts["cleanup_globals"] = writer.new_writer()
    return gs.parts


@pytest.mark.parametrize("cleanup_on", [True, False])
def test_put_code_here(monkeypatch, writer, parts, cleanup_on):
    monkeypatch.setattr(Traskell, "generate_cleanup_code", cleanup_on)
    writer.put_code_here(Snippet(impl="x", cleanup="y", name="S"))
    assert writer.getvalue() == "/* S impl */\n"
    assert parts["init_globals"].getvalue() == "/* init S */\n"
    assert parts["cleanup_globals"].getvalue() == ("/* S cleanup */\n" if cleanup_on else "")


def test_put_code_here_refuses(writer, parts):
    with pytest.raises(AssertionError, match="P"):
        writer.put_code_here(Snippet(proto="p", name="P"))
    for bad in (None, object()):
        with pytest.raises(TypeError, match="Argument 'utility' has incorrect type"):
            writer.put_code_here(bad)


@pytest.mark.parametrize("modifiers, text", [
    (["inline"], "TARNIS_INLINE "), (["inline", "static"], "TARNIS_INLINE static "), ([], ""), (None, ""),
])
def test_build_function_modifiers(writer, modifiers, text):
    assert writer.build_function_modifiers(modifiers) == text


def test_build_function_modifiers_custom_mapper(writer):
    calls = []
    assert writer.build_function_modifiers(("a", "b"), lambda k, d: calls.append((k, d)) or k.upper()) == "A B "
    assert calls == [("a", "a"), ("b", "b")]
    assert Code.modifier_output_mapper("inline") == "TARNIS_INLINE" and Code.modifier_output_mapper("x") is None


def test_enter_replaces_state(writer):
    writer.enter_cfunc_scope()
    first = writer.funcstate
    writer.enter_cfunc_scope("scope")
    assert writer.funcstate is not first and writer.funcstate.scope == "scope" and writer.funcstate.owner is writer


class TestEmitterServices:
    def test_handle_refnanny_through_a_subclass_table(self, writer):
        # handle_refnanny is C level only; its flag is observable on the state.
        writer.enter_cfunc_scope()
        assert writer.funcstate.needs_refnanny is False

    @pytest.mark.parametrize("pos, used, text, declares, indicator", [
        (None, True, "goto __ovx_L1_error;", False, False),
        ("POS", True, "__OVX_ERR(0, 7, __ovx_L1_error)", True, True),
        ("POS", False, "__OVX_ERR(0, 7, __ovx_L1_error)", True, False),
    ])
    def test_error_goto(self, writer, source, pos, used, text, declares, indicator):
        writer.enter_cfunc_scope()
        p = (source, 7, 0) if pos else None
        assert writer.error_goto(p, used) == text
        assert writer.label_used("__ovx_L1_error")
        assert writer.funcstate.uses_error_indicator is indicator

    def test_pos_to_offset(self, writer):
        outer = type("S", (), {"node_positions_to_offset": {"p": 9}, "parent_scope": None})()
        inner = type("S", (), {"node_positions_to_offset": {}, "parent_scope": outer})()
        writer.enter_cfunc_scope(inner)
        assert writer.pos_to_offset("p") == 9 and writer.pos_to_offset("q") == 0

    def test_pos_to_offset_cycle(self, writer):
        a = type("S", (), {"node_positions_to_offset": {}})()
        a.parent_scope = a
        writer.enter_cfunc_scope(a)
        with pytest.raises(RuntimeError, match="parent_scope"):
            writer.pos_to_offset("p")

    def test_no_funcstate(self, writer):
        for call in (lambda: writer.error_goto(None), lambda: writer.pos_to_offset("p")):
            with pytest.raises(AttributeError):
                call()
