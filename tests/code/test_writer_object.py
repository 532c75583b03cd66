"""The writer object: construction, insertion points, splicing, read-out, options."""

import io

import pytest

from Tarnis import Ropewalk
from Tarnis.Compiler import Code

from conftest import clear_fields


def test_root_writer_starts_empty():
    w = Code.CCodeWriter()
    assert w.getvalue() == ""
    assert isinstance(w.buffer, Ropewalk.Ropewalk)
    assert w.globalstate is None and w.funcstate is None
    assert w.pyclass_stack == [] and w.call_level == 0


def test_insertion_point_text_lands_in_order(writer):
    writer.put("a")
    point = writer.insertion_point()
    writer.put("c")
    point.put("b")
    assert writer.getvalue() == "abc"
    assert point.globalstate is writer.globalstate
    assert point.pyclass_stack is not writer.pyclass_stack


def test_new_writer_inserted_keeps_receiving_text(writer):
    writer.putln("first")
    other = writer.new_writer()
    other.putln("inserted")
    writer.insert(other)
    writer.putln("last")
    other.putln("late")
    assert writer.getvalue() == "first\ninserted\nlate\nlast\n"


def test_formatting_copied_only_on_request(writer):
    writer.put("{")
    writer.putln()
    writer.call_level = 5
    point = writer.insertion_point()
    fresh = writer.new_writer()
    assert point.call_level == 5 and fresh.call_level == 0
    point.putln("x;")
    fresh.putln("y;")
    assert point.getvalue() == "  x;\n" and fresh.getvalue() == "y;\n"


def test_copyto_streams_the_tree(writer):
    writer.putln("one")
    writer.insertion_point().putln("two")
    target = io.StringIO()
    assert writer.copyto(target) is None
    assert target.getvalue() == "one\ntwo\n"


def test_create_new_uses_the_base_class():
    class Sub(Code.CCodeWriter):
        pass

    w = Sub()
    made = w.create_new(None, None, False)
    assert type(made) is Code.CCodeWriter


def test_config_defaults_and_order():
    c = Code.CCodeConfig(False)
    assert (c.emit_linenums, c.emit_code_comments, c.c_line_in_traceback) == (False, True, True)
    assert list(vars(c)) == ["emit_code_comments", "emit_linenums", "c_line_in_traceback"]


class TestErrors:
    def test_writer_without_global_state_cannot_make_points(self):
        w = Code.CCodeWriter()
        with pytest.raises(AttributeError, match="code_config"):
            w.insertion_point()

    def test_global_state_is_set_once(self, writer):
        with pytest.raises(AssertionError):
            writer.set_global_state(writer.globalstate)

    def test_insert_from_another_global_state(self, writer, make_writer):
        with pytest.raises(AssertionError):
            writer.insert(make_writer())

    @pytest.mark.parametrize("args, error, text", [
        ((1,), TypeError, "Argument 'create_from' has incorrect type"),
        ((None, "buffer"), TypeError, "Cannot convert str to Tarnis.Ropewalk.Ropewalk"),
        ((None, None, False, 4), TypeError, "positional arguments but 5 were given"),
    ])
    def test_bad_constructor_arguments(self, args, error, text):
        with pytest.raises(error, match=text):
            Code.CCodeWriter(*args)

    @pytest.mark.parametrize("value, error", [("5", TypeError), (2 ** 70, OverflowError)])
    def test_call_level_conversion(self, writer, value, error):
        with pytest.raises(error):
            writer.call_level = value

    def test_call_level_cannot_be_deleted(self, writer):
        with pytest.raises(NotImplementedError, match="__del__"):
            del writer.call_level

    def test_read_only_fields(self, writer):
        with pytest.raises(AttributeError):
            writer.buffer = Ropewalk.Ropewalk()

    def test_self_insertion_is_an_error_not_a_crash(self, writer):
        writer.putln("x")
        writer.insert(writer)
        with pytest.raises(RecursionError):
            writer.getvalue()

    def test_cleared_fields_raise(self, writer):
        writer.putln("x")
        clear_fields(writer)
        for call in (lambda: writer.putln("x"), writer.getvalue, lambda: writer.write("y"),
                     lambda: writer.copyto(io.StringIO()), writer.insertion_point):
            with pytest.raises(AttributeError):
                call()
