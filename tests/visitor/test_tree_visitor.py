"""TreeVisitor: handler choice along the class order, the access path, child selection and interception."""

import pytest

from Tarnis.Compiler import Vostrane
from visitor_nodes import Leaf, Node, Pair, Root, Seq, pos


class Recorder:
    """Mixin: records (class name, access path) at every node and recurses."""

    def visit_Node(self, node):
        self.seen.append((type(node).__name__, list(self.access_path)))
        return self.visitchildren(node)


@pytest.fixture
def recorder(V):
    class R(Recorder, V.TreeVisitor):
        def __init__(self):
            super().__init__()
            self.seen = []

    return R()


def test_worked_example_access_paths_and_result(recorder):
    head, b0, b1 = Leaf(pos(2)), Leaf(pos(3)), Leaf(pos(4))
    root = Root(pos(1), head=head, body=[b0, b1])
    result = recorder.visit(root)
    assert recorder.seen == [
        ("Root", []),
        ("Leaf", [(root, "head", None)]),
        ("Leaf", [(root, "body", 0)]),
        ("Leaf", [(root, "body", 1)]),
    ]
    assert result == {"head": {}, "body": [{}, {}]}
    assert recorder.access_path == []


def test_none_child_has_no_key_and_empty_list_keeps_key(V):
    class Returning(V.TreeVisitor):
        def visit_Leaf(self, node):
            return None

    root = Root(pos(1), head=None, body=[Leaf(), Leaf()])
    assert Returning().visitchildren(root) == {"body": [None, None]}
    assert Returning().visitchildren(Root(pos(1), head=None, body=[])) == {"body": []}
    assert Returning().visitchildren(None) is None


@pytest.mark.parametrize(
    "attrs, exclude, visited",
    [
        (["right", "left"], None, ["left", "right"]),  # child_attrs order, not attrs order
        (["left"], None, ["left"]),
        (None, ("left",), ["right"]),
        (["left", "right"], ["left"], ["right"]),  # exclude wins
        ({"right"}, None, ["right"]),
    ],
)
def test_attrs_and_exclude(V, attrs, exclude, visited):
    order = []

    class Names(V.TreeVisitor):
        def visit_Leaf(self, node):
            order.append(self.access_path[-1][1])

    Names().visitchildren(Pair(pos(1), left=Leaf(), right=Leaf()), attrs, exclude)
    assert order == visited


def test_handler_choice_along_mro_and_caching(V):
    calls = []

    class Base(Node):
        pass

    class Mid(Base):
        pass

    class Low(Mid):
        pass

    class Vis(V.TreeVisitor):
        def visit_Base(self, node):
            calls.append("Base")

        def visit_Mid(self, node):
            calls.append("Mid")

    v = Vis()
    v.visit(Low())
    v.visit(Base())
    assert calls == ["Mid", "Base"]
    # A handler set to None is passed over; the choice is cached per exact class.
    v2 = Vis()
    v2.visit_Mid = None
    v2.visit(Low())
    v2.visit_Mid = lambda node: calls.append("late")
    v2.visit(Low())
    assert calls[-2:] == ["Base", "Base"]
    v2.visit(Mid())  # a class of its own gets its own search
    assert calls[-1] == "late"


def test_visitors_of_other_classes_in_turn_keep_their_own_handlers(V):
    """Many node classes visited by visitors with different handlers for them, in turn and again: each visitor's
    own choice every time."""
    classes = [type(f"Kind{i}", (Node,), {}) for i in range(40)]
    calls = []

    def visitor_class(tag):
        def visit_Node(self, node):
            calls.append((tag, type(node).__name__))

        return type(f"Vis{tag}", (V.TreeVisitor,), {"visit_Node": visit_Node})

    visitors = [visitor_class(tag)() for tag in "ab"]
    expected = []
    for _ in range(3):
        for cls in classes:
            for v, tag in zip(visitors, "ab"):
                v.visit(cls())
                expected.append((tag, cls.__name__))
    assert calls == expected


