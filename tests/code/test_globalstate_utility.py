"""GlobalState: utility codes put once each, also those reached through entries and their types."""

import pytest

from Tarnis.Compiler import Code


class Snippet:
    """A utility code that records its put_code calls and may require others."""

    def __init__(self, name, log, requires=()):
        self.name, self.log, self.requires = name, log, list(requires)

    def __eq__(self, other):
        return isinstance(other, Snippet) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def put_code(self, state, used_by=None):
        self.log.append((self.name, used_by))
        for code in self.requires:
            state.use_utility_code(code)


class Type:
    def __init__(self, entry=None):
        self.entry = entry
        self.component_types = []


class Entry:
    def __init__(self, utility_code=None, utility_code_definition=None):
        self.utility_code, self.utility_code_definition = utility_code, utility_code_definition
        self.type = Type(self)


@pytest.fixture
def state():
    return Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())


def test_each_snippet_once(state):
    log = []
    a = Snippet("a", log)
    a.requires.append(a)
    state.use_utility_code(a, used_by="me")
    state.use_utility_code(Snippet("a", log))
    state.use_utility_code(None)
    assert log == [("a", "me")] and state.utility_codes == {a}


def test_failing_put_code_stays_recorded(state):
    class Failing(Snippet):
        def put_code(self, state, used_by=None):
            raise RuntimeError("broken")

    code = Failing("f", [])
    with pytest.raises(RuntimeError):
        state.use_utility_code(code)
    state.use_utility_code(code)
    assert code in state.utility_codes


def test_entry_codes_and_subtypes(state):
    log = []
    inner = Entry(Snippet("inner", log))
    outer = Entry(Snippet("outer", log), Snippet("outer_def", log))
    outer.type.component_types = [inner.type, Type(None)]
    state.use_entry_utility_code(outer)
    state.use_entry_utility_code(None)
    assert [name for name, _ in log] == ["outer", "outer_def", "inner"]


def test_mutually_referring_types_end(state):
    log = []
    a, b = Entry(Snippet("a", log)), Entry()
    a.type.component_types = [b.type]
    b.type.component_types = [a.type]
    state.use_entry_utility_code(b)
    assert log == [("a", None)]


def test_entry_errors_propagate(state):
    with pytest.raises(AttributeError):
        state.use_entry_utility_code(object())
