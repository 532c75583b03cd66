"""The visitors over the standard library's own sources, against the ast module's walkers."""

import ast
import builtins
import collections
import copy
import random
import symtable
import sys

import pytest

from Tarnis.Compiler import Sarkelin, Tulvane, Vostrane
from dispatch_fixtures import Entry, Scope, module, py_object
from stdlib_adapter import Placeholder, optional_node_fields, parse, stdlib_files, to_ast, to_standin
from visitor_nodes import SourceDescriptor

FILES = stdlib_files()


@pytest.fixture(autouse=True, scope="module")
def deep_enough():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(20_000)
    yield
    sys.setrecursionlimit(old)


def preorder(node):
    yield node
    for child in ast.iter_child_nodes(node):
        yield from preorder(child)


def adapt(path):
    tree = parse(path)
    if tree is None:
        return None, None, None
    keys = {}
    return tree, to_standin(tree, SourceDescriptor(str(path)), keys), keys


def test_there_are_many_files():
    assert len(FILES) > 300


# The walk over every file is cut into shards, so that parallel workers share it.
SHARDS = 8


@pytest.mark.parametrize("shard", range(SHARDS))
def test_preorder_and_counts(V, shard):
    class Recorder(V.TreeVisitor):
        def __init__(self):
            super().__init__()
            self.order = []

        def visit_Node(self, node):
            self.order.append(node)
            self.visitchildren(node)

        def visit_Placeholder(self, node):
            pass

    total = 0
    for path in FILES[shard::SHARDS]:
        tree, root, keys = adapt(path)
        if tree is None:
            continue
        recorder = Recorder()
        recorder.visit(root)
        assert [id(keys[id(n)]) for n in recorder.order] == [id(n) for n in preorder(tree)], path
        assert collections.Counter(type(n).__name__ for n in recorder.order) == collections.Counter(
            type(n).__name__ for n in ast.walk(tree)), path
        total += len(recorder.order)
    assert total > 100_000 // SHARDS


def canon(node):
    """A comparable form in which a missing field and a None field are the same (the one documented difference)."""
    if isinstance(node, list):
        return [canon(n) for n in node]
    if not isinstance(node, ast.AST):
        return node
    return (type(node).__name__, tuple((f, canon(getattr(node, f, None))) for f in node._fields))


def decisions_for(tree, seed):
    """Seeded actions per pre-order index: drop, replace, splice (list members only) or clear optional fields."""
    in_list = set()
    for node in ast.walk(tree):
        for field in node._fields:
            value = getattr(node, field, None)
            if isinstance(value, list):
                in_list.update(id(v) for v in value if isinstance(v, ast.AST))
    out = {}
    rng = random.Random(seed)
    for i, node in enumerate(preorder(tree)):
        r = rng.random()
        if i == 0:
            continue
        if r < 0.04:
            out[i] = "drop"
        elif r < 0.07:
            out[i] = "replace"
        elif r < 0.10 and id(node) in in_list:
            out[i] = "splice"
        elif r < 0.14:
            out[i] = "clear"
    return out


@pytest.mark.parametrize("seed", [1, 2])
def test_transform_matches_node_transformer(V, seed):
    checked = 0
    for path in FILES[seed - 1::7]:
        theirs, pristine, mine_src = parse(path), parse(path), parse(path)
        if theirs is None:
            continue
        decisions = decisions_for(pristine, seed)
        pristine_nodes = list(preorder(pristine))
        key_of = {id(n): i for i, n in enumerate(preorder(theirs))}
        keys = {}
        mine = to_standin(mine_src, SourceDescriptor(str(path)), keys)
        mine_index = {id(n): i for i, n in enumerate(preorder(mine_src))}
        for sid, src in keys.items():
            keys[sid] = mine_index[id(src)]
        descriptor = SourceDescriptor(str(path))

        def act(i, node, clear, copy_of):
            action = decisions.get(i)
            if action == "drop":
                return None
            if action == "replace":
                return copy_of(i)
            if action == "splice":
                return [node, copy_of(i)]
            if action == "clear":
                for field in sorted(optional_node_fields(type(pristine_nodes[i]))):
                    if getattr(node, field, None) is not None:
                        clear(node, field)
            return node

        class Theirs(ast.NodeTransformer):
            def generic_visit(self, node):
                super().generic_visit(node)
                return act(key_of[id(node)], node, delattr, lambda i: copy.deepcopy(pristine_nodes[i]))

        class Mine(V.VisitorTransform):
            def visit_Node(self, node):
                self.visitchildren(node)
                return act(keys[id(node)], node, lambda n, f: setattr(n, f, None),
                           lambda i: to_standin(copy.deepcopy(pristine_nodes[i]), descriptor))

            def visit_Placeholder(self, node):
                return node

        Theirs().visit(theirs)
        Mine()(mine)
        assert canon(to_ast(mine)) == canon(theirs), path
        checked += 1
    assert checked > 50


