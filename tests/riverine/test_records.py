"""Assignment and reference records, TypedExprNode, AssignmentList and the loop and try descriptors."""

import pytest
from flow_reference import Entry, NameNode, Scope, pickled_state

from Tarnis.Compiler import Kandrel


def test_fresh_assignment_fields(R):
    lhs, rhs, e = NameNode(line=3, col=4), NameNode(), Entry("x")
    a = R.NameAssignment(lhs, rhs, e)
    assert (a.lhs, a.rhs, a.entry, a.pos) == (lhs, rhs, e, lhs.pos)
    assert a.bit is None and a.inferred_type is None and a.rhs_scope is None
    assert a.refs == set() and a.is_arg is False and a.is_deletion is False
    assert a.assignment_type is R.AssignmentType.Other
    assert lhs.cf_state == set()


def test_existing_cf_state_is_kept(R):
    lhs = NameNode(cf_state={"already"})
    state = lhs.cf_state
    R.NameAssignment(lhs, NameNode(), Entry("x"))
    assert lhs.cf_state is state and state == {"already"}


def test_keywords_and_kinds(R):
    e = Entry("x")
    a = R.NameAssignment(lhs=NameNode(), rhs=NameNode(), entry=e, rhs_scope="s",
                         assignment_type=R.AssignmentType.Parallel)
    assert a.rhs_scope == "s" and a.assignment_type == 1
    arg = R.Argument(NameNode(), NameNode(), e)
    assert arg.is_arg and not arg.is_deletion
    target = NameNode()
    d = R.NameDeletion(target, e)
    assert d.is_deletion and d.rhs is target and d.lhs is target
    assert repr(arg).startswith("Argument(entry=") and repr(arg) == f"Argument(entry={e!r})"
    assert repr(a) == f"NameAssignment(entry={e!r})"
    ref = R.NameReference(NameNode(line=9), e)
    assert repr(ref) == f"NameReference(entry={e!r})" and ref.pos == (ref.node.pos)
    assert ref.node.cf_state == set()


def test_attribute_rules(R):
    a = R.NameAssignment(NameNode(), NameNode(), Entry("x"))
    a.bit = 3.0
    assert a.bit == 3 and type(a.bit) is int
    a.bit = True
    assert a.bit == 1 and type(a.bit) is int
    with pytest.raises(TypeError, match="int"):
        a.bit = "4"
    del a.bit
    assert a.bit is None
    with pytest.raises(NotImplementedError, match="__del__"):
        del a.is_arg
    a.is_deletion = [1]
    assert a.is_deletion is True
    a.inferred_type = "t"
    del a.inferred_type
    assert a.inferred_type is None
    for name in ("lhs", "rhs", "entry", "pos", "refs", "rhs_scope", "assignment_type", "type"):
        with pytest.raises(AttributeError):
            setattr(a, name, None)


def test_infer_type_scope_and_type(R):
    node_scope, rhs_scope = Scope("entry"), Scope("rhs")
    value = NameNode()
    value.value_type = Kandrel.c_int_type
    e = Entry("x", scope=node_scope, type=Kandrel.unspecified_type)
    a = R.NameAssignment(NameNode(), value, e, rhs_scope=0)
    assert a.type is None
    assert a.infer_type() is Kandrel.c_int_type and value.inferred_in is node_scope
    assert a.type is Kandrel.c_int_type and a.inferred_type is Kandrel.c_int_type
    b = R.NameAssignment(NameNode(), value, e, rhs_scope=rhs_scope)
    assert b.type_dependencies() == ("deps", rhs_scope)
    typed = Entry("y", type=Kandrel.c_int_type)
    assert R.NameAssignment(NameNode(), value, typed).type is Kandrel.c_int_type


@pytest.mark.parametrize("value_type, expected, stored", [
    (Kandrel.CType("cint"), Kandrel.py_object_type, None),
    (Kandrel.CType("opaque", coercible=False), "self", "self"),
    (Kandrel.py_object_type, "self", "self"),
])
def test_deletion_infer_type(R, value_type, expected, stored):
    target = NameNode()
    target.value_type = value_type
    d = R.NameDeletion(target, Entry("x"))
    expected = value_type if expected == "self" else expected
    assert d.infer_type() is expected
    assert d.inferred_type is (value_type if stored == "self" else None)


def test_static_assignment(R):
    obj = R.StaticAssignment(Entry("o", line=5))
    assert obj.lhs is obj.rhs and obj.lhs.cf_state == set() and obj.lhs.pos == (obj.entry.pos)
    assert obj.lhs.may_be_none() is True
    c = R.StaticAssignment(Entry("c", type=Kandrel.c_int_type))
    assert c.lhs.may_be_none() is False and c.lhs.type is Kandrel.c_int_type
    assert c.infer_type() is Kandrel.c_int_type and c.inferred_type is None
    assert c.type_dependencies() == ()
    assert R.StaticAssignment.__doc__ == "Initialised at declaration time, e.g. stack allocation."


def test_assignment_list_and_descriptors(R):
    with pytest.raises(TypeError):
        R.AssignmentList(1)
    with pytest.raises(TypeError):
        R.AssignmentList(x=1)
    assert pickled_state(R.AssignmentList()) == (None, None, [])
    b = R.ControlBlock()
    loop = R.LoopDescr(None, None)
    assert pickled_state(loop) == ([], None, None)
    assert pickled_state(R.LoopDescr(b, R.ExitBlock()))[2] is b
    exc = R.ExceptionDescr(b)
    assert pickled_state(exc) == (b, None, None)
    assert R.ExceptionDescr.__doc__.splitlines()[0] == "Exception handling helper."
    assert R.ExceptionDescr.__doc__.endswith("exit point\n    ")


@pytest.mark.parametrize("make", [
    lambda R: R.LoopDescr(1, None),
    lambda R: R.LoopDescr(None, "block"),
    lambda R: R.ExceptionDescr(R.ControlBlock(), finally_exit=object()),
    lambda R: R.LoopDescr(None),
])
def test_descriptor_refusals(R, make):
    with pytest.raises(TypeError):
        make(R)


def test_collector_clears_and_cycles(R):
    import gc
    import weakref

    a = R.NameAssignment(NameNode(), NameNode(), Entry("x"))
    ref = R.NameReference(NameNode(), a.entry)
    a.refs.add(ref)
    ref.node.cf_state.add(a)
    probe = weakref.ref(ref)
    del a, ref
    gc.collect()
    assert probe() is None
