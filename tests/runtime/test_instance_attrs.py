"""Cached attribute reads from C (tarnis::cached_attr, cached_truth) give PyObject_GetAttr's result
after every kind of change to an instance, its dictionary, its class or a base, made before a run
of C-level reads and while it goes on."""

import threading
import types

import pytest

import _probe_a as probe
from reference.overtaking import colliding_class


def is_error(outcome):
    return isinstance(outcome, tuple) and isinstance(outcome[0], type) and issubclass(outcome[0], BaseException)


def one_run(name, steps):
    return probe.read_each(name, steps)


def step_by_step(name, steps):
    return [row for step in steps for row in probe.read_each(name, [step])]


@pytest.fixture(params=[one_run, step_by_step], ids=["during a run", "between runs"])
def check(request):
    """check(name, current, script): for each (change, expected) of the script, change() runs
    (None: nothing), then current[0].<name> is read from C; every read is compared with getattr's."""
    runner = request.param

    def run(name, current, script):
        def step(change):
            def read():
                if change:
                    change()
                return current[0]
            return read

        rows = runner(name, [step(change) for change, _ in script])
        for cached, truth, plain in rows:
            if is_error(plain):
                assert cached == plain and truth == plain
            else:
                assert cached is plain
                assert truth == bool(plain)
        assert [plain[0] if is_error(plain) else plain for _, _, plain in rows] == [want for _, want in script]

    return run


def test_instance_value_set_deleted_and_set_again(check):
    class C:
        flag = "class"

    o = C()
    check("flag", [o], [
        (None, "class"),
        (lambda: setattr(o, "flag", "own"), "own"),
        (None, "own"),
        (lambda: delattr(o, "flag"), "class"),
        (lambda: setattr(o, "flag", 0), 0),
        (lambda: setattr(C, "flag", "changed class"), 0),
        (lambda: delattr(o, "flag"), "changed class"),
        (lambda: delattr(C, "flag"), AttributeError),
        (lambda: setattr(o, "flag", "only own"), "only own"),
    ])


def test_instance_without_the_name_in_the_shared_keys():
    class C:
        flag = "class"

    a = C()
    a.other = 1
    assert probe.read_each("flag", [lambda: a])[0][2] == "class"
    b = C()
    b.flag = "b's"  # appends the name to the class's shared keys
    rows = probe.read_each("flag", [lambda: a, lambda: b, lambda: a])
    assert [row[0] for row in rows] == ["class", "b's", "class"]


def test_the_materialised_dictionary(check):
    class C:
        flag = "class"

    o = C()
    d = {}

    def take():
        d["dict"] = vars(o)

    check("flag", [o], [
        (take, "class"),
        (lambda: d["dict"].__setitem__("flag", "via dict"), "via dict"),
        (lambda: d["dict"].pop("flag"), "class"),
        (lambda: d["dict"].update(flag="updated", more=2), "updated"),
        (lambda: d["dict"].clear(), "class"),
        (lambda: d["dict"].__setitem__("flag", "again"), "again"),
        (lambda: d["dict"].__setitem__(1, "a key that is no name"), "again"),
        (lambda: d["dict"].__setitem__("flag", "after"), "after"),
        (lambda: setattr(o, "flag", "set"), "set"),
        (lambda: delattr(o, "flag"), "class"),
    ])


def test_the_dictionary_replaced(check):
    class C:
        flag = "class"

    o = C()
    o.flag = "own"
    d = {"new": {"flag": "replaced"}}
    check("flag", [o], [
        (None, "own"),
        (lambda: setattr(o, "__dict__", d["new"]), "replaced"),
        (lambda: d["new"].__setitem__("flag", "changed in place"), "changed in place"),
        (lambda: d["new"].update(flag="updated"), "updated"),
        (lambda: setattr(o, "__dict__", {}), "class"),
        (lambda: setattr(o, "flag", "own again"), "own again"),
        (lambda: delattr(o, "__dict__"), "class"),
        (lambda: setattr(o, "flag", "after the deletion"), "after the deletion"),
    ])


