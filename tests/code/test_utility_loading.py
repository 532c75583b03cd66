"""Loading utility code by name: tags as keywords, requirements in sorted order, caches per class,
the template redirect, JSON contexts, load_as_string, and requirement cycles."""

import weakref

import pytest

from Tarnis.Compiler import Code

from test_utility_parser import files  # noqa: F401  (fixture)


class Recording(Code.UtilityCode):
    """Records the keywords its constructor receives."""

    seen = []

    def __init__(self, **kwargs):
        Recording.seen.append(kwargs)
        super().__init__(**kwargs)


def lines(text):
    return text.splitlines(keepends=True)


LIBRARY = """\
///// A.proto /////
int a(void);
///// A /////
//@requires: C
//@requires: B
int a(void) { return b() + c(); }
///// A.init /////
a_init();
///// B /////
int b(void) { return 1; }
///// C /////
//@init_block: init_late
int c(void) { return 2; }
///// Bare.init /////
///// Blocked.proto.types /////
typedef int t;
"""


def test_load_builds_keywords_from_tags(files):
    path = files(lines(LIBRARY))
    Recording.seen = []
    a = Recording.load("A", path)
    assert [r.name for r in a.requires] == ["B", "C"]          # sorted, not file order
    assert [k["init_block"] for k in Recording.seen if k["name"] == "C"] == ["init_late"]
    kwargs = Recording.seen[-1]
    assert set(kwargs) == {"proto", "impl", "init", "requires", "name", "file"}
    assert kwargs["init"].endswith("a_init();") and kwargs["name"] == "A" and kwargs["file"] == path
    assert kwargs["impl"].count("\n") == 5                     # file line numbers kept
    assert Recording.load("B", path).requires is None
    assert type(a.requires[0]) is Recording


def test_caller_keywords_win(files):
    path = files(lines(LIBRARY))
    Recording.seen = []
    a = Recording.load("A", path, requires=[], name="other", file="elsewhere", proto="mine")
    assert a.requires == [] and a.name == "other" and a.file == "elsewhere"
    assert a.proto.endswith("int a(void);")                    # the file's part replaces the caller's
    # with caller keywords each requirement is loaded anew with them, uncached
    first = Recording.load("A", path, cleanup="x")
    second = Recording.load("A", path, cleanup="x")
    assert first.requires[0] is not second.requires[0] and first.requires[0].cleanup == "x"


def test_name_with_file(files):
    path = files(lines(LIBRARY))
    u = Code.UtilityCode.load(f"{path}::B", None)
    assert u.name == "B" and u.file == path
    with pytest.raises(KeyError, match="'dir::x'"):
        Code.UtilityCode.load("dir::x::B", None)      # split at the last '::': the file is 'dir::x'


def test_errors(files):
    path = files(lines(LIBRARY))
    with pytest.raises(KeyError, match="Missing"):
        Code.UtilityCode.load("Missing", path)
    with pytest.raises(TypeError, match="proto.types"):
        Code.UtilityCode.load("Blocked", path)        # a prototype with a block name is no constructor keyword
    with pytest.raises(AssertionError):
        Code.UtilityCode.load("B", None)
    with pytest.raises(AssertionError):
        Code.UtilityCode.load("B", "")


def test_load_cached_per_name_file_and_class(files):
    path = files(lines(LIBRARY))
    one = Code.UtilityCode.load_cached("B", path)
    assert Code.UtilityCode.load_cached("B", path) is one
    assert Code.UtilityCode.load_cached(f"{path}::B", None) is not one
    assert Recording.load_cached("B", path) is not one and type(Recording.load_cached("B", path)) is Recording
    mine = {}
    assert Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=mine) is not one
    assert list(mine) == [("B", path, Code.UtilityCode)]
    a = Code.UtilityCode.load_cached("A", path)
    assert a.requires[0] is Code.UtilityCode.load_cached("B", path)   # requirements go through the cache


