"""Error exits: the texts, the label marking, the two flags, and the by-name calls a subclass can replace."""

import pytest

from Tarnis.Compiler import Code, Traskell
from reference.overtaking import colliding_class

E = "__ovx_L1_error"


@pytest.fixture
def w(writer):
    writer.enter_cfunc_scope()
    return writer


def flags(w):
    return w.funcstate.uses_error_indicator, w.label_used(E)


@pytest.mark.parametrize("hints, call, text", [
    (True, lambda w, p: w.error_goto_if_null("p", p), "if (unlikely(!p)) __OVX_ERR(0, 3, %s)" % E),
    (False, lambda w, p: w.error_goto_if_null("p", p), "if (!p) __OVX_ERR(0, 3, %s)" % E),
    (True, lambda w, p: w.error_goto_if_neg("r", p), "if (unlikely((r < 0))) __OVX_ERR(0, 3, %s)" % E),
    (True, lambda w, p: w.error_goto_if_PyErr(p), "if (unlikely(PyErr_Occurred())) __OVX_ERR(0, 3, %s)" % E),
    (False, lambda w, p: w.error_goto_if("c", None), "if (c) goto %s;" % E),
    (True, lambda w, p: w.unlikely(5), "unlikely(5)"),
    (False, lambda w, p: w.unlikely(5), 5),
])
def test_texts(monkeypatch, w, source, hints, call, text):
    monkeypatch.setattr(Traskell, "gcc_branch_hints", hints)
    assert call(w, (source, 3, 0)) == text


@pytest.mark.parametrize("used, indicator", [(False, False), (True, True)])
def test_set_error_info(w, source, used, indicator):
    assert w.set_error_info((source, 4, 0), used) == "__OVX_MARK_ERR_POS(0, 4)"
    assert flags(w) == (indicator, False)
    w.put_temp_declarations(w.funcstate)
    assert "__ovx_lineno" in w.getvalue()


def test_put_error_if_neg(monkeypatch, w, source):
    monkeypatch.setattr(Traskell, "gcc_branch_hints", True)
    w.put_error_if_neg((source, 2, 0), "r")
    w.put_error_if_neg(None, "s")
    assert w.getvalue() == "if (r < (0)) __OVX_ERR(0, 2, %s)\nif (s < (0)) goto %s;\n" % (E, E)


def test_by_name_calls_honour_a_subclass(global_state_class, source):
    class Mine(Code.CCodeWriter):
        def unlikely(self, cond):
            return "U(%s)" % cond

        def error_goto(self, pos, used=True):
            return "EXIT;"

    w = Mine()
    global_state_class(w, None, Code.CCodeConfig())
    w.enter_cfunc_scope()
    assert w.error_goto_if_null("p", (source, 1, 0)) == "if (U(!p)) EXIT;"
    w.put_error_if_neg(None, "r")
    assert w.getvalue() == "if (r < (0)) EXIT;\n"


class Sub(Code.CCodeWriter):
    pass


@pytest.mark.parametrize("cls", [Code.CCodeWriter, Sub])
def test_by_name_calls_follow_later_changes(monkeypatch, global_state_class, source, cls):
    """The by-name calls run straight into the module's own methods while nothing replaces them; a class, a base
    or an instance changed between calls is honoured at the next call."""
    monkeypatch.setattr(Traskell, "gcc_branch_hints", True)

    def fresh():
        w = cls()
        global_state_class(w, None, Code.CCodeConfig())
        w.enter_cfunc_scope()
        return w

    w = fresh()
    pos = (source, 1, 0)
    plain = "if (unlikely(!p)) __OVX_ERR(0, 1, %s)" % E
    assert w.error_goto_if_null("p", pos) == plain
    monkeypatch.setattr(cls, "unlikely", lambda self, cond: "U(%s)" % cond)
    assert w.error_goto_if_null("p", pos) == "if (U(!p)) __OVX_ERR(0, 1, %s)" % E
    monkeypatch.undo()
    monkeypatch.setattr(Traskell, "gcc_branch_hints", True)
    assert w.error_goto_if_null("p", pos) == plain
    monkeypatch.setattr(Code.CCodeWriter, "lookup_filename", lambda self, desc: 7)
    assert w.error_goto_if_null("p", pos) == "if (unlikely(!p)) __OVX_ERR(7, 1, %s)" % E
    monkeypatch.delattr(Code.CCodeWriter, "lookup_filename")
    monkeypatch.setattr(Code.CCodeWriter, "error_goto_if", lambda self, cond, pos: "IF(%s)" % cond)
    assert w.error_goto_if_null("p", pos) == "IF(!p)"
    monkeypatch.undo()
    monkeypatch.setattr(Traskell, "gcc_branch_hints", True)
    assert w.error_goto_if_null("p", pos) == plain
    if cls is Sub:
        w.error_goto = lambda pos, used=True: "EXIT;"
        assert w.error_goto_if_null("p", pos) == "if (unlikely(!p)) EXIT;"
        del w.error_goto
        assert w.error_goto_if_null("p", pos) == plain
    # error_goto_if passes the position alone: the default of `used` is read as it now stands.
    monkeypatch.setattr(Code.CCodeWriter.error_goto, "__defaults__", (False,))
    w = fresh()
    assert w.error_goto_if_null("p", pos) == plain and w.funcstate.uses_error_indicator is False
    monkeypatch.setattr(Code.CCodeWriter.error_goto, "__defaults__", ())
    with pytest.raises(TypeError):
        w.error_goto_if_null("p", pos)