def test_class_reassigned_and_subclasses(check):
    class A:
        flag = "a"

    class B:
        flag = "b"

    class Sub(A):
        pass

    class Overriding(A):
        flag = "overriding"

    o = A()
    current = [o]
    check("flag", current, [
        (None, "a"),
        (lambda: setattr(o, "__class__", B), "b"),
        (lambda: setattr(o, "flag", "own"), "own"),
        (lambda: setattr(o, "__class__", A), "own"),
        (lambda: delattr(o, "flag"), "a"),
        (lambda: current.__setitem__(0, Sub()), "a"),
        (lambda: setattr(A, "flag", "base changed"), "base changed"),
        (lambda: current.__setitem__(0, Overriding()), "overriding"),
        (lambda: delattr(Overriding, "flag"), "base changed"),
        (lambda: setattr(Sub, "__bases__", (B,)), "base changed"),
        (lambda: current.__setitem__(0, Sub()), "b"),
    ])


def test_class_attribute_replaced_by_descriptors(check):
    class NonData:
        def __get__(self, obj, cls):
            return "non-data"

    class Data:
        def __get__(self, obj, cls):
            return "data"

        def __set__(self, obj, value):
            raise AttributeError("read-only")

    class C:
        flag = "class"

    o = C()
    check("flag", [o], [
        (None, "class"),
        (lambda: setattr(C, "flag", property(lambda self: "property")), "property"),
        (lambda: setattr(C, "flag", NonData()), "non-data"),
        (lambda: o.__dict__.__setitem__("flag", "own"), "own"),  # the instance wins over a non-data descriptor
        (lambda: setattr(C, "flag", Data()), "data"),  # a data descriptor wins over the instance
        (lambda: setattr(C, "flag", "plain"), "own"),
        (lambda: o.__dict__.clear(), "plain"),
        (lambda: setattr(C, "flag", len), len),  # a built-in function binds to nothing
    ])


def test_the_class_of_a_plain_value_changed(check):
    class Value:
        pass

    class Getting:
        def __get__(self, obj, cls):
            return "got"

    class C:
        pass

    v = Value()
    C.flag = v
    o = C()
    check("flag", [o], [
        (None, v),
        (lambda: setattr(Value, "__get__", lambda self, obj, cls: "gained __get__"), "gained __get__"),
        (lambda: delattr(Value, "__get__"), v),
        (lambda: setattr(v, "__class__", Getting), "got"),
        (lambda: setattr(v, "__class__", Value), v),
        (lambda: setattr(o, "flag", "own"), "own"),
        (lambda: setattr(Value, "__set__", lambda self, obj, value: None), "own"),  # __set__ alone: no reader
        (lambda: setattr(Value, "__get__", lambda self, obj, cls: "data descriptor"), "data descriptor"),
    ])


def test_getattr_and_getattribute_added(check):
    class C:
        other = 1

    o = C()
    check("flag", [o], [
        (None, AttributeError),
        (lambda: setattr(C, "__getattr__", lambda self, name: "fallback"), "fallback"),
        (lambda: setattr(o, "flag", "own"), "own"),
        (lambda: setattr(C, "__getattribute__", lambda self, name: "every read"), "every read"),
        (lambda: delattr(C, "__getattribute__"), "own"),
        (lambda: delattr(o, "flag"), "fallback"),
        (lambda: delattr(C, "__getattr__"), AttributeError),
    ])


def test_instances_without_inline_values(check):
    class Slotted:
        __slots__ = ("flag",)
        other = "class"

    class WithDictSlot:
        __slots__ = ("__dict__",)
        flag = "class"

    class Number(int):
        flag = "class"

    class Wide:
        flag = "class"

    s, w, n = Slotted(), WithDictSlot(), Number(5)
    wide = Wide()
    for i in range(40):  # more attributes than a class's shared keys hold
        setattr(wide, f"a{i}", i)
    current = [s]
    check("flag", current, [
        (None, AttributeError),
        (lambda: setattr(s, "flag", "slot"), "slot"),
        (lambda: current.__setitem__(0, w), "class"),
        (lambda: setattr(w, "flag", "own"), "own"),
        (lambda: current.__setitem__(0, n), "class"),
        (lambda: setattr(n, "flag", "own"), "own"),
        (lambda: delattr(n, "flag"), "class"),
        (lambda: current.__setitem__(0, wide), "class"),
        (lambda: setattr(wide, "flag", "own"), "own"),
        (lambda: delattr(wide, "flag"), "class"),
    ])
    check("other", [s], [(None, "class"), (lambda: setattr(Slotted, "other", "changed"), "changed")])


def test_many_names_and_late_instances(check):
    class C:
        flag = "class"

    first = C()
    for i in range(40):
        setattr(first, f"a{i}", i)
    later = C()
    current = [later]
    check("a35", current, [
        (None, AttributeError),
        (lambda: setattr(later, "a35", "later's"), "later's"),
        (lambda: current.__setitem__(0, first), 35),
        (lambda: setattr(C, "a35", "class"), 35),
        (lambda: current.__setitem__(0, C()), "class"),
    ])


