"""Match statements: the blocks of each case (pattern, bindings, guard, body), the no-match edge and the join."""

import pytest
from flow_reference import Entry, block_fields, flow_fields
from test_pass_assignments import NameNode
from test_pass_branches import analyse, assign, body, read, use
from test_pass_exits import ReturnStatNode
from test_pass_run import Scope, analysis_in_function, messages

from Tarnis.Compiler import Bexandor


def case(pattern=None, binds=None, guard=None, *stats):
    return Bexandor.MatchCaseNode(pattern=pattern or Bexandor.PatternNode(), target_assignments=binds, guard=guard,
                                  body=body(*stats))


def capture(entry):
    """`case x:`: the pattern holds the capture, the case's bindings assign it."""
    return Bexandor.MatchAndAssignPatternNode(target=NameNode(entry)), assign(entry)


def stats_of(block):
    return [(type(r).__name__, r.entry.name) for r in block_fields(block)["stats"]]


def children(block):
    return block_fields(block)["children"]


def parents(block):
    return block_fields(block)["parents"]


def only(blocks):
    (b,) = blocks
    return b


def run_match(R, node, *entries):
    cfa, flow = analysis_in_function(R, Scope("f", *entries))
    before = flow_fields(flow)["block"]
    assert cfa.visit_MatchNode(node) is node
    return before, flow


def test_two_cases_first_guarded(R):
    s, v, g, x, y = Entry("s", is_arg=True), Entry("v", is_arg=True), Entry("g", is_arg=True), Entry("x"), Entry("y")
    first_pattern, first_binds = capture(x)
    second_pattern = Bexandor.MatchValuePatternNode(value=read(v), as_targets=[NameNode(y)])
    node = Bexandor.MatchNode(subject=read(s), cases=[
        case(first_pattern, first_binds, read(g), assign(Entry("a"))),
        case(second_pattern, assign(y), None, assign(Entry("b"))),
    ])
    before, flow = run_match(R, node, s, v, g, x, y)
    assert stats_of(before) == [("NameReference", "s")]
    join = flow_fields(flow)["block"]
    c1, c2 = sorted(children(before) - {join}, key=lambda b: len(parents(b)))
    t1 = only(children(c1))
    assert stats_of(c1) == [] and stats_of(t1) == [("NameAssignment", "x")]
    g1 = only(children(t1))
    assert stats_of(g1) == [("NameReference", "g")]
    d1 = only(b for b in children(g1) if b is not c2)
    assert stats_of(d1) == [("NameAssignment", "a")]
    # The second case is tried from the subject's end and after the first guard failed.
    assert parents(c2) == {before, g1}
    assert stats_of(c2) == [("NameReference", "v")]                 # the value is read, the as-target is not
    t2 = only(children(c2))
    assert stats_of(t2) == [("NameAssignment", "y")]
    d2 = only(children(t2))
    assert parents(join) == {d1, d2, before}


def test_guard_on_the_last_case_leads_out(R):
    g = Entry("g", is_arg=True)
    node = Bexandor.MatchNode(subject=read(Entry("s", is_arg=True)), cases=[case(None, None, read(g), ReturnStatNode())])
    before, flow = run_match(R, node, g)
    case_block = only(children(before) - {flow_fields(flow)["block"]})
    guard_end = only(children(only(children(case_block))))
    join = flow_fields(flow)["block"]
    assert parents(join) == {guard_end, before}


def test_case_without_bindings_or_guard(R):
    node = Bexandor.MatchNode(subject=read(Entry("s", is_arg=True)), cases=[case(None, None, None, assign(Entry("a")))])
    before, flow = run_match(R, node)
    after_pattern = only(children(only(children(before) - {flow_fields(flow)["block"]})))
    assert stats_of(only(children(after_pattern))) == [("NameAssignment", "a")]


@pytest.mark.parametrize("bodies_return", [False, True])
def test_bound_in_every_case_is_still_maybe_after(R, reports, bodies_return):
    x = Entry("x")
    # The last pattern binds anything, yet the no-match edge stays.
    cases = [case(*capture(x), None, *([ReturnStatNode()] if bodies_return else [])) for _ in range(2)]
    after = use(x)
    analyse(R, Bexandor.MatchNode(subject=read(Entry("s", is_arg=True)), cases=cases), after, entries=[x])
    text = messages(reports)
    if bodies_return:
        assert "local variable 'x' referenced before assignment" in text   # only the no-match path reaches it
    else:
        assert "local variable 'x' might be referenced before assignment" in text


def test_captures_are_not_reads(R, reports):
    x, z, k = Entry("x"), Entry("z"), Entry("k", is_arg=True)
    pattern = Bexandor.MatchMappingPatternNode(keys=[read(k)], value_patterns=[], double_star_capture_target=NameNode(z),
                                               as_targets=[NameNode(x)])
    analyse(R, Bexandor.MatchNode(subject=read(Entry("s", is_arg=True)), cases=[case(pattern)]), entries=[x, z, k])
    assert x.cf_references == [] and z.cf_references == [] and len(k.cf_references) == 1


@pytest.mark.parametrize("substituted_returns", [False, True])
def test_substituted_case_first(R, substituted_returns):
    stats = [ReturnStatNode()] if substituted_returns else [assign(Entry("p"))]
    node = Bexandor.MatchNode(subject=read(Entry("s", is_arg=True)), cases=[
        Bexandor.SubstitutedMatchCaseNode(body=body(*stats)), case(None, None, None, assign(Entry("a")))])
    before, flow = run_match(R, node)
    substituted = only(children(before))
    join = flow_fields(flow)["block"]
    if substituted_returns:
        assert children(substituted) == {flow_fields(flow)["exit_point"]}
        # The later case hangs under no block, and no no-match edge is added.
        case_body = only(b for b in flow_fields(flow)["blocks"] if stats_of(b) == [("NameAssignment", "a")])
        case_block = only(parents(only(parents(case_body))))
        assert parents(case_block) == set() and parents(join) == {case_body}
    else:
        # The ordinary case is tried from the end of the substituted body, and the no-match edge leaves from there.
        ordinary = only(b for b in children(substituted) if b is not join)
        assert stats_of(substituted) == [("NameAssignment", "p")] and stats_of(ordinary) == []
        assert substituted in parents(join)
