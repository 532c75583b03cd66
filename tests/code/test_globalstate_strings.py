"""String constants: the entry types, the pools of C strings, interpreter strings, identifiers and argument defaults."""

import gc

import pytest

from Tarnis.Compiler import Code, Glossal as G

from conftest import TextSource, clear_fields

PY = "__ovx_kp_"       # Quelvast.py_const_prefix of the stand-in
INTERNED = "__ovx_n_"  # Quelvast.interned_prefixes["str"]


@pytest.fixture
def state():
    return Code.GlobalState(Code.CCodeWriter(), None, Code.CCodeConfig())


def text(value, encoding=None):
    return G.encoded_string(value, encoding)


def bytes_text(value, encoding=None):
    return G.bytes_literal(value, encoding)


class TestEntryTypes:
    def test_fields_after_construction(self):
        entry = Code.StringConst("__ovx_k_a", "a\n", b"a\n\"")
        assert (entry.cname, entry.text, entry.escaped_value, entry.py_strings, entry.c_used) == (
            "__ovx_k_a", "a\n", 'a\\n\\"', None, False)
        obj = Code.PyObjectConst(cname="c", type=int)
        assert (obj.cname, obj.type) == ("c", int)
        py = Code.PyStringConst("n", None, [1], is_unicode=0)
        assert (py.cname, py.encoding, py.intern, py.is_unicode) == ("n", None, True, False)

    @pytest.mark.parametrize("make", [
        lambda: Code.StringConst("a", "b"),
        lambda: Code.PyObjectConst("a", "b", "c"),
        lambda: Code.PyStringConst("a", None, bogus=1),
    ])
    def test_bad_constructor_calls(self, make):
        with pytest.raises(TypeError):
            make()

    def test_read_only_fields_and_c_used(self):
        entry = Code.StringConst("c", "t", b"t")
        for name in ("cname", "text", "escaped_value", "py_strings"):
            with pytest.raises(AttributeError):
                setattr(entry, name, "x")
        entry.c_used = [1]
        assert entry.c_used is True
        entry.c_used = []
        assert entry.c_used is False
        with pytest.raises(NotImplementedError, match="__del__"):
            del entry.c_used

    def test_types_are_final(self):
        for cls in (Code.StringConst, Code.PyStringConst, Code.PyObjectConst):
            with pytest.raises(TypeError):
                type("Sub", (cls,), {})
        assert Code.StringConst.__module__ == "Tarnis.Compiler.Code"

    def test_py_string_const_orders_by_cname_only(self):
        a, b = Code.PyStringConst("a", None), Code.PyStringConst("b", None)
        assert a < b and not b < a
        assert sorted([b, a]) == [a, b]
        assert a.__gt__(b) is NotImplemented and a.__le__(b) is NotImplemented
        assert a != Code.PyStringConst("a", None)

    def test_clear_drops_fields_and_cycles_are_collected(self):
        entry = Code.StringConst("c", "t", b"t")
        entry.get_py_string_const(None)
        clear_fields(entry)
        assert (entry.cname, entry.py_strings) == (None, None)
        freed = []

        class Witness:
            def __del__(self):
                freed.append(True)

        holder = Code.PyObjectConst("c", [Witness()])
        holder.type.append(holder)
        del holder
        gc.collect()
        assert freed == [True]


def entry_for(value, cname="__ovx_k_hello"):
    return Code.StringConst(cname, value, value if isinstance(value, bytes) else value.encode())


# (text, encoding, identifier) -> (is_unicode, intern, stored encoding, C name)
@pytest.mark.parametrize("value, encoding, identifier, expected", [
    ("hello", None, None, (True, True, None, INTERNED + "u_hello")),
    (b"hello", "UTF-8", None, (False, True, None, INTERNED + "b_hello")),
    ("hello", "Latin-1", False, (False, False, "latin-1", PY + "b_latin1_hello")),
    ("hello", "cp1252", True, (True, True, None, INTERNED + "u_hello")),
    ("hello", "ascii", False, (False, False, None, PY + "b_hello")),
    ("hello", "utf_8", False, (False, False, "utf_8", PY + "b_utf8_hello")),
    ("hello", "-", False, (False, False, "-", PY + "b_hello")),
    ("1abc", None, None, (True, False, None, PY + "u_hello")),
    ("", None, None, (True, False, None, PY + "u_hello")),
    ("a b", None, None, (True, False, None, PY + "u_hello")),
    ("word\n", None, None, (True, True, None, INTERNED + "u_hello")),
    ("café", None, None, (True, True, None, INTERNED + "u_hello")),
    ("café".encode(), "utf8", None, (False, False, None, PY + "b_hello")),
])
def test_get_py_string_const_kinds(value, encoding, identifier, expected):
    made = entry_for(value).get_py_string_const(encoding, identifier)
    assert (made.is_unicode, made.intern, made.encoding, made.cname) == expected