def test_a_class_whose_version_tags_are_used_up(check):
    class C:
        flag = "class"

    o = C()
    changes = [(lambda i=i: setattr(C, "counter", i), "class") for i in range(1100)]
    check("flag", [o], changes + [
        (lambda: setattr(o, "flag", "own"), "own"),
        (lambda: delattr(o, "flag"), "class"),
        (lambda: setattr(C, "flag", property(lambda self: "property")), "property"),
        (lambda: setattr(C, "flag", "plain"), "plain"),
    ])


def test_type_objects_and_other_receivers(check):
    class Meta(type):
        flag = "meta"

    class K(metaclass=Meta):
        pass

    current = [K]
    check("flag", current, [
        (None, "meta"),
        (lambda: setattr(K, "flag", "class's own"), "class's own"),
        (lambda: current.__setitem__(0, 3), AttributeError),
        (lambda: current.__setitem__(0, "text"), AttributeError),
        (lambda: current.__setitem__(0, probe), AttributeError),
        (lambda: setattr(probe, "flag", "module's"), "module's"),
        (lambda: delattr(probe, "flag"), AttributeError),
    ])


# --- the class's object when the instance cannot shadow it (tarnis::cached_class_attr) ---

ANY = object()  # either answer is right: the object, or "look up fully"


@pytest.fixture(params=[False, True], ids=["during a run", "between runs"])
def check_class(request):
    """check_class(name, current, script): for each (change, expected) of the script, change()
    runs, then the class's object under <name> is asked of current[0] from C; expected is that
    object or None ("look up fully").  Whenever an object comes back, getattr finds exactly it
    (bound to the instance where it is a descriptor)."""
    def run(name, current, script):
        def step(change):
            def read():
                if change:
                    change()
                return current[0]
            return read

        steps = [step(change) for change, _ in script]
        if request.param:
            rows = [row for s in steps for row in probe.class_each(name, [s])]
        else:
            rows = probe.class_each(name, steps)
        assert len(rows) == len(script)
        for found, bound, plain in rows:
            if found is not None:
                assert not is_error(plain)
                assert plain is bound or (isinstance(plain, types.MethodType) and plain == bound)
        for (found, _, _), (_, want) in zip(rows, script):
            if want is not ANY:
                assert found is want

    return run


def test_class_function_with_instance_values_and_dictionaries(check_class):
    class C:
        def method(self):
            return "class"

    f = vars(C)["method"]
    o = C()
    kept = {}
    check_class("method", [o], [
        (None, f),
        (lambda: setattr(o, "method", "own"), None),
        (None, None),
        (lambda: delattr(o, "method"), f),  # the name is in the shared keys now
        (lambda: kept.__setitem__("dict", vars(o)), f),  # materialised, its values still inline
        (lambda: kept["dict"].__setitem__("method", len), None),
        (lambda: kept["dict"].pop("method"), f),
        (lambda: kept["dict"].update(method=1, more=2), None),
        (lambda: kept["dict"].clear(), f),
        (lambda: kept["dict"].__setitem__(1, "a key that is no name"), ANY),
        (lambda: kept["dict"].__setitem__("method", "again"), None),
        (lambda: setattr(o, "__dict__", {}), None),  # a dictionary of its own: the full look-up
        (lambda: setattr(o, "__dict__", {"method": 3}), None),
        (lambda: delattr(o, "__dict__"), ANY),
        (lambda: setattr(o, "method", "after the deletion"), None),
    ])


def test_class_function_after_class_changes(check_class):
    class A:
        def method(self):
            return "a"

    class B:
        def method(self):
            return "b"

    class Sub(A):
        pass

    class Overriding(A):
        def method(self):
            return "overriding"

    def replacement(self):
        return "replaced"

    class NonData:
        def __get__(self, obj, cls):
            return "non-data"

    non_data, value, static = NonData(), ("a", "plain", "value"), staticmethod(len)
    o = A()
    current = [o]
    check_class("method", current, [
        (None, vars(A)["method"]),
        # The interpreter moves the values of an instance whose class is reassigned into a dictionary.
        (lambda: setattr(o, "__class__", B), ANY),
        (lambda: setattr(o, "__class__", A), ANY),
        (lambda: setattr(o, "method", "own"), None),
        (lambda: delattr(o, "method"), ANY),
        (lambda: current.__setitem__(0, Sub()), vars(A)["method"]),
        (lambda: current.__setitem__(0, Overriding()), vars(Overriding)["method"]),
        (lambda: delattr(Overriding, "method"), vars(A)["method"]),
        (lambda: setattr(A, "method", replacement), replacement),  # seen through the subclass
        (lambda: setattr(A, "method", value), value),
        (lambda: setattr(A, "method", non_data), non_data),
        (lambda: setattr(A, "method", property(lambda self: "property")), None),  # data descriptor
        (lambda: setattr(A, "method", static), static),
        (lambda: delattr(A, "method"), None),
        (lambda: setattr(Overriding, "__bases__", (B,)), vars(B)["method"]),
    ])