@pytest.mark.parametrize("change", [
    lambda cache, key: cache.__setitem__(key, "replaced"),
    lambda cache, key: cache.pop(key),
    lambda cache, key: cache.clear(),
    lambda cache, key: cache.update({key: "updated", "other": 1}),
    lambda cache, key: cache.__setitem__("other", 1),
], ids=["replaced", "removed", "cleared", "updated", "other key added"])
def test_cache_hits_follow_every_change_of_the_cache(files, change):
    path = files(lines(LIBRARY))
    cache = {}
    key = ("B", path, Code.UtilityCode)
    for _ in range(3):  # repeated hits, then the cache is changed behind them
        first = Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache)
        assert Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache) is first
    change(cache, key)
    expected = cache.get(key)
    again = Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache=cache)
    assert again is cache[key]
    if expected is not None:
        assert again is expected
    else:
        assert again is not first and again == first
    # Equal but distinct key parts find the same entry; another cache dict its own.
    assert Code.UtilityCode.load_cached("".join("B"), "".join(path), _UtilityCodeBase__cache=cache) is again
    assert Code.UtilityCode.load_cached("B", path, _UtilityCodeBase__cache={key: "own"}) == "own"


CACHE_PARAMETER = "_UtilityCodeBase__cache"


def replace_default_item(func, mine):
    func.__kwdefaults__[CACHE_PARAMETER] = mine


def replace_defaults(func, mine):
    func.__kwdefaults__ = {CACHE_PARAMETER: mine}


def drop_defaults(func, mine):
    func.__kwdefaults__ = None


@pytest.mark.parametrize("change", [replace_default_item, replace_defaults, drop_defaults])
def test_hits_by_position_follow_the_keyword_default(files, change):
    path = files(lines(LIBRARY))
    func = Code.UtilityCodeBase.__dict__["load_cached"].__func__
    saved = func.__kwdefaults__
    default = saved[CACHE_PARAMETER]
    first = Code.UtilityCode.load_cached("B", path)
    assert Code.UtilityCode.load_cached("B", path) is first
    assert Code.UtilityCode.load_cached(utility_code_name="B", from_file=path) is first
    mine = {}
    change(func, mine)
    try:
        if change is drop_defaults:
            with pytest.raises(TypeError, match=r"^UtilityCodeBase.load_cached\(\) missing 1 required keyword-only "
                                                r"argument: '_UtilityCodeBase__cache'$"):
                Code.UtilityCode.load_cached("B", path)
        else:
            again = Code.UtilityCode.load_cached("B", path)
            assert again is not first and list(mine.values()) == [again]
            assert Code.UtilityCode.load_cached("B", path) is again
    finally:
        func.__kwdefaults__ = saved
        saved[CACHE_PARAMETER] = default
    assert Code.UtilityCode.load_cached("B", path) is first


class PlainBase:
    @classmethod
    def load_cached(cls, utility_code_name, from_file, *, _UtilityCodeBase__cache=None):
        return None


PlainBase.load_cached.__func__.__qualname__ = "UtilityCodeBase.load_cached"


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("B",), {}),
    (("B", "f.c", {}), {}),
    (("B", "f.c"), {"utility_code_name": "B"}),
    (("B", "f.c"), {"cache": {}}),
    (("B",), {"from_file": "f.c", CACHE_PARAMETER: {}, "x": 1}),
])
def test_wrong_arguments_are_reported_as_for_a_plain_class_method(files, args, kwargs):
    path = files(lines(LIBRARY))
    Code.UtilityCode.load_cached("B", path)
    Code.UtilityCode.load_cached("B", path)  # a hit, remembered
    with pytest.raises(TypeError) as expected:
        PlainBase.load_cached(*args, **kwargs)
    with pytest.raises(TypeError) as ours:
        Code.UtilityCode.load_cached(*args, **kwargs)
    assert str(ours.value) == str(expected.value)


def test_each_binding_names_its_own_class():
    class Sub(Code.UtilityCode):
        pass

    held = Sub.load_cached
    for cls in (Code.UtilityCode, Code.UtilityCodeBase, Sub, Recording):
        assert cls.load_cached.__self__ is cls
    assert Code.UtilityCode().load_cached.__self__ is Code.UtilityCode
    assert held.__self__ is Sub                         # a binding still held is not rebound
    weak = weakref.ref(Sub.load_cached)
    assert Code.UtilityCode.load_cached.__self__ is Code.UtilityCode
    assert weak() is None or weak().__self__ is Sub     # nor one that a weak reference can reach
    assert held == Sub.load_cached and held != Code.UtilityCode.load_cached


def test_failed_load_is_not_cached(files):
    contents = lines("///// A /////\n//@requires: Nope\na;\n")
    path = files(contents)
    cache = {}
    for _ in range(2):
        with pytest.raises(KeyError):
            Code.UtilityCode.load_cached("A", path, _UtilityCodeBase__cache=cache)
    assert cache == {}


