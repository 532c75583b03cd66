"""The module namespace after import: order, constants, classes, function objects."""

import re

import pytest

import Tarnis.Quillet
from Tarnis.Quillet import _ombrel
from Tarnis.Quillet import _quillet as q

BODY_NAMES = [
    "re", "sys", "os", "tokenize", "StringIO", "looper", "__all__", "in_re", "var_re", "coerce_text",
    "TemplateError", "_TemplateContinue", "_TemplateBreak", "get_file_template", "Template", "sub",
    "trowel_script_template_renderer", "bunch", "TemplateDef", "TemplateObject", "TemplateObjectGetter", "Empty",
    "lex", "statement_re", "single_statements", "trail_whitespace_re", "lead_whitespace_re", "trim_lex",
    "find_position", "parse", "parse_expr", "parse_cond", "parse_one_cond", "parse_for", "parse_default",
    "parse_inherit", "parse_def", "parse_signature", "isolate_expression", "_fill_command_usage", "fill_command",
]


def test_body_binds_names_in_order():
    names = [n for n in q.__dict__ if not (n.startswith("__") and n.endswith("__")) or n == "__all__"]
    assert names == BODY_NAMES
    assert not hasattr(q, "_Empty")


def test_package_exposes_template():
    assert Tarnis.Quillet.Template is q.Template
    assert Tarnis.Quillet.Template("{{x}}").substitute(x=1) == "1"


def test_star_import_binds_all():
    ns = {}
    exec("from Tarnis.Quillet._quillet import *", ns)
    assert sorted(k for k in ns if k != "__builtins__") == sorted(["TemplateError", "Template", "sub", "bunch"])
    assert q.__all__ == ["TemplateError", "Template", "sub", "bunch"]


def test_patterns_and_keyword_list():
    assert q.in_re.pattern == r"\s+in\s+" and q.in_re.flags == re.compile("").flags
    assert q.var_re.pattern == "^[a-z_][a-z0-9_]*$" and q.var_re.flags & re.I
    assert q.statement_re.pattern == "^(?:if |elif |for |def |inherit |default |py:)"
    assert q.trail_whitespace_re.pattern == "\\n\\r?[\\t ]*$"
    assert q.lead_whitespace_re.pattern == "^[\\t ]*\\n"
    assert q.single_statements == ["else", "endif", "endfor", "enddef", "continue", "break"]
    assert isinstance(q.single_statements, list)
    import io
    assert q.re is re and q.StringIO is io.StringIO


def test_template_class_attributes():
    T = q.Template
    # rendering adds the interpreter's "__builtins__" entry, as eval and exec do
    assert [k for k in T.default_namespace if k != "__builtins__"] == ["start_braces", "end_braces", "looper"]
    assert T.default_namespace["start_braces"] == "{{" and T.default_namespace["end_braces"] == "}}"
    assert T.default_namespace["looper"] is _ombrel.looper
    assert T.default_encoding == "utf8" and T.default_inherit is None
    methods = [k for k in vars(T) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__", "__doc__",
                                             "__firstlineno__", "__static_attributes__")]
    assert methods == ["default_namespace", "default_encoding", "default_inherit", "__init__", "from_filename",
                       "__repr__", "substitute", "_interpret", "_interpret_inherit", "_interpret_codes",
                       "_interpret_code", "_interpret_for", "_interpret_if", "_eval", "_exec", "_repr",
                       "_add_line_info"]
    assert T.__doc__ is None


@pytest.mark.parametrize("cls, methods", [
    ("TemplateError", ["__init__", "__str__"]),
    ("bunch", ["__init__", "__setattr__", "__getattr__", "__getitem__", "__repr__"]),
    ("TemplateDef", ["__init__", "__repr__", "__str__", "__call__", "__get__", "_parse_signature"]),
    ("TemplateObject", ["__init__", "__repr__"]),
    ("TemplateObjectGetter", ["__init__", "__getattr__", "__repr__"]),
])
def test_class_method_order(cls, methods):
    own = [k for k, v in vars(getattr(q, cls)).items() if callable(v) or isinstance(v, classmethod)]
    assert own == methods


