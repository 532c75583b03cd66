"""The rewriting step of the macro chain is the re module's sub of the processor's pattern: while re.sub and the
compile step it runs are the library's own, and re and the builtins hold under every name they read what they
held at load, the chain may compile its pattern once and use it; any change to those entries of re (or to the
module's class) sends the rewriting through re.sub as it then stands, also when it is made while the chain
decides (and decides again from inside that decision, or from another thread).  A replaced re.compile is no
part of re.sub and so no part of the rewriting."""

import builtins
import enum
import random
import re
import types

import pytest

from Tarnis.Compiler import Code, Quelvast

from globalstate_double import GlobalStateDouble
from reference.overtaking import colliding, overtaken_from_another_thread

LIBRARY = {name: vars(re)[name] for name in ("sub", "compile", "_compile")}


@pytest.fixture
def output():
    return GlobalStateDouble(Code.CCodeWriter())


def ignoring_case(f):
    def wrapped(pattern, *args, **kwargs):
        if f is LIBRARY["sub"]:
            return f(pattern, *args, flags=re.IGNORECASE, **kwargs)
        flags = args[0] if args else kwargs.get("flags", 0)
        return f(pattern, flags | re.IGNORECASE)
    return wrapped


def test_a_replaced_re_compile_is_not_used(output, monkeypatch):
    registry = [None]

    @Code.add_macro_processor("EMPTY", regex=r"EMPTY\((tuple)\)", _last_macro_processor=registry)
    def rewrite(output, match):
        return "E"

    monkeypatch.setattr(re, "compile", ignoring_case(LIBRARY["compile"]))
    u = Code.UtilityCode(name="u")
    assert rewrite(u, output, "EMPTY(tuple) empty(tuple)") == ("E empty(tuple)", False)
    assert rewrite(u, output, "EMPTY(tuple) empty(tuple)") == ("E empty(tuple)", False)


def test_the_module_chain_in_a_fresh_interpreter_ignores_a_replaced_re_compile(python_child):
    proc = python_child(
        "import re, sys\n"
        "sys.path.insert(0, %r)\n"
        "from Tarnis.Compiler import Code\n"
        "from globalstate_double import GlobalStateDouble\n"
        "compile = re.compile\n"
        "re.compile = lambda p, flags=0: compile(p, flags | re.IGNORECASE)\n"
        "out = GlobalStateDouble(Code.CCodeWriter())\n"
        "print(Code.process_utility_ccode(Code.UtilityCode(name='u'), out,"
        " 'EMPTY(tuple) empty(tuple) CGLOBAL(x) cglobal(y)')[0].strip())\n" % str(__import__("pathlib").Path(__file__).parent))
    rewritten = proc.stdout.split()
    assert rewritten[1] == "empty(tuple)" and rewritten[3] == "cglobal(y)"
    assert "EMPTY" not in rewritten[0] and "CGLOBAL" not in rewritten[2]


def state(cname):
    return f"{Quelvast.modulestateglobal_cname}->{cname}"


def model(u, text):
    """The chain's steps for these texts with re.sub as it stands: the format step, EMPTY, then CGLOBAL.  re.sub
    is read by getattr: the interpreter's specialised attribute read of a module may miss a class's property."""
    text = u.format_code(text)
    if "EMPTY" in text:
        text = getattr(re, "sub")(r"EMPTY\((bytes|unicode|tuple)\)",
                      lambda m: state(getattr(Quelvast, "empty_" + m.group(1))), text)
    if "CGLOBAL" in text:
        def cglobal(m):
            named, name = m.groups()
            return state(getattr(Quelvast, name) if named else name)
        text = getattr(re, "sub")(r"(NAMED_)?CGLOBAL\(([^)]+)\)", cglobal, text)
    return text, False


class PropertyModule(types.ModuleType):
    """A module class whose `sub` is a property: what re.sub reads is no longer the dictionary's."""

    @property
    def sub(self):
        return ignoring_case(LIBRARY["sub"])


PIECES = ["EMPTY(tuple)", "empty(tuple)", "EMPTY(bytes)", "CGLOBAL(x_cname)", "cglobal(y_cname)",
          "NAMED_CGLOBAL(moddict_cname)", "named_cglobal(moddict_cname)", "int f(void);", "\n\n", "{ return 0; }"]


