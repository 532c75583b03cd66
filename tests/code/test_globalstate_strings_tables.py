"""The string side of the constant tables: C strings, wide strings, object-constant declarations and the string
table with its compressed data, read back as text and through the interpreter's decoders."""

import ast
import bz2
import re
import zlib

import pytest

from Tarnis.Compiler import Code, Glossal as G, Traskell
from reference import pressel

from conftest import TextSource

TAB = "__ovx_string_tab"  # Quelvast.stringtab_cname of the stand-in
PARTS = ["string_decls", "module_state", "constant_name_defines", "module_state_clear", "module_state_traverse",
         "init_constants", "cleanup_globals"]


class Loaded:
    def __init__(self, name, file):
        self.name, self.file = name, file

    def put_code(self, output, used_by=None):
        pass


@pytest.fixture
def loaded(monkeypatch):
    """The utility codes the tables ask for, as (section, file)."""
    log = []

    class Loader:
        @staticmethod
        def load_cached(name, file):
            log.append((name, file))
            return Loaded(name, file)

    monkeypatch.setattr(Code, "UtilityCode", Loader)
    return log


@pytest.fixture
def state(loaded):
    root = Code.CCodeWriter()
    s = Code.GlobalState(root, None, Code.CCodeConfig())
    for name in PARTS:
        s.parts[name] = root.insertion_point()
    s.parts["init_constants"].enter_cfunc_scope()
    s.module_pos = (TextSource("pkg/mod.ovx"), 1, 0)
    return s


def text_of(s, name):
    return s.parts[name].getvalue()


def lines_of(s, name):
    return [line.strip() for line in text_of(s, name).splitlines()]


def only(algorithms):
    return [entry for entry in Code.compression_algorithms if entry[0] in algorithms]


def c_literal_bytes(c_text, name):
    """The bytes of `static const char name[] = "...";` (adjacent literals joined), read as a bytes literal."""
    match = re.search(r'static const char %s\[\] = "(.*)";\n' % name, c_text)
    return literal_bytes(match.group(1))


def literal_bytes(body):
    """A C literal body (adjacent literals joined by two quotes) read as one bytes literal."""
    return ast.literal_eval('b"' + re.sub(r'(\\.)|""', lambda m: m.group(1) or '"b"', body) + '"')


class TestCStrings:
    def test_only_used_c_strings_are_declared_in_name_order(self, state):
        for value in ["c2", "c10", "c1", "unused"]:
            state.new_string_const(G.encoded_string(value, None), value.encode())
        for value in ["c2", "c10", "c1"]:
            state.get_string_const(G.encoded_string(value, None))
        state.get_py_string_const(G.encoded_string("unused", None))
        state.generate_string_constants()
        assert lines_of(state, "string_decls") == [
            'static const char __ovx_k_c1[] = "c1";', 'static const char __ovx_k_c2[] = "c2";',
            'static const char __ovx_k_c10[] = "c10";']

    @pytest.mark.parametrize("size, pieces", [(2000, 1), (2001, 2)])
    def test_long_literals_are_split(self, state, size, pieces):
        state.get_string_const(G.encoded_string("x" * size, None))
        state.generate_string_constants()
        decl = text_of(state, "string_decls")
        assert decl.count('""') == pieces - 1
        assert c_literal_bytes(decl, "__ovx_k_" + "x" * 32) == b"x" * size

    @pytest.mark.parametrize("size, msvc", [(65535, False), (65536, True)])
    def test_msvc_character_list_above_65535(self, state, size, msvc):
        value = "\n" + "A" * (size - 2)  # escaped: exactly `size` characters
        state.get_string_const(G.encoded_string(value, None))
        state.generate_string_constants()
        decl = text_of(state, "string_decls")
        assert ("#ifdef _MSC_VER" in decl) is msvc
        if msvc:
            chars = decl.splitlines()[1]
            assert chars.startswith("static const char __ovx_k_" + "A" * 31 + "[] = {'\\n','A','A',")
            assert chars.endswith(",'\\0'};")  # a C string in both forms
            assert decl.splitlines()[2] == "#else" and decl.splitlines()[-1] == "#endif"

    @pytest.mark.parametrize("tail", [b"\x00\x01\x7f\xff\"'\\??=,\t7", b"\x001", b"\\"])
    def test_msvc_character_list_quotes_each_escape_whole(self, state, tail):
        entry = state.get_string_const(G.bytes_literal(b"A" * 70000 + tail, "ascii"))
        state.generate_string_constants()
        tokens = re.findall(r"(\\[0-7][0-7][0-7]|\\.|.)", entry.escaped_value, re.DOTALL)
        expected = "static const char %s[] = {%s,'\\0'};" % (entry.cname, ",".join("'%s'" % t for t in tokens))
        assert text_of(state, "string_decls").splitlines()[1] == expected

    def test_wide_strings(self, state):
        names = [state.get_pyunicode_ptr_const(G.encoded_string(v, None)) for v in ["Ab", "\U0001F600x", ""]]
        state.generate_string_constants()
        assert lines_of(state, "string_decls") == [
            "static Py_UNICODE %s[] = { 0 };" % names[2],
            "static Py_UNICODE %s[] = { 65,98,0 };" % names[0],
            "#ifdef Py_UNICODE_WIDE",
            "static Py_UNICODE %s[] = { 128512,120,0 };" % names[1],
            "#else",
            "static Py_UNICODE %s[] = { 55357,56832,120,0 };" % names[1],
            "#endif"]