def test_classes_bases_and_docs():
    assert q.TemplateError.__bases__ == (Exception,)
    assert q.TemplateError.__doc__ == "Exception raised while parsing a template\n    "
    for name in ("_TemplateContinue", "_TemplateBreak"):
        cls = getattr(q, name)
        assert cls.__bases__ == (Exception,) and cls.__doc__ is None
        assert not [k for k in vars(cls) if not k.startswith("__")]
    assert q.bunch.__bases__ == (dict,)
    empty_type = type(q.Empty)
    assert (empty_type.__name__, empty_type.__qualname__, empty_type.__module__) == (
        "_Empty", "_Empty", "Tarnis.Quillet._quillet")
    assert [k for k in vars(empty_type) if not k.startswith("__") or k in (
        "__call__", "__str__", "__repr__", "__unicode__", "__iter__", "__bool__")] == [
        "__call__", "__str__", "__repr__", "__unicode__", "__iter__", "__bool__"]


def test_from_filename_defaults_fixed_at_class_creation(monkeypatch):
    original = q.get_file_template
    assert isinstance(vars(q.Template)["from_filename"], classmethod)
    monkeypatch.setattr(q, "get_file_template", lambda *a: None)
    assert q.Template.from_filename.__defaults__ == (None, None, None, original)


def test_function_objects():
    assert q.find_position.__doc__ == "Given a string and index, return (line, column)"
    assert q.find_position.__annotations__ == {"string": "str", "return": "tuple"}
    assert q.lex.__annotations__ == {"return": "list"}
    assert q.parse.__annotations__ == {}
    assert q.trim_lex.__annotations__ == {"tokens": "list"}
    assert q.parse_expr.__defaults__ == ((),)
    assert q.lex.__defaults__ == (None, True, 0, None)
    assert q.Template.from_filename.__qualname__ == "Template.from_filename"
    assert q.parse.__module__ == "Tarnis.Quillet._quillet"
    assert q.coerce_text.__doc__ is None and q.sub.__doc__ is None
    for f, head in ((q.lex, "Lex a string into chunks:"), (q.parse, "Parses a string into a kind of AST")):
        assert f.__doc__.startswith("\n") and f.__doc__.strip().startswith(head) and ">>> " in f.__doc__
    assert "directive on a line by itself" in q.trim_lex.__doc__


def test_module_docstring_names_the_syntax():
    doc = q.__doc__
    assert doc.startswith("\nA small templating language\n") and doc.endswith("\n")
    for form in ("{{any expression (function calls etc)}}", "{{any expression | filter}}",
                 "{{for x in y}}...{{endfor}}", "{{if x}}x{{elif y}}y{{else}}z{{endif}}", "{{py:x=1}}",
                 "{{default var = default_value}}", "{{# comment}}", "  {{py:\n  def foo(bar):\n      return 'baz'\n  }}"):
        assert form in doc
    assert "TemplateError" in doc and "__name='tmpl.html'" in doc


@pytest.mark.parametrize("call", [
    lambda: q.trim_lex(("x",)), lambda: q.trim_lex(type("L", (list,), {})()), lambda: q.trim_lex(None),
    lambda: q.parse_cond((), None, ()), lambda: q.parse_expr(type("L", (list,), {})(["a"]), None),
])
def test_tokens_must_be_exactly_a_list(call):
    with pytest.raises(TypeError, match="Argument 'tokens' has incorrect type"):
        call()


@pytest.mark.parametrize("call, argument", [
    (lambda: q.isolate_expression(type("S", (str,), {})("a"), (1, 0), (1, 1)), "string"),
    (lambda: q.find_position(None, 0, 0, (1, 1)), "string"),
    (lambda: q.parse_signature(b"a", None, None), "sig_text"),
])
def test_text_arguments_must_be_exactly_str(call, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call()


def test_parse_cond_needs_its_context():
    with pytest.raises(TypeError):
        q.parse_cond([("if x", (1, 3)), ("endif", (1, 9))], None)
    assert q.parse_expr([("x", (1, 3))], None) == (("expr", (1, 3), "x"), [])
