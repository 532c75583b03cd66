"""Assignments of every form, del, C arguments and name reads as the analysis records them."""

import pytest
from flow_reference import SOURCE, Entry, pickled_state
from test_pass_run import DIRECTIVES, Node, Scope, StatListNode, crash_from, function, messages, run

from Tarnis.Compiler.Pimbrell import ModuleNode


class NameNode(Node):
    is_name, is_sequence_constructor = True, False
    cf_state = None
    cf_is_null = cf_maybe_null = allow_null = False

    def __init__(self, entry, line=1, **fields):
        super().__init__(pos=(SOURCE, line, 0), entry=entry, name=entry.name, **fields)


class AttributeNode(Node):
    child_attrs = ["obj"]
    is_name = is_sequence_constructor = False


class ConstNode(Node):
    pass


class AssignmentNode(Node):
    child_attrs = ["lhs", "rhs"]


class SingleAssignmentNode(AssignmentNode):
    pass


class CascadedAssignmentNode(AssignmentNode):
    child_attrs = ["lhs_list", "rhs"]


class ParallelAssignmentNode(AssignmentNode):
    child_attrs = ["stats"]


class InPlaceAssignmentNode(AssignmentNode):
    def create_binop_node(self):
        return ("binop", self.lhs, self.rhs)


class AssignmentExpressionNode(Node):
    child_attrs = ["assignment"]


class DelStatNode(Node):
    child_attrs = ["args"]
    ignore_nonexisting = False


class FromImportStatNode(Node):
    child_attrs = ["module"]


class CArgDeclNode(Node):
    child_attrs = ["default"]
    not_none = False
    cf_state = None


class WithTargetAssignmentStatNode(Node):
    child_attrs = ["lhs"]


class OddAssignment(AssignmentNode):
    pass


def analyse(R, *stats, entries=()):
    """Runs the pass over one function holding the statements; gives the function's scope."""
    node = function("f", *stats)
    node.local_scope.entries.update({e.name: e for e in entries})
    run(R, [node])
    return node.local_scope


def kinds(entry):
    return [int(a.assignment_type) for a in entry.cf_assignments]


def test_single_and_cascaded(R, reports):
    a, b, f = Entry("a"), Entry("b"), Entry("f")
    value = NameNode(f)
    analyse(R, SingleAssignmentNode(lhs=NameNode(f), rhs=ConstNode()), CascadedAssignmentNode(lhs_list=[NameNode(a), NameNode(b)], rhs=value),
            SingleAssignmentNode(lhs=NameNode(a, line=2), rhs=NameNode(b, line=2)), entries=[a, b, f])
    assert [r.rhs for r in b.cf_assignments] == [value] and a.cf_assignments[0].rhs is value
    assert kinds(a) == [0, 0] and len(f.cf_references) == 1
    assert "referenced before" not in " ".join(messages(reports))


def test_parallel_reads_before_writes(R, reports):
    a, b = Entry("a"), Entry("b")
    na, nb = NameNode(b), NameNode(a)
    analyse(R, SingleAssignmentNode(lhs=NameNode(a), rhs=ConstNode()),
            SingleAssignmentNode(lhs=NameNode(b), rhs=ConstNode()),
            ParallelAssignmentNode(stats=[SingleAssignmentNode(lhs=NameNode(a), rhs=na),
                                          SingleAssignmentNode(lhs=NameNode(b), rhs=nb)]), entries=[a, b])
    assert kinds(a) == [0, 1] and kinds(b) == [0, 1]
    assert a.cf_assignments[1].rhs is na and b.cf_assignments[1].rhs is nb
    # Both reads see the first assignments, not the parallel ones.
    assert na.cf_state[0] is b.cf_assignments[0] and nb.cf_state[0] is a.cf_assignments[0]


def test_in_place_reads_target_first(R, reports):
    x = Entry("x")
    node = InPlaceAssignmentNode(lhs=NameNode(x), rhs=ConstNode())
    analyse(R, node, entries=[x])
    assert "local variable 'x' referenced before assignment" in messages(reports)
    assert x.cf_assignments[0].rhs == ("binop", node.lhs, node.rhs)