@pytest.mark.parametrize("encoding", ["UTF8", "Utf-8", "ASCII", "US-ASCII", "usascii"])
def test_plain_encodings_carry_no_name_part(encoding):
    made = entry_for("x y").get_py_string_const(encoding, False)
    assert (made.encoding, made.cname) == (None, PY + "b_hello")


def test_one_entry_per_key():
    entry = entry_for("ident")
    first = entry.get_py_string_const(None)
    assert entry.get_py_string_const(None, True) is first
    assert entry.get_py_string_const("latin-1", True) is first
    other = entry.get_py_string_const(None, False)
    assert other is not first and list(entry.py_strings.values()) == [first, other]
    assert entry.py_strings == {(True, True, None): first, (False, True, None): other}


def test_entry_errors_leave_the_pool_as_it_was():
    entry = entry_for("x")
    with pytest.raises(AttributeError):
        entry.get_py_string_const(5, False)
    assert entry.py_strings is None

    class Unsure:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        entry.get_py_string_const(None, Unsure())


class TestPools:
    def test_unicode_and_bytes_literal_share_one_c_string(self, state):
        first = state.get_string_const(text("abc"))
        assert state.get_string_const(bytes_text(b"abc", "ascii")) is first
        assert first.text == "abc" and first.cname == "__ovx_k_abc" and first.c_used is True
        assert state.string_const_index == {b"abc": first}

    def test_py_string_request_does_not_use_the_c_string(self, state):
        made = state.get_py_string_const(text("name"))
        entry = state.string_const_index[b"name"]
        assert made.cname == INTERNED + "u_name" and entry.c_used is False
        assert state.get_string_const(text("name"), c_used=False).c_used is False
        assert state.get_string_const(text("name")).c_used is True
        assert state.get_string_const(text("name"), c_used=False).c_used is True

    def test_interned_identifier(self, state):
        made = state.get_interned_identifier(text("1st"))
        assert (made.intern, made.is_unicode, made.cname) == (True, True, INTERNED + "u_1st")
        assert state.get_py_string_const(text("1st"), identifier=True) is made
        assert state.get_py_string_const(text("1st")) is not made

    def test_bytes_constants_by_source_encoding(self, state):
        made = state.get_py_string_const(text("\xe9", "latin-1"))
        # a str text is matched with the str pattern: a non-ASCII word is interned, even as bytes
        assert (made.is_unicode, made.encoding, made.cname) == (False, "latin-1", INTERNED + "b_latin1_")
        assert state.string_const_index[b"\xe9"].text == "\xe9"

    def test_argument_defaults_are_never_shared(self, state):
        a = state.get_argument_default_const(int)
        b = state.get_argument_default_const(int)
        assert type(a) is Code.PyObjectConst and a.type is int
        assert (a.cname, b.cname) == ("__ovx_k_", "__ovx_k__2")
        assert state.arg_default_constants == [a, b]

    def test_by_name_calls_honour_a_subclass(self):
        seen = []

        class Mine(Code.GlobalState):
            def get_py_string_const(self, text, identifier=None):
                seen.append((text, identifier))
                return super().get_py_string_const(text, identifier)

        state = Mine(Code.CCodeWriter(), None, Code.CCodeConfig())
        state.get_interned_identifier(text("x"))
        assert seen == [("x", True)]


