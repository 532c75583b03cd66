"""Labels: numbering, saving and restoring, use, the writer's forwarders and properties, the interceptor."""

import pytest

from Tarnis.Compiler import Code

L = "__ovx_L"


@pytest.fixture
def fs(writer):
    writer.enter_cfunc_scope(None)
    return writer.funcstate


def test_fresh_state(fs):
    assert fs.get_all_labels() == (None, None, L + "0", L + "1_error")
    assert fs.label_counter == 2 and fs.labels_used == set() and fs.yield_labels == []


def test_new_labels(fs):
    assert [fs.new_label(), fs.new_label("x"), fs.new_label("")] == [L + "2", L + "3_x", L + "4_"]
    assert fs.new_yield_label() == (1, L + "5_resume_from_yield")
    assert fs.new_yield_label("await") == (2, L + "6_resume_from_await")
    assert fs.new_error_label("foo_") == L + "1_error" and fs.error_label == L + "7_foo_error"


def test_loop_and_all_labels(fs):
    assert fs.new_loop_labels() == (None, None)
    assert fs.get_loop_labels() == (L + "2_continue", L + "3_break")
    saved = fs.all_new_labels()
    assert saved == (L + "2_continue", L + "3_break", L + "0", L + "1_error")
    assert fs.get_all_labels() == (L + "4_continue", L + "5_break", L + "6_return", L + "7_error")
    fs.set_all_labels(saved)
    assert fs.get_all_labels() == saved
    fs.set_loop_labels(iter(["c", "b"]))
    assert fs.get_loop_labels() == ("c", "b")


def test_all_new_labels_outside_loops(fs):
    fs.all_new_labels()
    assert fs.label_counter == 4 and fs.get_loop_labels() == (None, None)


def test_label_counter_can_be_set(fs):
    fs.label_counter = 40
    assert fs.new_label() == L + "40"


def test_goto_and_label(writer, fs):
    label = writer.new_label("out")
    writer.put_label(label)
    assert writer.getvalue() == ""
    writer.put_goto(label)
    writer.put_label(label)
    assert writer.getvalue() == "goto %s;\n%s:;\n" % (label, label)
    assert writer.label_used(label) and fs.label_used(label)


def test_writer_properties_forward(writer, fs):
    point = writer.insertion_point()
    writer.error_label = "E"
    assert point.error_label == "E" and fs.error_label == "E"
    fs.new_label()
    assert writer.label_counter == 3
    writer.enter_cfunc_scope(None)
    assert writer.error_label == L + "1_error"
    assert type(Code.CCodeWriter.__dict__["error_label"]) is property


def test_funccontext_property_on_any_name():
    class Holder:
        funcstate = type("S", (), {"spam": 1})()

        @Code.funccontext_property
        def spam(self):
            raise AssertionError("never called")

    h = Holder()
    assert h.spam == 1
    h.spam = 2
    assert Holder.funcstate.spam == 2


@pytest.mark.parametrize("used, skip, pos, expected", [
    ((), "S", None, ""),
    ((1,), "S", None, "goto S;\nN1:;\nbody N1\ngoto O1;\n"),
    ((0, 2), None, None, "N0:;\nbody N0\ngoto O0;\nN2:;\nbody N2\ngoto O2;\n"),
    ((0, 1), "S", None, "goto S;\nN0:;\nbody N0\ngoto O0;\nN1:;\nbody N1\ngoto O1;\n"),
])
def test_label_interceptor(writer, fs, used, skip, pos, expected):
    for i in used:
        fs.use_label("N%d" % i)
    for new, orig in writer.label_interceptor(["N0", "N1", "N2"], ["O0", "O1", "O2", "O3"], skip, pos):
        writer.putln("body " + new)
    assert writer.getvalue() == expected


def test_interceptor_marks_position(make_writer, source):
    w = make_writer(emit_linenums=False, emit_code_comments=False)
    w.enter_cfunc_scope(None)
    w.use_label("N")
    list(w.label_interceptor(["N"], ["O"], pos=(source, 3, 0), trace=False))
    assert w.getvalue() == "\nN:;\ngoto O;\n"
    assert w.buffer.allmarkers()[-1] == (source, 3)


def test_interceptor_abandoned_or_thrown_writes_no_jump(writer, fs):
    fs.use_label("N")
    gen = writer.label_interceptor(["N"], ["O"])
    next(gen)
    gen.close()
    gen = writer.label_interceptor(["N"], ["O"])
    next(gen)
    with pytest.raises(KeyError):
        gen.throw(KeyError("x"))
    assert writer.getvalue() == "N:;\nN:;\n"


class TestErrors:
    @pytest.mark.parametrize("method, labels, text", [
        ("set_loop_labels", ("a", "b", "c"), r"too many values to unpack \(expected 2\)"),
        ("set_all_labels", ["a", "b", "c"], "need more than 3 values to unpack"),
        ("set_all_labels", ["a"], "need more than 1 value to unpack"),
    ])
    def test_setters_change_nothing_on_wrong_length(self, fs, method, labels, text):
        before = fs.get_all_labels()
        with pytest.raises(ValueError, match=text):
            getattr(fs, method)(labels)
        assert fs.get_all_labels() == before

    @pytest.mark.parametrize("value, error, text", [
        (frozenset(), TypeError, "Expected set, got frozenset"),
        ([], TypeError, "Expected set, got list"),
    ])
    def test_labels_used_type(self, fs, value, error, text):
        with pytest.raises(error, match=text):
            fs.labels_used = value

    def test_labels_used_none(self, writer, fs):
        del fs.labels_used
        assert fs.labels_used is None
        for call, error, text in [(lambda: writer.put_label("x"), TypeError, "'NoneType' object is not iterable"),
                                  (lambda: fs.label_used("x"), TypeError, "'NoneType' object is not iterable"),
                                  (lambda: writer.put_goto("x"), AttributeError, "attribute 'add'")]:
            with pytest.raises(error, match=text):
                call()
        assert writer.getvalue() == ""

    def test_label_counter_rules(self, fs):
        with pytest.raises(OverflowError, match="can't convert negative value to size_t"):
            fs.label_counter = -1
        with pytest.raises(NotImplementedError, match="__del__"):
            del fs.label_counter

    def test_yield_labels_read_only(self, writer, fs):
        with pytest.raises(AttributeError):
            writer.yield_labels = []

    def test_bad_label_name(self, fs):
        with pytest.raises(TypeError):
            fs.new_label(5)
        assert fs.label_counter == 3

    @pytest.mark.parametrize("call", [
        lambda w: w.new_label(), lambda w: w.get_loop_labels(), lambda w: w.set_loop_labels((1, 2)),
        lambda w: w.new_error_label(), lambda w: w.all_new_labels(), lambda w: w.use_label("x"),
        lambda w: w.label_used("x"), lambda w: w.error_label, lambda w: w.put_goto("x"),
        lambda w: w.put_label("x"),
    ])
    def test_no_funcstate(self, writer, call):
        with pytest.raises(AttributeError, match="'NoneType' object has no attribute"):
            call(writer)

    def test_forwarders_take_no_keywords(self, writer, fs):
        with pytest.raises(TypeError):
            writer.new_loop_labels(prefix="x")

    def test_interceptor_over_non_iterables(self, writer, fs):
        gen = writer.label_interceptor(1, 2)
        with pytest.raises(TypeError):
            next(gen)

    def test_interceptor_send_before_start(self, writer, fs):
        with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
            writer.label_interceptor([], []).send(1)
