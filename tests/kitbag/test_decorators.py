# Decorators and context managers: try_finally_contextmanager, set_dedup and add_metaclass.
import pytest


@pytest.fixture
def tracked(kb):
    events = []

    @kb.try_finally_contextmanager
    def manager(value, *, tail=None):
        """Docs of the generator function."""
        events.append("enter")
        yield value
        events.append("after")
        if tail is not None:
            raise tail

    return manager, events


def test_runs_code_after_the_yield(tracked, kb):
    manager, events = tracked
    assert manager.__name__ == "manager" and manager.__doc__ == "Docs of the generator function."
    assert manager.__wrapped__ is not None
    cm = manager(5)
    assert type(cm) is kb._TryFinallyGeneratorContextManager
    assert kb._TryFinallyGeneratorContextManager.__doc__ == (
        "\n    Fast, bare minimum @contextmanager, only for try-finally, not for exception handling.\n    ")
    with cm as value:
        assert value == 5 and events == ["enter"]
    assert events == ["enter", "after"]


def test_block_exception_is_not_seen_by_the_generator(tracked):
    manager, events = tracked
    with pytest.raises(KeyError):
        with manager(1):
            raise KeyError("block")
    assert events == ["enter", "after"]


@pytest.mark.parametrize("tail, raised", [(GeneratorExit(), None), (ValueError("v"), ValueError)])
def test_exceptions_after_the_yield(tracked, tail, raised):
    manager, _ = tracked
    if raised:
        with pytest.raises(raised):
            with manager(1, tail=tail):
                pass
    else:
        with manager(1, tail=tail):
            pass


def test_generator_shapes(kb):
    def twice():
        yield 1
        yield 2

    def never():
        return
        yield

    with kb.try_finally_contextmanager(twice)() as first:  # leaving stops at the second yield
        assert first == 1
    assert not hasattr(kb.try_finally_contextmanager(twice)(), "generator")
    with pytest.raises(StopIteration):
        with kb.try_finally_contextmanager(never)():
            pass
    with pytest.raises(TypeError, match="^list object is not an iterator$"):
        with kb.try_finally_contextmanager(lambda: [1])():
            pass
    with pytest.raises(TypeError):
        kb._TryFinallyGeneratorContextManager()
    direct = kb._TryFinallyGeneratorContextManager(gen=iter([1, 2]))
    assert direct.__enter__() == 1 and direct.__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        direct.__exit__(None, None)


def test_context_manager_type_can_be_subclassed(kb):
    class Loud(kb._TryFinallyGeneratorContextManager):
        pass

    with Loud(iter(["x", "y"])) as v:
        assert v == "x"


def test_set_dedup(kb):
    assert list(kb.set_dedup([1, 2, 1, 3, 2])) == [1, 2, 3]
    assert list(kb.set_dedup([1, 1.0, True])) == [1]
    assert list(kb.set_dedup([frozenset({1}), {1}])) == [frozenset({1})]  # the set is looked up frozen
    gen = kb.set_dedup([1, [2], 3])
    assert next(gen) == 1
    with pytest.raises(TypeError):
        next(gen)
    gen = kb.set_dedup([1])
    assert gen.__name__ == gen.__qualname__ == "set_dedup"
    with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
        gen.send(5)


def test_add_metaclass(kb):
    class Meta(type):
        pass

    class Slotted:
        __slots__ = "x"

    class Plain:
        attr = 1

    decorator = kb.add_metaclass(Meta)
    assert decorator.__qualname__ == "add_metaclass.<locals>.wrapper"
    new = decorator(Slotted)
    assert type(new) is Meta and new.__slots__ == "x" and type(new.__dict__["x"]).__name__ == "member_descriptor"
    new.x  # the member made again by the metaclass
    plain = decorator(Plain)
    assert type(plain) is Meta and plain.attr == 1 and plain.__name__ == "Plain"
    with pytest.raises(AttributeError):
        decorator(5)


def test_generator_that_rebinds_its_manager_while_it_runs(kb):
    def body():
        cm.__init__(iter(()))  # drops the manager's reference to this running generator
        yield "entered"

    cm = kb._TryFinallyGeneratorContextManager(body())
    assert cm.__enter__() == "entered"
    assert cm.__exit__(None, None, None) is None