def test_attribute_target_visited_not_recorded(R, reports):
    o = Entry("o", is_arg=True)
    obj = NameNode(o)
    analyse(R, InPlaceAssignmentNode(lhs=AttributeNode(obj=obj), rhs=ConstNode()), entries=[o])
    assert len(o.cf_references) == 2 and o.cf_assignments == []


def test_assignment_expression_kinds(R, reports):
    y, z = Entry("y"), Entry("z")
    inner = AssignmentExpressionNode(assignment=SingleAssignmentNode(lhs=NameNode(z), rhs=ConstNode()))
    outer = AssignmentExpressionNode(assignment=SingleAssignmentNode(lhs=NameNode(y), rhs=inner))
    analyse(R, SingleAssignmentNode(lhs=NameNode(y), rhs=outer), SingleAssignmentNode(lhs=NameNode(z), rhs=ConstNode()),
            entries=[y, z])
    assert kinds(z) == [2, 0] and kinds(y) == [2, 0]


@pytest.mark.parametrize("ignore, referenced", [(False, True), (True, False)])
def test_del_of_a_closure_name(R, reports, ignore, referenced):
    x = Entry("x", in_closure=True)
    analyse(R, DelStatNode(args=[NameNode(x, line=4)], ignore_nonexisting=ignore), entries=[x])
    assert ("error", (SOURCE, 4, 0), "can not delete variable 'x' referenced in nested scope") in reports
    assert bool(x.cf_references) is referenced


def test_del_of_an_index_and_of_an_unknown_name(R, reports):
    a, i = Entry("a", is_arg=True), Entry("i", is_arg=True)
    index = AttributeNode(obj=NameNode(a))
    index.child_attrs = ["obj", "index"]
    index.index = NameNode(i)
    stranger = NameNode(Entry("ghost"))
    stranger.entry = None  # neither on the node nor in the scope: skipped
    analyse(R, DelStatNode(args=[index, stranger]), entries=[a, i])
    assert len(a.cf_references) == len(i.cf_references) == 1


def test_from_import_and_c_arguments(R, reports):
    a, c, p, q = Entry("a"), Entry("c"), Entry("p", is_arg=True), Entry("q", is_arg=True)
    class Module(Node):
        pass

    module = Module()
    module.child_attrs = []
    stats = [FromImportStatNode(items=[("*", NameNode(a)), ("a", NameNode(a)), ("b", NameNode(c))], module=module)]
    node = function("f", *stats)
    node.args = [CArgDeclNode(name="p", not_none=True, default=None), CArgDeclNode(name="q", default=None),
                 CArgDeclNode(name="missing", default=None)]
    node.local_scope.entries.update(a=a, c=c, p=p, q=q)
    run(R, [node])
    assert len(a.cf_assignments) == len(c.cf_assignments) == 1
    assert a.cf_assignments[0].rhs.type.name == "object"
    assert [(r.lhs.name, r.rhs.may_be_none()) for r in p.cf_assignments + q.cf_assignments] == [("p", False),
                                                                                                  ("q", True)]


def test_with_target(R, reports):
    f = Entry("f")
    enter = ConstNode()
    analyse(R, WithTargetAssignmentStatNode(lhs=NameNode(f), with_node=Node(enter_call=enter)), entries=[f])
    assert f.cf_assignments[0].rhs is enter


def test_unhandled_assignment_class(R, reports):
    from Tarnis.Compiler.Vostrane import InternalError

    with pytest.raises(Exception) as info:
        analyse(R, OddAssignment(lhs=None, rhs=None))
    chain = [info.value, info.value.__cause__, info.value.__context__]
    assert any(isinstance(e, InternalError) and "Unhandled assignment node" in str(e) and "OddAssignment" in str(e)
               for e in chain)


@pytest.mark.parametrize("stat, reported", [
    ("t += s", True), ("s += x", False), ("s += s", True), ("t = s", True),
])
def test_reduction_reads(R, reports, stat, reported):
    s, t, x = Entry("s"), Entry("t", is_arg=True), Entry("x", is_arg=True)
    names = {"s": s, "t": t, "x": x}
    target, op, source = stat.split()
    cls = InPlaceAssignmentNode if op == "+=" else SingleAssignmentNode
    node = cls(lhs=NameNode(names[target]), rhs=NameNode(names[source]))
    fn = function("f", node)
    fn.local_scope.entries.update(names)
    cfa = R.ControlFlowAnalysis(None)
    module = ModuleNode(scope=Scope("mod"), body=StatListNode(stats=[]), directives=dict(DIRECTIVES))
    cfa(module)
    state = list(pickled_state(cfa))
    state[11] = {s}
    cfa.__setstate_tarnis__(tuple(state))
    cfa.visit_FuncDefNode(fn)
    got = [r for r in reports if r[2] == "Cannot read reduction variable in loop body"]
    assert bool(got) is reported