class TestErrors:
    def test_set_error_info_needs_a_position(self, w):
        with pytest.raises(TypeError):
            w.set_error_info(None)
        assert w.funcstate.uses_error_indicator is False

    def test_no_funcstate(self, writer, source):
        with pytest.raises(AttributeError):
            writer.set_error_info((source, 1, 0))
        with pytest.raises(AttributeError):
            writer.error_goto_if_null("p", None)


class Shown(str):
    def __str__(self):
        return "shown"


class Count(int):
    def __str__(self):
        return "count"


@pytest.mark.parametrize("cname, line", [
    ("p", 3), ("p", 0), ("p", -7), ("p", -2 ** 63), ("p", 2 ** 63 - 1), ("caf\xe9", 3), ("\u20ac", 2 ** 70), (Shown("p"), 3), ("p", Count(3)), ("p", True), ("p", 3.5), ("50%", 3),
    ("q" * 430, 2 ** 62), ("r" * 470, -3), ("s" * 600, 3), ("\u20ac" * 300, 3),
])
def test_texts_format_as_the_percent_operator(monkeypatch, w, source, cname, line):
    monkeypatch.setattr(Traskell, "gcc_branch_hints", True)
    expected = "if (%s) %s" % ("unlikely(%s)" % ("!%s" % cname), "__OVX_ERR(%s, %s, %s)" % (0, line, E))
    assert w.error_goto_if_null(cname, (source, line, 0)) == expected


class Loud:
    """A value whose str() is logged, to see when the text of an exit is made."""

    def __init__(self, log, text):
        self.log, self.text = log, text

    def __str__(self):
        self.log.append("str " + self.text)
        return self.text


def test_overridden_parts_are_shown_where_the_percent_chain_shows_them(monkeypatch, global_state_class, source):
    """An override that returns something other than an exact str has its str() taken at the same moment as
    in the nested %-formats: the position's parts inside error_goto, the hinted condition last."""
    monkeypatch.setattr(Traskell, "gcc_branch_hints", True)
    log = []

    class Mine(Code.CCodeWriter):
        def unlikely(self, cond):
            log.append("unlikely " + cond)
            return Loud(log, "U(%s)" % cond)

        def lookup_filename(self, desc):
            log.append("lookup")
            return Loud(log, "F")

    w = Mine()
    global_state_class(w, None, Code.CCodeConfig())
    w.enter_cfunc_scope()
    assert w.error_goto_if_null("p", (source, Loud(log, "9"), 0)) == "if (U(!p)) __OVX_ERR(F, 9, %s)" % E
    assert log == ["unlikely !p", "lookup", "str F", "str 9", "str U(!p)"]
    Mine.error_goto = lambda self, pos, used=True: 5
    assert w.error_goto_if_neg("r", None) == "if (U((r < 0))) 5"
    Mine.unlikely = lambda self, cond: 6
    assert w.error_goto_if_PyErr(None) == "if (6) 5"


def test_a_by_name_decision_made_again_inside_its_own_look_up(monkeypatch, global_state_class, source):
    """The look-up of unlikely on a writer meets a key of its class whose __eq__ writes an error exit with a
    writer of another class that overrides unlikely: each class keeps its own answer, then and afterwards."""
    monkeypatch.setattr(Traskell, "gcc_branch_hints", True)
    pos = (source, 1, 0)

    def fresh(cls):
        w = cls()
        global_state_class(w, None, Code.CCodeConfig())
        w.enter_cfunc_scope()
        return w

    class Mine(Code.CCodeWriter):
        def unlikely(self, cond):
            return "U(%s)" % cond

    inner = []
    Colliding, key = colliding_class((Code.CCodeWriter,), "unlikely",
                                     lambda: inner.append(fresh(Mine).error_goto_if_null("p", pos)))
    key.armed = True
    mine = "if (U(!p)) __OVX_ERR(0, 1, %s)" % E
    assert fresh(Colliding).error_goto_if_null("p", pos) == "if (unlikely(!p)) __OVX_ERR(0, 1, %s)" % E
    assert inner == [mine]
    assert [fresh(Mine).error_goto_if_null("p", pos) for _ in range(2)] == [mine, mine]
