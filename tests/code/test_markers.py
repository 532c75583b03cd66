"""Source markers, the #line directive and the trace line."""

import pytest

from Tarnis.Compiler import Code

from conftest import TextSource

ARROW = "             # <<<<<<<<<<<<<<"


def marker_lines(writer):
    return writer.getvalue().split("\n")


def test_marker_then_line(make_writer, source):
    w = make_writer(emit_linenums=False)
    w.mark_pos((source, 5, 0))
    w.putln("x;")
    assert w.getvalue() == ("\n/* \"pkg/mod.ovx\":5\n * line 3\n * line 4\n * line 5" + ARROW +
                            "\n * line 6\n * line 7\n*/\nx;\n")
    # One marker record per line end, all naming the marked line.
    assert w.buffer.allmarkers() == [(source, 5)] * w.getvalue().count("\n")


def test_line_directive_before_every_line(make_writer, source):
    w = make_writer(emit_code_comments=False)
    w.mark_pos((source, 2, 0))
    w.putln("a;")
    w.putln("b;")
    assert w.getvalue() == '\n\n#line 2 "pkg/mod.ovx"\na;\n\n#line 2 "pkg/mod.ovx"\nb;\n'


def test_source_lines_and_description_looked_up_at_each_marker(make_writer, source):
    class Described(TextSource):
        pass

    w = make_writer(emit_linenums=False)
    state, desc = w.globalstate, Described("pkg/d.ovx", ["d1", "d2"])
    for line, change in [(1, None), (2, lambda: setattr(state, "commented_file_contents", lambda d: ["own"])),
                         (1, lambda: delattr(state, "commented_file_contents")),
                         (2, lambda: setattr(Described, "get_escaped_description", lambda self: "renamed"))]:
        if change:
            change()
        w.mark_pos((desc, line, 0))
        w.putln("x;")
    heads = [text.split("\n")[:2] for text in w.getvalue().split("/* ")[1:]]
    assert heads == [['"pkg/d.ovx":1', ' * d1' + ARROW], ['"pkg/d.ovx":2', 'own' + ARROW],
                     ['"pkg/d.ovx":1', ' * d1' + ARROW], ['"renamed":2', ' * d1']]


def test_switches_changed_between_lines(global_state_class, source):
    class Config(Code.CCodeConfig):
        emit_linenums = False

    config = Config(emit_linenums=False, emit_code_comments=False)
    w = Code.CCodeWriter()
    global_state_class(w, None, config)
    w.mark_pos((source, 2, 0))
    steps = [
        (None, False),
        (lambda: setattr(config, "emit_linenums", True), True),
        (lambda: delattr(config, "emit_linenums"), False),
        (lambda: vars(config).update(emit_linenums=False), False),
        (lambda: setattr(Config, "emit_linenums", property(lambda self: True)), True),  # beats the instance
        (lambda: setattr(Config, "emit_linenums", ""), False),
        (lambda: setattr(config, "__dict__", {"emit_code_comments": False, "emit_linenums": 1}), True),
    ]
    expected = "\n"
    for change, directive in steps:
        if change:
            change()
        w.putln("x;")
        expected += ('\n#line 2 "pkg/mod.ovx"\n' if directive else "") + "x;\n"
    assert w.getvalue() == expected


@pytest.mark.parametrize("line, shown", [
    (1, [1, 2, 3]), (2, [1, 2, 3, 4]), (10, [8, 9, 10]), (11, [9, 10]), (12, [10]),
])
def test_marker_window(make_writer, source, line, shown):
    w = make_writer(emit_linenums=False)
    w.mark_pos((source, line, 0))
    w.putln()
    text = w.getvalue()
    assert text.splitlines()[1] == '/* "pkg/mod.ovx":%d' % line
    assert [int(l.split()[2].split("#")[0]) for l in text.splitlines()[2:-2]] == shown
    arrow_line = min(line, 10)
    assert (" * line %d" % arrow_line + ARROW) in text


@pytest.mark.parametrize("line", [0, 13])
def test_marker_beyond_the_window(make_writer, source, line):
    w = make_writer()
    w.mark_pos((source, line, 0))
    with pytest.raises(IndexError):
        w.putln()


def test_mark_pos_rules(make_writer, source):
    w = make_writer(emit_linenums=False, emit_code_comments=False)
    w.mark_pos(None)
    w.mark_pos((source, 10, 4))
    w.putln()
    w.mark_pos((source, 10, 8))  # same file and line: nothing pending
    w.putln("a;")
    w.mark_pos((source, 12, 0))
    w.mark_pos((source, 13, 0))  # replaces the pending one
    w.put("b")  # mid-line: the marker waits for the next line start
    w.putln()
    w.putln("c;")
    assert w.getvalue() == "\n\na;\nb\n\nc;\n"
    assert w.buffer.allmarkers()[-1] == (source, 13)


