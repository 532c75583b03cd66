"""Bad input to the scanner: odd positions, fields set to None, failing actions and streams — never a crash."""

import gc
import io

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from Tarnis.Varnol import Actions, Scanners
from Tarnis.Varnol.Lexicons import Lexicon
from Tarnis.Varnol.Skellarn import Eol, Rep1, Str
from varnol_helpers import make_scanner

RULES = [(Rep1(Str("a")), "A"), (Str(" "), Actions.IGNORE), (Eol, Actions.IGNORE)]


@pytest.fixture(scope="module")
def lexicon():
    return Lexicon(RULES)


def scanner(lexicon, text="aa a"):
    return Scanners.Scanner(lexicon, io.StringIO(text), "f")


@pytest.mark.parametrize("field, value", [
    ("next_pos", -3), ("buf_start_pos", 10), ("next_pos", 2**40), ("start_pos", -1), ("cur_pos", -7),
])
def test_odd_positions_raise(lexicon, field, value):
    s = scanner(lexicon)
    assert s.read() == ("A", "aa")
    setattr(s, field, value)
    try:
        s.read()
        s.read()
    except (IndexError, UnrecognizedInputType()):
        pass


BIG = 2**63 - 1


@pytest.mark.parametrize("fields", [
    {"cur_line": BIG},                                                     # the line count after a line break
    {"cur_line_start": -BIG - 1},                                          # a token's column
    {"buf_start_pos": -BIG - 1},                                           # the index of the next character
    {"buffer": "zz", "buf_start_pos": BIG - 1, "next_pos": BIG, "cur_pos": BIG},  # the position after it
    {"cur_pos": -2, "buf_start_pos": BIG, "next_pos": BIG},                # the part of the buffer a refill keeps
])
def test_positions_that_overflow_64_bits_raise(fields):
    s = make_scanner(RULES + [(Str("\n"), "NL")], "a\naa")
    for field, value in fields.items():
        setattr(s, field, value)
    with pytest.raises(OverflowError, match="64-bit"):
        for _ in range(4):
            s.read()


def UnrecognizedInputType():
    from Tarnis.Varnol.Vostrane import UnrecognizedInput

    return UnrecognizedInput


def test_negative_index_is_not_read_from_the_end(lexicon):
    s = scanner(lexicon, "ab")
    s.buf_start_pos = 0
    s.buffer = "zzzz"
    s.next_pos = -2  # a negative index must not wrap to the buffer's end
    with pytest.raises(IndexError, match="string index out of range"):
        s.read()
    assert s.next_pos == -2  # the loop wrote nothing back


@pytest.mark.parametrize("field, error, message", [
    ("buffer", TypeError, "has no len"),
    ("initial_state", TypeError, "not subscriptable"),
    ("queue", AttributeError, "append"),
    ("lexicon", AttributeError, "get_initial_state"),
    ("stream", AttributeError, "read"),
    ("cur_char", UnrecognizedInputType(), None),
    ("last_token_position_tuple", TypeError, "not subscriptable"),
])
def test_fields_cleared_to_none(lexicon, field, error, message):
    s = scanner(lexicon)
    setattr(s, field, None)
    with pytest.raises(error, match=message):
        if field == "lexicon":
            s.begin("")
        elif field == "last_token_position_tuple":
            s.start_line
        elif field == "cur_char":
            s.read()  # None is the end-of-input event when nothing was consumed
            s.cur_char = "x"
            s.read()
        else:
            s.read()


def test_gc_clear_of_a_cycle_leaves_no_dangling_fields(lexicon):
    class Sub(Scanners.Scanner):
        pass

    s = Sub(lexicon, io.StringIO("aaa"))
    s.level = s  # a cycle through a field
    s.me = s
    del s
    assert gc.collect() >= 1


def test_scanner_allocated_without_init_raises():
    s = Scanners.Scanner.__new__(Scanners.Scanner)
    with pytest.raises((TypeError, AttributeError)):
        s.read()
    assert s.get_position() is None
    with pytest.raises(AttributeError):
        s.begin("")


def test_action_that_raises_keeps_queued_tokens(lexicon):
    class Sub(Scanners.Scanner):
        def act(self, text):
            self.produce("first")
            raise RuntimeError("action failed")

    s = Sub(Lexicon([(Str("a"), Actions.Method("act")), (Eol, Actions.IGNORE)]), io.StringIO("a"))
    with pytest.raises(RuntimeError, match="action failed"):
        s.read()
    assert s.read() == ("first", "a")


