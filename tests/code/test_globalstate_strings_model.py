"""The string pools against a plain dictionary model of their keys and names: the same names, one entry per key,
and no C name given to two constants."""

import re

from hypothesis import assume, given, settings
from hypothesis import strategies as st

from Tarnis.Compiler import Code, Glossal as G, Quelvast

IDENTIFIER_TEXT = re.compile(r"(?![0-9])\w+$").match
IDENTIFIER_BYTES = re.compile(rb"(?![0-9])\w+$").match
PLAIN = ("utf8", "utf-8", "ascii", "usascii", "us-ascii")


class Model:
    def __init__(self):
        self.used, self.strings = {}, {}

    def unique(self, base):
        candidate = base
        while candidate in self.used:
            self.used[base] += 1
            candidate = "%s_%d" % (base, self.used[base])
        self.used[candidate] = 1
        return candidate

    def c_string(self, text, key):
        if key not in self.strings:
            cleaned = re.sub("[^a-zA-Z0-9_]+", "_", key.decode("ascii", "ignore"))[:32].strip("_")
            self.strings[key] = {"cname": Quelvast.const_prefix + self.unique(cleaned), "text": text, "key": key,
                                 "py": {}}
        return self.strings[key]

    def py_string(self, text, identifier):
        if identifier is not None:
            identifier = bool(identifier)
        is_str = identifier or text.encoding is None
        if is_str and not text.is_unicode and isinstance(text, str):
            key = str(text).encode("utf-8")
        else:
            key = text.utf8encode() if text.is_unicode else text.byteencode()
        entry = self.c_string(text, key)
        encoding = key_part = None
        if not is_str:
            lowered = text.encoding.lower()
            if lowered not in PLAIN:
                encoding, key_part = lowered, "".join(re.findall("[a-zA-Z0-9]+", lowered))
        if identifier:
            intern = True
        elif identifier is None:
            own = entry["text"]
            if is_str:
                chars = own if isinstance(own, str) else own.decode("utf-8")
                if isinstance(own, str) and str(own).encode("utf-8") != entry["key"]:
                    chars = entry["key"].decode("utf-8")
                intern = bool(IDENTIFIER_TEXT(chars))
            else:
                intern = bool((IDENTIFIER_BYTES if isinstance(own, bytes) else IDENTIFIER_TEXT)(own))
        else:
            intern = False
        py_key = (intern, is_str, key_part)
        if py_key not in entry["py"]:
            prefix = Quelvast.interned_prefixes["str"] if intern else Quelvast.py_const_prefix
            base = prefix + ("u" if is_str else "b") + ("_" + key_part if key_part else "") + "_" + \
                entry["cname"][len(Quelvast.const_prefix):]
            entry["py"][py_key] = self.unique(base)
        return (key, py_key), entry["py"][py_key]


words = st.text(alphabet="ab_ 1é-", max_size=6)
requests = st.lists(st.tuples(words, st.sampled_from([None, "latin-1", "Latin1", "ascii", "utf8", "cp1252"]),
                              st.booleans(), st.sampled_from([None, True, False])), max_size=40)


@settings(max_examples=200, deadline=None)
@given(requests)
def test_pools_match_the_model(calls):
    state = Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())
    model = Model()
    seen = {}
    for value, encoding, as_bytes, identifier in calls:
        if encoding == "ascii":
            assume(value.isascii())
        if as_bytes:
            text = G.bytes_literal(value.encode(encoding or "utf-8"), encoding)
        else:
            text = G.encoded_string(value, encoding)
        made = state.get_py_string_const(text, identifier)
        key, cname = model.py_string(text, identifier)
        assert made.cname == cname
        assert seen.setdefault(key, made) is made
    names = [entry.cname for entry in state.string_const_index.values()]
    for entry in state.string_const_index.values():
        names += [py.cname for py in (entry.py_strings or {}).values()]
    assert len(names) == len(set(names))
    assert sorted(state.const_cnames_used.items()) == sorted(model.used.items())
