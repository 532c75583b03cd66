"""The guard of a fast path: what it noted holds until one of the changes it stands for is made,
every module of the process shares one dict watcher for it, and the decision kept is the one begun
last (a decision overtaken by another of the same guard, from inside it or from another thread, is not)."""

import builtins
import threading
import types

import pytest

import _probe_guard as probe
import _probe_guard_twin as twin


Base = Derived = Other = ModuleKind = None  # made afresh for every case (Scene)


def change_type_attribute(s):
    Derived.y = 2


def change_base_attribute(s):
    Base.x = 5


def change_bases(s):
    Derived.__bases__ = (Other,)


def delete_type_attribute(s):
    del Base.x


def set_entry(s):
    s.namespace["k"] = "new"


def delete_entry(s):
    del s.namespace["k"]


def clear_dict(s):
    s.namespace.clear()


def pop_entry(s):
    s.namespace.pop("k")


def update_dict(s):
    s.namespace.update(k=3)


def set_builtin(s):
    builtins.probe_guard_name = "changed"


def delete_builtin(s):
    del builtins.probe_guard_name


def assign_module_class(s):
    s.module.__class__ = ModuleKind


def change_module_class(s):
    s.module.__class__ = ModuleKind  # noted while it was a ModuleKind: now its class changes
    probe.note(0, [("type", int)] + s.items())  # re-noted with the new class
    assert probe.holds(0)
    ModuleKind.k = property(lambda self: "from the class")


def set_module_entry(s):
    s.module.k = "new"


class Scene:
    """Fresh classes, a namespace dict, a module and a builtin for one case."""

    def __init__(self):
        global Base, Derived, Other, ModuleKind
        Base = type("Base", (), {"x": 1})
        Derived = type("Derived", (Base,), {})
        Other = type("Other", (), {})
        ModuleKind = type("ModuleKind", (types.ModuleType,), {})
        self.namespace = {"k": 1, "other": 2}
        self.module = types.ModuleType("probe_guard_module")
        self.module.k = 1
        builtins.probe_guard_name = "orig"

    def items(self):
        return [("type", Derived), ("entry", self.namespace, "k"), ("builtin", "probe_guard_name"),
                ("module_entry", self.module, "k")]


CHANGES = [change_type_attribute, change_base_attribute, change_bases, delete_type_attribute, set_entry,
           delete_entry, clear_dict, pop_entry, update_dict, set_builtin, delete_builtin,
           assign_module_class, change_module_class, set_module_entry]


@pytest.fixture
def scene():
    s = Scene()
    yield s
    if hasattr(builtins, "probe_guard_name"):
        del builtins.probe_guard_name


@pytest.mark.parametrize("change", CHANGES, ids=[c.__name__ for c in CHANGES])
def test_each_change_breaks_the_guard(scene, change):
    assert probe.note(0, [("type", int)] + scene.items())
    scene.namespace["other"] = 3  # other entries of the same dicts change freely
    scene.module.other = 3
    builtins.probe_guard_other = 1
    del builtins.probe_guard_other
    Other.z = 1
    assert probe.holds(0)
    change(scene)
    assert not probe.holds(0)
    assert probe.note(0, scene.items())  # noted again, it holds again
    assert probe.holds(0)


ONE_ENTRY_CHANGES = [set_entry, delete_entry, clear_dict, pop_entry, update_dict, set_builtin, delete_builtin]


@pytest.mark.parametrize("change", ONE_ENTRY_CHANGES, ids=[c.__name__ for c in ONE_ENTRY_CHANGES])
def test_a_guard_of_one_entry_breaks_at_each_change_of_it(scene, change):
    """A guard of a single entry is checked on its own short path; the general one must agree."""
    item = ("builtin", "probe_guard_name") if "builtin" in change.__name__ else ("entry", scene.namespace, "k")
    assert probe.note(0, [item])
    scene.namespace["other"] = 3
    builtins.probe_guard_other = 1
    del builtins.probe_guard_other
    assert probe.holds(0)
    change(scene)
    assert not probe.holds(0)
    assert probe.note(0, [("type", int)] + scene.items())  # the same guard, noted with several things
    assert probe.holds(0)
    assert probe.note(0, [("builtin", "probe_guard_name")])  # and with one again
    assert probe.holds(0)
    builtins.probe_guard_name = "changed again"
    assert not probe.holds(0)


@pytest.mark.parametrize("first", [[], [("type", int)]], ids=["entries alone", "with a type"])
def test_a_change_made_while_deciding_breaks_the_guard(scene, first):
    def change():
        scene.namespace["k"] = "changed while deciding"
    assert not probe.note(0, first + [("entry", scene.namespace, "k"), ("call", change),
                                      ("entry", scene.namespace, "other")])
    assert not probe.holds(0)


