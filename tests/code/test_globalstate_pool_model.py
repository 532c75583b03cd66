"""The number pool, the constant-array slots and the cached methods against a plain dictionary model of their
keys and names: the same names, one entry per key, and no C name given to two constants."""

import re

from hypothesis import given, settings
from hypothesis import strategies as st

from Tarnis.Compiler import Code, Quelvast


class Model:
    def __init__(self):
        self.used, self.numbers, self.slots, self.counters, self.methods = {}, {}, {}, {}, {}

    def unique(self, make):
        base = candidate = make("", "")
        while candidate in self.used:
            self.used[base] += 1
            candidate = make("_", str(self.used[base]))
        self.used[candidate] = 1
        return candidate

    def const_cname(self, prefix, value):
        cleaned = re.sub("[^a-zA-Z0-9_]+", "_", value)[:32].strip("_")
        return Quelvast.interned_prefixes[prefix] + self.unique(lambda sep, n: cleaned + sep + n)

    def num_cname(self, value, py_type):
        if py_type == "long":
            value, py_type = value + "L", "int"
        prefix = Quelvast.interned_prefixes[py_type]
        text = value.replace(".", "_").replace("+", "_").replace("-", "neg_")
        if len(text) > 42:
            after = "_" + text[:18] + "_xxx_" + text[-18:]
            return self.unique(lambda sep, n: prefix + "large" + n + after)
        return self.unique(lambda sep, n: prefix + text + sep + n)

    def number(self, value, py_type):
        key = (value, py_type)
        if key not in self.numbers:
            self.numbers[key] = self.num_cname(value, py_type)
        return self.numbers[key]

    def py_const(self, prefix, key):
        if key is not None and (prefix, key) in self.slots:
            return self.slots[prefix, key]
        slot = self.counters.get(prefix, 0)
        self.counters[prefix] = slot + 1
        name = "%s%s[%d]" % (Quelvast.orvel_prefix, prefix, slot)
        if key is not None:
            self.slots[prefix, key] = name
        return name

    def method(self, type_cname, method_name):
        key = (type_cname, method_name)
        if key not in self.methods:
            self.methods[key] = self.const_cname("umethod", type_cname + "_" + method_name)
        return self.methods[key]


number_text = st.text(alphabet="12.-+e_x", min_size=1, max_size=6) | st.sampled_from(
    ["1" * 45, "1" * 44 + "2", "-" + "9" * 43, "1.5e3", "1_5e3", "15e3"])
requests = st.lists(st.one_of(
    st.tuples(st.just("int"), number_text, st.booleans()),
    st.tuples(st.just("float"), number_text, st.just(None)),
    st.tuples(st.just("array"), st.sampled_from(["tuple", "slice", "codeobj"]), st.sampled_from([None, 1, "k", (1,)])),
    st.tuples(st.just("method"), st.sampled_from(["&PyDict_Type", "PyDict_Type", "&PyList_Type", "&Py_T"]),
              st.sampled_from(["items", "_items", "pop", "a-b", "x" * 40])),
), max_size=60)


@settings(max_examples=300, deadline=None)
@given(requests)
def test_pools_and_names_follow_the_model(requests):
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    model = Model()
    constants = {}
    for kind, a, b in requests:
        if kind == "int":
            entry = state.get_int_const(a, b)
            py_type = "long" if b else "int"
            key, expected, name = ("num", a, py_type), model.number(a, py_type), entry.cname
        elif kind == "float":
            entry = state.get_float_const(a, a)
            key, expected, name = ("num", a, "float"), model.number(a, "float"), entry.cname
        elif kind == "array":
            entry = name = state.get_py_const(a, b)
            key, expected = ("array", a, b if b is not None else object()), model.py_const(a, b)
        else:
            entry = name = state.get_cached_unbound_method(a, b)
            key, expected = ("method", a, b), model.method(a, b)
        assert name == expected
        if key in constants:
            assert constants[key] is entry if kind in ("int", "float") else constants[key] == entry
        constants[key] = entry
    names = [getattr(entry, "cname", entry) for entry in constants.values()]
    assert len(names) == len(set(names))
    assert len(state.num_const_index) == len(model.numbers)