def test_comments_off_still_marks(make_writer, source):
    w = make_writer(emit_code_comments=False, emit_linenums=False)
    w.mark_pos((source, 3, 0))
    w.putln("x;")
    assert w.getvalue() == "\nx;\n"
    assert w.buffer.allmarkers() == [(source, 3), (source, 3)]


def test_marker_indented_first_line_only(make_writer, source):
    w = make_writer(emit_linenums=False)
    w.put("{")
    w.putln()
    w.mark_pos((source, 1, 0))
    w.putln("x;")
    lines = w.getvalue().split("\n")
    assert lines[2] == '  /* "pkg/mod.ovx":1' and lines[3] == " * line 1" + ARROW


def test_backslashes_become_slashes(make_writer):
    src = TextSource("C:\\src\\m.ovx", ["a"])
    w = make_writer()
    w.mark_pos((src, 1, 0))
    w.putln("x;")
    assert '/* "C:/src/m.ovx":1' in w.getvalue() and '#line 1 "C:/src/m.ovx"' in w.getvalue()


class TestHostileDescriptions:
    """Descriptions reach the marker comment and the #line name neutralised."""

    @pytest.mark.parametrize("description, comment, line_name", [
        ("a*/ int x; /*/f.ovx", "a*[inserted by tarnis to avoid comment closer]/ int x; "
                                "/[inserted by tarnis to avoid comment start]*"
                                "[inserted by tarnis to avoid comment closer]/f.ovx",
         "a*/ int x; /*/f.ovx"),
        ('q"uote.ovx', 'q"uote.ovx', 'q\\"uote.ovx'),
        ("new\nline.ovx", "new\nline.ovx", "new\\012line.ovx"),
        ("tab\tbell\x07.ovx", "tab\tbell\x07.ovx", "tab\\011bell\\007.ovx"),
        ("plain/name.ovx", "plain/name.ovx", "plain/name.ovx"),
        ("q??/x.ovx", "q??/x.ovx", "q\\077\\077/x.ovx"),
        ("???/x?.ovx", "???/x?.ovx", "\\077\\077?/x?.ovx"),
    ])
    def test_escaped(self, make_writer, description, comment, line_name):
        w = make_writer()
        w.mark_pos((TextSource(description, ["a"]), 1, 0))
        w.putln("x;")
        text = w.getvalue()
        assert text.startswith('\n/* "%s":1\n' % comment)
        assert '\n#line 1 "%s"\n' % line_name in text

    def test_backslash_from_an_overriding_descriptor(self, make_writer):
        class Raw(TextSource):
            def get_escaped_description(self):
                return "a\\b"

        w = make_writer(emit_code_comments=False)
        w.mark_pos((Raw("x", ["a"]), 1, 0))
        w.putln()
        assert '#line 1 "a\\\\b"' in w.getvalue()


class TestTraceLine:
    def traced(self, make_writer, source, can_trace=True, linetrace=True, gil_owned=True):
        w = make_writer(emit_linenums=False, emit_code_comments=False)
        w.globalstate.directives["linetrace"] = linetrace
        w.enter_cfunc_scope(Scope({(source, 7, 0): 12}))
        w.funcstate.can_trace = can_trace
        w.funcstate.gil_owned = gil_owned
        return w

    @pytest.mark.parametrize("gil_owned, flag", [(True, 0), (False, 1)])
    def test_trace_line(self, make_writer, source, gil_owned, flag):
        w = self.traced(make_writer, source, gil_owned=gil_owned)
        w.put("{")
        w.putln()
        w.mark_pos((source, 7, 0))
        w.putln("x;")
        assert w.getvalue() == "{\n\n  __Ovx_TraceLine(7,12,%d,__OVX_ERR(0, 7, __ovx_L1_error))\n  x;\n" % flag
        assert w.funcstate.uses_error_indicator

    @pytest.mark.parametrize("can_trace, linetrace", [(False, True), (True, False)])
    def test_no_trace(self, make_writer, source, can_trace, linetrace):
        w = self.traced(make_writer, source, can_trace, linetrace)
        w.write_trace_line((source, 7, 0))
        assert w.getvalue() == ""

    def test_no_funcstate(self, writer, source):
        writer.write_trace_line((source, 7, 0))
        assert writer.getvalue() == ""

    def test_trace_false_writes_no_trace(self, make_writer, source):
        w = self.traced(make_writer, source)
        w.mark_pos((source, 7, 0), trace=False)
        w.putln()
        assert w.getvalue() == "\n\n"

    def test_override_by_name(self, global_state_class, source):
        class Traced(Code.CCodeWriter):
            def write_trace_line(self, pos):
                self.putln("TRACE(%d);" % pos[1])

        w = Traced()
        global_state_class(w, None, Code.CCodeConfig(emit_linenums=False, emit_code_comments=False))
        w.mark_pos((source, 4, 0))
        w.putln("x;")
        assert w.getvalue() == "\nTRACE(4);\nx;\n"


class Scope:
    def __init__(self, offsets, parent=None):
        self.node_positions_to_offset = offsets
        self.parent_scope = parent
        self.name = "f"


