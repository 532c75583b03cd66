# Ropewalk: ordering of insertion points, commit and reset, markers, fields and bad trees.
import doctest
import gc
import io
import re

import pytest

import Tarnis.Ropewalk as ropewalk_module
from Tarnis.Ropewalk import Ropewalk

NODE = "Tarnis.Ropewalk.Ropewalk"


def lines(node):
    return node.getvalue().splitlines()


def test_documentation_example():
    a = Ropewalk()
    a.write("first\n")
    b = a.insertion_point()
    a.write("third\n")
    b.write("second\n")
    assert lines(a) == ["first", "second", "third"]
    c = b.insertion_point()
    d = c.insertion_point()
    d.write("alpha\n")
    b.write("gamma\n")
    c.write("beta\n")
    assert lines(b) == ["second", "alpha", "beta", "gamma"]
    i = Ropewalk()
    d.insert(i)
    i.write("inserted\n")
    out = io.StringIO()
    a.copyto(out)
    assert out.getvalue().splitlines() == ["first", "second", "alpha", "inserted", "beta", "gamma", "third"]
    assert a.getvalue() == out.getvalue()


def test_module_documentation_runs():
    parser = doctest.DocTestParser()
    test = parser.get_doctest(ropewalk_module.__doc__, {"Ropewalk": Ropewalk, "StringIO": io.StringIO},
                              "Tarnis.Ropewalk", None, 0)
    assert test.examples
    runner = doctest.DocTestRunner()
    runner.run(test)
    assert runner.failures == 0


def test_insertion_point_on_empty_stream_adds_one_child():
    a = Ropewalk()
    b = a.insertion_point()
    assert a.prepended_children == [b]
    a.write("x")
    c = a.insertion_point()
    assert len(a.prepended_children) == 3 and a.prepended_children[2] is c
    assert a.prepended_children[1].getvalue() == "x"


def test_commit_moves_text_and_marker_list_to_a_child():
    a = Ropewalk()
    stream_before = a.stream
    a.write("one\n")
    markers = a.markers
    markers.append(("src", 1))
    a.commit()
    child = a.prepended_children[-1]
    assert child.markers is markers
    assert child.stream is stream_before
    assert a.markers == [] and a.markers is not markers
    assert a.stream is not stream_before and a.write == a.stream.write
    assert a.getvalue() == "one\n"
    a.commit()  # nothing written since: no new child
    assert len(a.prepended_children) == 1


def test_empty():
    a = Ropewalk()
    assert a.empty() is True
    a.write("x")
    assert a.empty() is False
    a.reset()
    assert a.empty() is True
    a.insertion_point()
    a.insertion_point()
    assert a.empty() is True
    a.prepended_children[0].write("y")
    assert a.empty() is False


def test_reset_replaces_a_caller_stream():
    own = io.StringIO()
    a = Ropewalk(own)
    a.write("x")
    assert own.getvalue() == "x"
    a.insertion_point()
    a.markers.append(1)
    a.reset()
    assert a.stream is not own and isinstance(a.stream, io.StringIO)
    assert (a.prepended_children, a.markers, a.getvalue()) == ([], [], "")


def test_allmarkers_and_new_node_results():
    a = Ropewalk()
    got = a.allmarkers()
    assert got == [] and got is not a.markers
    assert a.getvalue() == ""

    class Target:
        calls = 0

        def write(self, text):
            Target.calls += 1

    a.copyto(Target())
    assert Target.calls == 0

    a.markers.append("m1")
    a.write("1\n")
    b = a.insertion_point()
    b.markers.append("m2")
    a.markers.append("m3")
    assert a.allmarkers() == ["m1", "m2", "m3"]
    # markers move only together with text: without a write they stay behind the children
    c = Ropewalk()
    c.markers.append("own")
    c.insertion_point().markers.append("child")
    assert c.allmarkers() == ["child", "own"]


def test_init_arguments():
    s = io.StringIO()
    a = Ropewalk(stream=s)
    assert a.stream is s and a.write == s.write
    with pytest.raises(TypeError):
        Ropewalk(s, s)
    a.write("x")
    a.__init__()  # re-initialises a live node
    assert a.getvalue() == "" and a.stream is not s


@pytest.mark.parametrize("field", ["prepended_children", "markers"])
def test_list_fields_accept_exact_lists_or_none(field):
    a = Ropewalk()
    old = getattr(a, field)

    class MyList(list):
        pass

    for bad in ((), MyList(), "x", 0):
        with pytest.raises(TypeError, match=f"^Expected list, got {type(bad).__name__}$"):
            setattr(a, field, bad)
        assert getattr(a, field) is old
    setattr(a, field, None)
    assert getattr(a, field) is None
    new = []
    setattr(a, field, new)
    assert getattr(a, field) is new


@pytest.mark.parametrize("field", ["prepended_children", "stream", "write", "markers"])
def test_deleting_a_field_stores_none(field):
    a = Ropewalk()
    delattr(a, field)
    assert getattr(a, field) is None


def test_stream_and_write_accept_anything():
    a = Ropewalk()
    a.stream = 5
    a.write = "w"
    assert (a.stream, a.write) == (5, "w")