def test_tree_contains_and_replace_agree_with_identity(V):
    rng = random.Random(5)

    def ids(node):
        out = {id(node)}
        for field in getattr(node, "child_attrs", ()):
            value = getattr(node, field, None)
            for v in value if isinstance(value, list) else [value]:
                if v is not None:
                    out |= ids(v)
        return out

    for path in FILES[::10]:
        tree, root, keys = adapt(path)
        if tree is None:
            continue
        present = ids(root)
        for _ in range(5):
            node = rng.choice(list(iter_standins(root)))
            sid = id(node)
            assert V.tree_contains(root, node)
            assert not V.tree_contains(root, copy.copy(node))
            new = Placeholder(None)
            V.recursively_replace_node(root, node, new)
            after = ids(root)
            if node is not root:
                assert sid not in after and id(new) in after
            present = after
        assert present


def iter_standins(node):
    yield node
    for field in getattr(node, "child_attrs", ()):
        value = getattr(node, field, None)
        for v in value if isinstance(value, list) else [value]:
            if v is not None:
                yield from iter_standins(v)


# --- the method dispatcher over real code -------------------------------------------------------

BINARY = {ast.Add: "+", ast.Sub: "-", ast.Mult: "*", ast.Div: "/", ast.FloorDiv: "//", ast.Mod: "%", ast.Pow: "**",
          ast.LShift: "<<", ast.RShift: ">>", ast.BitOr: "|", ast.BitXor: "^", ast.BitAnd: "&", ast.MatMult: "@",
          ast.Eq: "==", ast.NotEq: "!=", ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=", ast.Is: "is",
          ast.IsNot: "is not", ast.In: "in", ast.NotIn: "not in"}
UNARY = {ast.Not: "not", ast.Invert: "~", ast.USub: "-", ast.UAdd: "+"}


class D(Tulvane.Node):
    """An adapted node of the dispatcher's tree."""

    type = py_object
    is_name = is_attribute = False
    entry = cf_state = None


def named(class_name, base=D):
    return type(class_name, (base,), {})


SimpleCallNode, GeneralCallNode = named("SimpleCallNode"), named("GeneralCallNode")
BinopNode, UnopNode = named("BinopNode"), named("UnopNode")
PrimaryCmpNode = named("PrimaryCmpNode", BinopNode)
NameNode, AttributeNode = named("NameNode"), named("AttributeNode")
Other = named("Other")


def bound_names(source, path):
    table = symtable.symtable(source, str(path), "exec")
    bound, stack = set(), [table]
    while stack:
        t = stack.pop()
        for s in t.get_symbols():
            if s.is_assigned() or s.is_imported() or s.is_parameter() or s.is_namespace():
                bound.add(s.get_name())
        stack.extend(t.get_children())
    return bound


class Converter:
    def __init__(self, builtin_entries):
        self.builtin_entries = builtin_entries
        self.expected = []

    def __call__(self, node):
        if isinstance(node, list):
            return [self(n) for n in node if isinstance(n, ast.AST)]
        if isinstance(node, ast.Call):
            args = Sarkelin.TupleNode(None, args=self(node.args))
            args.child_attrs = ["args"]
            function = self(node.func)
            if node.keywords:
                kw = Sarkelin.DictNode(None, key_value_pairs=self(node.keywords))
                out = GeneralCallNode(None, function=function, positional_args=args, keyword_args=kw,
                                      child_attrs=["function", "positional_args", "keyword_args"])
            else:
                out = SimpleCallNode(None, function=function, arg_tuple=args, args=None,
                                     child_attrs=["function", "arg_tuple"])
                out.self = None
            if isinstance(node.func, ast.Name) and node.func.id in self.builtin_entries:
                self.expected.append((id(out), f"_handle_any_function_{node.func.id}"))
            elif isinstance(node.func, ast.Attribute) and node.func.attr in SLOT_METHODS:
                self.expected.append((id(out), f"_handle_any_slot{node.func.attr}"))
            return out
        if isinstance(node, ast.Name):
            entry = self.builtin_entries.get(node.id) or Entry(node.id)
            return NameNode(None, is_name=True, name=node.id, entry=entry, child_attrs=[])
        if isinstance(node, ast.Attribute):
            return AttributeNode(None, is_attribute=True, obj=self(node.value), attribute=node.attr,
                                 child_attrs=["obj"])
        if isinstance(node, (ast.BinOp, ast.Compare)):
            if isinstance(node, ast.BinOp):
                op, left, right, cls, cascade = BINARY[type(node.op)], node.left, node.right, BinopNode, False
            else:
                op, left, right = BINARY[type(node.ops[0])], node.left, node.comparators[0]
                cls, cascade = PrimaryCmpNode, len(node.ops) > 1
            rest = self(node.comparators[1:]) if isinstance(node, ast.Compare) else []
            out = cls(None, operator=op, operand1=self(left), operand2=self(right), cascade=cascade, rest=rest,
                      child_attrs=["operand1", "operand2", "rest"])
            method = OPERATOR_METHODS.get(op)
            if method and not cascade:
                self.expected.append((id(out), f"_handle_any_slot{method}"))
            return out
        if isinstance(node, ast.UnaryOp):
            op = UNARY[type(node.op)]
            out = UnopNode(None, operator=op, operand=self(node.operand), child_attrs=["operand"])
            self.expected.append((id(out), f"_handle_any_slot{UNARY_METHODS[op]}"))
            return out
        out = Other(None, child_attrs=[])
        for field in node._fields:
            value = getattr(node, field, None)
            if isinstance(value, (ast.AST, list)):
                setattr(out, field, self(value))
                out.child_attrs.append(field)
        return out


