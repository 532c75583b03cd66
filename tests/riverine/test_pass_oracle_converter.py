"""The tree converter the oracle and stdlib comparisons stand on: entries, positions, copies, shapes."""

import ast

import pytest
from reference.flow_tree import DEFAULT_DIRECTIVES, Converter, convert, nodes

SOURCE = '''\
top = 1
def outer(a, *rest, **options):
    cell = a
    def inner(b=top):
        return cell + b
    try:
        plain = 2
    finally:
        plain = 3
    return inner
'''


def names(module):
    from Tarnis.Compiler.Sarkelin import NameNode

    return [n for n in nodes(module) if isinstance(n, NameNode)]


def definitions(module):
    from Tarnis.Compiler.Tulvane import DefNode

    return [n for n in nodes(module) if isinstance(n, DefNode)]


@pytest.fixture
def module():
    return convert(SOURCE, "sample.py")


def test_module_node_and_directives(module):
    from Tarnis.Compiler.Pimbrell import ModuleNode

    assert isinstance(module, ModuleNode) and module.directives == DEFAULT_DIRECTIVES
    assert convert("x = 1\n", "m.py", {"warn.unused": True}).directives["warn.unused"] is True


def test_name_nodes_keep_the_ast_position(module):
    expected = {(n.id, n.lineno, n.col_offset) for n in ast.walk(ast.parse(SOURCE)) if isinstance(n, ast.Name)}
    ours = {(n.name, n.pos[1], n.pos[2]) for n in names(module)}
    # besides the ast's names, each def binds its name at the def's position
    assert ours - expected == {("outer", 2, 0), ("inner", 4, 4)} and expected <= ours
    assert all(n.pos[0].get_description() == "sample.py" for n in names(module))


@pytest.mark.parametrize("scope_name, name, flags", [
    ("outer", "a", {"is_arg"}),
    ("outer", "rest", {"is_arg"}),
    ("outer", "options", {"is_arg"}),
    ("outer", "cell", {"is_local", "in_closure"}),
    ("outer", "plain", {"is_local"}),
    ("outer", "inner", {"is_local"}),
    ("inner", "cell", {"from_closure"}),
    ("inner", "b", {"is_arg"}),
    ("<module>", "top", set()),
    ("<module>", "outer", set()),
])
def test_entry_kinds(module, scope_name, name, flags):
    kinds = {"is_arg", "is_local", "in_closure", "from_closure", "is_pyclass_attr"}
    scopes = {"<module>": module.scope, **{d.name: d.local_scope for d in definitions(module)}}
    entry = scopes[scope_name].entries[name]
    assert {k for k in kinds if getattr(entry, k)} == flags


def test_inner_closure_entry_points_at_the_outer_one(module):
    by_scope = {(n.entry.scope.name, n.name): n.entry for n in names(module)}
    assert by_scope[("inner", "cell")].outer_entry is by_scope[("outer", "cell")]


def test_finally_clause_has_a_copy_per_path(module):
    plains = [n for n in names(module) if n.name == "plain" and n.pos[1] == 9]
    assert len(plains) == 2 and plains[0] is not plains[1]


def test_elif_chain_is_one_statement_and_boolean_chains_nest_to_the_left():
    from Tarnis.Compiler.Sarkelin import BoolBinopNode
    from Tarnis.Compiler.Tulvane import IfStatNode

    module = convert("if a:\n    pass\nelif b:\n    pass\nelif c:\n    pass\nelse:\n    pass\nx = a and b and c\n", "m.py")
    statement = module.body.stats[0]
    assert isinstance(statement, IfStatNode) and len(statement.if_clauses) == 3 and statement.else_clause
    chain = module.body.stats[1].rhs
    assert isinstance(chain, BoolBinopNode) and isinstance(chain.operand1, BoolBinopNode)
    assert (chain.operand1.operand1.name, chain.operand1.operand2.name, chain.operand2.name) == ("a", "b", "c")


def test_ast_input_gives_the_same_entries_as_source():
    tree = ast.parse(SOURCE)
    ours = {(n.name, n.pos[1]): n.entry.is_local for n in names(convert(tree, "sample.py"))}
    assert ours == {(n.name, n.pos[1]): n.entry.is_local for n in names(convert(SOURCE, "sample.py"))}


def test_missing_handler_is_named_not_skipped(monkeypatch):
    converter = Converter("def f():\n    for i in x:\n        pass\n", "m.py")
    converter.handlers = set()
    with pytest.raises(NotImplementedError, match="for loop: the flow analysis has no visit_ForInStatNode"):
        converter.module()


def test_analysis_reports_through_converted_trees(R, reports):
    source = "g = 1\ndef f(p):\n    if p:\n        y = 1\n    print(y, z, g)\n    return x\n    x = 2\n"
    R.ControlFlowAnalysis(None)(convert(source, "m.py", {"warn.maybe_uninitialized": True}))
    texts = [r[2] for r in reports]
    # z and g are module names (untracked), x is read before the assignment that never runs
    assert texts == ["local variable 'y' might be referenced before assignment",
                     "local variable 'x' referenced before assignment"]
