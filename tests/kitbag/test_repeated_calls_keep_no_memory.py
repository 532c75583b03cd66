# Repeating Kitbag's operations, their errors included, keeps no memory per call: the functions a decorator or a
# context manager makes at run time share what was made for them at load.
import os

import pytest
from growth import assert_no_growth


class Meta(type):
    pass


def failing_metaclass(name, bases, namespace):
    raise LookupError(name)


def add_metaclass_round(kb):
    kb.add_metaclass(Meta)(type("Plain", (), {"__slots__": ("a",)}))
    with pytest.raises(LookupError):
        kb.add_metaclass(failing_metaclass)(type("Other", (), {}))
    with pytest.raises(AttributeError):
        kb.add_metaclass(Meta)(42)  # no __dict__ to copy


def try_finally_round(kb):
    def body(log):
        log.append(1)
        yield log
        log.append(2)

    with kb.try_finally_contextmanager(body)([]) as log:
        pass
    assert log == [1, 2]
    with pytest.raises(KeyError):
        with kb.try_finally_contextmanager(body)([]):
            raise KeyError("block")
    with pytest.raises(TypeError):
        kb.try_finally_contextmanager(None)()  # a gen_func that cannot be called


class Counted:
    def square(self, x):
        if x < 0:
            raise ValueError(x)
        return x * x


def cached_method_round(kb):
    method = kb.cached_method(Counted.square)
    obj = Counted()
    assert method(obj, 3) == 9
    assert method(obj, 3) == 9  # a hit
    with pytest.raises(ValueError):
        method(obj, -1)
    with pytest.raises(AttributeError):
        method(object(), 1)  # the memo cannot be stored


def captured_fd_round(kb):
    with kb.captured_fd(encoding="ascii") as get_output:
        os.write(2, b"x")
    assert get_output() == "x"
    with pytest.raises(KeyError):
        with kb.captured_fd():
            raise KeyError("block")
    with pytest.raises(OSError):
        with kb.captured_fd(9999):
            pass


ROUNDS = [add_metaclass_round, try_finally_round, cached_method_round, captured_fd_round]


@pytest.mark.parametrize("round_", ROUNDS, ids=["add_metaclass", "try_finally_contextmanager", "cached_method",
                                                 "captured_fd"])
def test_repeated_calls_keep_no_memory(kb, round_):
    # The C heap in use may jump by an allocator arena or two (1 MiB each) in a round: up to 300 bytes a call pass,
    # where a function spec kept per call is several times that.
    assert_no_growth(lambda: round_(kb), count=8000, warm=3000, slack_bytes=30000)
