"""The pass against its plain-Python model (reference.flow_python) on the converted standard library.

Each file is converted twice, once for each side; both trees are analysed with every warning
on and must agree on every node (the flags, `is_terminator`, `used`, `in_try_block`, and the
reaching assignments and flags of each `cf_state`), on every entry of every scope (`cf_used`,
the length of `cf_references`, and the kind, right-hand-side scope and flags of each record
in `cf_assignments`) and on the messages, in order.
Grouped by the first letter of the top-level name, as the stdlib tests are.
"""

import collections

import pytest
from reference.flow_tree import Converter, nodes
from reference.stdlib_sources import groups, source_of

DIRECTIVES = {"warn.unused": True, "warn.maybe_uninitialized": True, "warn.unused_result": True,
              "warn.unused_arg": True}
GROUPS = groups()
FLAGS = ("cf_maybe_null", "cf_is_null", "cf_used", "is_terminator", "used", "in_try_block")

def modules_of(text, path):
    """The converted module, or its functions one by one when the module uses a construct without a handler."""
    try:
        return [Converter(text, str(path)).module(DIRECTIVES)]
    except NotImplementedError:
        return [m for _, m in Converter(text, str(path)).functions(DIRECTIVES) if not isinstance(m, Exception)]


def all_nodes(module):
    """The tree's nodes, each class's docstring target (no child of its class) right after the class."""
    out = []
    for node in nodes(module):
        out.append(node)
        doc = getattr(node, "doc_node", None)
        if doc is not None:
            out.append(doc)
    return out


def state_facts(state, index):
    if state is None:
        return None
    items = sorted((index.get(id(getattr(r, "lhs", None)), -1), repr(getattr(r, "pos", r))) for r in state)
    flags = tuple(bool(getattr(state, k, False)) for k in ("cf_maybe_null", "cf_is_null", "is_single"))
    return (isinstance(state, list), flags, items)


def node_facts(node, index):
    fields = vars(node)
    facts = {k: fields[k] for k in FLAGS if k in fields}
    if "cf_state" in fields:
        facts["cf_state"] = state_facts(fields["cf_state"], index)
    return facts


def scopes_of(module_nodes, module):
    scopes = [module.scope]
    for node in module_nodes:
        for name in ("local_scope", "expr_scope", "scope"):
            scope = getattr(node, name, None)
            if scope is not None and hasattr(scope, "entries") and not any(scope is s for s in scopes):
                scopes.append(scope)
    return scopes


def assignment_facts(entry):
    """The kind and right-hand-side scope of each assignment record the entry lists."""
    return sorted((str(getattr(r.assignment_type, "name", r.assignment_type)), str(getattr(r.rhs_scope, "name", None)),
                   r.is_arg, r.is_deletion) for r in entry.cf_assignments)


def summary(modules):
    """Per module: the nodes' facts and the entries' facts."""
    result = []
    for module in modules:
        found = all_nodes(module)
        index = {id(n): i for i, n in enumerate(found)}
        node_list = [(type(n).__name__, getattr(n, "name", None), n.pos, node_facts(n, index)) for n in found]
        entries = [(s.name, name, e.cf_used, len(e.cf_references), assignment_facts(e))
                   for s in scopes_of(found, module) for name, e in s.entries.items()]
        result.append((node_list, entries))
    return result


def run_ours(R, text, path):
    from Tarnis.Compiler import Vostrane

    modules = modules_of(text, path)
    Vostrane.issued.clear()
    for module in modules:
        R.ControlFlowAnalysis(None)(module)
    reports = list(Vostrane.issued)
    Vostrane.issued.clear()
    return summary(modules), reports


def run_model(text, path):
    from reference.flow_python import PythonFlowAnalysis

    modules = modules_of(text, path)
    messages = []
    for module in modules:
        model = PythonFlowAnalysis()
        model(module)
        messages += model.messages
    return summary(modules), messages


def differences(R, path, text):
    """What the two sides disagree on in one file (empty when they agree)."""
    ours, our_reports = run_ours(R, text, path)
    theirs, their_reports = run_model(text, path)
    problems = []
    for (our_nodes, our_entries), (their_nodes, their_entries) in zip(ours, theirs, strict=True):
        for a, b in zip(our_nodes, their_nodes, strict=True):
            if a != b:
                problems.append(f"{path}:{a[2][1]}:{a[2][2]} {a[0]} {a[1]}: ours {a[3]} model {b[3]}")
                break
        for a, b in zip(our_entries, their_entries, strict=True):
            if a != b:
                problems.append(f"{path}: entry {a[:2]}: ours {a[2:]} model {b[2:]}")
                break
    if our_reports != their_reports:
        extra = collections.Counter(our_reports) - collections.Counter(their_reports)
        missing = collections.Counter(their_reports) - collections.Counter(our_reports)
        problems.append(f"{path}: messages differ; only ours: {list(extra)[:3]}; only the model: {list(missing)[:3]}"
                        if extra or missing else f"{path}: messages in another order")
    return problems


