"""The visitors' direct calls against their forced slow paths, with seeded changes between and during walks.

A C-level caller runs a visitor's own body directly while nothing overrides it (the environment transform's
`visitchildren`, `tree_contains`'s `visit`, the walk's reads and write-backs of node attributes).  Each case walks
the same random trees twice with the same seeded schedule of changes: once as the change itself would be made
(a method set on the class or the instance, a class switched under `__class__`), and once through a permanent
interpreter-level override that asks the schedule what to do, so that every call takes the slow path.  The two
walks must leave the same trace and the same trees.
"""

import random
import types

import pytest

from visitor_nodes import FuncDefNode, pos
from Tarnis.Compiler.Tulvane import Node

SEEDS = range(6)


def random_tree(rng, classes, depth=0, counter=None):
    counter = counter if counter is not None else [0]
    counter[0] += 1
    nid = counter[0]
    kind = rng.choice(["leaf", "leaf", "pair", "seq", "func"] if depth < 5 else ["leaf"])
    cls = classes[kind]
    node = cls(pos(nid))
    node.nid = nid
    if kind == "pair":
        node.left = random_tree(rng, classes, depth + 1, counter)
        node.right = random_tree(rng, classes, depth + 1, counter) if rng.random() < 0.8 else None
    elif kind == "seq":
        node.items = [random_tree(rng, classes, depth + 1, counter) for _ in range(rng.randrange(4))]
    elif kind == "func":
        node.decorators = [random_tree(rng, classes, depth + 1, counter) for _ in range(rng.randrange(2))]
        node.args = []
        node.body = random_tree(rng, classes, depth + 1, counter)
    return node


def node_classes(slow_reads=False):
    """Fresh node classes (the cases change them); with slow_reads, reads and stores go through interpreter code."""

    class Base(Node):
        scope = None

    if slow_reads:
        def __getattribute__(self, name):
            return object.__getattribute__(self, name)

        def __setattr__(self, name, value):
            object.__setattr__(self, name, value)

        Base.__getattribute__ = __getattribute__
        Base.__setattr__ = __setattr__

    leaf = type("Leaf", (Base,), {"child_attrs": []})
    pair = type("Pair", (Base,), {"child_attrs": ["left", "right"], "left": None, "right": None})
    seq = type("Seq", (Base,), {"child_attrs": ["items"], "items": None})
    func = type("FuncDefNode", (FuncDefNode, Base), {})
    return {"leaf": leaf, "pair": pair, "seq": seq, "func": func}


def shape(node, seen=None):
    """The tree as nested tuples of class names, ids and children."""
    if isinstance(node, list):
        return [shape(n) for n in node]
    if not isinstance(node, Node):
        return node
    attrs = type(node).child_attrs
    return (type(node).__name__, getattr(node, "nid", None), tuple((a, shape(getattr(node, a, None))) for a in attrs))


class Schedule:
    """Seeded decisions made at each leaf visit: which switch to flip."""

    def __init__(self, seed, switches):
        self.rng = random.Random(seed)
        self.switches = switches
        self.state = dict.fromkeys(switches, False)

    def step(self, apply):
        if self.rng.random() < 0.3:
            name = self.rng.choice(self.switches)
            self.state[name] = not self.state[name]
            apply(name, self.state[name])


# --- the environment transform's calls of visitchildren (slot 5 with the skip flag clear) ----------------------

def env_walk(V, seed, forced_slow):
    """One walk of an environment transform; returns its trace and the trees it left."""
    trace = []
    switches = ["class", "instance", "__class__"]
    schedule = Schedule(seed, switches)

    def recording(self, parent, attrs=None, exclude=None):
        trace.append(("visitchildren", getattr(parent, "nid", None), attrs, exclude))
        return V.EnvTransform.visitchildren(self, parent, attrs, exclude)

    class Walk(V.EnvTransform):
        def visit_Leaf(self, node):
            trace.append(("leaf", node.nid, len(self.env_stack), len(self.access_path)))
            schedule.step(apply)
            return node

    if forced_slow:
        class Plain(Walk):
            def visitchildren(self, parent, attrs=None, exclude=None):
                if any(schedule.state.values()):
                    return recording(self, parent, attrs, exclude)
                return V.EnvTransform.visitchildren(self, parent, attrs, exclude)

        Switched = Plain

        def apply(name, on):
            pass
    else:
        class Plain(Walk):
            pass

        class Switched(Walk):
            visitchildren = recording

        def apply(name, on):
            if name == "class":
                if on:
                    Plain.visitchildren = recording
                else:
                    del Plain.visitchildren
            elif name == "instance":
                if on:
                    walker.visitchildren = types.MethodType(recording, walker)
                else:
                    del walker.visitchildren
            else:
                walker.__class__ = Switched if on else Plain
            # Only the switches that are on decide; the class switch alone makes Switched's override seen.
            if walker.__class__ is Switched and not schedule.state["__class__"]:
                walker.__class__ = Plain

    rng = random.Random(seed)
    classes = node_classes()
    trees = [random_tree(rng, classes) for _ in range(8)]
    walker = Plain(None)
    for tree in trees:
        walker(tree)
        trace.append("between walks")
        schedule.step(apply)
    return trace, [shape(t) for t in trees]


