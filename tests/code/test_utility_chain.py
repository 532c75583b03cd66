"""The macro-processor chain: registration order, the module-specific flag, the left-over check,
argument checks, and chains of one's own built on a private registry."""

import re

import pytest

from Tarnis.Compiler import Code, Quelvast

from globalstate_double import GlobalStateDouble


@pytest.fixture
def output():
    return GlobalStateDouble(Code.CCodeWriter())


def run(text, output, name="U"):
    return Code.process_utility_ccode(Code.UtilityCode(name=name), output, text)


def state(cname):
    return f"{Quelvast.modulestateglobal_cname}->{cname}"


def test_text_without_macros_is_formatted_only(output):
    assert run("\n\n  int x;\n\n\nint y;  \n", output) == ("int x;\nint y;\n\n", False)


@pytest.mark.parametrize("text, rewritten, flag", [
    ('PYIDENT("spam")', state("__ovx_n_spam"), True),
    ('PYUNICODE("spam")', state("__ovx_s_spam"), True),
    ("EMPTY(tuple)", state(Quelvast.empty_tuple), False),
    ("CGLOBAL(x_cname)", state("x_cname"), False),
    ("NAMED_CGLOBAL(moddict_cname)", state(Quelvast.moddict_cname), False),
])
def test_macros_and_their_flags(output, text, rewritten, flag):
    assert run(text, output) == (rewritten + "\n\n", flag)


def test_cglobal_rewriting_is_re_sub_of_its_pattern(output):
    # Starts that look like a match and are none, next to matches, as re.sub of the pattern rewrites them.
    text = ("NAMED_X NCGLOBAL(a) NAMED_CGLOBAL(moddict_cname)NAMED_NAMED_CGLOBAL(moddict_cname) CGLOBAL(b)CGLOBAL(c) "
            "CCGLOBAL(e) NAMED_ xCGLOBAL(d) CGLOBAL(fNAMED_)CGLOBAL(g) CGLOBAL(h (i) NAMED_CGLOBAL(moddict_cname)")

    def expected(match):
        named, name = match.groups()
        return state(getattr(Quelvast, name) if named else name)

    rewritten = re.sub(r"(NAMED_)?CGLOBAL\(([^)]+)\)", expected, text)
    assert "CGLOBAL" not in rewritten
    assert run(text, output) == (rewritten + "\n\n", False)
    with pytest.raises(RuntimeError, match="Left-over utility code macro 'CGLOBAL"):
        run(text + " CGLOBAL(k", output)  # no match there: left as it is, and reported


def test_cstring_runs_before_the_others(output):
    text, flag = run('CSTRING("""a "q" CGLOBAL(g)\nb""")', output)
    assert flag is False and "CGLOBAL" not in text and "\\042" in text
    assert state("g") in text


@pytest.mark.parametrize("text", ["PYIDENT('x')", "PYIDENT", 'EMPTY(list)'])
def test_left_over_macro(output, text):
    with pytest.raises(RuntimeError, match=r"^Left-over utility code macro '(PYIDENT|EMPTY)\(\)' found in 'Who'$"):
        run(text, output, name="Who")


def test_argument_checks(output):
    class Text(str):
        pass

    with pytest.raises(TypeError, match="utility_code"):
        Code.process_utility_ccode(None, output, "x")
    with pytest.raises(TypeError, match="code_string"):
        Code.process_utility_ccode(Code.UtilityCode(), output, Text("x"))
    with pytest.raises(TypeError, match="code_string"):
        Code.process_utility_ccode(Code.UtilityCode(), output, None)


def test_registered_processors_keep_the_function_identity():
    assert Code.process_utility_ccode.__name__ == "process_utility_ccode"
    assert Code.process_utility_ccode.__doc__ == "Entry point for code processors, must be defined last.\n    "
    assert Code._format_impl_code.__qualname__ == "_format_impl_code"
    assert Code.process_utility_ccode.__wrapped__.__qualname__ == "process_utility_ccode"
    assert Code.add_macro_processor.__kwdefaults__["_last_macro_processor"][0] is Code.process_utility_ccode
    assert Code.add_macro_processor.__kwdefaults__["regex"] is None


def own_chain():
    """A registry of one's own, so that the module's chain stays as it is."""
    registry = [None]

    def add(*names, **kw):
        return Code.add_macro_processor(*names, _last_macro_processor=registry, **kw)

    return add, registry


def test_own_chain_order_flags_and_predecessor_capture():
    add, registry = own_chain()
    calls = []

    @add()
    def first(utility_code, output, code_string):
        calls.append("first")
        return code_string + "1"

    second_decorator = add("X", regex="X", is_module_specific=True)
    third_decorator = add("Y", regex="Y")       # made before second is applied: same predecessor

    @second_decorator
    def second(output, match):
        calls.append("second")
        return "x"

    @third_decorator
    def third(output, match):
        return "y"

    u = Code.UtilityCode(name="n")
    assert registry[0] is third
    assert third(u, None, "XY") == ("Xy1", False)            # third's predecessor is first, not second
    assert second(u, None, "XY") == ("xY1", True)
    assert second(u, None, "plain") == ("plain1", False)    # no macro: no rewriting, no flag
    assert calls == ["first", "first", "second", "first"]


@pytest.mark.parametrize("result, error, message", [
    (("a", False, 3), ValueError, "too many values to unpack"),
    (("a",), ValueError, "need more than 1 value to unpack|not enough values"),
    ((3, False), TypeError, "^Expected str, got int$"),
])
def test_bad_predecessor_results(result, error, message):
    add, registry = own_chain()
    registry[0] = lambda utility_code, output, code_string: result

    @add()
    def last(utility_code, output, code_string):
        return code_string

    with pytest.raises(error, match=message):
        last(Code.UtilityCode(), None, "x")


def test_none_text_reaching_a_processor_with_macro_names():
    add, registry = own_chain()

    @add()
    def to_none(utility_code, output, code_string):
        return None

    @add("M", regex="M")
    def with_names(output, match):
        return ""

    assert to_none(Code.UtilityCode(), None, "x") == (None, False)
    with pytest.raises(TypeError, match="NoneType"):
        with_names(Code.UtilityCode(), None, "x")


def test_a_replaced_re_sub_is_called(output, monkeypatch):
    import re
    calls = []
    original = re.sub

    def sub(pattern, repl, string, *args, **kwargs):
        calls.append(pattern)
        return original(pattern, repl, string, *args, **kwargs)

    assert run("EMPTY(tuple)", output) == (state(Quelvast.empty_tuple) + "\n\n", False)
    monkeypatch.setattr(re, "sub", sub)
    assert run("EMPTY(tuple) CGLOBAL(g)", output) == (
        "%s %s\n\n" % (state(Quelvast.empty_tuple), state("g")), False)
    assert len(calls) == 2 and all("EMPTY" in p or "CGLOBAL" in p for p in calls)


def test_a_failing_step_names_each_processor_it_passed(output):
    import traceback
    with pytest.raises(RuntimeError) as info:
        run("EMPTY(tuple) EMPTY(list)", output)
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    processor = "Tarnis.Compiler.Code.add_macro_processor.<locals>.build_processor.<locals>.process"
    # The EMPTY processor, the CGLOBAL one that ran it, and process_utility_ccode's that ran that one.
    assert names.count(processor) == 3
