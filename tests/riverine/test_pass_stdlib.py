"""The analysis over the whole standard library, through the tree converter.

Every module converts and runs through the pass without an error.  A module that
uses a construct the analysis has no handler for yet is run function by function
(its top-level functions and the methods of its top-level classes), and the
functions that use one are left out.  On what ran:

- `cf_used` is false exactly on the locals and parameters that the interpreter's
  `symtable` says are never read, apart from the analysis's own rules: `del x` and
  `x += 1` read x, a class body and a comprehension read in the graph of the
  function around them, and a read after an exit is never recorded;
- pyflakes's unused-variable and undefined-local findings against ours, on the
  names where the two mean the same thing.
"""

import ast
import functools

import pytest
from reference.flow_tree import Converter, nodes
from reference.stdlib_sources import groups, source_of

WARNINGS_ON = {"warn.unused": True, "warn.maybe_uninitialized": True}
GROUPS = groups()


class Analysed:
    """The converted modules (or single functions) of one file after the pass, with what was left out."""

    def __init__(self, R, path, text):
        from Tarnis.Compiler import Vostrane

        self.path, self.text, self.left_out = path, text, []
        Vostrane.issued.clear()
        try:
            self.modules = [Converter(text, str(path)).module(WARNINGS_ON)]
        except NotImplementedError as missing:
            self.left_out.append(("<module>", str(missing)))
            self.modules = []
            for name, result in Converter(text, str(path)).functions(WARNINGS_ON):
                if isinstance(result, NotImplementedError):
                    self.left_out.append((name, str(result)))
                else:
                    self.modules.append(result)
        for module in self.modules:
            R.ControlFlowAnalysis(None)(module)
        self.reports = list(Vostrane.issued)
        Vostrane.issued.clear()


@functools.lru_cache(maxsize=1)
def analysed_group(R, group):
    return [Analysed(R, path, text) for path in GROUPS[group] if (text := source_of(path)) is not None]


def functions_of(analysed):
    from Tarnis.Compiler.Sarkelin import NameNode

    for module in analysed.modules:
        reads = {}
        defs = []
        for node in nodes(module):
            if isinstance(node, NameNode) and node.entry is not None and not getattr(node, "is_target", False):
                reads.setdefault(node.entry, []).append(node)
            elif type(node).__name__ == "DefNode":
                defs.append(node)
        for d in defs:
            yield d, reads


def own_statements(scope_node):
    """The ast nodes of a function's own code (nested functions and classes not entered)."""
    stack = list(ast.iter_child_nodes(scope_node))
    while stack:
        n = stack.pop()
        yield n
        if not isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda, ast.ClassDef, ast.GeneratorExp)):
            stack.extend(ast.iter_child_nodes(n))


def read_by_rule(table):
    """Names read in class bodies nested in a function: the analysis reads them in the function's graph."""
    names = set()
    for child in table.get_children():
        if str(child.get_type()) == "class":
            names |= {s.get_name() for s in child.get_symbols() if s.is_free() and s.is_referenced()}
            names |= read_by_rule(child)
    return names


def ast_functions(tree):
    return {(n.lineno, n.name): n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))}


def comprehension_targets(fn):
    names = set()
    for n in own_statements(fn):
        if isinstance(n, ast.comprehension):
            names |= {t.id for t in ast.walk(n.target) if isinstance(t, ast.Name)}
    return names


def read_by_rule_in_code(fn):
    """Names the analysis reads where symtable sees no read of the function: `del` and in-place targets, and
    the names read inside a list, set or dict comprehension (symtable keeps those to the comprehension)."""
    names = set()
    for n in own_statements(fn):
        if isinstance(n, ast.Delete):
            names |= {t.id for t in n.targets if isinstance(t, ast.Name)}
        elif isinstance(n, ast.AugAssign) and isinstance(n.target, ast.Name):
            names.add(n.target.id)
        elif isinstance(n, (ast.ListComp, ast.SetComp, ast.DictComp)):
            names |= {m.id for m in ast.walk(n) if isinstance(m, ast.Name) and isinstance(m.ctx, ast.Load)}
    return names


def cf_used_disagreements(analysed):
    tree = ast.parse(analysed.text)
    by_line = ast_functions(tree)
    problems = []
    for d, reads in functions_of(analysed):
        scope = d.local_scope
        fn = by_line.get((scope.def_line, d.name))
        if fn is None:  # lambdas and generator expressions
            continue
        ambiguous = comprehension_targets(fn)  # symtable merges them into the function
        by_rule = read_by_rule_in_code(fn) | read_by_rule(scope.table)
        for name, entry in scope.entries.items():
            if entry.from_closure or name in ambiguous or not (entry.is_local or entry.is_arg):
                continue
            theirs = scope.symbols[name].is_referenced() or name in by_rule
            if entry.cf_used == theirs:
                continue
            unreached = all(n.cf_state is None for n in reads.get(entry, []))
            if theirs and not entry.cf_used and unreached:
                continue  # every read comes after an exit
            problems.append(f"{analysed.path}:{scope.def_line} {d.name}: {name} cf_used={entry.cf_used}")
    return problems


def check_runs(results):
    assert results
    for a in results:
        assert all("InternalError" not in str(r) for r in a.reports)


def check_cf_used(results):
    problems = [p for a in results for p in cf_used_disagreements(a)]
    assert not problems, "\n".join(problems[:40])