@pytest.mark.parametrize("seed", SEEDS)
def test_env_transform_honours_visitchildren_overrides_as_the_slow_path_does(V, seed):
    fast = env_walk(V, seed, forced_slow=False)
    slow = env_walk(V, seed, forced_slow=True)
    assert any(step[0] == "visitchildren" for step in slow[0] if isinstance(step, tuple)), "the schedule never switched"
    assert fast == slow


# --- tree_contains: NodeFinder's visit (slot 0 with the skip flag clear) -------------------------------------------

@pytest.mark.parametrize("seed", SEEDS)
def test_tree_contains_honours_a_replaced_visit(V, seed):
    rng = random.Random(seed)
    classes = node_classes()
    trees = [random_tree(rng, classes) for _ in range(10)]
    calls = []
    original = V.TreeVisitor.__dict__["visit"]

    def delegating(self, obj):
        calls.append(getattr(obj, "nid", None))
        return original(self, obj)

    where = rng.choice([V.NodeFinder, V.TreeVisitor])
    had = "visit" in where.__dict__
    saved = where.__dict__.get("visit")
    try:
        for tree in trees:
            installed = rng.random() < 0.5
            if installed:
                where.visit = delegating
            elif "visit" in where.__dict__ and where.__dict__["visit"] is delegating:
                if had:
                    where.visit = saved
                else:
                    del where.visit
            probe = rng.choice([tree, classes["leaf"](pos(0))])
            del calls[:]
            assert V.tree_contains(tree, probe) == (probe is tree)
            assert calls == ([tree.nid] if installed else [])
    finally:
        if had:
            where.visit = saved
        elif "visit" in where.__dict__:
            del where.visit


# --- the walk's reads of child_attrs and children, and its write-backs --------------------------------------------

def transform_walk(V, seed, slow_reads):
    """A transform that replaces some leaves and changes node classes and instances as it goes."""
    rng = random.Random(seed)
    classes = node_classes(slow_reads)
    trees = [random_tree(rng, classes) for _ in range(8)]
    changes = random.Random(seed + 1000)
    trace = []
    everything = []

    def collect(node):
        if isinstance(node, Node):
            everything.append(node)
            for a in type(node).child_attrs:
                child = getattr(node, a, None)
                for c in child if isinstance(child, list) else [child]:
                    collect(c)

    for t in trees:
        collect(t)

    def change():
        what = changes.randrange(6)
        target = changes.choice(everything)
        if what == 0:  # a class's child_attrs replaced by an equal list, or reversed
            cls = changes.choice([classes["pair"], classes["func"]])
            cls.child_attrs = list(reversed(cls.child_attrs)) if changes.random() < 0.5 else list(cls.child_attrs)
        elif what == 1:  # an instance's own child_attrs
            target.child_attrs = list(type(target).child_attrs)
        elif what == 2 and "child_attrs" in vars(target):
            del target.child_attrs
        elif what == 3:  # a child written again as it stands
            for a in type(target).child_attrs:
                if a in vars(target):
                    setattr(target, a, getattr(target, a))
        elif what == 4 and type(target) is classes["pair"]:  # a node changes class under __class__
            target.__class__ = classes["seq"]
            target.items = [target.left]
        elif what == 5:  # a class attribute default appears or goes
            if "right" in vars(classes["pair"]):
                del classes["pair"].right
            else:
                classes["pair"].right = None

    class Replace(V.VisitorTransform):
        def visit_Node(self, node):
            trace.append(("node", getattr(node, "nid", None), len(self.access_path)))
            self.recurse_to_children(node)
            return node

        def visit_Leaf(self, node):
            trace.append(("leaf", node.nid, tuple(e[1:] for e in self.access_path[-1:])))
            change()
            choice = node.nid % 4
            if choice == 0:
                return None
            if choice == 1:
                return [node, classes["leaf"](pos(0))]
            return node

    walker = Replace()
    out = []
    for tree in trees:
        try:
            out.append(shape(walker(tree)))
        except Exception as e:  # the same failure on both sides (a list where one child belongs)
            out.append(repr(e.__cause__ or e))
        change()
    return trace, out


@pytest.mark.parametrize("seed", SEEDS)
def test_walk_reads_and_writes_as_interpreter_code_does(V, seed):
    assert transform_walk(V, seed, slow_reads=False) == transform_walk(V, seed, slow_reads=True)