@pytest.mark.parametrize("result, error", [(b"bytes", TypeError), (None, TypeError), (5, TypeError)])
def test_stream_returning_non_text(lexicon, result, error):
    class Stream:
        def read(self, n):
            return result

    s = Scanners.Scanner(lexicon, Stream())
    with pytest.raises(error):
        s.read()
    assert (s.cur_pos, s.input_state) == (0, 1)


def test_stream_that_raises_and_state_entries_missing():
    class Stream:
        def read(self, n):
            raise OSError("disk")

    s = Scanners.Scanner(Lexicon(RULES), Stream())
    with pytest.raises(OSError):
        s.read()
    s = make_scanner(RULES, "a")
    s.initial_state = {"bol": None}
    with pytest.raises(KeyError, match="action"):
        s.read()
    s.initial_state = {"action": None, "bol": [1]}
    with pytest.raises(TypeError, match="Expected dict, got list"):
        s.read()
    s.initial_state = []
    with pytest.raises(TypeError, match="Expected dict, got list"):
        s.read()


def test_actions_of_the_wrong_type_and_bad_queue_entries():
    s = make_scanner(RULES, "a")
    s.queue = [("not", "a", "pair")]
    with pytest.raises(ValueError):
        s.read()
    s.queue = [(("v", "t"), [1])]
    with pytest.raises(TypeError, match="Expected tuple"):
        s.read()
    s.queue = [(["v"], None)]
    with pytest.raises(TypeError, match="Expected tuple"):
        s.read()
    s.queue = []
    s.initial_state = {"action": "not an action", "bol": None}
    with pytest.raises(TypeError, match="Cannot convert str to Tarnis.Varnol.Actions.Action"):
        s.read()


def test_unrecognized_input_factory_that_returns_a_non_exception(monkeypatch):
    from Tarnis.Varnol import Vostrane

    monkeypatch.setattr(Vostrane, "UnrecognizedInput", lambda scanner, state: "not an exception")
    s = make_scanner(RULES, "b")
    with pytest.raises(TypeError, match="BaseException"):
        s.read()


def test_repeated_builds_and_scans_release_their_memory():
    import tracemalloc

    def run():
        lexicon = Lexicon(RULES + [(Str("b"), "B")])
        for _ in range(20):
            s = Scanners.Scanner(lexicon, io.StringIO("aa b " * 200))
            while s.read()[0] is not None:
                pass
        gc.collect()

    run()
    tracemalloc.start()
    try:
        run()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(3):
            run()
        last, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert last - first < 20000, (first, last)


FIELDS = ["lexicon", "stream", "name", "buffer", "buf_start_pos", "next_pos", "cur_pos", "cur_line",
          "cur_line_start", "start_pos", "last_token_position_tuple", "text", "initial_state", "state_name", "queue",
          "trace", "cur_char", "input_state", "level"]
ODD_VALUES = [None, -1, 0, 3, 2**40, "", "x", "bol", "\n", [], [1], (), ("a", 1), {}, {"action": None}, object(),
              1.5, True]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.tuples(st.sampled_from(FIELDS), st.sampled_from(range(len(ODD_VALUES)))), max_size=4))
def test_fuzz_fields_only_raise(lexicon, changes):
    s = scanner(lexicon, "aa a\naaa " * 3)
    s.read()
    for field, index in changes:
        try:
            setattr(s, field, ODD_VALUES[index])
        except (TypeError, OverflowError, ValueError):
            pass
    for _ in range(4):
        try:
            s.read()
            s.get_position()
            s.start_line
        except SystemError:
            raise  # the runtime's mark of an internal fault, never a clean error
        except Exception:
            pass


def test_read_survives_a_finaliser_that_empties_the_queue_entry(lexicon):
    # Replacing the last position drops the old tuple; its item's finaliser empties the
    # entry being read, whose token then has no other owner.
    s = scanner(lexicon)
    entry = [tuple(["tok", "text"]), tuple(["f", 7, 3])]

    class EmptiesEntry:
        def __del__(self):
            entry.clear()

    s.last_token_position_tuple = (EmptiesEntry(),)
    s.queue = [entry]
    assert s.read() == ("tok", "text")
    assert s.position() == ("f", 7, 3) and entry == []
