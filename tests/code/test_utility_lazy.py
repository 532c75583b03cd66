"""LazyUtilityCode and IncludeCode."""

import pytest

from Tarnis.Compiler import Code


class Recorder:
    """What a code writer and a global state need to offer these classes."""

    def __init__(self):
        self.lines, self.used = [], []
        self.rootwriter = self

    def putln(self, line):
        self.lines.append(line)

    def use_utility_code(self, utility_code, used_by=None):
        self.used.append((utility_code, used_by))


def test_lazy_utility_code_calls_back_with_the_root_writer():
    made = Code.UtilityCode(impl="x", name="made")
    seen = []
    lazy = Code.LazyUtilityCode(lambda writer: seen.append(writer) or made)
    gs = Recorder()
    assert lazy.put_code(gs, used_by="caller") is None
    assert seen == [gs] and gs.used == [(made, "caller")]
    assert isinstance(lazy, Code.UtilityCodeBase) and lazy.requires is None and lazy.__name__ == "<lazy>"
    assert Code.LazyUtilityCode.__name__ == "LazyUtilityCode"


def test_lazy_utility_code_errors_pass_through():
    def broken(writer):
        raise LookupError("no code")

    with pytest.raises(LookupError, match="no code"):
        Code.LazyUtilityCode(broken).put_code(Recorder())
    with pytest.raises(TypeError):
        Code.LazyUtilityCode()


@pytest.mark.parametrize("include, late, initial, piece, location", [
    ("<stdio.h>", True, False, "#include <stdio.h>", "EARLY"),     # a system header is never late
    ("<stdio.h>", True, True, "#include <stdio.h>", "INITIAL"),
    ("local.h", True, False, '#include "local.h"', "LATE"),
    ("local.h", False, False, '#include "local.h"', "EARLY"),
    ("<", True, False, '#include "<"', "LATE"),                    # one character: the quoted form
    ("<half", True, False, '#include "<half"', "LATE"),
    ("half>", True, False, '#include "half>"', "LATE"),
    (None, True, False, None, "LATE"),
    (None, False, False, None, "EARLY"),
])
def test_include_placement(include, late, initial, piece, location):
    entry = Code.IncludeCode(include, late=late, initial=initial)
    assert entry.mainpiece() == piece
    assert entry.location == getattr(Code.IncludeCode, location)
    assert (Code.IncludeCode.INITIAL, Code.IncludeCode.EARLY, Code.IncludeCode.LATE) == (0, 1, 2)


def test_include_pieces_written_in_key_order():
    first = Code.IncludeCode(verbatim="int a;")
    entry = Code.IncludeCode("x.h", "int b;")
    assert entry.sortkey() == entry.order == first.order + 1 == Code.IncludeCode.counter - 1
    writer = Recorder()
    entry.write(writer)
    assert writer.lines == ['#include "x.h"', "int b;"]
    empty = Code.IncludeCode()
    empty.write(writer)
    assert len(writer.lines) == 2 and empty.mainpiece() is None and empty.pieces == {}


@pytest.mark.parametrize("existing_late, new_late, merged", [(False, True, "EARLY"), (True, False, "EARLY"),
                                                              (True, True, "LATE")])
def test_include_merge(existing_late, new_late, merged):
    d = {}
    old = Code.IncludeCode("a.h", "old text", late=existing_late)
    new = Code.IncludeCode("b.h", "new text", late=new_late)
    old.dict_update(d, "key")
    assert d == {"key": old}
    new.dict_update(d, "key")
    assert d["key"] is old and old.location == getattr(Code.IncludeCode, merged)
    writer = Recorder()
    old.write(writer)
    assert writer.lines == ['#include "b.h"', "old text", "new text"]  # the later include line replaces


def test_include_entries_of_subclasses_share_the_counter():
    class Special(Code.IncludeCode):
        pass

    start = Code.IncludeCode.counter
    entries = [Code.IncludeCode(verbatim="A"), Special(verbatim="B"), Special(verbatim="C"),
               Code.IncludeCode(verbatim="D")]
    assert [e.order for e in entries] == list(range(start, start + 4))
    assert Code.IncludeCode.counter == start + 4 and "counter" not in Special.__dict__
    d = {}
    for e in entries:
        e.dict_update(d, "same")
    writer = Recorder()
    d["same"].write(writer)
    assert writer.lines == ["A", "B", "C", "D"]  # no merge replaces another entry's text
