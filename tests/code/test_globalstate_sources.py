"""GlobalState: the file-name table and the commented source lines."""

import pytest

from Tarnis.Compiler import Code

from conftest import TextSource


class EntrySource(TextSource):
    def __init__(self, description, entry, lines=()):
        super().__init__(description, lines)
        self.entry = entry
        self.reads = 0

    def get_filenametable_entry(self):
        return self.entry

    def get_lines(self, encoding=None, error_handling=None):
        self.reads += 1
        assert (encoding, error_handling) == ("ASCII", "ignore")
        return list(self.lines)


@pytest.fixture
def state():
    return Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())


def test_lookup_filename_indices(state):
    a, b, a_again = EntrySource("a", "a.ovx"), EntrySource("b", "b.ovx"), EntrySource("a2", "a.ovx")
    assert [state.lookup_filename(s) for s in (a, b, a, a_again)] == [0, 1, 0, 0]
    assert state.filename_list == [a, b] and state.filename_table == {"a.ovx": 0, "b.ovx": 1}


def test_lookup_filename_errors_propagate(state):
    class Broken(EntrySource):
        def get_filenametable_entry(self):
            raise OSError("gone")

    with pytest.raises(OSError):
        state.lookup_filename(Broken("x", None))
    with pytest.raises(TypeError):
        state.lookup_filename(EntrySource("u", ["unhashable"]))
    assert state.filename_list == []


@pytest.mark.parametrize("line, expected", [
    ("a / b", " * a / b"),
    ("*/*", " * *[inserted by tarnis to avoid comment closer]/[inserted by tarnis to avoid comment start]*"),
    ("x /* y */ z", " * x /[inserted by tarnis to avoid comment start]* y *[inserted by tarnis to avoid comment closer]/ z"),
    ("  plain  ", " *   plain  "),
])
def test_commented_lines(state, line, expected):
    assert state.commented_file_contents(EntrySource("s", "s", [line])) == [expected]


def test_commented_contents_cached_and_never_empty(state):
    source, empty = EntrySource("s", "s", ["one", "two"]), EntrySource("e", "e", [])
    first = state.commented_file_contents(source)
    assert state.commented_file_contents(source_desc=source) is first
    assert source.reads == 1 and first == [" * one", " * two"]
    assert state.commented_file_contents(empty) == [""]


def test_commented_contents_failure_stores_nothing(state):
    class Failing(EntrySource):
        def get_lines(self, encoding=None, error_handling=None):
            raise OSError("unreadable")

    source = Failing("f", "f")
    with pytest.raises(OSError):
        state.commented_file_contents(source)
    assert state.input_file_contents == {}