class TestErrors:
    def test_unsliceable_pos(self, make_writer, source):
        w = make_writer()
        w.mark_pos((source, 1, 0))
        w.putln()
        with pytest.raises(TypeError, match="'int' object is unsliceable"):
            w.mark_pos(5)

    def test_non_tuple_pos_stays_pending(self, make_writer, source):
        w = make_writer()
        w.mark_pos([source, 1, 0])
        for _ in range(2):
            with pytest.raises(TypeError, match="Expected tuple, got list"):
                w.putln("x")

    @pytest.mark.parametrize("pos, text", [
        ((1, 2), "need more than 2 values to unpack"),
        ((1, 2, 3, 4), r"too many values to unpack \(expected 3\)"),
    ])
    def test_marker_needs_three_items(self, make_writer, pos, text):
        w = make_writer(emit_linenums=False)
        w.mark_pos(pos)
        with pytest.raises(ValueError, match=text):
            w.putln()

    def test_marked_pos_without_descriptor_asserts(self, make_writer):
        w = make_writer()
        w.mark_pos(("not a descriptor", 1, 0))
        with pytest.raises(AssertionError):
            w.putln()

    def test_line_directive_needs_three_items(self, make_writer, source):
        w = make_writer(emit_code_comments=False)
        w.mark_pos((source, 1))
        with pytest.raises(ValueError, match="need more than 2 values to unpack"):
            w.putln("x")

    @pytest.mark.parametrize("line", ["5", 5.0])
    def test_line_must_be_an_integer(self, make_writer, source, line):
        w = make_writer(emit_code_comments=False)
        w.mark_pos((source, line, 0))
        with pytest.raises(TypeError):
            w.putln("x")

    def test_trace_line_needs_a_tuple(self, writer, source):
        with pytest.raises(TypeError, match="Argument 'pos' has incorrect type"):
            writer.write_trace_line([source, 1, 0])

    def test_trace_line_needs_linetrace_directive(self, make_writer, source):
        w = make_writer()
        del w.globalstate.directives["linetrace"]
        w.enter_cfunc_scope(None)
        w.funcstate.can_trace = True
        with pytest.raises(KeyError):
            w.write_trace_line((source, 1, 0))


class Line(str):
    pass


class Lines(list):
    pass


MODEL_CASES = [
    (5, None, "pkg/mod.ovx"),
    (-1, None, "pkg/mod.ovx"),
    (-9, None, "pkg/mod.ovx"),
    (3, None, "a*/b/*c"),
    (2, [" * caf\xe9", " * \u20ac", " * \U0001f600", " * x"], "d\xe9sc"),
    (2, [" * a", Line(" * sub"), " * c"], "pkg/mod.ovx"),
    (2, Lines([" * a", " * b", " * c"]), "pkg/mod.ovx"),
    (2 ** 62, None, "pkg/mod.ovx"),
]


@pytest.mark.parametrize("line, contents, description", MODEL_CASES)
def test_marker_text_as_the_model_writes_it(line, contents, description):
    import reference_writer as ref
    from globalstate_double import GlobalStateDouble

    src = TextSource(description, ["line %d" % i for i in range(1, 11)])
    ours = Code.CCodeWriter()
    gs = GlobalStateDouble(ours, None, Code.CCodeConfig(emit_linenums=False))
    if contents is not None:
        gs.input_file_contents[src] = contents
    model = ref.RefWriter(type("G", (), {"code_config": ref.Config(False, True),
                                         "commented_file_contents": gs.commented_file_contents})())
    results = []
    for w in (ours, model):
        w.mark_pos((src, line, 0), False)
        try:
            w.putln("x;")
            results.append(w.getvalue())
        except IndexError:
            results.append(IndexError)
    assert results[0] == results[1]


class ChangingSource(TextSource):
    """Its description rewrites and shortens the commented lines held for it: the marker keeps the
    lines it took before asking for the description."""

    contents = None

    def get_escaped_description(self):
        if self.contents is not None:
            self.contents[:] = [" * changed"]
        return super().get_escaped_description()


@pytest.mark.parametrize("line", [1, 2, 4])
def test_marker_lines_taken_before_the_description(line):
    import reference_writer as ref
    from globalstate_double import GlobalStateDouble

    texts = []
    for side in ("ours", "model"):
        src = ChangingSource("pkg/mod.ovx")
        ours = Code.CCodeWriter()
        gs = GlobalStateDouble(ours, None, Code.CCodeConfig(emit_linenums=False))
        src.contents = gs.input_file_contents[src] = [" * a", " * b", " * c", " * d", " * e"]
        w = ours if side == "ours" else ref.RefWriter(
            type("G", (), {"code_config": ref.Config(False, True), "commented_file_contents": gs.commented_file_contents})())
        w.mark_pos((src, line, 0), False)
        w.putln("x;")
        texts.append(w.getvalue())
    assert texts[0] == texts[1]
    assert " * changed" not in texts[0]
