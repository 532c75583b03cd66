"""Pickled state of the ten flow types: reduction forms, checksums, item kinds and refusals."""

import copy
import hashlib
import pickle

import pytest
from flow_reference import Entry, NameNode, Source, block_fields, flow_fields, pickled_state

LAYOUTS = {
    "ControlBlock": "bounded children gen i_gen i_input i_kill i_output i_state parents positions stats",
    "ExitBlock": "bounded children gen i_gen i_input i_kill i_output i_state parents positions stats",
    "NameAssignment": "assignment_type bit entry inferred_type is_arg is_deletion lhs pos refs rhs rhs_scope",
    "AssignmentList": "bit mask stats",
    "LoopDescr": "exceptions loop_block next_block",
    "ExceptionDescr": "entry_point finally_enter finally_exit",
    "ControlFlow": "assmts block blocks entries entry_point exceptions exit_point in_try_block loops",
    "Uninitialized": "",
    "Unknown": "",
    "MessageCollection": "messages",
}


def checksums(names):
    text = names.encode("utf-8")
    return [int(getattr(hashlib, algo)(text).hexdigest()[:7], 16) for algo in ("sha256", "sha1", "md5")]


def unpickler(R, name):
    return getattr(R, f"__ovx_unpickle_{name}")


def instances(R):
    x = Entry("x")
    return {
        "ControlBlock": R.ControlBlock(),
        "ExitBlock": R.ExitBlock(),
        "NameAssignment": R.NameAssignment(NameNode(), NameNode(), x),
        "AssignmentList": R.AssignmentList(),
        "LoopDescr": R.LoopDescr(R.ControlBlock(), None),
        "ExceptionDescr": R.ExceptionDescr(R.ControlBlock(), R.ExitBlock()),
        "ControlFlow": R.ControlFlow(),
        "Uninitialized": R.Uninitialized(),
        "Unknown": R.Unknown(),
        "MessageCollection": R.MessageCollection(),
    }


@pytest.mark.parametrize("name", LAYOUTS)
def test_checksums_accepted_and_written(R, name):
    sums = checksums(LAYOUTS[name])
    obj = instances(R)[name]
    reduced = obj.__reduce_tarnis__()
    assert reduced[0] is unpickler(R, name) and reduced[1][1] == sums[0]
    assert len(pickled_state(obj)) == len(LAYOUTS[name].split())
    for s in sums:
        rebuilt = unpickler(R, name)(type(obj), s, pickled_state(obj))
        assert type(rebuilt) is type(obj) and rebuilt is not obj


@pytest.mark.parametrize("name", LAYOUTS)
def test_every_protocol_and_deepcopy(R, name):
    obj = instances(R)[name]
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(obj, proto))
        assert type(back) is type(obj) and len(pickled_state(back)) == len(pickled_state(obj))
    assert type(copy.deepcopy(obj)) is type(obj)


def test_forms(R):
    raw = R.ControlFlow.__new__(R.ControlFlow)
    assert raw.__reduce__() == (R.__ovx_unpickle_ControlFlow, (R.ControlFlow, 0xc9527a2, (None,) * 7 + (0, None)))
    assert len(R.ControlFlow().__reduce__()) == 3
    u = R.Uninitialized()
    assert u.__reduce__() == (R.__ovx_unpickle_Uninitialized, (R.Uninitialized, 0xe3b0c44, ()))
    assert type(pickle.loads(pickle.dumps(u))) is R.Uninitialized
    assert R.__ovx_unpickle_AssignmentList(R.AssignmentList, 0x9a2d7cf, None).__reduce__()[1][2] == (None,) * 3


def test_subclass_with_dictionary(R):
    class Tagged(R.NameAssignment):
        pass

    globals()["Tagged"] = Tagged
    Tagged.__qualname__ = "Tagged"
    t = Tagged(NameNode(line=4), NameNode(), Entry("x"))
    assert len(pickled_state(t)) == 11 and len(t.__reduce__()) == 3
    t.note = "kept"
    state = pickled_state(t)
    assert len(state) == 12 and state[-1] == {"note": "kept"}
    for proto in (0, 2, 5):
        back = pickle.loads(pickle.dumps(t, proto))
        assert type(back) is Tagged and back.note == "kept" and back.lhs.pos[1] == 4 and back.entry.name == "x"


