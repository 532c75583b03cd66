"""The dispatcher's fetching of one argument and the instance checks of its ordinary types."""

import pytest

from Tarnis.Compiler import Kandrel, Vostrane
from reference.merrow_outer import Scope

num = Kandrel.FusedType([Kandrel.c_int_fused_member, Kandrel.c_double_type], "num")

FETCH = """
# PROCESSING ARGUMENT 1
if 1 < arg_count:
    arg = (<tuple>args)[1]
elif kwargs is not None and '{name}' in <dict>kwargs:
    arg = (<dict>kwargs)['{name}']
else:
"""


@pytest.mark.parametrize("name", ["x", "größe", "_a1"])
def test_argument_without_default_raises_the_argument_error(dispatch_node, Arg, ovx_writer, name):
    node, w, env = dispatch_node([]), ovx_writer(), Scope()
    w.indent()
    node._unpack_argument(w, Arg(name, num), 1, 2, 0, env)
    body = FETCH.format(name=name) + '    __Ovx_RaiseFusedFunctionArgTypeError("%s", 1, 2, arg_count)\n' % name
    assert w.getvalue() == "".join(("    " if line else "") + line + "\n" for line in body.splitlines())
    assert [(u.name, u.file) for u in env.utility_code_used] == [("FusedFunctionArgTypeError", "Zaptrine.c")]
    w.putln("x")
    assert w.getvalue().endswith("\n    x\n")  # the level is the one the method found


def test_argument_with_default_reads_the_defaults(dispatch_node, Arg, ovx_writer):
    node, w, env = dispatch_node([]), ovx_writer(), Scope()
    node._unpack_argument(w, Arg("y", num, default=object()), 1, 2, 3, env)
    assert w.getvalue() == FETCH.format(name="y") + "    arg = (<tuple>defaults)[3]\n"
    assert env.utility_code_used == []


def test_each_fetch_without_default_registers_the_error_again(dispatch_node, Arg, ovx_writer):
    node, w, env = dispatch_node([]), ovx_writer(), Scope()
    for i in range(2):
        node._unpack_argument(w, Arg("x", num), i, 2, 0, env)
    assert len(env.utility_code_used) == 2


def test_instance_checks_in_list_order(dispatch_node, Arg, ovx_writer):
    node, w = dispatch_node([]), ovx_writer()
    node._fused_instance_checks([Kandrel.c_long_type, Kandrel.c_int_fused_member, Kandrel.str_type], w, None)
    assert w.getvalue() == (
        "\nif isinstance(arg, int):\n    return 'long'\n"
        "\nif isinstance(arg, int):\n    return 'int'\n"
        "\nif isinstance(arg, str):\n    return 'str'\n")
    node._fused_instance_checks([], w, None)
    assert w.getvalue().count("isinstance") == 3


def test_dotted_interpreter_type_names_pass(dispatch_node, Arg, ovx_writer):
    w = ovx_writer()
    dispatch_node([])._fused_instance_checks([Kandrel.SpecificType("T", "pkg.mod.Cls")], w, None)
    assert w.getvalue() == "\nif isinstance(arg, pkg.mod.Cls):\n    return 'T'\n"


@pytest.mark.parametrize("name", ["a'b", 'a"b', "a b", "a\nb", "a\\b", "1a", ""])
def test_argument_names_that_are_no_identifiers_are_refused(dispatch_node, Arg, ovx_writer, name):
    w, env = ovx_writer(), Scope()
    with pytest.raises(Vostrane.InternalError, match="argument name"):
        dispatch_node([])._unpack_argument(w, Arg(name, num), 0, 1, 0, env)
    assert w.getvalue() == "" and env.utility_code_used == []


@pytest.mark.parametrize("index", ["0", 1.0, "0]; import os"])
def test_indices_must_be_integers(dispatch_node, Arg, ovx_writer, index):
    with pytest.raises(Vostrane.InternalError, match="argument index"):
        dispatch_node([])._unpack_argument(ovx_writer(), Arg("x", num), index, 1, 0, Scope())


@pytest.mark.parametrize("py_name, signature, what", [
    ("int)\nimport os\nif (1", "int", "interpreter type name"),
    ("a.b c", "int", "interpreter type name"),
    ("int", "in't", "signature string"),
    ("int", "int\\", "signature string"),
    ("int", "in\u2028t", "signature string"),
])
def test_unsafe_instance_check_values_are_refused(dispatch_node, Arg, ovx_writer, py_name, signature, what):
    specific = Kandrel.SpecificType(signature, py_name)
    with pytest.raises(Vostrane.InternalError, match=what):
        dispatch_node([])._fused_instance_checks([specific], ovx_writer(), None)


class Failing(Exception):
    pass


def test_errors_of_the_outer_calls_propagate(dispatch_node, Arg, ovx_writer):
    class BadType(Kandrel.SpecificType):
        def py_type_name(self):
            raise Failing()

    w = ovx_writer()
    with pytest.raises(Failing):
        dispatch_node([])._fused_instance_checks([Kandrel.str_type, BadType("x")], w, None)
    assert w.getvalue() == "\nif isinstance(arg, str):\n    return 'str'\n"

    class BadScope(Scope):
        def use_utility_code(self, code):
            raise Failing()

    with pytest.raises(Failing):
        dispatch_node([])._unpack_argument(ovx_writer(), Arg("x", num), 0, 1, 0, BadScope())


def test_identifier_and_line_break_checks_agree_with_the_interpreter(dispatch_node, Arg, ovx_writer):
    """Every ASCII character, and a few beyond, in an argument name (an identifier) and in a signature
    string (no line break, by str.splitlines), against the interpreter's own str methods."""
    node = dispatch_node([])

    def name_accepted(name):
        try:
            node._unpack_argument(ovx_writer(), Arg(name, num), 0, 1, 0, Scope())
        except Vostrane.InternalError:
            return False
        return True

    def signature_accepted(text):
        try:
            node._fused_instance_checks([Kandrel.SpecificType(text, "int")], ovx_writer(), None)
        except Vostrane.InternalError:
            return False
        return True

    characters = [chr(c) for c in range(128)] + ["\x85", "\u2028", "\u2029", "é", "\u0660", "\u00b2"]
    names = [name for c in characters for name in ("a" + c, c + "a", c)]
    assert [name_accepted(name) for name in names] == [name.isidentifier() for name in names]
    # quotes and backslashes are refused on their own; a tab is refused by the writer
    texts = ["a" + c + "b" for c in characters if c not in "'\"\\\t"]
    assert [signature_accepted(text) for text in texts] == [len(text.splitlines()) == 1 for text in texts]