class TestObjectConstants:
    class CType:
        def __init__(self, name, refcounted=True, memview=False):
            self.name, self.needs_refcounting, self.is_memoryviewslice = name, refcounted, memview

        def declaration_code(self, cname):
            return "%s %s" % (self.name, cname)

        def get_xdecref_clear_code(self, cname, nanny=True, have_gil=True):
            return "CLEAR(%s)" % cname

        def __str__(self):
            return self.name

    def test_nothing_to_declare(self, state):
        state.generate_object_constant_decls()
        assert all(text_of(state, name) == "" for name in PARTS)

    def test_argument_defaults_by_name_length(self, state, monkeypatch):
        calls = []
        monkeypatch.setattr(Code.CCodeWriter, "put_xdecref_clear",
                            lambda w, cname, type, **kw: calls.append((cname, str(type), kw)), raising=False)
        kinds = [self.CType("PyObject *"), self.CType("int", refcounted=False), self.CType("slice", memview=True)]
        state.arg_default_constants[:] = [Code.PyObjectConst(n, k) for n, k in zip(["x_10", "x_9", "x_11"], kinds)]
        state.generate_object_constant_decls()
        assert lines_of(state, "module_state") == ["int x_9;", "PyObject * x_10;", "slice x_11;"]
        assert calls == [("clear_module_state->x_10", "PyObject *", {"clear_before_decref": True, "nanny": False}),
                         ("clear_module_state->x_11", "slice", {"clear_before_decref": True, "nanny": False})]
        assert lines_of(state, "module_state_traverse") == [
            "Py_VISIT(traverse_module_state->x_10);", "Py_VISIT(traverse_module_state->x_11.memview);"]

    @pytest.mark.parametrize("level, released", [(1, []), (2, ["slice", "tuple"]), (3, ["slice", "tuple"])])
    def test_constant_arrays_and_their_cleanup(self, state, monkeypatch, level, released):
        monkeypatch.setattr(Traskell, "generate_cleanup_code", level, raising=False)
        for prefix in ["tuple", "ustring", "slice", "tuple", "other"]:
            state.get_py_const(prefix)
        state.generate_object_constant_decls()
        assert lines_of(state, "module_state") == [
            "PyObject *__ovx_other[1];", "PyObject *__ovx_slice[1];", "PyObject *__ovx_tuple[2];",
            "PyObject *__ovx_ustring[1];"]
        assert lines_of(state, "module_state_traverse")[0] == (
            "for (int i=0; i<1; ++i) { __Ovx_VISIT_CONST(traverse_module_state->__ovx_other[i]); }")
        counts = {"slice": 1, "tuple": 2}
        assert lines_of(state, "cleanup_globals") == [
            "for (size_t i=0; i<%d; ++i) { Py_CLEAR(__ovx_mstate->__ovx_%s[i]); }" % (counts[p], p)
            for p in released]