def test_graph_round_trip_gives_the_same_checks(R, check, builder):
    x = Entry("x")
    g = builder(x)
    g.flow.nextblock()
    g.read(x)
    g.assign(x)
    g.assign(x)
    flow = g.close()
    copied = pickle.loads(pickle.dumps(flow, 4))
    assert len(copied.blocks) == len(flow.blocks)
    first = check(flow)
    second = check(copied)
    strip = lambda rs: [(k, p[1], t) for k, p, t, *_ in rs]  # noqa: E731
    assert strip(first) == strip(second) and len(first) == 3


@pytest.mark.parametrize("checksum, shown", [(1, "0x1"), (-1, "0xffffffff")])
def test_foreign_checksums(R, checksum, shown):
    with pytest.raises(pickle.PickleError) as info:
        R.__ovx_unpickle_AssignmentList(R.AssignmentList, checksum, None)
    assert str(info.value) == f"Incompatible checksums ({shown} vs (0x9a2d7cf, 0xb1e68e4, 0x39670e9) = (bit, mask, stats))"


def test_rebuild_refusals(R):
    f = R.__ovx_unpickle_AssignmentList
    with pytest.raises(TypeError, match=r"Argument '__ovx_state' has incorrect type \(expected tuple, got list\)"):
        f(R.AssignmentList, 12345, [])
    with pytest.raises(OverflowError):
        f(R.AssignmentList, 2**40, None)
    with pytest.raises(TypeError, match="an integer is required"):
        f(R.AssignmentList, "1", None)
    with pytest.raises(TypeError):
        f(R.ControlBlock, 0x9a2d7cf, None)
    with pytest.raises(TypeError):
        f(R.AssignmentList, 0x9a2d7cf)
    obj = f(__ovx_type=R.AssignmentList, __ovx_checksum=0xb1e68e4, __ovx_state=None)
    assert pickled_state(obj) == (None, None, None)


def test_partial_and_extra_state(R):
    al = R.AssignmentList()
    with pytest.raises(IndexError):
        al.__setstate__((1, 2))
    assert pickled_state(al)[:2] == (1, 2)
    al.__setstate__((3, 4, [], None))
    al.__setstate__((3, 4, [], {}))
    with pytest.raises(AttributeError):
        al.__setstate__((5, 6, [7], {"x": 1}))
    assert pickled_state(al) == (5, 6, [7])


def test_item_kinds(R):
    b = R.ControlBlock()
    state = list(pickled_state(b))
    for value, stored in ((True, 1), (2.5, 2), (None, None)):
        state[3] = value
        b.__setstate__(tuple(state))
        assert block_fields(b)["i_gen"] == stored and type(block_fields(b)["i_gen"]) is type(stored)
    state[3] = "7"
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        b.__setstate__(tuple(state))
    state[3] = 0

    class Sublist(list):
        pass

    state[10] = Sublist()
    with pytest.raises(TypeError, match="^Expected list, got Sublist$"):
        b.__setstate__(tuple(state))

    flow = R.ControlFlow()
    fs = list(pickled_state(flow))
    fs[6] = R.ControlBlock()
    with pytest.raises(TypeError, match="^Cannot convert Tarnis.Compiler.Riverine.ControlBlock to "
                                        "Tarnis.Compiler.Riverine.ExitBlock$"):
        flow.__setstate__(tuple(fs))
    fs[6] = R.ExitBlock()
    fs[4] = R.ExitBlock()
    fs[7] = True
    flow.__setstate__(tuple(fs))
    assert flow_fields(flow)["in_try_block"] == 1 and type(flow_fields(flow)["entry_point"]) is R.ExitBlock
    for bad, error in ((None, TypeError), (2**63, OverflowError)):
        fs[7] = bad
        with pytest.raises(error):
            flow.__setstate__(tuple(fs))
    with pytest.raises(TypeError, match="not None"):
        flow.__setstate_tarnis__(None)
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        flow.__setstate_tarnis__([])


def test_message_collection_round_trip(R, reports):
    mc = R.MessageCollection()
    mc.warning((Source("m.ovx"), 1, 0), "kept")
    back = pickle.loads(pickle.dumps(mc))
    back.report()
    assert [r[2] for r in reports] == ["kept"]
