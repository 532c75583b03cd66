"""The pools' shortcuts against the paths they stand for, under seeded random changes made between and during
requests.

- By-name calls of GlobalState's own methods: a state of an empty subclass (which runs the methods' bodies
  directly) against one whose class overrides every such method with a function that only delegates (so that
  every call is made by name), with the same changes on both: overrides that alter a result set on the class,
  on the instance or through `__class__`, removed again, pool dictionaries replaced, made during a request too.
- The module's NumConst, Glossal's escape_byte_string and EncodedString's reads: each result against what the
  library path gives at that moment; StringConst's get_py_string_const, which its class refuses to replace.
"""

import random
import types

import pytest

from Tarnis.Compiler import Code, Glossal as G, Quelvast

OWN = Code.GlobalState
BY_NAME = ["get_py_string_const", "get_string_const", "new_string_const", "new_string_const_cname", "new_num_const",
           "new_num_const_cname", "new_const_cname", "unique_const_cname", "get_interned_identifier",
           "get_pyunicode_ptr_const", "get_argument_default_const", "get_int_const", "get_float_const"]


def delegating(name):
    own = getattr(OWN, name)

    def method(self, *args, **kwargs):
        return own(self, *args, **kwargs)
    method.__name__ = name
    return method


class Direct(OWN):
    pass


class ByName(OWN):
    locals().update({name: delegating(name) for name in BY_NAME})


class DirectOther(Direct):
    pass


class ByNameOther(ByName):
    pass


# Overrides that change a result: each takes the method the class held before (None: the own one) and calls it.
def altering(name):
    def make(before):
        call = before if before is not None else getattr(OWN, name)

        def method(self, *args, **kwargs):
            result = call(self, *args, **kwargs)
            return "alt_" + result if isinstance(result, str) else result
        return method
    return make


ALTERED = ["new_const_cname", "unique_const_cname", "new_string_const_cname", "new_num_const_cname"]


class Side:
    """One state and the changes made to it: `direct` says which class family it belongs to."""

    def __init__(self, direct, seed):
        self.direct = direct
        self.rng = random.Random(seed)
        self.base = Direct if direct else ByName
        self.other = DirectOther if direct else ByNameOther
        self.state = self.base(Code.CCodeWriter(), None, Code.CCodeConfig())

    def change(self):
        """One random change, the same on both sides for the same draw."""
        kind = self.rng.randrange(7)
        name = self.rng.choice(ALTERED)
        state = self.state
        if kind == 0:  # an altering override on the state's class
            cls = type(state)
            before = getattr(cls, name) if name in cls.__dict__ else None
            setattr(cls, name, altering(name)(before))
        elif kind == 1:  # the class's override removed (the delegating one put back on ByName itself)
            cls = type(state)
            if cls is ByName:
                setattr(cls, name, delegating(name))
            elif name in cls.__dict__:
                delattr(cls, name)
        elif kind == 2:  # an altering override on the instance
            bound = getattr(state, name)
            setattr(state, name, lambda *a, _b=bound, **k: (lambda r: "alt_" + r if isinstance(r, str) else r)(
                _b(*a, **k)))
        elif kind == 3:  # the instance's overrides removed
            for n in ALTERED:
                state.__dict__.pop(n, None)
        elif kind == 4:  # the other class of the family
            state.__class__ = self.other if type(state) is self.base else self.base
        elif kind == 5:  # the name registry replaced by a copy, through a new attribute dictionary
            state.__dict__ = dict(state.__dict__, const_cnames_used=dict(state.const_cnames_used))
        else:  # an unrelated attribute of the class changes
            setattr(type(state), "unrelated", self.rng.random())

    def mid_request(self):
        """An override on the instance that makes a change while a request runs, then goes on by name."""
        name = self.rng.choice(["new_string_const", "new_num_const", "new_const_cname", "unique_const_cname"])
        state = self.state

        def during(*args, **kwargs):
            state.__dict__.pop(name, None)
            self.change()
            return getattr(state, name)(*args, **kwargs)
        setattr(state, name, during)


