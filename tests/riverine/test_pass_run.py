"""A run of the analysis over a module: graphs of functions, the walk, the shared recording operations and the dump."""

import contextlib
import os
import re

import pytest
from Tarnis.Compiler.Pimbrell import ModuleNode
from flow_reference import SOURCE, Entry, NameNode, Source, block_fields, flow_fields, pickled_state

DIRECTIVES = {
    "warn.maybe_uninitialized": True,
    "warn.unused_result": True,
    "warn.unused": True,
    "warn.unused_arg": True,
    "control_flow.dot_output": "",
    "control_flow.dot_annotate_defs": False,
}


class Node:
    child_attrs = []

    def __init__(self, pos=(SOURCE, 1, 0), **fields):
        self.pos = pos
        vars(self).update(fields)


class StatListNode(Node):
    child_attrs = ["stats"]


class FuncDefNode(Node):
    child_attrs = ["decorators", "body"]
    args = ()
    decorators = None
    star_arg = starstar_arg = None
    is_generator = False


class DefNode(FuncDefNode):
    pass


class Exploding(Node):
    """Visiting its children fails: shows whether the walk went below a node."""

    child_attrs = ["boom"]

    @property
    def boom(self):
        raise LookupError("visited")


class GeneratorBodyDefNode(Exploding):
    pass


class SizeofVarNode(Exploding):
    pass


class TypeidNode(Exploding):
    pass


class CTypeDefNode(Exploding):
    pass


class Scope:
    def __init__(self, name, *entries):
        self.name = name
        self.entries = {e.name: e for e in entries}

    def lookup(self, name):
        return self.entries.get(name)


def function(name, *stats, star=None, starstar=None, node_class=FuncDefNode, line=1):
    entries = [a.entry for a in (star, starstar) if a is not None]
    return node_class(pos=(SOURCE, line, 0), local_scope=Scope(name, *entries), body=StatListNode(stats=list(stats)),
                      star_arg=star, starstar_arg=starstar, name=name)


def argument(name):
    node = NameNode()
    node.entry = Entry(name, is_arg=True)
    node.name = name
    return node


def run(R, body, **directives):
    cfa = R.ControlFlowAnalysis(None)
    module = ModuleNode(scope=Scope("mod"), body=StatListNode(stats=list(body)),
                        directives=dict(DIRECTIVES, **directives))
    assert cfa(module) is module
    return cfa


@contextlib.contextmanager
def crash_from(exc_type, match):
    """A failure inside the walk surfaces as the visitor's compiler crash around the error that caused it."""
    from Tarnis.Compiler.Vostrane import CompilerCrash

    with pytest.raises(CompilerCrash) as info:
        yield
    cause = info.value.__cause__ or info.value.__context__
    assert isinstance(cause, exc_type) and re.search(match, str(cause))


def messages(reports):
    return [r[2] for r in reports]


def test_function_graph_binds_star_arguments(R, reports):
    star, starstar = argument("args"), argument("kwargs")
    run(R, [function("f", star=star, starstar=starstar, node_class=DefNode)])
    assert messages(reports) == ["Unused argument 'args'", "Unused argument 'kwargs'"]
    assert star.entry.cf_used is False
    records = star.entry.cf_assignments + starstar.entry.cf_assignments
    assert [(type(r).__name__, r.rhs.type.name, r.rhs.may_be_none()) for r in records] == [
        ("Argument", "tuple", False), ("Argument", "dict", False)]


def test_defnode_is_marked_used(R, reports):
    node = function("f", node_class=DefNode)
    run(R, [node])
    assert node.used is True


@pytest.mark.parametrize("cls", [GeneratorBodyDefNode, SizeofVarNode, TypeidNode, CTypeDefNode])
def test_nodes_that_stop_the_walk(R, reports, cls):
    run(R, [cls()])
    with crash_from(LookupError, "visited"):
        run(R, [Exploding()])


def test_module_body_opens_its_first_block(R, reports):
    cfa = run(R, [])
    state = pickled_state(cfa)
    flow = flow_fields(state[6])
    assert flow["block"] is not flow["entry_point"]
    assert block_fields(flow["entry_point"])["children"] == {flow["block"]}
    assert state[7] is None and state[11] == set() and state[12] == []


def test_run_resets_the_instance(R, reports):
    cfa = run(R, [])
    first = pickled_state(cfa)[6]
    cfa(ModuleNode(scope=Scope("m2"), body=StatListNode(stats=[]), directives=dict(DIRECTIVES)))
    assert pickled_state(cfa)[6] is not first and pickled_state(cfa)[5].name == "m2"