def change(rng):
    """One seeded change to what the rewriting reads (or its undoing)."""
    choice = rng.randrange(7)
    if choice < 3:
        name = ("sub", "compile", "_compile")[choice]
        vars(re)[name] = ignoring_case(LIBRARY[name])
    elif choice == 3:
        re.__class__ = PropertyModule
    elif choice == 4:
        re.__class__ = types.ModuleType
    else:
        vars(re).update(LIBRARY)


@pytest.mark.parametrize("seed", range(6))
def test_rewriting_against_re_sub_as_it_stands(output, seed):
    rng = random.Random(seed)
    u = Code.UtilityCode(name="u")
    try:
        for _ in range(120):
            if rng.random() < 0.3:
                change(rng)
            text = " ".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 8)))
            assert Code.process_utility_ccode(u, output, text) == model(u, text), (
                text, type(re), {n: vars(re)[n] is f for n, f in LIBRARY.items()})
            if rng.random() < 0.2:  # a change made while a rewriting runs: the replacement itself changes re
                def during(pattern, repl, string, *args, **kwargs):
                    vars(re)["sub"] = LIBRARY["sub"]
                    return LIBRARY["sub"](pattern, repl, string, *args, **kwargs)
                vars(re)["sub"] = during
                expected = model(u, text)
                after = vars(re)["sub"]
                vars(re)["sub"] = during
                assert Code.process_utility_ccode(u, output, text) == expected
                assert vars(re)["sub"] is after
    finally:
        re.__class__ = types.ModuleType
        vars(re).update(LIBRARY)


# What the library's re.sub reads beyond sub and _compile, and decisions overtaken while they are made.

TEXT = "EMPTY(tuple) CGLOBAL(x_cname) EMPTY(bytes) NAMED_CGLOBAL(y_cname) int f(void);"
REWRITTEN = "EMPTY(tuple) empty(tuple) EMPTY(bytes) CGLOBAL(moddict_cname)"  # rewritten without an error


def outcome(run):
    try:
        return run()
    except Exception as e:  # noqa: BLE001 - compared, not handled
        return type(e), str(e)


def chain(u, output, text=TEXT):
    return outcome(lambda: Code.process_utility_ccode(u, output, text))


def slow_chain(u, output, text=TEXT):
    """The chain with re.sub wrapped in a plain delegator: every rewriting runs re.sub as it stands."""
    current = vars(re)["sub"]
    vars(re)["sub"] = lambda *args, **kwargs: current(*args, **kwargs)
    try:
        return chain(u, output, text)
    finally:
        vars(re)["sub"] = current


def tagging(pattern, repl, string, *args, **kwargs):
    return "<" + LIBRARY["sub"](pattern, repl, string, *args, **kwargs) + ">"


_isinstance = isinstance
flag_checks = []  # the calls of a replaced isinstance that ask about re.RegexFlag


def checking_isinstance(obj, cls):
    if cls is vars(re).get("RegexFlag"):
        flag_checks.append(type(obj).__name__)
    return _isinstance(obj, cls)


def checking_instancecheck(cls, obj):
    if cls is vars(re).get("RegexFlag"):
        flag_checks.append(type(obj).__name__)
    return type.__instancecheck__(cls, obj)


def replace_sub(monkeypatch):
    monkeypatch.setitem(vars(re), "sub", tagging)


def regex_flag_is_int(monkeypatch):
    monkeypatch.setitem(vars(re), "RegexFlag", int)


def replace_isinstance(monkeypatch):
    monkeypatch.setattr(builtins, "isinstance", checking_isinstance)


def sub_replaces_once(monkeypatch):
    """Not an entry of a namespace: the library function's own keyword defaults, replaced."""
    monkeypatch.setattr(LIBRARY["sub"], "__kwdefaults__", {**LIBRARY["sub"].__kwdefaults__, "count": 1})


def sub_default_count_one(monkeypatch):
    """The same keyword defaults, changed in place."""
    monkeypatch.setitem(LIBRARY["sub"].__kwdefaults__, "count", 1)


def flag_instancecheck_hook(monkeypatch):
    """A hook of re.RegexFlag's metaclass, which the isinstance of re._compile calls."""
    monkeypatch.setattr(enum.EnumType, "__instancecheck__", checking_instancecheck, raising=False)