def text(value):
    return G.encoded_string(value, None)


def request(state, rng):
    kind = rng.randrange(9)
    word = rng.choice(["abc", "a b", "x_1", "caf\u00e9", "", "__", "ab" * 20, "q%d" % rng.randrange(5)])
    if kind == 0:
        return state.get_string_const(text(word)).cname
    if kind == 1:
        return state.get_py_string_const(text(word)).cname
    if kind == 2:
        return state.get_interned_identifier(text(word or "w")).cname
    if kind == 3:
        return state.get_int_const(rng.choice(["5", "-7", "1" * 50, "-" + "3" * 41, str(rng.randrange(9))]),
                                   rng.random() < 0.3).cname
    if kind == 4:
        return state.get_float_const(rng.choice(["1.5", "2e+5", "-1.25"]), "v").cname
    if kind == 5:
        return state.get_pyunicode_ptr_const(text(word))
    if kind == 6:
        return state.get_argument_default_const("type").cname
    if kind == 7:
        return state.new_const_cname(rng.choice(["", "umethod"]), word)
    return state.new_num_const_cname(rng.choice(["9" * 45, "12.5"]), rng.choice(["int", "float", "long"]))


def run(side, seed, steps):
    rng = random.Random(seed)
    out = []
    for _ in range(steps):
        roll = rng.random()
        if roll < 0.25:
            side.change()
        elif roll < 0.32:
            side.mid_request()
        try:
            out.append(request(side.state, rng))
        except Exception as e:  # the same failure on both sides
            out.append(("raised", type(e).__name__, str(e)))
    out.append(sorted(side.state.const_cnames_used.items()))
    return out


@pytest.fixture
def clean_classes():
    yield
    for cls in (Direct, DirectOther):
        for name in list(cls.__dict__):
            if name in ALTERED or name == "unrelated":
                delattr(cls, name)
    for cls in (ByName, ByNameOther):
        for name in ALTERED:
            if cls is ByName:
                setattr(cls, name, delegating(name))
            elif name in cls.__dict__:
                delattr(cls, name)
        if "unrelated" in cls.__dict__:
            delattr(cls, "unrelated")


@pytest.mark.parametrize("seed", range(12))
def test_own_bodies_run_directly_give_what_calls_by_name_give(seed, clean_classes):
    direct = run(Side(True, seed), seed, 120)
    by_name = run(Side(False, seed), seed, 120)
    assert direct == by_name
    assert any(isinstance(r, str) and "alt_" in r for r in direct)  # the changes took effect


# -- Module-level reads: each result against the library path as it stands at that moment.

class PropertyModule(types.ModuleType):
    escape_byte_string = property(lambda self: lambda data: "via class:" + data.decode())


MODULE_CHANGES = ["replace", "wrap", "restore", "reclass", "declass", "init", "uninit", "numconst", "unnumconst"]


@pytest.mark.parametrize("seed", range(6))
def test_module_reads_follow_the_library_path(seed):
    rng = random.Random(seed)
    own_escape, own_init, own_class = G.escape_byte_string, Code.NumConst.__init__, Code.NumConst
    order = list(vars(G))  # a deleted entry comes back last: the module's order is put back at the end

    class Sub(Code.NumConst):
        pass

    def change():
        what = rng.choice(MODULE_CHANGES)
        if type(G) is PropertyModule and what in ("replace", "wrap", "restore", "reclass"):
            what = "declass"
        if what == "replace":
            G.escape_byte_string = lambda data: "replaced:" + data.decode()
        elif what == "wrap":  # the library function itself, through a wrapper: same text
            current = G.escape_byte_string
            G.escape_byte_string = lambda data: current(data)
        elif what == "restore":
            G.escape_byte_string = own_escape
        elif what == "reclass":
            del G.escape_byte_string
            G.__class__ = PropertyModule
        elif what == "declass":
            G.__class__ = types.ModuleType
            G.escape_byte_string = own_escape
        elif what == "init":
            own_class.__init__ = lambda self, *a: own_init(self, *a) or setattr(self, "marked", 1)
        elif what == "uninit":
            own_class.__init__ = own_init
        elif what == "numconst":
            Code.NumConst = Sub
        else:
            Code.NumConst = own_class

    def escape_now(data):
        return G.escape_byte_string(data)

    try:
        state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
        for i in range(150):
            if rng.random() < 0.3:
                change()
            word = "w%d_%s" % (i, rng.choice(["plain", "tab\t", "q\"", "\u00e9"]))
            entry = state.get_string_const(text(word))
            assert entry.escaped_value == escape_now(word.encode("utf-8")), word
            number = state.get_int_const(str(1000 + i))
            made = Code.NumConst(number.cname, str(1000 + i), "int", None)
            assert type(number) is type(made) and vars(number) == vars(made)
    finally:
        G.__class__ = types.ModuleType
        G.escape_byte_string = own_escape
        namespace = vars(G)
        for name in order:
            namespace[name] = namespace.pop(name)
        own_class.__init__ = own_init
        Code.NumConst = own_class