@pytest.mark.parametrize("missing", ["control_flow.dot_output", None])
def test_directives_required(R, reports, missing):
    cfa = R.ControlFlowAnalysis(None)
    directives = {k: v for k, v in DIRECTIVES.items() if k != missing} if missing else None
    module = ModuleNode(scope=Scope("mod"), body=StatListNode(stats=[]), directives=directives)
    with crash_from(KeyError if missing else TypeError, "dot_output" if missing else "subscriptable"):
        cfa(module)


def analysis_in_function(R, env, exceptions=False):
    """An instance in the middle of a function: env, a graph with a live block, object_expr."""
    cfa = run(R, [])
    flow = R.ControlFlow()
    flow.nextblock()
    state = list(pickled_state(cfa))
    state[5], state[6] = env, flow
    cfa.__setstate_tarnis__(tuple(state))
    return cfa, flow


def block_stats(block):
    return block_fields(block)["stats"]


def named(name, entry=None):
    node = NameNode()
    node.is_name, node.is_sequence_constructor = True, False
    node.name, node.entry = name, entry
    return node


class Starred(NameNode):
    is_starred = True


class Rhs:
    def __init__(self):
        self.asked = []

    def inferable_item_node(self, i):
        self.asked.append(i)
        return ("item", i)


def test_mark_assignment_targets(R):
    x, y = Entry("x"), Entry("y")
    env = Scope("f", x, y)
    cfa, flow = analysis_in_function(R, env)
    block = flow_fields(flow)["block"]
    target = named("x")  # no entry on the node: found through the scope
    cfa.mark_assignment(target, "rhs", assignment_type=R.AssignmentType.Parallel)
    cfa.mark_assignment(named("nowhere"))  # no entry anywhere: nothing recorded
    plain, star = named("x", x), named("y", y)
    star.is_starred, plain.is_starred = True, False
    seq = NameNode()
    seq.is_name, seq.is_sequence_constructor, seq.args = False, True, [plain, star]
    rhs = Rhs()
    cfa.mark_assignment(seq, rhs)
    cfa.mark_assignment(seq)
    records = block_stats(block)
    assert [(r.lhs, r.entry, r.assignment_type) for r in records[:1]] == [(target, x, R.AssignmentType.Parallel)]
    assert records[0].rhs == "rhs" and records[0].rhs_scope is env
    assert records[1].rhs == ("item", 0) and rhs.asked == [0]
    assert records[2].rhs.type.name == "list" and records[2].rhs.pos == star.pos and not records[2].rhs.may_be_none()
    object_expr = pickled_state(cfa)[10]
    assert records[3].rhs is object_expr and object_expr.may_be_none()
    assert len(records) == 5 and records[4].rhs.type.name == "list"


def test_mark_assignment_in_protected_body(R):
    x = Entry("x")
    cfa, flow = analysis_in_function(R, Scope("f", x))
    handler = flow.newblock()
    before = flow_fields(flow)["block"]
    flow_fields(flow)["exceptions"].append(R.ExceptionDescr(handler))
    cfa.mark_assignment(named("x", x))
    own = flow_fields(flow)["block"]
    assert before in block_fields(handler)["parents"]
    assigned = [b for b in block_fields(handler)["parents"] if block_stats(b)]
    assert len(assigned) == 1 and block_stats(assigned[0])[0].entry is x
    assert own is not assigned[0] and own in block_fields(assigned[0])["children"]
    # Without an entry only the edge before is made.
    parents = len(block_fields(handler)["parents"])
    cfa.mark_assignment(named("nowhere"))
    assert len(block_fields(handler)["parents"]) == parents + 1


def test_find_in_stack(R):
    outer, inner, current = Scope("outer"), Scope("inner"), Scope("cur")
    cfa, flow = analysis_in_function(R, current)
    g1, g2 = R.ControlFlow(), R.ControlFlow()
    state = list(pickled_state(cfa))
    state[12] = [(outer, g1), (current, g2), (inner, None)]
    cfa.__setstate_tarnis__(tuple(state))
    assert cfa.find_in_stack(current) is flow
    assert cfa.find_in_stack(outer) is g1
    with pytest.raises(AssertionError):
        cfa.find_in_stack(Scope("elsewhere"))


def test_find_in_stack_without_assertions(python_child):
    code = """
import Tarnis.Compiler.Riverine as R
cfa = R.ControlFlowAnalysis(None)
r = cfa.__reduce_tarnis__()
state = list(r[2] if len(r) == 3 else r[1][2])
state[5], state[12] = "env", []
cfa.__setstate_tarnis__(tuple(state))
print(cfa.find_in_stack("other"))
"""
    assert python_child(code, "-O").stdout.strip() == "None"


