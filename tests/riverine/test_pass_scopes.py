"""Comprehensions, scoped iterators, class bodies and the address-of operator: which scope a name is looked up in,
which graph records it, and where the blocks begin."""

import pytest
from flow_reference import Entry, block_fields, flow_fields, pickled_state
from test_pass_assignments import AttributeNode, ConstNode, NameNode
from test_pass_branches import analyse, assign, body, read, use
from test_pass_exits import RaiseStatNode
from test_pass_loops import ForInStatNode, iterator
from test_pass_run import Node, Scope, analysis_in_function, function, messages, run

from Tarnis.Compiler import Sarkelin


class ComprehensionNode(Node):
    child_attrs = ["loop", "append"]

    @property
    def append(self):
        raise LookupError("only the loop is visited")


class ExprStatNode(Node):
    child_attrs = ["expr"]


class PyClassDefNode(Node):
    child_attrs = ["doc_node", "dict", "metaclass", "mkw", "bases", "class_result", "target", "body"]
    dict = metaclass = mkw = class_result = doc_node = None
    bases = None


class CClassDefNode(Node):
    child_attrs = ["body"]


class AmpersandNode(Node):
    child_attrs = ["operand"]


def unnamed(name):
    """A name node that carries no entry: the scope in force resolves it."""
    node = NameNode(Entry(name))
    node.entry = None
    return node


@pytest.mark.parametrize("own_scope", [False, True])
def test_comprehension_scope(R, reports, own_scope):
    outer_v, inner_v, c = Entry("v"), Entry("v"), Entry("c", is_arg=True)
    scope = Scope("listcomp", inner_v) if own_scope else None
    loop = ForInStatNode(target=unnamed("v"), iterator=iterator(read(c)), body=body())
    analyse(R, ExprStatNode(expr=ComprehensionNode(expr_scope=scope, loop=loop)), entries=[outer_v, c])
    found, other = (inner_v, outer_v) if own_scope else (outer_v, inner_v)
    # Recorded in the function's graph either way, under the entry of the scope in force.
    assert len(found.cf_assignments) == 1 and other.cf_assignments == []


def nested(outer_stats, inner_stats, outer_entries=(), inner_entries=()):
    inner = function("g", *inner_stats)
    inner.local_scope.entries.update({e.name: e for e in inner_entries})
    outer = function("f", *outer_stats(inner))
    outer.local_scope.entries.update({e.name: e for e in outer_entries})
    return outer, inner


def test_iterator_in_an_enclosing_scope_reads_that_graph(R, reports):
    z, w = Entry("z"), Entry("w")
    outer, inner = nested(lambda g: [assign(z), g], [], outer_entries=[z], inner_entries=[w])
    sequence = read(z)
    # g's body: w = ...; <iterator over z evaluated in f's scope>; use(w)
    inner.body.stats = [assign(w), ExprStatNode(expr=iterator(sequence, outer.local_scope)), use(w)]
    run(R, [outer])
    # z is assigned where f stood when g began, and w is read in g's own graph again afterwards.
    assert [m for m in messages(reports) if "before assignment" in m] == []
    assert [r.node for r in z.cf_references] == [sequence]


def test_iterator_in_the_current_scope_keeps_the_graph(R, reports):
    c = Entry("c", is_arg=True)
    cfa, flow = analysis_in_function(R, Scope("f", c))
    block = flow_fields(flow)["block"]
    node = iterator(read(c), pickled_state(cfa)[5])
    cfa.visit_ScopedExprNode(node)
    assert pickled_state(cfa)[6] is flow and pickled_state(cfa)[12] == []
    assert [r.entry for r in block_fields(block)["stats"]] == [c]


def class_statement(name_entry, *stats, doc=None, bases=None):
    target = NameNode(name_entry)
    return PyClassDefNode(target=target, classobj=ConstNode(), scope=Scope("C"), body=body(*stats), doc_node=doc,
                          bases=bases)


