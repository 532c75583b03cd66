"""Token actions: construction, perform through the C table (via a scanner), text forms, copying."""

import copy
import io

import pytest

from Tarnis.Varnol import Actions, Scanners
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Skellarn import Eol, Str





@pytest.mark.parametrize("make, text", [
    (lambda: Actions.Method("m"), "Method(m)"),
    (lambda: Actions.Method("m", **{}), "Method(m)"),
    (lambda: Actions.Method("m", b=2, a="x"), "Method(m, a='x', b=2)"),
    (lambda: Actions.Method(name="m", k=1), "Method(m, k=1)"),
    (lambda: Actions.Method(None), "Method(None)"),
    (lambda: Actions.Return(5), "Return(5)"),
    (lambda: Actions.Call(len), "Call(len)"),
    (lambda: Actions.Begin("S"), "Begin(S)"),
    (lambda: Actions.IGNORE, "IGNORE"),
    (lambda: Actions.TEXT, "TEXT"),
])
def test_text_forms(make, text):
    assert repr(make()) == text


def test_method_name_must_be_exactly_str():
    class S(str):
        pass

    with pytest.raises(TypeError, match="Expected str, got S"):
        Actions.Method(S("x"))
    with pytest.raises(TypeError):
        Actions.Method()
    m = Actions.Method("a")
    with pytest.raises(TypeError):
        m.__init__(3)
    assert repr(m) == "Method(a)"  # a failed re-initialisation keeps the fields


def test_constructor_argument_rules():
    assert type(Actions.Ignore(1, 2)) is Actions.Ignore
    for cls, kw, text in ((Actions.Return, "value", "Return('x')"), (Actions.Call, "function", "Call(len)"),
                          (Actions.Begin, "state_name", "Begin(x)")):
        assert repr(cls(**{kw: len if cls is Actions.Call else "x"})) == text
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            cls(1, 2)
    assert Actions.Return(1) != Actions.Return(1)
    assert Actions.Call.__basicsize__ == 32 and Actions.Method.__basicsize__ == 40 and Actions.Text.__basicsize__ == 24


def test_copies_are_the_same_object():
    for a in (Actions.IGNORE, Actions.TEXT, Actions.Return([1])):
        assert copy.copy(a) is a and copy.deepcopy(a) is a
    assert copy.deepcopy({"k": [Actions.TEXT]})["k"][0] is Actions.TEXT


def test_repr_errors_propagate():
    with pytest.raises(AttributeError):
        repr(Actions.Call(object()))
    with pytest.raises(TypeError):  # the % operator with a tuple operand
        repr(Actions.Return((1, 2)))


class Stream(Scanners.Scanner):
    def handler(self, text, **kw):
        self.seen = (text, dict(kw))
        kw["added"] = 1
        return "handled"


def scanner_with(action, text="abc"):
    return Stream(Lexicon([(Str(text), action)]), io.StringIO(text))


def test_method_perform_passes_text_and_a_copy_of_kwargs():
    action = Actions.Method("handler", k=1)
    s = scanner_with(action)
    assert s.read() == ("handled", "abc")
    assert s.seen == ("abc", {"k": 1})
    assert repr(action) == "Method(handler, k=1)"  # the callee's change did not reach the action
    s = scanner_with(Actions.Method("handler"))
    assert s.read() == ("handled", "abc") and s.seen == ("abc", {})


def test_return_text_call_and_begin_results():
    value = object()
    assert scanner_with(Actions.Return(value)).read()[0] is value
    s = scanner_with(Actions.TEXT)
    assert s.read() == ("abc", "abc")
    seen = []
    assert scanner_with(Actions.Call(lambda stream, text: seen.append((type(stream), text)) or 7)).read() == (7, "abc")
    assert seen == [(Stream, "abc")]

    class Beginner(Stream):
        def begin(self, name):
            self.began = name
            return "discarded"

    s = Beginner(Lexicon([(Str("abc"), Actions.Begin("X")), (Eol, Actions.IGNORE)]), io.StringIO("abc"))
    assert s.read() == (None, "")  # Begin gives no token; the input then ends
    assert s.began == "X"


def test_perform_errors_reach_the_reader():
    with pytest.raises(TypeError, match="attribute name must be string"):
        scanner_with(Actions.Method(None)).read()
    with pytest.raises(AttributeError):
        scanner_with(Actions.Method("missing")).read()

    def boom(stream, text):
        raise KeyError("boom")

    s = scanner_with(Actions.Call(boom))
    with pytest.raises(KeyError) as info:
        s.read()
    names = [f.f_code.co_name for f, _ in __import__("traceback").walk_tb(info.tb)]
    assert "Tarnis.Varnol.Actions.Call.perform" in names


def test_method_is_looked_up_on_the_stream_for_every_token():
    class Rebinding(Stream):
        def first(self, text):
            self.act = self.second  # an instance attribute now stands before the class's
            return "one"

        def second(self, text):
            del self.act
            self.act = self.fail
            return "two"

        def fail(self, text):
            raise KeyError("fail")

        act = first

    s = Rebinding(Lexicon([(Str("a"), Actions.Method("act")), (Eol, Actions.IGNORE)]), io.StringIO("aaa"))
    assert [s.read(), s.read()] == [("one", "a"), ("two", "a")]
    with pytest.raises(KeyError) as info:
        s.read()
    names = [f.f_code.co_name for f, _ in __import__("traceback").walk_tb(info.tb)]
    assert "Tarnis.Varnol.Actions.Method.perform" in names and "Tarnis.Varnol.Scanners.Scanner.read" in names


def test_objects_allocated_without_init_hold_none():
    for cls, text in ((Actions.Method, "Method(None)"), (Actions.Return, "Return(None)"),
                      (Actions.Begin, "Begin(None)")):
        assert repr(cls.__new__(cls)) == text
    with pytest.raises(TypeError):
        scanner_with(Actions.Method.__new__(Actions.Method)).read()
    with pytest.raises(TypeError, match="not callable"):
        scanner_with(Actions.Call.__new__(Actions.Call)).read()