def test_quillet_redirect_and_json_context(files, monkeypatch):
    made = []

    class FakeQuillet(Code.UtilityCode):
        def __init__(self, context=None, **kwargs):
            made.append(context)
            super().__init__(**kwargs)

        @classmethod
        def load_cached(cls, utility_code_name, from_file=None, context=None):
            return cls.load(utility_code_name, from_file, context=context)

    monkeypatch.setattr(Code, "QuilletUtilityCode", FakeQuillet, raising=False)
    path = files(lines("///// T /////\n//@substitute: quillet\nt;\n"
                       "///// U /////\n//@requires: T{\"n\": 2, \"s\": \"x y\"}\nu;\n"))
    t = Code.UtilityCode.load("T", path)
    assert type(t) is FakeQuillet and made == [None]
    u = Code.UtilityCode.load("U", path)
    assert type(u) is Code.UtilityCode and made[-1] == {"n": 2, "s": "x y"}
    with pytest.raises(AssertionError):
        Code.UtilityCode.load("U", path, context={"n": 1})
    bad = files(lines("///// V /////\n//@requires: T{nope}\n"))
    with pytest.raises(ValueError):
        Code.UtilityCode.load("V", bad)


def test_substitute_tag_passes_only_other_values(files):
    Recording.seen = []
    path = files(lines("///// N /////\n//@substitute: naming\n$const_prefix\n"))
    Recording.load("N", path)
    assert "substitute" not in Recording.seen[-1]


def test_load_as_string(files):
    path = files(lines(LIBRARY))
    proto, impl = Code.UtilityCode.load_as_string("A", path)
    assert proto == "int a(void);\n\n" and impl == "int a(void) { return b() + c(); }\n\n"
    assert Code.UtilityCode.load_as_string("B", path) == (None, "int b(void) { return 1; }\n\n")
    proto, impl = Code.UtilityCode.load_as_string("A", path, include_requires=True)
    assert proto == "int a(void);\n\n"
    assert impl == "int b(void) { return 1; }\n\nint c(void) { return 2; }\n\nint a(void) { return b() + c(); }\n\n"


CYCLE = """
import sys
from Tarnis.Compiler import Code
files = {{}}
Code.read_utilities_hook = lambda path: files[path]
depth = {depth}
text = []
for i in range(depth):
    text.append("///// U%d /////\\n" % i)
    text.append("//@requires: U%d\\n" % ((i + 1) % depth if {cycle} else i + 1))
if not {cycle}:
    text.append("///// U%d /////\\n" % depth)
files["chain.c"] = text
try:
    Code.UtilityCode.load_cached("U0", "chain.c")
except RecursionError:
    print("RecursionError")
else:
    print("loaded")
"""


@pytest.mark.parametrize("depth, cycle, outcomes", [
    (2, True, {"RecursionError"}),
    (300, True, {"RecursionError"}),
    (10_000, False, {"RecursionError", "loaded"}),   # either way the C stack holds
])
def test_requirement_cycles_and_deep_chains(python_child, depth, cycle, outcomes):
    out = python_child(CYCLE.format(depth=depth, cycle=cycle), check=False)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.strip() in outcomes


def test_load_as_string_over_a_cycle(files):
    a = Code.UtilityCode(impl="a", requires=[])
    a.requires.append(Code.UtilityCode(impl="b", requires=[a]))

    class Fixed(Code.UtilityCode):
        @classmethod
        def load(cls, util_code_name, from_file, **kwargs):
            return a

    with pytest.raises(RecursionError):
        Fixed.load_as_string("x", "y", include_requires=True)


def test_load_as_string_over_a_cycle_as_a_fresh_interpreter_s_first_error(python_child):
    """The RecursionError is the process's first dropped C++ error, raised at the bottom of the stack."""
    proc = python_child(
        "from Tarnis.Compiler import Code\n"
        "a = Code.UtilityCode(impl='a', requires=[])\n"
        "a.requires.append(Code.UtilityCode(impl='b', requires=[a]))\n"
        "class Fixed(Code.UtilityCode):\n"
        "    @classmethod\n"
        "    def load(cls, util_code_name, from_file, **kwargs):\n"
        "        return a\n"
        "try:\n"
        "    Fixed.load_as_string('x', 'y', include_requires=True)\n"
        "except RecursionError as e:\n"
        "    print('RecursionError', e)\n",
        check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("RecursionError") and "while collecting required utility code" in proc.stdout
