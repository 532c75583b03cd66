"""GlobalState: constant C names, unique over the file, and the pools of numbers, array slots, wide strings and code objects."""

import re

import pytest

from Tarnis.Compiler import Code, Glossal


@pytest.fixture
def state():
    return Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())


def test_unique_const_cname_counts_per_base(state):
    names = [state.unique_const_cname("ab{sep}{counter}") for _ in range(3)]
    assert names == ["ab", "ab_2", "ab_3"]
    assert state.unique_const_cname("ab_2{sep}{counter}") == "ab_2_2"
    assert state.const_cnames_used["ab"] == 3


@pytest.mark.parametrize("values, expected", [
    (["a b", "a b", "a_b_2"], ["__ovx_k_a_b", "__ovx_k_a_b_2", "__ovx_k_a_b_2_2"]),
    (["", "", "!!"], ["__ovx_k_", "__ovx_k__2", "__ovx_k__3"]),
    (["x" * 31 + "_", "x" * 31 + "_y"], ["__ovx_k_" + "x" * 31, "__ovx_k_" + "x" * 31 + "_2"]),
    (["é-b"], ["__ovx_k_b"]),
])
def test_new_const_cname_cleans_cuts_then_strips(state, values, expected):
    assert [state.new_const_cname(value=v) for v in values] == expected


def test_new_const_cname_shares_one_namespace_over_prefixes(state):
    assert state.new_const_cname("umethod", "list_append") == "__ovx_umethod_list_append"
    assert state.new_const_cname("", "list_append") == "__ovx_k_list_append_2"
    with pytest.raises(KeyError):
        state.new_const_cname("nosuchprefix", "v")
    assert "v" in state.const_cnames_used


def test_string_const_cname_drops_non_ascii(state):
    assert state.new_string_const_cname("café".encode()) == "__ovx_k_caf"
    with pytest.raises(AttributeError):
        state.new_string_const_cname("text")


@pytest.mark.parametrize("value, py_type, expected", [
    ("-7", "int", "__ovx_int_neg_7"),
    ("5", "long", "__ovx_int_5L"),
    ("1.5e-3", "float", "__ovx_float_1_5eneg_3"),
    ("1e+3", "float", "__ovx_float_1e_3"),
    ("9" * 42, "int", "__ovx_int_" + "9" * 42),
    ("-" + "9" * 38, "int", "__ovx_int_neg_" + "9" * 38),  # "neg_" counts four towards the 42
    ("-" + "9" * 39, "int", "__ovx_int_large_neg_" + "9" * 14 + "_xxx_" + "9" * 18),
    ("1" + "2" * 17 + "0" * 14 + "3" * 18, "int", "__ovx_int_large_1" + "2" * 17 + "_xxx_" + "3" * 18),
])
def test_number_names(state, value, py_type, expected):
    assert state.new_num_const_cname(value, py_type) == expected


# Texts at the edges of the digit scan (eight bytes at a time) and of the identifier scan, against the rules
# written out: "." and "+" become "_", "-" becomes "neg_"; a value is cleaned, cut to 32 and stripped of "_".
@pytest.mark.parametrize("value", [
    "12345678", "-12345678", "123456789", "1234567/", "1234567:", "/2345678", "12345678-9", "--5", "5-", "+5",
    "0x1F", "1.0", "", "-", "7" * 16 + "\x7f", "9" * 15 + ".",
])
def test_number_names_follow_the_replacements(state, value):
    expected = "__ovx_int_" + value.replace(".", "_").replace("+", "_").replace("-", "neg_")
    assert state.new_num_const_cname(value, "int") == expected


@pytest.mark.parametrize("value", [
    "name_0", "_lead", "trail_", "x" * 32, "x" * 33, "y" * 31 + "_", "a$b", "A1", "9z", "a\x7fb",
])
def test_const_names_follow_the_cleaning(state, value):
    cleaned = re.sub(r"[^a-zA-Z0-9_]+", "_", value)[:32].strip("_")
    assert state.new_const_cname(value=value) == "__ovx_k_" + cleaned


def test_long_number_names_count_under_their_base(state):
    a, b = "1" * 18 + "0" * 14 + "2" * 18, "1" * 18 + "5" * 14 + "2" * 18
    assert [state.new_num_const_cname(v, "int") for v in (a, b)] == [
        "__ovx_int_large_" + "1" * 18 + "_xxx_" + "2" * 18, "__ovx_int_large2_" + "1" * 18 + "_xxx_" + "2" * 18]


def test_number_texts_cleaning_to_one_name_get_distinct_names(state):
    first, second = state.get_float_const("1.5e3", "1.5e3"), state.get_float_const("1_5e3", "1.5e3")
    assert first.cname == "__ovx_float_1_5e3" and second.cname == "__ovx_float_1_5e3_2"


@pytest.mark.parametrize("bad", [1, None])
def test_number_names_reject_bad_types(state, bad):
    with pytest.raises((KeyError, TypeError)):
        state.new_num_const_cname("1", bad)


def test_array_slots_count_per_prefix(state):
    assert [state.new_array_const_cname(p) for p in ("tuple", "tuple", "slice")] == [
        "__ovx_tuple[0]", "__ovx_tuple[1]", "__ovx_slice[0]"]
    assert state.const_array_counters == {"tuple": 2, "slice": 1}


def test_array_prefix_must_be_exactly_str(state):
    class Text(str):
        pass

    with pytest.raises(TypeError, match="prefix"):
        state.new_array_const_cname(Text("tuple"))
    assert state.const_array_counters == {}


def test_number_pool_keys_text_and_type(state):
    ten = state.get_int_const("10")
    assert state.get_int_const("10") is ten and (ten.cname, ten.value, ten.py_type, ten.value_code) == (
        "__ovx_int_10", "10", "int", "10")
    long_ten = state.get_int_const("10", longness=True)
    assert long_ten is not ten and long_ten.py_type == "long" and long_ten.cname == "__ovx_int_10L"
    first = state.get_float_const("1.5", "A")
    assert state.get_float_const("1.5", "B") is first and first.value_code == "A"
    assert set(state.num_const_index) == {("10", "int"), ("10", "long"), ("1.5", "float")}


def test_num_const_class():
    assert Code.NumConst.__doc__.startswith("Global info about a Python number constant held by GlobalState.\n\n")
    assert Code.NumConst("c", "v", "int", "").value_code == "v"
    with pytest.raises(TypeError):
        Code.NumConst("c", "v")


def test_py_const_dedup_is_per_prefix(state):
    assert state.get_py_const("tuple") != state.get_py_const("tuple")
    key = ("k",)
    slot = state.get_py_const("tuple", key)
    assert state.get_py_const("tuple", key) == slot == "__ovx_tuple[2]"
    assert state.get_py_const("slice", key) == "__ovx_slice[0]"
    with pytest.raises(TypeError):
        state.get_py_const("tuple", [])


def test_wide_strings_by_text(state):
    a, b = Glossal.EncodedString("wide"), Glossal.EncodedString("wide")
    assert state.get_pyunicode_ptr_const(a) == state.get_pyunicode_ptr_const(b) == "__ovx_k_"
    with pytest.raises(AssertionError):
        state.get_pyunicode_ptr_const(Glossal.BytesLiteral(b"wide"))
    assert len(state.pyunicode_ptr_const_index) == 1


def test_code_objects_keep_request_order(state):
    node = object()
    assert [state.get_py_codeobj_const(node) for _ in range(2)] == ["__ovx_codeobjtab[0]", "__ovx_codeobjtab[1]"]
    assert state.codeobject_constants == [node, node]
