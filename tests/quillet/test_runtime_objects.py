"""TemplateError, bunch and Empty."""

import pytest

from Tarnis.Quillet import _quillet as q


@pytest.mark.parametrize("position, name, text", [
    ((2, 5), "page.txt", "m at line 2 column 5 in page.txt"),
    (None, "page.txt", "m in page.txt"),
    ((2, 5), None, "m at line 2 column 5"),
    (None, None, "m"),
    ((), "", "m"),
    ((0, 0), None, "m at line 0 column 0"),
])
def test_template_error_text(position, name, text):
    e = q.TemplateError("m", position, name)
    assert str(e) == text
    assert e.args == ("m",) and e.position == position and e.name == name


def test_template_error_construction():
    e = q.TemplateError(message="m", position=None)
    assert e.name is None and isinstance(e, Exception)
    with pytest.raises(TypeError):
        q.TemplateError("m")
    with pytest.raises(TypeError):
        q.TemplateError("m", None, None, None)
    numeric = q.TemplateError(5, (1, 1))
    with pytest.raises(q.TemplateError):
        raise numeric
    with pytest.raises(TypeError):
        str(numeric)
    e = q.TemplateError("m", (1,))
    with pytest.raises(IndexError):
        str(e)


def test_bunch_reads_and_writes_entries():
    b = q.bunch(a=1)
    assert (b.a, b["a"]) == (1, 1)
    b.c = 2
    assert b == {"a": 1, "c": 2} and vars(b) == {}
    with pytest.raises(AttributeError) as info:
        b.missing
    assert info.value.args == ("missing",)
    with pytest.raises(KeyError):
        b["missing"]
    b.items = 5
    assert callable(b.items) and b["items"] == 5
    assert q.bunch() == {}
    with pytest.raises(TypeError):
        q.bunch({"a": 1})


def test_bunch_default_entry():
    b = q.bunch(a=1, default=0)
    assert (b.missing, b["missing"]) == (0, 0)
    assert b.get("missing") is None and "missing" not in b
    del b["default"]
    with pytest.raises(KeyError):
        b["missing"]


def test_bunch_repr():
    assert repr(q.bunch()) == "<bunch >"
    assert repr(q.bunch(b=1, a="x")) == "<bunch a='x' b=1>"

    class Sub(q.bunch):
        pass

    assert repr(Sub(z=None)) == "<Sub z=None>"
    mixed = q.bunch()
    mixed[1] = 1
    mixed["a"] = 2
    with pytest.raises(TypeError):
        repr(mixed)


def test_empty():
    e = q.Empty
    assert not e and str(e) == "" and repr(e) == "Empty" and e.__unicode__() == ""
    assert e(1, x=2) is e and e()()() is e and list(e) == []
    other = type(e)()
    assert other is not e and not other and str(other) == ""