def test_type_is_final_and_module_surface():
    with pytest.raises(TypeError):
        type("Sub", (Ropewalk,), {})
    assert Ropewalk.__doc__ == "\n    See module docs.\n    "
    assert Ropewalk.__module__ == "Tarnis.Ropewalk" and Ropewalk.__qualname__ == "Ropewalk"
    assert not hasattr(ropewalk_module, "StringIO")
    methods = [k for k in Ropewalk.__dict__ if k in
               ("empty", "getvalue", "copyto", "commit", "reset", "insert", "insertion_point", "allmarkers")]
    assert methods == ["empty", "getvalue", "copyto", "commit", "reset", "insert", "insertion_point", "allmarkers"]
    assert not hasattr(Ropewalk, "_collect_in")


def test_none_children():
    a = Ropewalk()
    a.prepended_children = None
    assert a.empty() is True
    for call in (a.getvalue, a.allmarkers, lambda: a.copyto(io.StringIO())):
        with pytest.raises(TypeError, match="^'NoneType' object is not iterable$"):
            call()
    a.commit()  # nothing to save: no append needed
    for call in (a.insertion_point, lambda: a.insert(Ropewalk())):
        with pytest.raises(AttributeError, match="^'NoneType' object has no attribute 'append'$"):
            call()
    a.write("x")
    with pytest.raises(AttributeError, match="'append'"):
        a.commit()


def test_none_markers():
    a = Ropewalk()
    a.markers = None
    with pytest.raises(TypeError, match="concatenate"):
        a.allmarkers()


@pytest.mark.parametrize("child", [5, None, "text", io.StringIO()])
def test_children_that_are_not_nodes(child):
    a = Ropewalk()
    a.insert(child)
    message = f"^Cannot convert {re.escape(type(child).__qualname__ if type(child).__module__ == 'builtins' else type(child).__module__ + '.' + type(child).__qualname__)} to {NODE}$"
    for call in (a.getvalue, a.empty, a.allmarkers, lambda: a.copyto(io.StringIO())):
        with pytest.raises(TypeError, match=message):
            call()


def make_cycle(kind, text):
    a = Ropewalk()
    if text:
        a.write("a")
    if kind == "self":
        a.insert(a)
    elif kind == "pair":
        b = Ropewalk()
        a.insert(b)
        b.insert(a)
    else:  # a node deep in the subtree gets the root inserted
        deep = a
        for _ in range(50):
            deep = deep.insertion_point()
        deep.insert(a)
    return a


@pytest.mark.parametrize("kind", ["self", "pair", "deep"])
@pytest.mark.parametrize("operation", ["getvalue", "copyto", "empty", "allmarkers"])
def test_cycles_raise_recursion_error(kind, operation):
    # empty stops at the first node with text, so its cycle holds none
    a = make_cycle(kind, text=operation != "empty")
    call = {"getvalue": a.getvalue, "copyto": lambda: a.copyto(io.StringIO()), "empty": a.empty,
            "allmarkers": a.allmarkers}[operation]
    with pytest.raises(RecursionError):
        call()
    # the interpreter is still usable afterwards
    assert Ropewalk().getvalue() == ""


def test_deep_acyclic_tree():
    root = Ropewalk()
    node = root
    for i in range(3000):
        node.write(f"{i}\n")
        node = node.insertion_point()
    assert root.getvalue().count("\n") == 3000


def test_shared_subtree_appears_twice():
    shared = Ropewalk()
    shared.write("s")
    a = Ropewalk()
    a.insert(shared)
    a.write("-")
    a.insert(shared)
    assert a.getvalue() == "s-s"


def test_stream_failures_propagate():
    class Broken(io.StringIO):
        def getvalue(self):
            raise OSError("broken stream")

    a = Ropewalk(Broken())
    with pytest.raises(OSError, match="broken stream"):
        a.getvalue()
    a = Ropewalk()
    a.write("x")

    class NoWrite:
        pass

    with pytest.raises(AttributeError):
        a.copyto(NoWrite())


def test_garbage_collection_of_cycles():
    collected = []

    class Stream(io.StringIO):
        def __del__(self):
            collected.append(True)

    a = Ropewalk(Stream())
    a.insert(a)
    a.markers.append(a)
    del a
    gc.collect()
    assert collected == [True]


def test_streams_that_change_the_tree_during_a_walk():
    a = Ropewalk()

    class Meddling(io.StringIO):
        def getvalue(self):
            a.reset()  # drops the children list being walked, and this stream's node
            gc.collect()
            return super().getvalue()

        def tell(self):
            a.reset()
            gc.collect()
            return super().tell()

    a.insert(Ropewalk(Meddling("x")))
    a.insert(Ropewalk(Meddling("y")))
    assert a.getvalue() == "xy"  # the walk goes on over the children it started with
    a.insert(Ropewalk(Meddling("x")))
    out = io.StringIO()
    a.copyto(out)
    assert out.getvalue() == "x" and a.prepended_children == []
    a.insert(Ropewalk(Meddling()))
    a.insert(Ropewalk())
    assert a.empty() is True
