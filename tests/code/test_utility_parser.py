"""The utility-file parser: titles, kinds, tags, cleaners, naming substitution, padding, the per-path cache,
checked against the plain-Python reference parser, also on generated files."""

import uuid

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from Tarnis.Compiler import Code, Quelvast

from reference import utility_format

@pytest.fixture
def files(monkeypatch):
    """Serves utility files from memory through the read hook; each file gets a path never parsed before."""
    contents = {}
    reads = []

    def hook(path):
        reads.append(path)
        return contents[path]

    def add(lines, ext=".c"):
        path = f"mem{uuid.uuid4().hex}{ext}"
        contents[path] = lines
        return path

    monkeypatch.setattr(Code, "read_utilities_hook", hook)
    add.reads = reads
    return add


def parse(files, text, ext=".c"):
    path = files(text.splitlines(keepends=True), ext)
    return Code.UtilityCodeBase.load_utilities_from_file(path)


def expected(text, ext=".c"):
    return utility_format.parse("x" + ext, text.splitlines(keepends=True), vars(Quelvast))


@pytest.mark.parametrize("text, ext", [
    # title widths: 4 is a code line, 5/5 and 5/40 titles, 31 leading is a code line
    ("//// A ////\n///// B /////\nb;\n///// C ////////////////////////////////////////\nc;\n"
     + "/" * 31 + " D /////\nd;\n", ".c"),
    # kinds: dotted names, proto with a block, every part kind
    ("///// A.B.proto /////\np;\n///// Foo.bar /////\nx;\n///// Foo.proto.x /////\nq;\n"
     "///// Foo.init /////\ni;\n///// Foo.cleanup /////\n///// Foo.export /////\ne;\n"
     "///// Foo.module_state_decls /////\nm;\n", ".c"),
    # two impl sections: the second text wins, the tags merge; tag lines keep their place, feature lines do not
    ("///// Foo /////\n//@requires: A\nfirst;\n///// Foo /////\n//@requires: B{x y}\n//@feature: whatever\n"
     "second;\n//@proto_block: utility_code_proto_before_types\n", ".c"),
    # the C cleaners
    ("///// X /////\na /* gone */ b;\n/** kept star */ c;\nd; // kept\n   // gone\n#define M \\   \\\nend;   \n"
     "/* a */ x /* b */\n/**/y\n", ".c"),
    # the hash cleaners, titles with '#'
    ("##### X #####\n# tarnis: language_level=3  \n    # gone\nx = 1  # kept\n#@requires: Y\n", ".ovx"),
    ("##### X #####\n#tarnis : x\n#@substitute: quillet\n", ".py"),
    # lines before the first title are dropped; CRLF line ends
    ("junk;\r\n//@requires: Early\r\n///// T /////\r\nbody;  \r\n//@requires: R\r\n", ".h"),
])
def test_tables_match_the_reference(files, text, ext):
    assert parse(files, text, ext) == expected(text, ext)


def test_line_padding_keeps_file_line_numbers(files):
    text = "".join(f"// line {i}\n" for i in range(1, 9)) + "///// T /////\nfirst;\n//@feature: f\nafter;\n"
    table = parse(files, text)
    impl = table["T"][1]
    assert impl.startswith("\n" * 9) and impl.splitlines()[9] == "first;"
    assert impl.splitlines()[10] == "after;"     # the feature line took no line


@pytest.mark.parametrize("line, message", [
    ("//@requires Foo", "Found invalid tag 'requires Foo' in utility section T.proto"),
    ("//@feature", "Found invalid tag 'feature' in utility section T.proto"),
    ("//@ requires: Foo", "Found unknown tag name ' requires' in utility section T.proto"),
    ("//@Requires: Foo", "Found unknown tag name 'Requires' in utility section T.proto"),
    ("//@requires: Foo Bar", "Found invalid tag value 'Foo Bar' in utility section T.proto"),
    ("//@requires: Foo {a}", "Found invalid tag value 'Foo {a}' in utility section T.proto"),
])
def test_tag_errors(files, line, message):
    text = f"///// T.proto /////\n{line}\n"
    with pytest.raises(RuntimeError) as exc:
        parse(files, text)
    assert str(exc.value) == message
    with pytest.raises(RuntimeError, match="^" + message.replace("{", r"\{").replace("(", r"\(") + "$"):
        expected(text)


def test_tag_error_before_any_title(files):
    with pytest.raises(RuntimeError, match=r"^Found unknown tag name 'x' in utility section None\.None$"):
        parse(files, "//@x: y\n")


@pytest.mark.parametrize("text", ["", "// just a comment\n//@requires: A\n", "//// short ////\n"])
def test_file_without_title(files, text):
    with pytest.raises(ValueError, match="^Empty utility code file$"):
        parse(files, text)


def test_naming_substitution(files):
    table = parse(files, "///// T /////\n//@substitute: naming\nx = $modulestateglobal_cname->${const_prefix};\n"
                         "cost = $$5;\n///// T.proto /////\nkeeps $this;\n")
    assert table["T"][1].splitlines()[2] == f"x = {Quelvast.modulestateglobal_cname}->{Quelvast.const_prefix};"
    assert table["T"][1].splitlines()[3] == "cost = $5;"
    assert table["T"][0].endswith("keeps $this;")          # the tag applies to its own section only
    assert table["T"][2]["substitute"] == {"naming"}