class TestFaults:
    def test_encoded_names_that_clean_alike_get_their_own_slots(self, state):
        latin = state.get_py_string_const(bytes_text(b"abc", "latin-1"), identifier=False)
        ascii_ = state.get_py_string_const(bytes_text(b"latin1_abc", "ascii"), identifier=False)
        again = state.get_py_string_const(bytes_text(b"latin1_abc", "ascii"), identifier=False)
        third = state.get_py_string_const(bytes_text(b"abc", "Latin1"), identifier=False)
        assert latin.cname == PY + "b_latin1_abc"
        assert ascii_.cname == PY + "b_latin1_abc_2" and again is ascii_
        assert third is latin
        assert state.const_cnames_used[PY + "b_latin1_abc"] == 2

    def test_a_str_is_keyed_by_its_characters(self, state):
        plain = state.get_py_string_const(text("é"), identifier=True)
        mojibake = state.get_py_string_const(text("Ã©", "latin-1"), identifier=True)
        assert plain is not mojibake and plain.cname != mojibake.cname
        assert state.string_const_index["é".encode()].text == "é"
        assert state.string_const_index["Ã©".encode()].text == "Ã©"
        # the bytes of the latin-1 text are the UTF-8 of "é": a bytes request shares that C string
        as_bytes = state.get_py_string_const(text("Ã©", "latin-1"), identifier=False)
        assert as_bytes.is_unicode is False
        assert state.string_const_index["é".encode()].py_strings[(False, False, "latin1")] is as_bytes

    def test_interning_follows_the_characters(self, state):
        # encoding None on a bytes literal asks for a str: its characters decide the interning
        made = state.get_py_string_const(bytes_text("café".encode()))
        assert made.is_unicode and made.intern

    def test_unicode_texts_keep_keys_and_names(self, state):
        made = state.get_py_string_const(text("hello world"))
        assert made.cname == PY + "u_hello_world"
        assert list(state.string_const_index) == [b"hello world"]

    @pytest.mark.parametrize("request_", [
        lambda s: s.get_string_const(text("new")),
        lambda s: s.get_py_string_const(text("new")),
        lambda s: s.get_string_const(text("old")),
        lambda s: s.get_py_string_const(text("old"), identifier=False),
        lambda s: s.get_pyunicode_ptr_const(text("wide")),
    ])
    def test_late_string_requests_are_refused(self, state, request_):
        state.get_py_string_const(text("old"))
        for name in ("string_decls", "module_state", "module_state_clear", "module_state_traverse",
                     "constant_name_defines", "init_constants"):
            state.parts[name] = state.rootwriter.insertion_point()
        state.module_pos = (TextSource("pkg/mod.ovx"), 1, 0)
        state.parts["init_constants"].enter_cfunc_scope()
        state.generate_string_constants()
        with pytest.raises(RuntimeError, match="after the string"):
            request_(state)
        # what was asked for before is still handed out
        assert state.get_py_string_const(text("old")).cname == INTERNED + "u_old"

    @pytest.mark.parametrize("request_", [
        lambda s: s.get_argument_default_const(int),
        lambda s: s.get_py_const("tuple"),
        lambda s: s.new_array_const_cname("slice"),
    ])
    def test_late_object_constants_are_refused(self, state, request_):
        assert state.get_py_const("tuple", dedup_key=1) == "__ovx_tuple[0]"
        for name in ("module_state", "module_state_clear", "module_state_traverse"):
            state.parts[name] = state.rootwriter.insertion_point()
        state.generate_object_constant_decls()
        with pytest.raises(RuntimeError, match="after the object constants"):
            request_(state)
        assert state.get_py_const("tuple", dedup_key=1) == "__ovx_tuple[0]"


class TestBadInput:
    def test_encoding_that_is_no_text(self, state):
        odd = text("x")
        odd.encoding = 5
        with pytest.raises(TypeError):
            state.get_py_string_const(odd)
        assert state.string_const_index == {}

    def test_lone_surrogate(self, state):
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            state.get_py_string_const(text("a\ud800"))
        assert state.string_const_index == {}

    def test_unknown_str_prefix(self, state, monkeypatch):
        from Tarnis.Compiler import Quelvast

        monkeypatch.setattr(Quelvast, "interned_prefixes", {})
        with pytest.raises(KeyError):
            state.get_interned_identifier(text("x"))
        assert state.string_const_index[b"x"].py_strings == {}


@pytest.mark.parametrize("value", ["plain_name", "it's", "a??b", 'q"uote', "back\\slash", "tab\there", "café", "€"])
def test_pool_made_entries_hold_every_field(state, value):
    """An entry the pool makes holds what one made by its constructor holds, with the escaped bytes Glossal gives,
    whether or not the bytes need escaping."""
    entry = state.get_string_const(text(value))
    data = value.encode("utf-8")
    made = Code.StringConst(entry.cname, entry.text, data)
    assert (entry.text, entry.escaped_value, entry.py_strings, entry.c_used) == (
        made.text, G.escape_byte_string(data), None, True)
    assert type(entry.escaped_value) is str
    assert gc.is_tracked(entry) and entry.cname in gc.get_referents(entry)
    identifier = state.get_interned_identifier(text(value))
    assert entry.py_strings == {(True, True, None): identifier} and gc.is_tracked(identifier)
    assert identifier.cname in gc.get_referents(identifier)


@pytest.mark.parametrize("value, escaped", [("plain_name", "plain_name"), ("it's", "it\\047s"), ("", "")])
def test_entries_of_a_replaced_name_method_escape_alike(value, escaped):
    class Named(Code.GlobalState):
        def new_string_const_cname(self, bytes_value):
            return "__custom_" + str(len(bytes_value))

    state = Named(Code.CCodeWriter(), None, Code.CCodeConfig())
    entry = state.get_string_const(text(value))
    assert (entry.cname, entry.escaped_value) == ("__custom_" + str(len(value)), escaped)