class TestStringTable:
    def strings(self, state, values):
        """Asks for each value: a str (interned or not by its text), or bytes for a bytes value."""
        made = []
        for value in values:
            if isinstance(value, bytes):
                made.append(state.get_py_string_const(G.bytes_literal(value, "latin-1"), identifier=False))
            else:
                made.append(state.get_py_string_const(G.encoded_string(value, None)))
        return made

    def test_empty_pool_writes_no_table(self, state):
        state.generate_string_constants()
        assert all(text_of(state, name) == "" for name in PARTS)

    def test_slots_defines_and_lengths(self, state):
        made = self.strings(state, ["b c", "zz", "a b", b"\x00\xff", b"\x00", "ident"])
        # the same text as interned and as plain str: two slots, the plain one first
        plain = state.get_py_string_const(G.encoded_string("zz", None), identifier=False)
        state.generate_string_constants()
        defines = lines_of(state, "constant_name_defines")
        slots = {line.split()[1]: int(line.split("[")[1][:-1]) for line in defines}
        assert [slots[m.cname] for m in made] == [1, 4, 0, 6, 5, 3] and slots[plain.cname] == 2
        assert all(line.split()[2].startswith(TAB + "[") for line in defines)
        assert lines_of(state, "module_state") == ["PyObject *%s[7];" % TAB]
        block = text_of(state, "init_constants")
        assert "static const struct { const unsigned int length: 3; } str_length_index[] = " \
               "{{3},{3},{2},{5},{2}};" in block
        assert "bytes_length_index[] = {{1},{2}};" in block
        assert "if (likely(string) && i >= 3) PyUnicode_InternInPlace(&string);" in block
        assert "for (int i = 5; i < 7; i++) {" in block
        assert "/* compression: none (18 bytes) */" in block and "#else /* compression" not in block
        assert c_literal_bytes(block, "bytes") == b"a bb czzidentzz\x00\x00\xff"

    @pytest.mark.parametrize("strs, byte_count, str_loop, bytes_loop", [
        (32767, 0, "for (int i = 0; i < 32767; i++) {", None),
        (40000, 0, "for (Py_ssize_t i = 0; i < 40000; i++) {", None),
        (30000, 3000, "for (int i = 0; i < 30000; i++) {", "for (Py_ssize_t i = 30000; i < 33000; i++) {"),
    ])
    def test_loop_counters_by_size(self, state, monkeypatch, strs, byte_count, str_loop, bytes_loop):
        monkeypatch.setattr(Code, "compression_algorithms", [])
        state.generate_pystring_constants([(False, "s%d" % i, "%d" % i) for i in range(strs)],
                                          [(False, "b%d" % i, b"%d" % i) for i in range(byte_count)])
        loops = [line for line in lines_of(state, "init_constants") if line.startswith("for (")]
        assert loops[0] == str_loop
        assert (loops[1] if bytes_loop else None) == bytes_loop
        assert "for (Py_ssize_t i = 0; i < %d; i++) {" % (strs + byte_count) in loops  # the hashing loop

    def test_zero_lengths_give_width_one(self, state):
        state.generate_pystring_constants([(False, "e", G.encoded_string("", None))], [])
        assert "length: 1; } str_length_index[] = {{0}};" in text_of(state, "init_constants")

    def test_only_plain_strs_intern_nothing(self, state):
        state.get_py_string_const(G.encoded_string("a", None), identifier=False)
        state.generate_string_constants()
        block = text_of(state, "init_constants")
        assert "InternInPlace" not in block and "bytes_length_index" not in block
        assert "TARNIS_IMMORTAL_CONSTANTS" not in block

    def test_argument_types(self, state):
        with pytest.raises(TypeError, match="text_strings"):
            state.generate_pystring_constants((), [])
        with pytest.raises(TypeError, match="byte_strings"):
            state.generate_pystring_constants([], None)

    @pytest.mark.parametrize("saved, compressed", [(199, False), (200, True)])
    def test_compression_must_save_200_bytes(self, state, monkeypatch, saved, compressed):
        monkeypatch.setattr(Code, "compression_algorithms", [(1, "zlib", lambda data: b"z" * (len(data) - saved))])
        state.generate_pystring_constants([(False, "s", "q" * 1000)], [])
        block = text_of(state, "init_constants")
        assert ("#if (TARNIS_COMPRESS_STRINGS) == 1 /* compression: zlib" in block) is compressed
        if compressed:
            assert "#define TARNIS_COMPRESS_STRINGS 0" in block  # pressel is not among them: not the default

    def test_selection_and_chain_order(self, state, monkeypatch, loaded):
        sizes = {90: 900, 1: 800, 2: 850, 3: 700}
        fake = [(n, name, (lambda n: lambda data: bytes(sizes[n]))(n))
                for n, name in [(90, "pressel"), (1, "zlib"), (2, "bz2"), (3, "zstd")]]
        monkeypatch.setattr(Code, "compression_algorithms", fake + [(4, "missing", None)])
        state.generate_pystring_constants([(False, "s", "q" * 2000)], [])
        branches = [line for line in lines_of(state, "init_constants") if line.startswith(("#if (", "#elif", "#else"))]
        assert branches == [
            "#if (TARNIS_COMPRESS_STRINGS) == 3 && __OVX_LIMITED_VERSION_HEX >= 0x030e0000 "
            "/* compression: zstd (700 bytes) */",
            "#elif (TARNIS_COMPRESS_STRINGS) == 1 /* compression: zlib (800 bytes) */",
            "#elif (TARNIS_COMPRESS_STRINGS) > 0 && (TARNIS_COMPRESS_STRINGS) <= 90 /* compression: pressel (900 bytes) */",
            "#else /* compression: none (2000 bytes) */"]
        block = text_of(state, "init_constants")
        assert "  #define TARNIS_COMPRESS_STRINGS 90" in block
        assert "PyObject *data = __Ovx_DecompressString_Pressel(cstring, 900, 2000);" in block
        assert "PyObject *data = __Ovx_DecompressString(cstring, 700, 3);" in block
        # every algorithm's result is checked against the blob's length
        assert block.count("if (unlikely(PyBytes_Size(data) != 2000))") == 3
        assert sorted(set(loaded)) == [("DecompressString", "Wimbrack.c"), ("DecompressString_Pressel", "Wimbrack.c")]

    def test_compressed_blobs_decode_with_the_reference_readers(self, state):
        values = ["entry %d of a table that repeats itself" % i for i in range(60)]
        self.strings(state, values)
        state.generate_string_constants()
        block = text_of(state, "init_constants")
        blob = c_literal_bytes(block, "bytes")
        assert blob == "".join(sorted(values)).encode()
        literals = re.findall(r'#(?:el)?if .*?/\* compression: (\w+) \((\d+) bytes\) \*/\nstatic const char '
                              r'cstring\[\] = "(.*)";', block)
        readers = {"pressel": lambda data: pressel.decode(data, len(blob)), "zlib": zlib.decompress,
                   "bz2": bz2.decompress}
        assert {name for name, _, _ in literals} >= {"pressel", "zlib"}
        for name, size, body in literals:
            data = literal_bytes(body)
            assert len(data) == int(size)
            if name in readers:
                assert readers[name](data) == blob
            else:
                from compression import zstd
                assert zstd.decompress(data) == blob