@pytest.mark.parametrize("body, message", [
    ("no placeholder;", r"^Found useless 'substitute: naming' declaration without replacements\. \(T\.impl:3\)$"),
    ("$no_such_name", r"^Error parsing templated utility code 'T\.impl' at line 3: 'no_such_name'$"),
    ("$", r"^Error parsing templated utility code 'T\.impl' at line 3: Invalid placeholder in string"),
])
def test_naming_substitution_errors(files, body, message):
    with pytest.raises(RuntimeError, match=message):
        parse(files, f"// a\n// b\n///// T /////\n//@substitute: naming\n{body}\n")


def test_cache_per_path_and_no_caching_after_failure(files):
    path = files(["///// A /////\n", "a;\n"])
    first = Code.UtilityCodeBase.load_utilities_from_file(path)
    assert Code.UtilityCode.load_utilities_from_file(path) is first
    assert files.reads == [path]

    bad = files(["//@nope: x\n"])
    for _ in range(2):
        with pytest.raises(RuntimeError):
            Code.UtilityCodeBase.load_utilities_from_file(bad)
    assert files.reads == [path, bad, bad] and bad not in Code.UtilityCodeBase._utility_cache


def test_subclass_replaces_parser_members(files):
    calls = []

    class Mine(Code.UtilityCode):
        _utility_cache = {}

        @classmethod
        def _add_utility(cls, utility, name, type, lines, begin_lineno, tags=None):
            calls.append((name, type, list(lines), begin_lineno, dict(tags or {})))
            super()._add_utility(utility, name, type, lines, begin_lineno, tags)

        @staticmethod
        def get_special_comment_matcher(line_comment_char):
            import re
            return re.compile(r"^=== (?P<name>\w+) ===|^=@(?P<tag>.+)").match

    path = files(["=== A ===\n", "=@requires: B\n", "a;\n"])
    table = Mine.load_utilities_from_file(path)
    assert table == {"A": [None, "\n\na;", {"requires": {"B"}}]}
    assert calls[-1] == ("A", "impl", ["", "a;"], 1, {"requires": {"B"}})
    assert path in Mine._utility_cache and path not in Code.UtilityCodeBase._utility_cache


@pytest.mark.parametrize("lines", [[1], [b"///// A /////\n"], ["///// A /////\n", None]])
def test_hook_yielding_non_text(files, lines):
    with pytest.raises(TypeError):
        Code.UtilityCodeBase.load_utilities_from_file(files(lines))


def test_hook_without_line_breaks_gives_the_same_table(files):
    text = "///// A.proto /////\nint f(void);   \n///// A /////\n//@requires: B\nint f(void) { return 0; }\n"
    with_breaks = parse(files, text)
    assert Code.UtilityCodeBase.load_utilities_from_file(files(text.splitlines())) == with_breaks


def test_special_comment_matcher():
    match = Code.UtilityCodeBase.get_special_comment_matcher("#")
    assert match("##### A.b #####").group("name") == "A.b"
    assert match("#@requires: X").group("tag") == "requires: X"
    assert match(" ##### A #####") is None
    assert isinstance(Code.UtilityCodeBase.__dict__["get_special_comment_matcher"], staticmethod)


@pytest.mark.parametrize("title, groups", [
    ("Foo.proto.x", ("Foo", "proto.x")),
    ("A.B.impl", ("A.B", "impl")),
    ("A.proto.impl", ("A.proto", "impl")),
    ("Foo.bar", None),
    (".impl", None),
])
def test_match_section_title(title, groups):
    m = Code.UtilityCodeBase.match_section_title(title)
    assert (m.groups() if m else None) == groups


# --- generated files, compared with the reference ------------------------------

def _title(char):
    return st.builds(lambda left, name, right, gap: char * left + gap + name + gap + char * right,
                     st.sampled_from([4, 5, 30, 31]), st.sampled_from(["A", "A.proto", "A.init", "B.proto.blk", "B",
                                                                      "A.B.export", "C.x"]),
                     st.sampled_from([4, 5, 30, 40]), st.sampled_from(["", " ", "\t"]))


def _line(char):
    tag = st.builds(lambda name, sep, value: char + "@" + name + sep + value,
                    st.sampled_from(["requires", "substitute", "feature", "init_block", "bogus", " requires"]),
                    st.sampled_from([":", " : ", ""]),
                    st.sampled_from(["A", "quillet", "B{x y}", "A B", "C::D", ""]))
    code = st.text(alphabet=st.sampled_from(list("ab */\\#@:{} \t")), max_size=12)
    comment = st.sampled_from(["// c", "  // c", "/* c */ x", "/** c */", "# c", "  # tarnis: x", "x # c"])
    return st.one_of(_title(char), tag, code, comment)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_generated_files_match_the_reference(files, data):
    ext = data.draw(st.sampled_from([".c", ".cpp", ".ovx", ".py"]))
    char = "#" if ext in (".ovx", ".py") else "/"
    lines = data.draw(st.lists(_line(char), max_size=12))
    ending = data.draw(st.sampled_from(["\n", "\r\n", ""]))
    raw = [line + ending for line in lines]
    try:
        want = utility_format.parse("x" + ext, raw, vars(Quelvast))
    except (RuntimeError, ValueError) as e:
        with pytest.raises(type(e)) as got:
            Code.UtilityCodeBase.load_utilities_from_file(files(raw, ext))
        assert str(got.value) == str(e)
    else:
        assert Code.UtilityCodeBase.load_utilities_from_file(files(raw, ext)) == want