def test_unhandled_class_prints_diagnostics_and_is_searched_again(V, capsys, intercept_off):
    class Picky(V.TreeVisitor):
        def visit_Pair(self, node):
            return self.visitchildren(node)

    v = Picky()
    leaf = Leaf(pos(7))
    parent = Pair(pos(3), left=leaf)
    with pytest.raises(RuntimeError) as info:
        v.visit(parent)
    assert str(info.value) == f"Visitor {v!r} does not accept object: {leaf}"
    out = capsys.readouterr().out.splitlines()
    assert out[0] == f"{type(v)} {Leaf}"
    assert out[1] == repr([(parent, "left", None)])
    assert out[2] == repr(pos(3))
    assert out[3] == repr(parent.__dict__)
    assert v.access_path == [(parent, "left", None)]  # left in place after the failure
    v.access_path = []
    with pytest.raises(RuntimeError):
        v.visit(leaf)  # nothing was cached: the search and its diagnostics run again
    assert capsys.readouterr().out.splitlines() == [f"{type(v)} {Leaf}"]


def test_list_walked_in_place_sees_appended_and_survives_removal(V):
    seen = []
    extra = Leaf()

    class Grower(V.TreeVisitor):
        def visit_Leaf(self, node):
            seen.append(node)
            if node is first:
                owner.items.append(extra)
            if node is extra:
                owner.items.clear()  # the list shrinks under the walk
            return node

    first, second = Leaf(), Leaf()
    owner = Seq(pos(1), items=[first, second])
    result = Grower().visitchildren(owner)
    assert seen == [first, second, extra]
    assert result == {"items": [first, second, extra]}


def test_handler_may_drop_the_last_reference_of_the_node_it_visits(V):
    class Dropper(V.TreeVisitor):
        def visit_Leaf(self, node):
            owner.items[:] = []
            del node
            return "done"

    owner = Seq(pos(1), items=[Leaf(), Leaf()])
    assert Dropper().visitchildren(owner) == {"items": ["done"]}


@pytest.mark.skipif(not __debug__, reason="assertions are off under -O")
def test_single_child_result_list_is_an_assertion(V, intercept_off):
    class Lister(V.TreeVisitor):
        def visit_Leaf(self, node):
            return [node]

    root = Pair(pos(1), left=Leaf())
    with pytest.raises(AssertionError) as info:
        Lister().visitchildren(root)
    assert str(info.value) == f"Cannot insert list here: left in {root!r}"


class TestOverrides:
    def test_table_slot5_finds_python_visitchildren_with_three_arguments(self, V):
        received = []

        class Own(V.EnvTransform):
            def visitchildren(self, parent, attrs=None, exclude=None):
                received.append((parent, attrs, exclude))

        # EnvTransform.visit_func_outer_attrs calls slot 5 through the table without the skip flag.
        node = type("FuncDefNode", (Node,), {"outer_attrs": ["decorators"], "child_attrs": []})()
        Own(None).visit_func_outer_attrs(node)
        assert received == [(node, ["decorators"], None)]

    def test_tree_visitor_visitchildren_called_explicitly_runs_its_own_body(self, V):
        class T(V.VisitorTransform):
            def visit_Leaf(self, node):
                return None

        pair = Pair(pos(1), left=Leaf())
        assert V.TreeVisitor.visitchildren(T(), pair) == {"left": None}
        assert pair.left is not None  # no write-back