def test_class_object_whose_own_class_changes(check_class):
    class Value:
        pass

    class C:
        pass

    v = Value()
    C.method = v
    o = C()
    check_class("method", [o], [
        (None, v),
        (lambda: setattr(Value, "__get__", lambda self, obj, cls: "got"), v),  # non-data: still found first
        (lambda: setattr(Value, "__set__", lambda self, obj, value: None), None),  # now a data descriptor
        (lambda: delattr(Value, "__set__"), v),
        (lambda: setattr(o, "method", "own"), None),
    ])


def test_class_function_with_getattr_hooks(check_class):
    class C:
        def method(self):
            return "class"

    f = vars(C)["method"]
    o = C()
    check_class("method", [o], [
        (None, f),
        (lambda: setattr(C, "__getattr__", lambda self, name: "fallback"), None),
        (lambda: delattr(C, "__getattr__"), ANY),
        (lambda: setattr(C, "__getattribute__", lambda self, name: "every read"), None),
        (lambda: delattr(C, "__getattribute__"), ANY),
        (lambda: setattr(o, "method", "own"), None),
    ])


def test_class_function_for_instances_without_inline_values(check_class):
    def method(self):
        return "class"

    class Slotted:
        __slots__ = ("other",)

    class Number(int):
        pass

    class Wide:
        pass

    for cls in (Slotted, Number, Wide):
        cls.method = method
    wide = Wide()
    for i in range(40):  # more attributes than a class's shared keys hold
        setattr(wide, f"a{i}", i)
    current = [Slotted()]
    check_class("method", current, [
        (None, method),  # no attributes of its own: nothing can shadow
        (lambda: current.__setitem__(0, Number(5)), None),
        (lambda: setattr(current[0], "method", "own"), None),
        (lambda: current.__setitem__(0, wide), None),
        (lambda: setattr(wide, "method", "own"), None),
        (lambda: current.__setitem__(0, Slotted()), method),
    ])


def test_class_function_when_version_tags_are_used_up_and_other_receivers(check_class):
    class C:
        def method(self):
            return "class"

    class Meta(type):
        def method(cls):
            return "meta"

    class K(metaclass=Meta):
        pass

    o = C()
    changes = [(lambda i=i: setattr(C, "counter", i), ANY) for i in range(1100)]
    current = [o]
    check_class("method", current, changes + [
        (lambda: setattr(o, "method", "own"), None),
        (lambda: delattr(o, "method"), ANY),
        (lambda: current.__setitem__(0, K), None),  # a type's own look-up
        (lambda: current.__setitem__(0, 3), None),
        (lambda: current.__setitem__(0, probe), None),
    ])


def moved_out_of_line(o):
    """Gives o more attributes than its inline values hold: from here on they live in a dictionary of its own."""
    o.__dict__.update({f"k{i}": i for i in range(40)})
    return o


@pytest.mark.parametrize("class_value", ["class", None], ids=["with a class value", "without one"])
def test_values_moved_to_a_dictionary_of_the_instance(check, class_value):
    class C:
        pass

    if class_value:
        C.flag = class_value
    o = moved_out_of_line(C())
    absent = class_value or AttributeError
    check("flag", [o], [
        (None, absent),
        (lambda: setattr(o, "flag", "own"), "own"),
        (lambda: o.__dict__.pop("flag"), absent),
        (lambda: o.__dict__.__setitem__("flag", 0), 0),
        (lambda: setattr(C, "flag", property(lambda self: "property")), "property"),
        (lambda: setattr(C, "flag", "plain"), 0),
        (lambda: delattr(o, "flag"), "plain"),
        (lambda: delattr(C, "flag"), AttributeError),
        (lambda: setattr(o, "__dict__", {"flag": "new dict"}), "new dict"),
        (lambda: setattr(C, "__getattr__", lambda self, name: "fallback"), "new dict"),
        (lambda: o.__dict__.clear(), "fallback"),
    ])