OPERATOR_METHODS = {"<": "__lt__", "<=": "__le__", "==": "__eq__", "!=": "__ne__", ">=": "__ge__", ">": "__gt__",
                    "+": "__add__", "&": "__and__", "/": "__div__", "//": "__floordiv__", "<<": "__lshift__",
                    "%": "__mod__", "*": "__mul__", "|": "__or__", "**": "__pow__", ">>": "__rshift__",
                    "-": "__sub__", "^": "__xor__", "in": "__contains__"}
UNARY_METHODS = {"not": "__not__", "~": "__inv__", "-": "__neg__", "+": "__pos__"}
SLOT_METHODS = set(OPERATOR_METHODS.values()) | set(UNARY_METHODS.values())


def test_dispatcher_reaches_exactly_builtin_calls_and_operators(V):
    reached = []

    def recorder(handler_name):
        def handle(self, node, *args):
            reached.append((id(node), handler_name))
            return node

        return handle

    namespace = {"visit_Node": V.VisitorTransform.recurse_to_children}
    for b in dir(builtins):
        namespace[f"_handle_any_function_{b}"] = recorder(f"_handle_any_function_{b}")
    for m in SLOT_METHODS:
        namespace[f"_handle_any_slot{m}"] = recorder(f"_handle_any_slot{m}")
    Dispatcher = type("Dispatcher", (V.MethodDispatcherTransform,), namespace)

    calls = 0
    for path in FILES[::3]:
        source = path.read_bytes()
        tree = parse(path)
        if tree is None:
            continue
        bound = bound_names(source, path)
        entries = {b: Entry(b, is_builtin=(i % 2 == 0)) for i, b in enumerate(dir(builtins)) if b not in bound}
        convert = Converter(entries)
        root = module([convert(tree)], Scope(builtins=entries.values()))
        reached.clear()
        Dispatcher(None)(root)
        assert sorted(reached) == sorted(convert.expected), path
        calls += len(reached)
    assert calls > 10_000


@pytest.mark.parametrize("depth", [0, 1, 2, 3])
def test_crash_reports_at_depths(V, depth):
    for path in FILES[:40]:
        tree, root, keys = adapt(path)
        if tree is None:
            continue
        target = first_at_depth(root, depth)
        if target is None:
            continue

        class Failing(V.TreeVisitor):
            def visit_Node(self, node):
                if node is target:
                    self.path_at_failure = list(self.access_path)
                    raise ValueError("here")
                return self.visitchildren(node)

            def visit_Placeholder(self, node):
                pass

        v = Failing()
        with pytest.raises(Vostrane.CompilerCrash) as info:
            v.visit(root)
        lines = [""]
        for parent, attr, index in v.path_at_failure:
            child = getattr(parent, attr)
            text = ""
            if index is not None:
                child, text = child[index], f"[{index}]"
            lines.append(f"{type(parent).__name__}.{attr}{text} = {v.dump_node(child)}")
        assert info.value.message == "\n".join(lines), path
        assert len(v.path_at_failure) == depth
        assert info.value.pos == target.pos


def first_at_depth(root, depth):
    level = [root]
    for _ in range(depth):
        level = [c for n in level for c in children(n)]
    return level[0] if level else None


def children(node):
    for field in node.child_attrs:
        value = getattr(node, field, None)
        for v in value if isinstance(value, list) else [value]:
            if v is not None and not isinstance(v, Placeholder):
                yield v
