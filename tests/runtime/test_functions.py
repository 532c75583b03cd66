"""The shared compiled-function type: binding, attributes, signatures, pickling."""

import contextlib
import functools
import inspect
import pickle

import pytest

import _probe_a as probe


def test_type_is_shared_across_modules():
    import Tarnis._shared
    import Tarnis.Pressel

    assert type(probe.greet) is Tarnis._shared.tarnis_function_or_method
    assert type(Tarnis.Pressel.pressel_compress) is type(probe.greet)


def test_attributes():
    f = probe.greet
    assert f.__name__ == "greet"
    assert f.__qualname__ == "greet"
    assert f.__module__ == "_probe_a"
    assert f.__doc__ == "Greets someone."
    assert f.__defaults__ == ("hi",)
    assert f.__kwdefaults__ == {"sep": " "}
    assert f.__annotations__ == {"return": "str"}
    f.__dict__["tag"] = 1
    assert f.tag == 1


def test_signature():
    sig = inspect.signature(probe.greet)
    assert str(sig) == "(name, /, greeting='hi', *rest, sep=' ', **extra) -> 'str'"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.greet(), "greet() missing 1 required positional argument: 'name'"),
        (lambda: probe.greet(name="x"), "greet() missing 1 required positional argument: 'name'"),
        (lambda: probe.fail("x", message="y"), "fail() got multiple values for argument 'message'"),
        (lambda: probe.greet("x", "a", greeting="b"), "greet() got multiple values for argument 'greeting'"),
        (lambda: probe.fail(), "fail() missing 1 required positional argument: 'message'"),
        (lambda: probe.fail(1, 2), "fail() takes 1 positional argument but 2 were given"),
        (lambda: probe.fail(1, bogus=2), "fail() got an unexpected keyword argument 'bogus'"),
        (lambda: probe.Counter(1, 2), "Counter.__init__() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_calls_bind_defaults_and_keywords():
    assert probe.greet("ann") == "hi ann"
    assert probe.greet("ann", "yo", 1, 2, sep="-", mood=3) == "yo-ann"
    probe.greet.__defaults__ = ("hey",)
    try:
        assert probe.greet("bo") == "hey bo"
    finally:
        probe.greet.__defaults__ = ("hi",)


def test_binds_as_method_and_in_wrappers():
    class Holder:
        method = probe.echo
        static = staticmethod(probe.echo)
        klass = classmethod(probe.echo)
        prop = property(probe.echo)

    h = Holder()
    assert h.method(1, k=2) == ((h, 1), {"k": 2})
    assert h.method.__self__ is h and h.method.__func__ is probe.echo
    assert Holder.method is probe.echo
    assert Holder.static(1) == ((1,), {})
    assert Holder.klass(1) == ((Holder, 1), {})
    assert h.prop == ((h,), {})


def test_functools_wraps_and_contextmanager():
    @functools.wraps(probe.greet)
    def wrapper(*args, **kwargs):
        return probe.greet(*args, **kwargs)

    assert wrapper.__name__ == "greet" and wrapper.__wrapped__ is probe.greet
    assert str(inspect.signature(wrapper)) == str(inspect.signature(probe.greet))

    log = []
    manager = contextlib.contextmanager(probe.guarded)
    with manager(log):
        log.append("body")
    assert log == ["enter", "body", "exit"]
    log.clear()
    with pytest.raises(KeyError):
        with manager(log):
            raise KeyError("x")
    assert log == ["enter", "caught"]


def test_pickles_by_qualified_name():
    assert pickle.loads(pickle.dumps(probe.greet)) is probe.greet


def test_traceback_names_each_failing_function():
    with pytest.raises(ValueError) as info:
        probe.fail("bad")
    names = [entry.name for entry in info.traceback]
    assert names[-2:] == ["_probe_a.fail", "_probe_a.fail.inner_step"]


def test_cxx_exception_becomes_interpreter_exception():
    with pytest.raises(SystemError, match="boom"):
        probe.cxx_failure()


REBINDING_FINALISER = """
import gc
import inspect  # noqa: F401  (already loaded, so the getter runs no import of its own)
import _probe_a as probe

f = probe.greet

class Rebinder:
    def __init__(self):
        self.cycle = self

    def __del__(self):
        f.__defaults__ = None
        f.__kwdefaults__ = None
        Rebinder()  # garbage again, so the next collection rebinds too

Rebinder()
seen = set()
for threshold in [1, 2, 3, 5, 8, 13, 21, 34] * 10:  # a collection at every point of the call, in turn
    gc.set_threshold(threshold)
    f.__defaults__ = ("hi",)
    f.__kwdefaults__ = {"sep": " "}
    seen.add(str(f.__signature__))
    f.__defaults__ = ("hi",)
    f.__kwdefaults__ = {"sep": " "}
    seen.add(f("ann", "yo"))
gc.set_threshold(700)
print(sorted(seen))
"""


def test_signature_and_call_survive_defaults_rebound_by_a_finaliser(python_child):
    out = python_child(REBINDING_FINALISER).stdout
    for piece in eval(out):
        assert piece == "yo ann" or piece.startswith("(name, /, greeting")



@pytest.mark.parametrize("given", [(), ("given",)])
def test_a_default_taken_by_a_call_lives_while_the_body_rebinds_the_defaults(given):
    # The body calls back before it returns its second argument; the callback replaces the
    # defaults, so the old tuple and the default taken from it lose their last reference.
    f = probe.call_then_return

    class Default:
        pass

    class Other:
        pass

    def rebind():
        f.__defaults__ = (None,)
        rebind.kept = [Other() for _ in range(100)]  # what takes a freed default's memory

    f.__defaults__ = (Default(),)
    try:
        result = f(rebind, *given)
    finally:
        f.__defaults__ = (None,)
    if given:
        assert result == "given"
    else:
        assert type(result) is Default
