"""Repeated pool requests, names and failing requests keep no memory once their GlobalState is gone."""

import pytest
from growth import assert_no_growth

from Tarnis.Compiler import Code, Glossal as G


class Mine(Code.GlobalState):
    def new_const_cname(self, prefix="", value=""):  # every naming request made by name
        return Code.GlobalState.new_const_cname(self, prefix, value)


def requests(cls):
    state = cls(Code.CCodeWriter(), None, Code.CCodeConfig())
    for word in ("abc", "a b", "caf\u00e9"):
        text = G.encoded_string(word, None)
        state.get_string_const(text)
        state.get_string_const(text)
        state.get_py_string_const(text)
        state.get_interned_identifier(text)
        state.get_pyunicode_ptr_const(text)
    state.get_py_string_const(G.bytes_literal(b"raw\x00", "latin-1"))
    for number in ("5", "-7", "1" * 50):
        state.get_int_const(number)
        state.get_int_const(number, True)
    state.get_float_const("1.5", "1.5")
    state.get_argument_default_const("type")
    state.get_py_const("tuple", ("k",))
    state.get_py_const("tuple", ("k",))
    state.new_const_cname("umethod", "x y")
    state.new_num_const_cname("9" * 45, "float")
    state.get_cached_unbound_method("PyDict_Type", "get")
    failing = [
        lambda: state.new_array_const_cname(b"tuple"),
        lambda: state.new_const_cname("no such prefix", "v"),
        lambda: state.new_num_const_cname("1", "no such type"),
        lambda: state.get_pyunicode_ptr_const(G.bytes_literal(b"b", "ascii")),
        lambda: state.get_string_const(object()),
    ]
    for fail in failing:
        try:
            fail()
        except (TypeError, KeyError, AssertionError, AttributeError):
            pass
        else:
            raise AssertionError("the request did not fail")
    state.written_tables = {"string constants", "number constants"}
    for late in (lambda: state.get_string_const(G.encoded_string("late", None)), lambda: state.get_int_const("77")):
        with pytest.raises(RuntimeError):
            late()


@pytest.mark.parametrize("cls", [Code.GlobalState, Mine], ids=["own", "by name"])
def test_pool_requests_keep_nothing(cls):
    assert_no_growth(lambda: requests(cls), count=2000, warm=2000)