class TestInterception:
    @pytest.fixture
    def failing(self, V):
        def make(exc):
            class Failing(V.TreeVisitor):
                def visit_Node(self, node):
                    return self.visitchildren(node)

                def visit_Leaf(self, node):
                    raise exc

            return Failing()

        return make

    @pytest.mark.parametrize(
        "exc", [Vostrane.CompileError(None, "bad"), Vostrane.AbortError("stop"), KeyboardInterrupt(), SystemExit(3)]
    )
    def test_passes_unchanged(self, failing, exc):
        with pytest.raises(type(exc)) as info:
            failing(exc).visit(Pair(pos(1), left=Leaf()))
        assert info.value is exc

    @pytest.mark.parametrize("exc", [ValueError("v"), KeyError("k")])
    def test_other_exceptions_become_a_crash(self, failing, exc):
        with pytest.raises(Vostrane.CompilerCrash) as info:
            failing(exc).visit(Pair(pos(1), left=Leaf(pos(5))))
        assert info.value.cause is exc
        assert info.value.context == "Failing"

    def test_switch_is_read_at_each_failure(self, failing, monkeypatch):
        from Tarnis.Compiler import Pellorin

        v = failing(ValueError("x"))
        monkeypatch.setattr(Pellorin, "debug_no_exception_intercept", True)
        with pytest.raises(ValueError):
            v.visit(Pair(pos(1), left=Leaf()))
        assert len(v.access_path) == 1
        v.access_path = []
        monkeypatch.setattr(Pellorin, "debug_no_exception_intercept", False)
        with pytest.raises(Vostrane.CompilerCrash):
            v.visit(Pair(pos(1), left=Leaf()))

    def test_crash_not_a_compile_error_is_wrapped_at_every_level(self, failing, crash_outside_compile_error):
        inner = ValueError("deep")
        with pytest.raises(Vostrane.CompilerCrashOutsideCompileError) as info:
            failing(inner).visit(Pair(pos(1), left=Pair(pos(2), left=Leaf(pos(3)))))
        levels = 0
        crash = info.value
        while isinstance(crash, Vostrane.CompilerCrashOutsideCompileError):
            crash, levels = crash.cause, levels + 1
        assert crash is inner and levels == 3

    def test_exc_info_inside_slot6_sees_the_failing_frames(self, V):
        class Catcher(V.TreeVisitor):
            def visit_Leaf(self, node):
                raise ValueError("x")

            def _find_node_path(self, stacktrace):
                self.names = []
                tb = stacktrace
                while tb is not None:
                    self.names.append(tb.tb_frame.f_code.co_name)
                    tb = tb.tb_next
                return stacktrace, []

        c = Catcher()
        with pytest.raises(Vostrane.CompilerCrash):
            c.visit(Leaf())
        assert "visit_Leaf" in c.names


class TestFields:
    def test_access_path_accepts_list_or_none_only(self, V):
        v = V.TreeVisitor()
        lst = []
        v.access_path = lst
        assert v.access_path is lst
        with pytest.raises(TypeError, match=r"^Expected list, got tuple$"):
            v.access_path = ()
        del v.access_path
        assert v.access_path is None
        v.access_path = None

    def test_init_takes_no_arguments(self, V):
        with pytest.raises(TypeError):
            V.TreeVisitor(1)
        with pytest.raises(TypeError):
            V.TreeVisitor(x=1)

    def test_subclass_init_skipping_the_base_fails_cleanly(self, V):
        class NoInit(V.TreeVisitor):
            def __init__(self):
                pass

            def visit_Leaf(self, node):
                return node

        v = NoInit()
        assert v.access_path is None
        with pytest.raises(TypeError, match="not subscriptable|not iterable"):
            v.visit(Leaf())

    def test_gc_clears_fields(self, V):
        import gc

        class Cyclic(V.TreeVisitor):
            def visit_Leaf(self, node):
                return node

        v = Cyclic()
        v.visit(Leaf())  # the dispatch table now holds a bound method of v: a cycle
        import weakref

        ref = weakref.ref(v)
        del v
        gc.collect()
        assert ref() is None


@pytest.mark.parametrize(
    "child_attrs, error",
    [(None, TypeError), (5, TypeError), ([1], TypeError), (["missing"], AttributeError), ([["left"]], TypeError)],
)
def test_odd_child_attrs_raise_the_interpreter_error(V, child_attrs, error):
    node = Pair(pos(1), left=Leaf())
    node.child_attrs = child_attrs
    with pytest.raises(error):
        V.TreeVisitor().visitchildren(node)


def test_child_attrs_by_iteration(V):
    class Names(V.TreeVisitor):
        def visit_Leaf(self, node):
            return "x"

    node = Pair(pos(1), left=Leaf(), right=Leaf())
    node.child_attrs = (name for name in ["right", "left"])
    assert list(Names().visitchildren(node)) == ["right", "left"]
