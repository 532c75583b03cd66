"""The dispatcher's calls of its own methods (run as compiled bodies while nothing overrides them)
against a node whose every such method is a delegating override, so that each call goes through the
interpreter's look-up.  Seeded changes are made between runs and during one (from an attribute read of
an argument's type): a method replaced on the class, on a base, on the instance, or the instance's class
assigned.  Both nodes must write the same dispatcher, the same type mapper and make the same calls."""

import random

import pytest

from Tarnis.Compiler import Kandrel as K, Yendrel
from reference.merrow_outer import Scope

OWN_METHODS = ["_split_fused_types", "_unpack_argument", "_fused_instance_checks", "_buffer_declarations",
               "_buffer_checks", "_buffer_check_numpy_dtype", "_buffer_check_numpy_dtype_setup_cases",
               "_buffer_parse_format_string_check", "_dtype_name", "_dtype_type", "_sizeof_dtype"]

log = []


class Tripping(K.SpecificType):
    """A dtype whose is_typedef read makes the change planned for that read (counted over the run)."""

    reads = 0
    planned = {}

    @property
    def is_typedef(self):
        Tripping.reads += 1
        change = Tripping.planned.pop(Tripping.reads, None)
        if change:
            change()
        return False


def fused_types():
    tripping = Tripping("long", "int", is_int=True, rank=8)
    views = K.FusedType([K.MemoryViewSliceType(t, [("direct", "strided")]) for t in (tripping, K.c_double_type)],
                        "views")
    plain = K.FusedType([K.c_long_type, K.c_double_type], "plain")
    return views, plain


def delegating(Merrow):
    """A subclass whose own methods only call the class's, looked up at each call."""

    def delegate(name):
        def method(self, *args):
            return getattr(Merrow.FusedCFuncDefNode, name)(self, *args)

        method.__name__ = name
        return method

    return type("Delegating", (Merrow.FusedCFuncDefNode,), {name: delegate(name) for name in OWN_METHODS})


def renamed(name):
    def method(self, *args):
        log.append(name)
        result = original[name](self, *args)
        return "renamed_" + result if isinstance(result, str) else result

    return method


original = {}


def make_changes(Merrow, Base, rng, node, undo):
    """A random change to what the dispatcher's calls by name find; its undo goes on `undo`."""
    cls = Merrow.FusedCFuncDefNode
    name = rng.choice(["_dtype_name", "_dtype_type", "_sizeof_dtype"])
    kind = rng.choice(["class", "base", "instance", "__class__", "class and restore"])
    if kind == "class" or kind == "class and restore":
        cls_had = cls.__dict__[name]
        setattr(cls, name, renamed(name))
        undo.append(lambda: setattr(cls, name, cls_had))
        if kind == "class and restore":
            setattr(cls, name, cls_had)
    elif kind == "base":
        base_had = Base.__dict__.get(name)
        setattr(Base, name, renamed(name))  # shadowed by the class's own: nothing changes
        undo.append(lambda: setattr(Base, name, base_had) if base_had else delattr(Base, name))
    elif kind == "instance":
        setattr(node, name, renamed(name).__get__(node))
        undo.append(lambda: node.__dict__.pop(name, None))
    else:
        old = node.__class__
        node.__class__ = type("Renaming", (old,), {name: renamed(name)})
        undo.append(lambda: setattr(node, "__class__", old))


def run(Merrow, dispatch_node, Arg, cls, seed):
    rng = random.Random(seed)
    views, plain = fused_types()
    args = [Arg("x", views), Arg("y", plain), Arg("z", views, accept_none=rng.random() < 0.5)]
    node = dispatch_node(args[: rng.randrange(1, 4)])
    node.__class__ = cls
    undo = []
    log.clear()
    Tripping.reads = 0
    outputs = []
    try:
        for _ in range(3):
            Tripping.planned = {}
            for _ in range(rng.randrange(3)):
                make_changes(Merrow, Merrow.FusedCFuncDefNode.__mro__[1], rng, node, undo)
            for _ in range(rng.randrange(3)):
                sub = random.Random(rng.random())
                Tripping.planned[Tripping.reads + sub.randrange(1, 12)] = (
                    lambda sub=sub: make_changes(Merrow, Merrow.FusedCFuncDefNode.__mro__[1], sub, node, undo))
            env = Scope()
            node.make_fused_cpdef(None, env, True)
            outputs.append((Yendrel.TreeFragment.made[-1].code, [u.impl for u in env.utility_code_used]))
    finally:
        for step in reversed(undo):
            step()
    return outputs, list(log)


@pytest.mark.parametrize("seed", range(30))
def test_direct_calls_match_calls_through_the_look_up(Merrow, dispatch_node, Arg, seed):
    if not original:
        original.update({name: getattr(Merrow.FusedCFuncDefNode, name) for name in OWN_METHODS})
    before = dict(vars(Merrow.FusedCFuncDefNode))
    direct = run(Merrow, dispatch_node, Arg, Merrow.FusedCFuncDefNode, seed)
    through = run(Merrow, dispatch_node, Arg, delegating(Merrow), seed)
    assert dict(vars(Merrow.FusedCFuncDefNode)) == before
    assert direct == through