def test_module_level_assignment_is_checked(R, reports):
    g = Entry("g")
    module_scope = Scope("mod", g)
    read = NameNode(g, line=2)
    module = ModuleNode(scope=module_scope, directives=dict(DIRECTIVES), body=StatListNode(
        stats=[SingleAssignmentNode(lhs=NameNode(g), rhs=ConstNode()), SingleAssignmentNode(lhs=NameNode(Entry(
            "h")), rhs=read)]))
    R.ControlFlowAnalysis(None)(module)
    assert len(g.cf_assignments) == 1 and "referenced before" not in " ".join(messages(reports))
    assert read.cf_state[0] is g.cf_assignments[0]


def test_unreachable_reads_are_not_recorded(R, reports):
    s = Entry("s")
    cfa = run(R, [])
    state = list(pickled_state(cfa))
    flow = R.ControlFlow()
    state[5], state[6], state[11] = Scope("f", s), flow, {s}
    cfa.__setstate_tarnis__(tuple(state))
    # No live block: the graph's current block is None.
    flow.__setstate_tarnis__(tuple(v if i != 1 else None for i, v in enumerate(pickled_state(flow))))
    cfa.visit_NameNode(NameNode(s))
    assert reports == [] and s.cf_references == []


def test_walk_errors_surface(R, reports):
    class Broken(SingleAssignmentNode):
        @property
        def rhs(self):
            raise ValueError("no rhs")

    with crash_from(ValueError, "no rhs"):
        analyse(R, Broken(lhs=None))


def test_a_replaced_record_initialiser_is_called_for_every_name_assignment(R, reports, monkeypatch):
    a, f = Entry("a"), Entry("f")
    made = []
    original = R.NameAssignment.__init__

    def replaced(self, lhs, *args, **kwargs):
        made.append(lhs)
        original(self, lhs, *args, **kwargs)

    monkeypatch.setattr(R.NameAssignment, "__init__", replaced)
    first, second = NameNode(a), NameNode(f, line=2)
    analyse(R, SingleAssignmentNode(lhs=first, rhs=ConstNode()), SingleAssignmentNode(lhs=second, rhs=NameNode(a, line=2)),
            entries=[a, f])
    assert made == [first, second]
    assert [r.lhs for r in a.cf_assignments] == [first] and len(a.cf_references) == 1


@pytest.mark.parametrize("change", ["init before", "init during", "class during"])
def test_read_records_follow_the_class_as_changed(R, reports, monkeypatch, change):
    """A read is recorded by calling NameReference as it stands: its __init__ replaced on the class, or the module's
    NameReference replaced by a subclass, before or during the run, makes every read recorded after the change."""
    from test_pass_run import ChangesClass

    a = Entry("a")
    made = []
    original = R.NameReference
    original_init = original.__init__

    def replaced(self, node, entry):
        made.append(node)
        original_init(self, node, entry)

    class Counted(original):
        def __init__(self, node, entry):
            made.append(node)
            super().__init__(node, entry)

    def apply():
        if change == "class during":
            monkeypatch.setattr(R, "NameReference", Counted)
        else:
            monkeypatch.setattr(original, "__init__", replaced)

    early, late = NameNode(a), NameNode(a, line=2)
    stats = [SingleAssignmentNode(lhs=NameNode(a), rhs=ConstNode()), early, ChangesClass(apply), late]
    if change == "init before":
        apply()
    analyse(R, *stats, entries=[a])
    assert made == ([early, late] if change == "init before" else [late])
    if change == "class during":  # the check counts as reads the records of the class it finds then
        assert [(type(r), r.node) for r in a.cf_references] == [(Counted, late)]
    else:
        assert [(type(r), r.node, r.pos) for r in a.cf_references] == [(original, early, early.pos),
                                                                       (original, late, late.pos)]