@pytest.mark.parametrize("first", [[], [("type", Scene)]], ids=["entries alone", "with a type"])
def test_another_guards_change_leaves_a_guard_holding_until_its_own(scene, first):
    """A change of any watched entry makes every guard compare its own entries again."""
    assert probe.note(0, first + [("entry", scene.namespace, "k")])
    assert probe.note(1, [("entry", scene.namespace, "other")])
    for value in range(3):
        scene.namespace["other"] = value
        assert not probe.holds(1)
        assert probe.holds(0)
        assert probe.holds(0)
        assert probe.note(1, [("entry", scene.namespace, "other")])
    scene.namespace["k"] = "own change"
    assert not probe.holds(0)
    assert not probe.holds(0)
    assert probe.holds(1)


def test_a_dict_freed_and_another_at_its_address(scene):
    first = {"k": 1}
    assert probe.note(1, [("entry", first, "k")])
    address = id(first)
    del first
    kept = []
    for _ in range(1000):  # a freed dict's memory is soon given to a new one
        d = {"k": 1}
        if id(d) == address:
            break
        kept.append(d)
    else:
        pytest.fail("no new dict at the freed one's address")
    assert not probe.holds(1)
    assert probe.note(2, [("entry", d, "k")])  # the new dict, watched afresh
    assert not probe.holds(1)
    assert probe.holds(2)


@pytest.mark.parametrize("item", [
    ("entry", type("D", (dict,), {})(k=1), "k"),   # not an exact dict
    ("entry", {"k": 1}, 5),                       # not a str key
    ("module_entry", object(), "k"),              # not a module
])
def test_what_cannot_be_noted_never_holds(item):
    assert not probe.note(3, [item])
    assert not probe.holds(3)


def test_two_modules_share_the_watcher_and_see_the_same_changes(scene):
    assert probe.note(0, scene.items())
    assert twin.note(0, scene.items())
    scene.namespace["k"] = 2
    assert not probe.holds(0) and not twin.holds(0)
    assert probe.note(0, scene.items()) and twin.note(0, scene.items())
    builtins.probe_guard_name = "again"
    assert not probe.holds(0) and not twin.holds(0)


FREE_WATCHERS = """
import ctypes
callback_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
add_watcher = ctypes.pythonapi.PyDict_AddWatcher
add_watcher.argtypes, add_watcher.restype = [callback_type], ctypes.c_int
if MODE == "guards":
    import _probe_guard, _probe_guard_twin
    namespace = {"k": 1}
    assert _probe_guard.note(0, [("entry", namespace, "k"), ("builtin", "len")])
    assert _probe_guard_twin.note(0, [("entry", {"k": 2}, "k"), ("builtin", "str")])
kept = [callback_type(lambda *args: 0)]
taken = 0
try:
    while True:
        add_watcher(kept[0])
        taken += 1
except RuntimeError:
    pass
print(taken)
"""


def test_one_dict_watcher_serves_every_module(python_child):
    free_before = int(python_child('MODE = "none"' + FREE_WATCHERS).stdout)
    free_with_guards = int(python_child('MODE = "guards"' + FREE_WATCHERS).stdout)
    assert free_with_guards == free_before - 1


def test_the_decision_kept_is_the_one_sealed(scene):
    assert probe.note(0, scene.items(), 7) and probe.kept(0) == 7
    scene.namespace["k"] = 2
    assert probe.kept(0) is None
    assert probe.note(0, scene.items(), 8) and probe.kept(0) == 8


def test_a_decision_overtaken_from_inside_it_is_not_kept(scene):
    """The interpreter code run while deciding makes the same decision again: the later one was sealed first,
    and the earlier one, sealed after it, must not replace its answer; the guard stays open."""
    inner = []

    def decide_again():
        scene.namespace["k"] = "changed"
        inner.append(probe.note(0, scene.items(), 2))
        assert probe.kept(0) == 2

    assert not probe.note(0, [("entry", scene.namespace, "k"), ("call", decide_again)], 1)
    assert inner == [True]
    assert probe.kept(0) is None and not probe.holds(0)
    assert probe.note(0, scene.items(), 3) and probe.kept(0) == 3


def test_a_decision_overtaken_by_another_thread_is_not_kept(scene):
    waiting, go = threading.Event(), threading.Event()
    sealed = []

    def wait_for_main():
        waiting.set()
        assert go.wait(30)

    worker = threading.Thread(target=lambda: sealed.append(probe.note(
        0, [("entry", scene.namespace, "k"), ("call", wait_for_main)], 1)))
    worker.start()
    try:
        assert waiting.wait(30)
        assert probe.note(0, scene.items(), 2) and probe.kept(0) == 2
    finally:
        go.set()
        worker.join(30)
    assert sealed == [False]
    assert probe.kept(0) is None
    assert probe.note(0, scene.items(), 3) and probe.kept(0) == 3


def test_another_guards_decision_does_not_overtake(scene):
    def decide_another():
        assert probe.note(1, scene.items(), 5)

    assert probe.note(0, [("entry", scene.namespace, "k"), ("call", decide_another)], 4)
    assert probe.kept(0) == 4 and probe.kept(1) == 5