def test_a_key_comparison_that_reads_again_during_the_read():
    """A key of the instance's dictionary whose __eq__ runs during the look-up, takes the class's value away
    and reads the name at the same site off another type (the cache refilled): the read gives the value
    the class had when it began, as getattr does, and that value stays alive."""
    def setup(read_again):
        class C:
            flag = ["class value"]  # referred to by the class alone

        class Other:
            flag = "other"

        class Key(str):
            def __hash__(self):
                return hash("flag")

            def __eq__(self, other):
                if "flag" in C.__dict__:
                    del C.flag
                    read_again(Other())
                return False

        o = moved_out_of_line(C())
        o.__dict__[Key("not flag")] = 1
        return o

    assert getattr(setup(lambda other: getattr(other, "flag")), "flag") == ["class value"]
    o = setup(lambda other: probe.read_each("flag", [lambda: other]))
    cached, truth, plain = probe.read_each("flag", [lambda: o])[0]
    assert cached == ["class value"]
    assert is_error(plain) and plain[0] is AttributeError  # the class has lost the name by then


# --- a change made by the class look-up itself (a key of a base's namespace compared on the way) ---

def leaf_over_colliding_base(name, change):
    """Leaf -> Colliding -> Base, Base holding `name`; the Colliding key runs change(Leaf) at the first
    comparison once armed.  Returns (instance, key)."""
    class Base:
        pass

    setattr(Base, name, "base")
    holder = []
    Mid, key = colliding_class((Base,), name, lambda: change(holder[0]))

    class Leaf(Mid):
        pass

    holder.append(Leaf)
    return Leaf(), key


def set_on_leaf(leaf):
    leaf.set_while_read = "leaf"


def set_on_leaf_and_read_again(leaf):
    leaf.set_while_read = "leaf"
    getattr(leaf, "anything else", None)  # the class has a version tag again, a new one


def swap_bases(leaf):
    class Other:
        set_while_read = "other"

    leaf.__bases__ = (Other,)


@pytest.mark.parametrize("change", [set_on_leaf, set_on_leaf_and_read_again, swap_bases])
@pytest.mark.parametrize("site", ["read", "class object"])
def test_a_change_made_inside_the_class_look_up_is_not_kept(change, site):
    """The look-up of the name meets a key of a base whose __eq__ changes the class, a base or the bases: that
    read gives what the look-up found (as getattr does), and every later read what getattr gives then."""
    def reads(read):
        o, key = leaf_over_colliding_base("set_while_read", change)
        key.armed = True
        return [read(o) for _ in range(3)]

    want = reads(lambda o: o.set_while_read)
    assert want[0] != want[1] == want[2]
    if site == "read":
        assert [row[0] for row in reads(lambda o: probe.read_each("set_while_read", [lambda: o])[0])] == want
    else:
        rows = reads(lambda o: probe.class_each("set_while_read", [lambda: o])[0])
        for found, _, plain in rows[1:]:
            assert found in (None, plain) and plain == want[1]


@pytest.mark.parametrize("site", ["read", "class object"])
def test_a_read_that_waits_inside_its_class_look_up_while_another_thread_changes_the_class(site):
    """A thread's look-up of the name waits in a key's __eq__ while the main thread sets the name on the class
    and reads it at the same call site: the waiting read gives what its look-up found, and is not kept."""
    name = "set_by_another_thread"

    def read(o):
        if site == "read":
            return probe.read_each(name, [lambda: o])[0][0]
        found = probe.class_each(name, [lambda: o])[0][0]
        return getattr(o, name) if found is None else found

    waiting, go, out = threading.Event(), threading.Event(), []

    def wait_for_main():
        waiting.set()
        assert go.wait(30)

    class Base:
        pass

    setattr(Base, name, "base")
    worker = threading.Thread(target=lambda: out.append(read(o)))
    Mid, key = colliding_class((Base,), name, wait_for_main, worker)

    class Leaf(Mid):
        pass

    o = Leaf()
    key.armed = True
    worker.start()
    try:
        assert waiting.wait(30)
        setattr(Leaf, name, "leaf")
        assert read(o) == "leaf"
    finally:
        go.set()
        worker.join(30)
    assert out == ["base"]
    assert [read(o) for _ in range(2)] == ["leaf", "leaf"]