@pytest.mark.parametrize("group", sorted(GROUPS))
def test_model_agrees_with_the_pass_on_the_standard_library(R, group):
    from Tarnis.Compiler import Vostrane

    problems, compared = [], 0
    for path in GROUPS[group]:
        text = source_of(path)
        if text is None:
            continue
        try:
            problems += differences(R, path, text)
        except Vostrane.CompilerCrash as crash:
            problems.append(f"{path}: {crash}: {crash.__cause__ or crash.__context__!r}")
        compared += 1
    assert compared
    assert not problems, f"{len(problems)} disagreements:\n" + "\n".join(problems[:20])


# Each message kind the model must give where the pass does: the agreement above is only as strong as the
# messages it meets.
SNIPPETS = {
    "unused result": ("def f():\n    x = 1\n    x = 2\n    return x\n", "Unused result in 'x'"),
    "unused argument value": ("def f(a):\n    a = 2\n    return a\n", "Unused argument value 'a'"),
    "unused argument": ("def f(a):\n    return 1\n", "Unused argument 'a'"),
    "unused entry": ("def f():\n    x = 1\n", "Unused entry 'x'"),
    "read before assignment": ("def f():\n    print(x)\n    x = 1\n",
                               "local variable 'x' referenced before assignment"),
    "maybe before assignment": ("def f(a):\n    if a:\n        x = 1\n    return x\n",
                                "local variable 'x' might be referenced before assignment"),
    "inside a closure": ("def f():\n    def g():\n        return x\n    print(x)\n    x = 1\n",
                         "local variable 'x' might be referenced before assignment (maybe initialized inside a "
                         "closure)"),
    "delete in nested scope": ("def f():\n    x = 1\n    def g():\n        return x\n    del x\n",
                               "can not delete variable 'x' referenced in nested scope"),
    "range loop target": ("def f(n):\n    for i in range(0, n):\n        print(i)\n", "Unused result in 'i'"),
    "deleted value": ("def f():\n    x = 1\n    print(x)\n    del x\n", "Unused result in 'x'"),
}


@pytest.mark.parametrize("source, text", SNIPPETS.values(), ids=SNIPPETS)
def test_model_gives_each_message_the_pass_gives(R, tmp_path, source, text):
    path = tmp_path / "snippet.py"
    ours, our_reports = run_ours(R, source, path)
    theirs, their_reports = run_model(source, path)
    assert any(r[2] == text for r in our_reports), our_reports
    assert our_reports == their_reports
    assert ours == theirs



# Exits through several finally clauses, which the standard library hardly holds: every clause crossed runs, so
# the normal-path copy of an outer clause is reached from the exit (its read is analysed).
EXITS = {
    "break through two finally clauses": (
        "def f(a):\n    while a:\n        try:\n            try:\n                break\n            finally:\n"
        "                pass\n        finally:\n            print(a, z)\n            z = 1\n"),
    "continue through two finally clauses": (
        "def f(a):\n    while a:\n        try:\n            try:\n                continue\n            finally:\n"
        "                x = 1\n        finally:\n            print(x)\n"),
    "return through three finally clauses": (
        "def f(a):\n    try:\n        try:\n            try:\n                return a\n            finally:\n"
        "                pass\n        finally:\n            b = 1\n    finally:\n        print(a, b)\n"),
}


@pytest.mark.parametrize("source", EXITS.values(), ids=EXITS)
def test_model_follows_exits_through_every_finally_clause(R, tmp_path, source):
    path = tmp_path / "snippet.py"
    ours, theirs = run_ours(R, source, path), run_model(source, path)
    assert ours == theirs
    line = next(i for i, text in enumerate(source.splitlines(), 1) if "print(" in text)
    reads = [n for n in ours[0][0][0] if n[2][1] == line and n[1] in ("a", "x", "b")]
    assert len(reads) in (2, 4) and all(n[3]["cf_state"][0] for n in reads)  # both copies analysed