def test_class_statement_blocks(R):
    cls, b, x, doc_entry = Entry("C"), Entry("b", is_arg=True), Entry("x"), Entry("__doc__", is_pyclass_attr=True)
    doc = NameNode(doc_entry)
    node = class_statement(cls, assign(x), doc=doc, bases=read(b))
    cfa, flow = analysis_in_function(R, Scope("f", cls, b, x))
    before = flow_fields(flow)["block"]
    assert cfa.visit_PyClassDefNode(node) is node
    # The bases are read, then the class name bound, in the block where the statement stands.
    assert [(type(r).__name__, r.entry) for r in block_fields(before)["stats"]] == [
        ("NameReference", b), ("NameAssignment", cls)]
    assert block_fields(before)["stats"][1].rhs is node.classobj
    (class_body,) = block_fields(before)["children"]
    stats = block_fields(class_body)["stats"]
    assert [r.entry for r in stats] == [doc_entry, x] and stats[0].rhs.type.name == "unspecified"
    after = flow_fields(flow)["block"]
    assert block_fields(after)["parents"] == {class_body}
    assert pickled_state(cfa)[5].name == "f" and pickled_state(cfa)[12] == []


def test_class_body_looks_names_up_in_the_class_scope(R, reports):
    class_x, outer_x = Entry("x", is_pyclass_attr=True), Entry("x")
    node = class_statement(Entry("C"), assign(class_x))
    node.body.stats[0].lhs = unnamed("x")
    node.scope = Scope("C", class_x)
    analyse(R, node, entries=[outer_x, node.target.entry])
    assert len(class_x.cf_assignments) == 1 and outer_x.cf_assignments == []


def test_class_binding_inside_try_makes_no_handler_edge(R):
    cfa, flow = analysis_in_function(R, Scope("f", Entry("C")))
    handler = flow.newblock()
    flow_fields(flow)["exceptions"].append(R.ExceptionDescr(handler))
    cfa.visit_PyClassDefNode(class_statement(Entry("C")))
    assert block_fields(handler)["parents"] == set()


def test_class_body_ending_in_raise(R, reports):
    cfa, flow = analysis_in_function(R, Scope("f", Entry("C")))
    cfa.visit_PyClassDefNode(class_statement(Entry("C"), RaiseStatNode()))
    after = flow_fields(flow)["block"]
    assert after is not None and block_fields(after)["parents"] == set()


def test_c_class_body(R, reports):
    q_outer, q_class, m_local = Entry("q"), Entry("q", is_local=False), Entry("t")
    class_scope = Scope("CC", q_class)
    method = function("m", assign(m_local), use(m_local))
    method.local_scope.entries["t"] = m_local
    plain, in_iterator = unnamed("q"), read(q_outer)
    # A name read in the class body resolves in the enclosing scope; an iterator evaluated in the class's scope
    # finds the graph that was current when the class body began.
    stats = [method, ExprStatNode(expr=plain), ExprStatNode(expr=iterator(in_iterator, class_scope))]
    node = CClassDefNode(scope=class_scope, body=body(*stats))
    analyse(R, assign(q_outer), node, entries=[q_outer])
    assert len(m_local.cf_assignments) == 1 and len(m_local.cf_references) == 1
    assert [r.node for r in q_outer.cf_references] == [plain, in_iterator]
    assert [m for m in messages(reports) if "before assignment" in m] == []


def test_address_of_a_name_counts_as_assigned(R, reports):
    x = Entry("x")
    taken, later = NameNode(x), read(x, line=7)
    analyse(R, ExprStatNode(expr=AmpersandNode(operand=taken)), ExprStatNode(expr=later), entries=[x])
    assert "local variable 'x' referenced before assignment" not in messages(reports)
    assert [r.node for r in x.cf_references] == [taken, later] and later.cf_maybe_null is False
    # The placeholder value counts as an assignment but is no value of the name's.
    assert x.cf_assignments == [] and list(later.cf_state) == []


def test_address_of_an_attribute_assigns_nothing(R, reports):
    o = Entry("o", is_arg=True)
    analyse(R, ExprStatNode(expr=AmpersandNode(operand=AttributeNode(obj=read(o)))), entries=[o])
    assert o.cf_assignments == [] and len(o.cf_references) == 1


def test_async_iterator_is_a_scoped_iterator_too(R, reports):
    c = Entry("c", is_arg=True)
    sequence = read(c)
    analyse(R, ExprStatNode(expr=Sarkelin.AsyncIteratorNode(None, sequence=sequence, expr_scope=None)), entries=[c])
    assert [r.node for r in c.cf_references] == [sequence]