def compiling_macros_ignoring_case(monkeypatch):
    """A function that re reaches through a module attribute (re._compiler.compile), replaced, with the
    library's caches emptied: re.sub compiles the chain's patterns anew."""
    library = re._compiler.compile

    def compile(p, flags):
        return library(p, flags | re.IGNORECASE if isinstance(p, str) and "EMPTY" in p else flags)

    monkeypatch.setattr(re._compiler, "compile", compile)
    re.purge()


def parser_replaced(monkeypatch):
    """One module further: re._parser.parse, which re._compiler.compile calls."""
    library = re._parser.parse

    def parse(p, flags=0, *args):
        return library(p, flags | re.IGNORECASE if isinstance(p, str) and "EMPTY" in p else flags, *args)

    monkeypatch.setattr(re._parser, "parse", parse)
    re.purge()


@pytest.fixture
def restored(monkeypatch):
    flag_checks.clear()
    yield monkeypatch
    monkeypatch.undo()
    vars(re).update(LIBRARY)
    re.purge()  # nothing compiled by a replaced step stays in the library's caches
    flag_checks.clear()


def agree_with_the_slow_path(u, output, text=TEXT):
    flag_checks.clear()
    fast = chain(u, output, text), list(flag_checks)
    flag_checks.clear()
    assert fast == (slow_chain(u, output, text), flag_checks)


@pytest.mark.parametrize("change", [regex_flag_is_int, replace_isinstance, sub_replaces_once, sub_default_count_one,
                                    flag_instancecheck_hook, compiling_macros_ignoring_case, parser_replaced])
def test_what_the_library_re_sub_reads_is_noted(output, restored, change):
    u = Code.UtilityCode(name="u")
    assert chain(u, output) == slow_chain(u, output)  # decided with the library as loaded
    as_loaded = chain(u, output, REWRITTEN)
    change(restored)
    agree_with_the_slow_path(u, output)
    agree_with_the_slow_path(u, output, REWRITTEN)
    if change is regex_flag_is_int:  # the library's own re.sub fails on it: so does the chain
        assert chain(u, output)[0] is AttributeError
    if change in (sub_default_count_one, compiling_macros_ignoring_case, parser_replaced):
        assert chain(u, output, REWRITTEN) != as_loaded  # the change shows in what re.sub gives
    if change is flag_instancecheck_hook:
        chain(u, output)
        assert flag_checks  # the hook is reached


# Where the colliding key goes (the dict, the name it hashes like) and what its comparison changes: each change
# is to something the decision read before that name.
OVERTAKEN = [
    (lambda: vars(re), "_compile", replace_sub),
    (lambda: vars(builtins), "isinstance", replace_sub),
    (lambda: vars(re), "_MAXCACHE2", regex_flag_is_int),
    (lambda: vars(builtins), "next", replace_isinstance),
]


@pytest.mark.parametrize("namespace, name, change", OVERTAKEN,
                         ids=["re._compile, re.sub", "isinstance, re.sub", "re._MAXCACHE2, re.RegexFlag",
                              "next, isinstance"])
def test_a_decision_made_again_from_inside_it_is_the_one_kept(output, restored, namespace, name, change):
    u = Code.UtilityCode(name="u")
    inner = []

    def change_and_decide_again():
        change(restored)
        inner.append(chain(u, output))

    with colliding(namespace(), name, change_and_decide_again) as key:
        chain(u, output)
        assert key.fired and inner
        agree_with_the_slow_path(u, output)
    agree_with_the_slow_path(u, output)


@pytest.mark.parametrize("namespace, name, change", OVERTAKEN[:1] + OVERTAKEN[2:3],
                         ids=["re._compile, re.sub", "re._MAXCACHE2, re.RegexFlag"])
def test_a_decision_made_meanwhile_by_another_thread_is_the_one_kept(output, restored, namespace, name, change):
    u = Code.UtilityCode(name="u")

    def change_and_decide():
        change(restored)
        chain(u, output)

    overtaken_from_another_thread(namespace(), name, lambda: chain(u, output), change_and_decide,
                                  lambda: agree_with_the_slow_path(u, output))
    agree_with_the_slow_path(u, output)
