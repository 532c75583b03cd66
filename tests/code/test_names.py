"""Constant and module-state names: forwarders to the global state and the module-state rules."""

import pytest

from Tarnis.Compiler import Code, Glossal


class Scope:
    is_py_class_scope = False
    namespace_cname = "__ovx_d"

    def name_in_module_state(self, cname):
        return "SCOPE(%s)" % cname


def text(value):
    return Glossal.EncodedString(value)


@pytest.mark.parametrize("call, expected", [
    (lambda w: w.get_py_int("5", False), "__ovx_mstate->__ovx_int_5"),
    (lambda w: w.get_py_int("5", True), "__ovx_mstate->__ovx_int_5L"),
    (lambda w: w.get_py_float("1.5", "1.5"), "__ovx_mstate->__ovx_float_1_5"),
    (lambda w: w.get_py_const("tuple"), "__ovx_mstate->__ovx_tuple[0]"),
    (lambda w: w.get_string_const(text("ab")), "__ovx_k_ab"),
    (lambda w: w.get_pyunicode_ptr_const(text("ab")), "__ovx_k_"),
    (lambda w: w.intern(text("a b")), "__ovx_mstate->__ovx_kp_u_a_b"),
    (lambda w: w.intern_identifier(text("ab")), "__ovx_mstate->__ovx_n_u_ab"),
    (lambda w: w.get_py_codeobj_const("node"), "__ovx_mstate->__ovx_codeobjtab[0]"),
    (lambda w: w.get_argument_default_const("T"), "__ovx_mstate->__ovx_k_"),
])
def test_forwarders(writer, call, expected):
    writer.enter_cfunc_scope(None)
    assert call(writer) == expected


def test_cached_constants_writer_once_per_target(writer):
    part = writer.globalstate.parts["cached_constants"] = writer.insertion_point()
    assert writer.get_cached_constants_writer() is part
    assert writer.get_cached_constants_writer() is None
    assert writer.get_cached_constants_writer("other") is part


def test_scope_decides_the_module_state_form(writer):
    writer.enter_cfunc_scope(Scope())
    assert writer.name_in_module_state("x") == "SCOPE(x)"
    assert writer.get_py_string_const(text("a b")) == "SCOPE(__ovx_kp_u_a_b)"
    assert writer.get_string_const(text("ab")) == "__ovx_k_ab"


def test_static_module_state_names():
    assert Code.CCodeWriter.name_in_main_c_code_module_state("a") == "__ovx_mstate->a"
    assert Code.CCodeWriter.name_in_slot_module_state(cname=5) == "__ovx_mstate_global->5"


@pytest.mark.parametrize("class_scope, expected", [(True, "__ovx_d"), (False, "SCOPE(__ovx_d)")])
def test_namespace_cname(writer, class_scope, expected):
    writer.enter_cfunc_scope(Scope())
    scope = Scope()
    scope.is_py_class_scope = class_scope
    assert writer.namespace_cname_in_module_state(scope) == expected


@pytest.mark.parametrize("extension, expected", [(True, "SCOPE(T_ptr)"), (False, "T_ptr")])
def test_typeptr_cname(writer, extension, expected):
    writer.enter_cfunc_scope(Scope())
    t = type("T", (), {"is_extension_type": extension, "typeptr_cname": "T_ptr"})()
    assert writer.typeptr_cname_in_module_state(t) == expected


@pytest.mark.parametrize("version, text", [
    ((3, 8), "0x03080000"), ((3, 14, 2, 240), "0x030E02F0"), ((3, 14, 0, 240, 7), "0x030E00F0"),
    ([3, 14], "0x030E0000"), ((300,), "0x12C000000"), ((), "0x00000000"),
])
def test_version_hex(writer, version, text):
    assert writer.get_py_version_hex(version) == text


def test_lookup_filename(writer, source):
    assert [writer.lookup_filename(source), writer.lookup_filename(source)] == [0, 0]


class TestErrors:
    @pytest.mark.parametrize("version, error", [(5, TypeError), (("3",), TypeError)])
    def test_version_hex(self, writer, version, error):
        with pytest.raises(error):
            writer.get_py_version_hex(version)

    def test_one_positional(self, writer):
        with pytest.raises(TypeError):
            writer.get_string_const(text="x")

    def test_module_state_needs_a_function(self, writer):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'scope'"):
            writer.get_py_int("1", False)