def test_dump_holds_function_graphs_inner_first(R, reports, tmp_path):
    dot = tmp_path / "flow.dot"
    inner = function("inner", line=2)
    outer = function("outer", inner, line=1)
    run(R, [outer], **{"control_flow.dot_output": str(dot)})
    text = dot.read_text(encoding="utf-8")
    assert text.startswith('digraph "module" {')
    assert text.index("inner") < text.index("outer")
    assert os.listdir(tmp_path) == ["flow.dot"]


class FailingSource(Source):
    def get_lines(self, encoding=None, error_handling=None):
        raise OSError("cannot read the source")


def test_failed_dump_keeps_the_old_file(R, reports, tmp_path):
    dot = tmp_path / "flow.dot"
    dot.write_text("old", encoding="utf-8")
    broken = function("f", Node(pos=(FailingSource("bad.ovx"), 3, 0)))
    with crash_from(OSError, "cannot read"):
        run(R, [broken], **{"control_flow.dot_output": str(dot)})
    assert dot.read_text(encoding="utf-8") == "old"
    assert os.listdir(tmp_path) == ["flow.dot"]


def test_dump_replaces_a_symbolic_link(R, reports, tmp_path):
    target = tmp_path / "elsewhere.txt"
    target.write_text("keep", encoding="utf-8")
    link = tmp_path / "flow.dot"
    link.symlink_to(target)
    run(R, [function("f")], **{"control_flow.dot_output": str(link)})
    assert not link.is_symlink() and link.read_text(encoding="utf-8").startswith('digraph "module" {')
    assert target.read_text(encoding="utf-8") == "keep"


def test_positions_only_while_dumping(R, reports, tmp_path):
    cfa, flow = analysis_in_function(R, Scope("f"))
    cfa.mark_position(Node(pos=(SOURCE, 7, 0)))
    assert block_fields(flow_fields(flow)["block"])["positions"] == set()
    state = list(pickled_state(cfa))
    state[3] = dict(DIRECTIVES, **{"control_flow.dot_output": "x.dot"})
    cfa.__setstate_tarnis__(tuple(state))
    cfa.mark_position(Node(pos=(SOURCE, 7, 0)))
    assert block_fields(flow_fields(flow)["block"])["positions"] == {(SOURCE, 7)}



class ChangesClass(Node):
    """Visiting it runs `change` (a node's children are read when it is visited)."""

    def __init__(self, change, **fields):
        super().__init__(**fields)
        self.change = change

    @property
    def child_attrs(self):
        self.change()
        return []


@pytest.mark.parametrize("when", ["before", "during"])
def test_block_init_replaced_is_honoured(R, reports, monkeypatch, when):
    """Blocks are made as a call of the class makes them: a ControlBlock.__init__ replaced on the class runs for each
    block made after the change (ExitBlock's inherited one too), whether the change came before the run or from
    inside it."""
    made = []
    original = R.ControlBlock.__init__

    def replaced(self):
        made.append(type(self))
        original(self)

    def change():
        monkeypatch.setattr(R.ControlBlock, "__init__", replaced)

    # Two graphs (the module's and the function's), each with its entry point, exit block and a first block.
    f = function("f", StatListNode(stats=[]))
    if when == "before":
        change()
        run(R, [f])
    else:
        run(R, [ChangesClass(change), f])
    graphs_after_the_change = 2 if when == "before" else 1
    assert made.count(R.ExitBlock) == graphs_after_the_change
    assert made.count(R.ControlBlock) >= 2 * graphs_after_the_change


@pytest.mark.parametrize("when", ["before", "during"])
def test_visitchildren_replaced_on_the_class_is_called(R, reports, monkeypatch, when):
    """Handlers descend through visitchildren as the class has it: one replaced before or during the run (on the
    base the pass inherits it from; the pass's own type is immutable) is called for every node a handler descends
    into after the change, with the handler's arguments."""
    seen = []
    original = R.ControlFlowAnalysis.visitchildren
    owner = next(cls for cls in R.ControlFlowAnalysis.__mro__ if "visitchildren" in vars(cls))
    assert owner is not R.ControlFlowAnalysis

    def replaced(self, parent, attrs=None, exclude=None):
        seen.append((parent, attrs, exclude))
        return original(self, parent, attrs, exclude)

    def change():
        monkeypatch.setattr(owner, "visitchildren", replaced)

    changer, plain = ChangesClass(change), Node()
    if when == "before":
        change()
    module = ModuleNode(scope=Scope("mod"), body=StatListNode(stats=[changer, plain]), directives=dict(DIRECTIVES))
    R.ControlFlowAnalysis(None)(module)
    expected = [module, changer, plain] if when == "before" else [plain]
    assert seen == [(node, None, None) for node in expected]