# -- The text reads, with changes on their classes between requests; StringConst's own method, which cannot be
# replaced (the type cannot be subclassed and the pool calls it through its C table).

class Texts(G.EncodedString):
    pass


@pytest.mark.parametrize("seed", range(6))
def test_text_reads_follow_the_classes_and_string_entries_keep_their_own_method(seed):
    rng = random.Random(seed)
    own_utf8, own_get = G.EncodedString.utf8encode, Code.StringConst.get_py_string_const

    def change():
        what = rng.randrange(4)
        if what == 0:
            G.EncodedString.utf8encode = lambda self: b"k_" + own_utf8(self)
        elif what == 1:
            G.EncodedString.utf8encode = own_utf8
        elif what == 2:
            with pytest.raises(TypeError, match="immutable type 'Tarnis.Compiler.Code.StringConst'"):
                Code.StringConst.get_py_string_const = lambda self, encoding, identifier=None: None
        else:
            with pytest.raises(TypeError, match="immutable type"):
                del Code.StringConst.get_py_string_const

    try:
        state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
        for i in range(150):
            if rng.random() < 0.35:
                change()
            t = text("t%d" % rng.randrange(40)) if rng.random() < 0.8 else Texts("s%d" % i)
            if rng.random() < 0.2:
                t.extra = 1  # an instance attribute: the reads take the attribute protocol
            key = t.utf8encode() if t.is_unicode else t.byteencode()
            got = state.get_py_string_const(t)
            entry = state.string_const_index[key]
            assert got is own_get(entry, None, None)
            assert entry.text == t
    finally:
        G.EncodedString.utf8encode = own_utf8
    assert Code.StringConst.get_py_string_const is own_get


# -- Glossal's own functions are known by the objects Glossal made, not by their names: another compiled function
# renamed like one and put in its place is called.  In a fresh process, so that its first use comes after the change.

RENAMED_IN_PLACE = r"""
import _probe_a as probe
from Tarnis.Compiler import Code, Glossal as G

def renamed(f, like):
    f.__name__, f.__qualname__, f.__module__ = like.__name__, like.__qualname__, like.__module__
    return f

state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
if WHICH == "escape_byte_string":
    G.escape_byte_string = renamed(probe.echo, G.escape_byte_string)
    print(repr(state.get_string_const(G.encoded_string("plain", None)).escaped_value))
else:
    G.EncodedString.utf8encode = renamed(G.BytesLiteral.utf8encode, G.EncodedString.utf8encode)
    try:
        state.get_py_string_const(G.encoded_string("plain", None))
    except AssertionError as e:
        print(repr(e.args))
"""


@pytest.mark.parametrize("name, printed", [
    ("escape_byte_string", "((b'plain',), {})"),
    ("utf8encode", "(\"this is not a unicode string: 'plain'\",)"),
])
def test_a_function_renamed_like_glossals_own_is_called(python_child, name, printed):
    assert python_child(f"WHICH = {name!r}\n" + RENAMED_IN_PLACE).stdout.strip() == printed