PYFLAKES_IGNORED = {"_", "__tracebackhide__", "__traceback_info__", "__traceback_supplement__", "__debuggerskip__"}


def innermost_function(functions, line):
    best = None
    for fn in functions:
        if fn.lineno <= line <= fn.end_lineno and (best is None or fn.lineno >= best.lineno):
            best = fn
    return best


def plainly_bound(fn, name):
    """Whether the function binds the name in a way pyflakes judges (not a loop target, an unpacking,
    an import or a definition)."""
    for n in own_statements(fn):
        if isinstance(n, ast.Assign) and any(isinstance(t, ast.Name) and t.id == name for t in n.targets):
            return True
        if isinstance(n, (ast.AnnAssign, ast.AugAssign, ast.NamedExpr)) and getattr(n.target, "id", None) == name:
            return True
        if isinstance(n, ast.withitem) and getattr(n.optional_vars, "id", None) == name:
            return True
        if isinstance(n, ast.ExceptHandler) and n.name == name:
            return True
    return False


def handler_name_bound_elsewhere(fn, name, line):
    handlers = [n for n in own_statements(fn) if isinstance(n, ast.ExceptHandler) and n.name == name]
    if not any(h.lineno == line for h in handlers):
        return False
    others = [n for n in own_statements(fn)
              if isinstance(n, ast.Name) and n.id == name and not isinstance(n.ctx, ast.Load)]
    return len(handlers) > 1 or bool(others)


def uses_locals(fn):
    return any(isinstance(n, ast.Call) and getattr(n.func, "id", None) == "locals" for n in own_statements(fn))


# The interpreter's parser shares one instance of each context and operator node among all trees.
SHARED_NODES = (ast.expr_context, ast.boolop, ast.operator, ast.unaryop, ast.cmpop)


def forget_pyflakes_parents(tree):
    """pyflakes gives every node it visits a parent link, the shared context and operator nodes too: left
    there, they tie every later tree to this one (a deep copy of any name then copies all of it)."""
    for node in ast.walk(tree):
        if isinstance(node, SHARED_NODES):
            vars(node).clear()


def pyflakes_disagreements(analysed):
    from pyflakes import checker, messages

    tree = ast.parse(analysed.text)
    functions = [n for n in ast.walk(tree) if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef))]
    try:
        found = checker.Checker(tree, filename=str(analysed.path)).messages
    finally:
        forget_pyflakes_parents(tree)
    ours = {}
    for d, reads in functions_of(analysed):
        scope = d.local_scope
        if d.name != "lambda" and d.name != "genexpr":
            ours[(scope.def_line, d.name)] = (scope, reads)
    problems = []
    theirs_unused = set()
    for m in found:
        fn = innermost_function(functions, m.lineno)
        if fn is None or (fn.lineno, fn.name) not in ours:
            continue
        if not isinstance(m, (messages.UnusedVariable, messages.UndefinedLocal)):
            continue
        scope, reads = ours[(fn.lineno, fn.name)]
        name = m.message_args[0]
        entry = scope.entries.get(name)
        where = f"{analysed.path}:{m.lineno} {fn.name}: {name}"
        if isinstance(m, messages.UnusedVariable):
            theirs_unused.add((fn.lineno, name))
            if handler_name_bound_elsewhere(fn, name, m.lineno):
                continue  # pyflakes judges the name of each except clause on its own; we have one entry
            if entry is None or entry.cf_references:
                problems.append(f"{where}: pyflakes finds it unused, we find reads")
        elif isinstance(m, messages.UndefinedLocal):
            texts = {(r[1][1], r[2]) for r in analysed.reports if r[1] is not None}
            said = any(line == m.lineno and f"'{name}'" in text and "referenced before assignment" in text
                       for line, text in texts)
            unreached = entry is not None and all(n.cf_state is None for n in reads.get(entry, [])
                                                   if n.pos[1] == m.lineno)
            if not said and not unreached:
                problems.append(f"{where}: pyflakes finds a read before assignment, we report none")
    for (line, fname), (scope, reads) in ours.items():
        fn = next(f for f in functions if (f.lineno, f.name) == (line, fname))
        if uses_locals(fn):
            continue
        for name, entry in scope.entries.items():
            if (entry.is_local and not entry.in_closure and not entry.from_closure and not entry.cf_references
                    and not reads.get(entry) and name not in PYFLAKES_IGNORED and plainly_bound(fn, name)
                    and (line, name) not in theirs_unused):
                problems.append(f"{analysed.path}:{line} {fname}: {name}: we find it unused, pyflakes does not")
    return problems


def check_pyflakes(results):
    problems = [p for a in results for p in pyflakes_disagreements(a)]
    assert not problems, "\n".join(problems[:40])


CHECKS = {"runs": check_runs, "cf_used": check_cf_used, "pyflakes": check_pyflakes}


@pytest.fixture(scope="module", autouse=True)
def release_analysed_groups():
    """The converted trees are many: none outlives this module."""
    yield
    analysed_group.cache_clear()


# Group by group, each check in turn, so that a group is converted and analysed once.
@pytest.mark.parametrize("group, check", [(g, c) for g in sorted(GROUPS) for c in CHECKS])
def test_stdlib(R, group, check):
    from Tarnis.Compiler.Vostrane import CompilerCrash

    try:
        results = analysed_group(R, group)
    except CompilerCrash as crash:
        pytest.fail(f"{crash}: {crash.__cause__ or crash.__context__!r}")
    CHECKS[check](results)
