"""Syntax trees for the flow analysis, made from the interpreter's own `ast` and `symtable`.

`convert(source_or_ast, filename)` gives the module node (Pimbrell.ModuleNode) of a
tree of the outer compiler's node classes (the stand-ins in tests/standins), shaped
the way the outer compiler hands its trees to the flow analysis:

- every name node carries its entry and the ast's line and column in `pos`;
- parameters are arguments (`is_arg`), names a function takes from an enclosing one
  are `from_closure` entries of its own, names an inner function takes are
  `in_closure`; module-level names are untracked; class-body names are class
  attributes; the targets of a list, set or dict comprehension live in a scope of
  the comprehension;
- `elif` chains are one if statement with several clauses, `and`/`or` chains nest
  to the left, chained comparisons are cascades;
- a `finally` clause is converted twice, once per path; a `with` statement is the
  try/except/finally shape the outer compiler makes of it;
- the name a `def` or `class` binds is an assignment after the definition.

Constructs whose handler the analysis does not have raise NotImplementedError
naming the construct.
"""

import ast
import symtable

from reference.flow_scopes import (ClassScope, ComprehensionScope, FunctionScope, ModuleScope,
                                   SourceDescriptor)

DEFAULT_DIRECTIVES = {
    "warn.maybe_uninitialized": False,
    "warn.unused": False,
    "warn.unused_arg": False,
    "warn.unused_result": False,
    "control_flow.dot_output": "",
    "control_flow.dot_annotate_defs": False,
}

# The handler each construct needs, and the words that name the construct when it is missing.
REQUIRED_HANDLERS = {
    "for": ("visit_ForInStatNode", "for loop"),
    "async for": ("visit_AsyncForStatNode", "async for loop"),
    "comprehension": ("visit_ComprehensionNode", "comprehension"),
    "generator expression": ("visit_ScopedExprNode", "generator expression"),
    "class": ("visit_PyClassDefNode", "class statement"),
    "match": ("visit_MatchNode", "match statement"),
}


def convert(source_or_ast, filename="<string>", directives=None):
    """The module node of a source text (or an ast module)."""
    return Converter(source_or_ast, filename).module(directives)


def nodes(root):
    """Every node of a converted tree (a generator's body included), parents before children."""
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        for attr in node.child_attrs:
            child = getattr(node, attr, None)
            stack.extend(c for c in (child if isinstance(child, list) else [child]) if c is not None)
        if getattr(node, "gbody", None) is not None:
            stack.append(node.gbody)


def analysis_handlers():
    from Tarnis.Compiler.Riverine import ControlFlowAnalysis

    return {name for name in dir(ControlFlowAnalysis) if name.startswith("visit_")}


def _scope_nodes(tree):
    kinds = (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda, ast.GeneratorExp)
    return [n for n in ast.walk(tree) if isinstance(n, kinds)]


def _table_key(kind, name, lineno):
    return (str(kind), name, lineno)


_OWN_SCOPE_TABLES = {"function", "class"}
_TRANSPARENT_TABLES = {"type parameters"}


class _Bindings(ast.NodeVisitor):
    """The names a scope's own code binds, with the position of the first binding.

    Nested functions, lambdas, classes and generator expressions contribute their name
    and what their header evaluates; the targets of comprehension loops belong to the
    comprehension, the targets of assignment expressions inside it to this scope.
    """

    def __init__(self):
        self.names = {}

    def bind(self, name, node):
        self.names.setdefault(name, (node.lineno, node.col_offset))

    def own_code(self, node):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Module)):
            for stmt in node.body:
                self.visit(stmt)
        elif isinstance(node, ast.Lambda):
            self.visit(node.body)
        elif isinstance(node, ast.GeneratorExp):
            self.comprehension_targets(node)
            self.comprehension_parts(node, first_iter=False)
        return self.names

    def comprehension_targets(self, node):
        for gen in node.generators:
            for n in ast.walk(gen.target):
                if isinstance(n, ast.Name):
                    self.bind(n.id, n)

    def comprehension_parts(self, node, first_iter):
        """Visits what a comprehension evaluates except its targets, for assignment expressions."""
        for i, gen in enumerate(node.generators):
            if i or first_iter:
                self.visit(gen.iter)
            for cond in gen.ifs:
                self.visit(cond)
        for part in ("elt", "key", "value"):
            if hasattr(node, part):
                self.visit(getattr(node, part))

    def header(self, node):
        for d in node.decorator_list:
            self.visit(d)
        if isinstance(node, ast.ClassDef):
            for b in node.bases:
                self.visit(b)
            for k in node.keywords:
                self.visit(k.value)
        else:
            self.defaults(node.args)

    def defaults(self, args):
        for d in args.defaults:
            self.visit(d)
        for d in args.kw_defaults:
            if d is not None:
                self.visit(d)

    def visit_FunctionDef(self, node):
        self.header(node)
        self.bind(node.name, node)

    visit_AsyncFunctionDef = visit_ClassDef = visit_FunctionDef

    def visit_Lambda(self, node):
        self.defaults(node.args)

    def visit_ListComp(self, node):
        self.visit(node.generators[0].iter)
        walrus = _Walrus()
        walrus.comprehension_parts(node, first_iter=False)
        for name, at in walrus.names.items():
            self.names.setdefault(name, at)

    visit_SetComp = visit_DictComp = visit_GeneratorExp = visit_ListComp

    def visit_Name(self, node):
        if not isinstance(node.ctx, ast.Load):
            self.bind(node.id, node)

    def visit_Import(self, node):
        for alias in node.names:
            self.bind((alias.asname or alias.name).split(".")[0], node)

    def visit_ImportFrom(self, node):
        for alias in node.names:
            if alias.name != "*":
                self.bind(alias.asname or alias.name, node)

    def visit_ExceptHandler(self, node):
        if node.name:
            self.bind(node.name, node)
        self.generic_visit(node)

    def visit_MatchAs(self, node):
        if node.name:
            self.bind(node.name, node)
        self.generic_visit(node)

    visit_MatchStar = visit_MatchAs

    def visit_MatchMapping(self, node):
        if node.rest:
            self.bind(node.rest, node)
        self.generic_visit(node)

    def visit_TypeAlias(self, node):
        self.visit(node.name)


class _Walrus(_Bindings):
    """Inside a comprehension only assignment expressions bind in the enclosing scope."""

    def visit_Name(self, node):
        pass

    def visit_NamedExpr(self, node):
        self.bind(node.target.id, node.target)
        self.visit(node.value)


def _yields(node):
    """Whether a function's own code (not nested scopes) yields."""
    stack = list(ast.iter_child_nodes(node))
    while stack:
        n = stack.pop()
        if isinstance(n, (ast.Yield, ast.YieldFrom)):
            return True
        if isinstance(n, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef, ast.Lambda, ast.GeneratorExp)):
            continue
        stack.extend(ast.iter_child_nodes(n))
    return False


class Converter:
    def __init__(self, source_or_ast, filename):
        from Tarnis.Compiler import Sarkelin as S
        from Tarnis.Compiler import Tulvane as T

        self.S, self.T = S, T
        self.descriptor = SourceDescriptor(filename)
        if isinstance(source_or_ast, ast.AST):
            self.tree = source_or_ast
            text = ast.unparse(self.tree)
            reparsed = ast.parse(text, filename)
            ours, theirs = _scope_nodes(self.tree), _scope_nodes(reparsed)
            if len(ours) != len(theirs):
                raise ValueError("the ast does not survive unparsing; pass the source text")
            self.table_lines = {id(a): b.lineno for a, b in zip(ours, theirs)}
        else:
            text = source_or_ast
            self.tree = ast.parse(source_or_ast, filename)
            self.table_lines = {}
        self.root_table = symtable.symtable(text, filename, "exec")
        self.handlers = analysis_handlers()
        self.tables = {}
        self.classes = []  # names of the enclosing classes, innermost last: private names are mangled by it
        self._index_tables(self.root_table)

    # --- symbol tables --------------------------------------------------------------

    def _index_tables(self, table):
        for child in table.get_children():
            kind = str(child.get_type())
            if kind in _OWN_SCOPE_TABLES:
                key = _table_key(kind, child.get_name(), child.get_lineno())
                self.tables.setdefault(key, []).append(child)
            if kind in _OWN_SCOPE_TABLES or kind in _TRANSPARENT_TABLES:
                self._index_tables(child)

    def table_of(self, node, kind, name):
        lineno = self.table_lines.get(id(node), node.lineno)
        found = self.tables.get(_table_key(kind, name, lineno))
        if not found:
            raise LookupError(f"no symbol table for {name} at line {lineno}")
        return found.pop(0)

    def symbols(self, table, mangler):
        """The table's symbols by source name (a private name inside a class is stored mangled)."""
        prefix = "_" + mangler.lstrip("_") + "__" if mangler and mangler.lstrip("_") else None
        result = {}
        for sym in table.get_symbols():
            n = sym.get_name()
            if prefix and n.startswith(prefix) and not n.endswith("__"):
                n = "__" + n[len(prefix):]
            result[n] = sym
        return result

    def require(self, construct):
        handler, words = REQUIRED_HANDLERS[construct]
        if handler not in self.handlers:
            raise NotImplementedError(f"{words}: the flow analysis has no {handler}")

    # --- positions and scopes -------------------------------------------------------

    def pos(self, node):
        return (self.descriptor, node.lineno, node.col_offset)

    def at(self, line_col):
        return (self.descriptor, *line_col)

    def global_entry(self, name):
        entry = self.module_scope.entries.get(name) or self.module_scope.outer.entries.get(name)
        return entry if entry is not None else self.module_scope.declare(name, None)

    def resolve(self, scope, name):
        """The entry a name stands for in code of the given scope."""
        s = scope
        while s.kind != "module":
            entry = s.entries.get(name)
            if entry is not None:
                return entry
            if s.kind == "function":
                break
            s = s.outer
        return self.global_entry(name)

    def assignment_scope(self, scope):
        """Where an assignment expression binds: the nearest scope that is not a comprehension."""
        while scope.kind == "comprehension":
            scope = scope.outer
        return scope

    def function_scope(self, node, name, kind, outer):
        table = self.table_of(node, kind, name)
        scope = FunctionScope(name, outer)
        scope.table, scope.def_line = table, node.lineno
        scope.symbols = self.symbols(table, self.classes[-1] if self.classes else None)
        args = getattr(node, "args", None)  # a generator expression has none
        for a in [*args.posonlyargs, *args.args, args.vararg, *args.kwonlyargs, args.kwarg] if args else ():
            if a is not None:
                scope.declare(a.arg, self.pos(a), is_arg=True)
        own = _Bindings().own_code(node)
        for n, sym in scope.symbols.items():
            if n.startswith(".") or sym.is_parameter() or sym.is_declared_global():
                continue
            if sym.is_free():
                if sym.is_referenced() or sym.is_assigned() or sym.is_nonlocal():
                    outer_entry = self.enclosing_binding(outer, n)
                    if outer_entry is not None:
                        outer_entry.in_closure = True
                        scope.declare(n, self.pos(node), from_closure=True, outer_entry=outer_entry)
            elif sym.is_local() and n in own:
                scope.declare(n, self.at(own[n]), is_local=True)
        return scope

    def enclosing_binding(self, scope, name):
        s = scope
        while s is not None and s.kind != "module":
            if s.kind != "class" and name in s.entries:
                return s.entries[name]
            s = s.outer
        return None

    # --- the module -----------------------------------------------------------------

    def module(self, directives=None):
        from Tarnis.Compiler.Pimbrell import ModuleNode

        scope = self.module_scope = ModuleScope(self.descriptor.filename)
        for name, at in _Bindings().own_code(self.tree).items():
            scope.declare(name, self.at(at))
        body = self.body(self.tree.body, scope, (self.descriptor, 1, 0))
        return ModuleNode((self.descriptor, 1, 0), scope=scope, body=body,
                          directives=dict(DEFAULT_DIRECTIVES, **(directives or {})))

    def functions(self, directives=None):
        """Each top-level function and method of a top-level class as a module of its own: (name, module
        node), or (name, the NotImplementedError) for one that uses a construct the analysis lacks."""
        from Tarnis.Compiler.Pimbrell import ModuleNode

        self.tables = {}
        self._index_tables(self.root_table)
        scope = self.module_scope = ModuleScope(self.descriptor.filename)
        for name, at in _Bindings().own_code(self.tree).items():
            scope.declare(name, self.at(at))
        for node in self.tree.body:
            if isinstance(node, ast.ClassDef):
                symbols = self.symbols(self.table_of(node, "class", node.name), node.name)
                owner = ClassScope(node.name, scope)
                for name, at in _Bindings().own_code(node).items():
                    if name in symbols and symbols[name].is_local():
                        owner.declare(name, self.at(at), is_pyclass_attr=True)
                members = [(f"{node.name}.{m.name}", m) for m in node.body
                           if isinstance(m, (ast.FunctionDef, ast.AsyncFunctionDef))]
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                owner, members = scope, [(node.name, node)]
            else:
                continue
            for name, member in members:
                self.classes = [node.name] if owner is not scope else []
                try:
                    body = self.T.StatListNode(self.pos(member), stats=[self.stmt(member, owner)])
                except NotImplementedError as missing:
                    yield name, missing
                    continue
                finally:
                    self.classes = []
                yield name, ModuleNode(self.pos(member), scope=scope, body=body,
                                       directives=dict(DEFAULT_DIRECTIVES, **(directives or {})))

    # --- statements -----------------------------------------------------------------

    def body(self, stmts, scope, pos=None):
        stats = [self.stmt(s, scope) for s in stmts]
        return self.T.StatListNode(self.pos(stmts[0]) if stmts else pos, stats=stats)

    def stmt(self, node, scope):
        method = getattr(self, "stmt_" + type(node).__name__, None)
        if method is None:
            raise NotImplementedError(f"statement {type(node).__name__}")
        return method(node, scope)

    def stmt_Expr(self, node, scope):
        return self.T.ExprStatNode(self.pos(node), expr=self.expr(node.value, scope))

    def stmt_Pass(self, node, scope):
        return self.T.PassStatNode(self.pos(node))

    def stmt_Global(self, node, scope):
        return self.T.GlobalNode(self.pos(node), names=list(node.names))

    def stmt_Nonlocal(self, node, scope):
        return self.T.NonlocalNode(self.pos(node), names=list(node.names))

    def stmt_Break(self, node, scope):
        return self.T.BreakStatNode(self.pos(node))

    def stmt_Continue(self, node, scope):
        return self.T.ContinueStatNode(self.pos(node))

    def stmt_Return(self, node, scope):
        value = self.expr(node.value, scope) if node.value is not None else None
        return self.T.ReturnStatNode(self.pos(node), value=value)

    def stmt_Raise(self, node, scope):
        if node.exc is None:
            return self.T.ReraiseStatNode(self.pos(node))
        return self.T.RaiseStatNode(self.pos(node), exc_type=self.expr(node.exc, scope),
                                    cause=self.expr(node.cause, scope) if node.cause is not None else None)

    def stmt_Assert(self, node, scope):
        exception = (self.expr(node.msg, scope) if node.msg is not None
                     else self.S.GenericExprNode(self.pos(node), args=[]))
        return self.T.AssertStatNode(self.pos(node), condition=self.expr(node.test, scope), exception=exception)

    def stmt_Delete(self, node, scope):
        return self.T.DelStatNode(self.pos(node), args=[self.target(t, scope) for t in node.targets])

    def stmt_Assign(self, node, scope):
        pos = self.pos(node)
        if len(node.targets) == 1:
            target, value = node.targets[0], node.value
            if (isinstance(target, (ast.Tuple, ast.List)) and isinstance(value, (ast.Tuple, ast.List))
                    and len(target.elts) == len(value.elts)
                    and not any(isinstance(e, ast.Starred) for e in [*target.elts, *value.elts])):
                pairs = [self.T.SingleAssignmentNode(self.pos(t), rhs=self.expr(v, scope), lhs=self.target(t, scope))
                         for t, v in zip(target.elts, value.elts)]
                return self.T.ParallelAssignmentNode(pos, stats=pairs)
            rhs = self.expr(value, scope)
            return self.T.SingleAssignmentNode(pos, lhs=self.target(target, scope), rhs=rhs)
        rhs = self.expr(node.value, scope)
        return self.T.CascadedAssignmentNode(pos, lhs_list=[self.target(t, scope) for t in node.targets], rhs=rhs)

    def stmt_AugAssign(self, node, scope):
        return self.T.InPlaceAssignmentNode(self.pos(node), lhs=self.target(node.target, scope),
                                            rhs=self.expr(node.value, scope), operator=type(node.op).__name__)

    def stmt_AnnAssign(self, node, scope):
        if node.value is None:
            return self.T.PassStatNode(self.pos(node))
        rhs = self.expr(node.value, scope)
        return self.T.SingleAssignmentNode(self.pos(node), lhs=self.target(node.target, scope), rhs=rhs)

    def stmt_TypeAlias(self, node, scope):
        # The value is evaluated lazily, in a scope of its own: nothing in it is read here.
        return self.T.SingleAssignmentNode(self.pos(node), lhs=self.target(node.name, scope),
                                           rhs=self.S.GenericExprNode(self.pos(node), args=[]))

    def stmt_Import(self, node, scope):
        stats = []
        for alias in node.names:
            name = (alias.asname or alias.name).split(".")[0]
            lhs = self.bound_name(self.pos(node), name, scope)
            stats.append(self.T.SingleAssignmentNode(self.pos(node), lhs=lhs,
                                                     rhs=self.S.ImportNode(self.pos(node), module_name=alias.name)))
        return self.T.StatListNode(self.pos(node), stats=stats)

    def stmt_ImportFrom(self, node, scope):
        items = []
        for alias in node.names:
            if alias.name == "*":
                items.append(("*", None))
            else:
                name = alias.asname or alias.name
                items.append((alias.name, self.bound_name(self.pos(node), name, scope)))
        return self.T.FromImportStatNode(self.pos(node), items=items,
                                         module=self.S.ImportNode(self.pos(node), module_name=node.module))

    def stmt_If(self, node, scope):
        clauses, else_clause = [], None
        current = node
        while True:  # an elif chain is one statement with one clause per test, made without recursion
            clauses.append(self.T.IfClauseNode(self.pos(current), condition=self.expr(current.test, scope),
                                               body=self.body(current.body, scope)))
            orelse = current.orelse
            if len(orelse) == 1 and isinstance(orelse[0], ast.If):
                current = orelse[0]
                continue
            if orelse:
                else_clause = self.body(orelse, scope)
            break
        return self.T.IfStatNode(self.pos(node), if_clauses=clauses, else_clause=else_clause)

    def orelse(self, stmts, scope):
        return self.body(stmts, scope) if stmts else None

    def stmt_While(self, node, scope):
        return self.T.WhileStatNode(self.pos(node), condition=self.expr(node.test, scope),
                                    body=self.body(node.body, scope), else_clause=self.orelse(node.orelse, scope))

    def stmt_For(self, node, scope, is_async=False):
        self.require("async for" if is_async else "for")
        S, T, pos = self.S, self.T, self.pos(node)
        iterator_class = S.AsyncIteratorNode if is_async else S.IteratorNode
        iterator = iterator_class(self.pos(node.iter), sequence=self.expr(node.iter, scope), expr_scope=None)
        loop_class = T.AsyncForStatNode if is_async else T.ForInStatNode
        return loop_class(pos, iterator=iterator, target=self.target(node.target, scope),
                          item=S.NextNode(pos, iterator=iterator), body=self.body(node.body, scope),
                          else_clause=self.orelse(node.orelse, scope))

    def stmt_AsyncFor(self, node, scope):
        return self.stmt_For(node, scope, is_async=True)

    def stmt_Try(self, node, scope):
        T, pos = self.T, self.pos(node)
        body = self.body(node.body, scope)
        if node.handlers:
            clauses = [T.ExceptClauseNode(self.pos(h), pattern=[self.expr(h.type, scope)] if h.type else None,
                                          target=self.bound_name(self.pos(h), h.name, scope) if h.name else None,
                                          exc_value=self.S.ExcValueNode(self.pos(h)), body=self.body(h.body, scope))
                       for h in node.handlers]
            body = T.TryExceptStatNode(pos, body=body, except_clauses=clauses,
                                       else_clause=self.orelse(node.orelse, scope))
        if not node.finalbody:
            return body
        # One copy of the clause for the normal path, one for the exception path.
        return T.TryFinallyStatNode(pos, body=body, finally_clause=self.body(node.finalbody, scope),
                                    finally_except_clause=self.body(node.finalbody, scope))

    stmt_TryStar = stmt_Try

    def stmt_With(self, node, scope):
        return self.with_items(node, list(node.items), scope)

    stmt_AsyncWith = stmt_With

    def with_items(self, node, items, scope):
        S, T = self.S, self.T
        item = items[0]
        pos = self.pos(item.context_expr)
        statement = T.WithStatNode(pos, manager=self.expr(item.context_expr, scope))
        statement.enter_call = S.SimpleCallNode(pos, self=None, args=[], function=S.AttributeNode(
            pos, attribute="__enter__", obj=S.CloneNode(pos, arg=statement.manager)))
        inner = ([self.with_items(node, items[1:], scope)] if len(items) > 1
                 else [self.stmt(s, scope) for s in node.body])
        if item.optional_vars is not None:
            inner.insert(0, T.WithTargetAssignmentStatNode(pos, lhs=self.target(item.optional_vars, scope),
                                                           with_node=statement))

        def exit_call():
            return T.StatListNode(pos, stats=[T.ExprStatNode(pos, expr=S.GenericExprNode(pos, args=[]))])

        # The exit call may swallow the exception: re-raise only when it answers false.
        reraise = T.IfStatNode(pos, else_clause=None, if_clauses=[T.IfClauseNode(
            pos, condition=S.NotNode(pos, operand=S.GenericExprNode(pos, args=[])),
            body=T.StatListNode(pos, stats=[T.ReraiseStatNode(pos)]))])
        protected = T.TryExceptStatNode(pos, body=T.StatListNode(pos, stats=inner), else_clause=None, except_clauses=[
            T.ExceptClauseNode(pos, pattern=None, target=None, exc_value=S.ExcValueNode(pos),
                               body=T.StatListNode(pos, stats=[reraise]))])
        statement.body = T.TryFinallyStatNode(pos, body=protected, finally_clause=exit_call(),
                                              finally_except_clause=exit_call())
        return statement

    def stmt_Match(self, node, scope):
        self.require("match")
        from Tarnis.Compiler import Bexandor as B

        S, T = self.S, self.T
        cases = []
        for case in node.cases:
            captures = []
            pattern = self.pattern(case.pattern, scope, captures)
            bindings = T.StatListNode(self.pos(case.pattern), stats=[
                T.SingleAssignmentNode(n.pos, lhs=self.bound_name(n.pos, n.name, scope),
                                       rhs=S.GenericExprNode(n.pos, args=[])) for n in captures]) if captures else None
            guard = self.expr(case.guard, scope) if case.guard is not None else None
            cases.append(B.MatchCaseNode(self.pos(case.pattern), pattern=pattern, target_assignments=bindings,
                                         guard=guard, body=self.body(case.body, scope)))
        return B.MatchNode(self.pos(node), subject=self.expr(node.subject, scope), cases=cases)

    def pattern_class(self, name, child_attrs):
        """A pattern class of the match-statement module, or one of ours under its PatternNode."""
        from Tarnis.Compiler import Bexandor as B

        cls = getattr(B, name, None)
        if cls is None:
            cls = self.__dict__.setdefault("_patterns", {}).get(name)
            if cls is None:
                cls = self._patterns[name] = type(name, (B.PatternNode,), {"child_attrs": child_attrs})
        return cls

    def pattern(self, node, scope, captures):
        """The pattern node; the names it captures are appended to captures (they stay unvisited in it)."""
        pos = self.pos(node)

        def capture(name):
            target = self.bound_name(pos, name, scope)
            captures.append(target)
            return target

        def sub(patterns):
            return [self.pattern(p, scope, captures) for p in patterns]

        if isinstance(node, (ast.MatchValue, ast.MatchSingleton)):
            value = self.expr(node.value, scope) if isinstance(node, ast.MatchValue) \
                else self.S.ConstNode(pos, value=node.value)
            return self.pattern_class("MatchValuePatternNode", ["value", "as_targets"])(pos, value=value, as_targets=[])
        if isinstance(node, (ast.MatchAs, ast.MatchStar)):
            inner = getattr(node, "pattern", None)
            if inner is not None:
                result = self.pattern(inner, scope, captures)
                result.as_targets = [*getattr(result, "as_targets", []), capture(node.name)]
                return result
            cls = self.pattern_class("MatchAndAssignPatternNode", ["target", "as_targets"])
            return cls(pos, target=capture(node.name) if node.name else None, as_targets=[])
        if isinstance(node, ast.MatchSequence):
            cls = self.pattern_class("MatchSequencePatternNode", ["patterns", "as_targets"])
            return cls(pos, patterns=sub(node.patterns), as_targets=[])
        if isinstance(node, ast.MatchMapping):
            cls = self.pattern_class("MatchMappingPatternNode",
                                     ["keys", "value_patterns", "double_star_capture_target", "as_targets"])
            return cls(pos, keys=self.exprs(node.keys, scope), value_patterns=sub(node.patterns), as_targets=[],
                       double_star_capture_target=capture(node.rest) if node.rest else None)
        if isinstance(node, ast.MatchClass):
            cls = self.pattern_class("ClassPatternNode",
                                     ["class_", "positional_patterns", "keyword_pattern_values", "as_targets"])
            return cls(pos, class_=self.expr(node.cls, scope), positional_patterns=sub(node.patterns),
                       keyword_pattern_values=sub(node.kwd_patterns), as_targets=[])
        if isinstance(node, ast.MatchOr):
            # Every alternative captures the same names: the bindings are made once.
            first = len(captures)
            alternatives = [self.pattern(p, scope, captures) for p in node.patterns]
            names = {}
            for target in captures[first:]:
                names.setdefault(target.name, target)
            captures[first:] = list(names.values())
            return self.pattern_class("OrPatternNode", ["alternatives", "as_targets"])(
                pos, alternatives=alternatives, as_targets=[])
        raise NotImplementedError(f"pattern {type(node).__name__}")

    def stmt_FunctionDef(self, node, scope):
        S, T, pos = self.S, self.T, self.pos(node)
        definition = self.function(node, node.name, scope, [d for d in node.decorator_list],
                                   list(node.body), is_async=isinstance(node, ast.AsyncFunctionDef))
        binding = T.SingleAssignmentNode(pos, lhs=self.bound_name(pos, node.name, scope), rhs=S.CloneNode(pos, arg=None))
        return T.StatListNode(pos, stats=[definition, binding])

    stmt_AsyncFunctionDef = stmt_FunctionDef

    def function(self, node, name, outer, decorators, body_stmts, is_async=False, lambda_body=None):
        """A DefNode: defaults and decorators read in the enclosing scope, the body in its own."""
        S, T, pos = self.S, self.T, self.pos(node)
        kind_name = "lambda" if lambda_body is not None else name
        scope = self.function_scope(node, kind_name, "function", outer)
        a = node.args
        defaults = [None] * (len(a.posonlyargs) + len(a.args) - len(a.defaults)) + list(a.defaults)
        args = []
        for arg, default in zip([*a.posonlyargs, *a.args, *a.kwonlyargs], defaults + list(a.kw_defaults)):
            args.append(T.CArgDeclNode(self.pos(arg), name=arg.arg, not_none=False, accept_none=True, cf_state=None,
                                       default=self.expr(default, outer) if default is not None else None))

        def star(arg):
            return None if arg is None else T.PyArgDeclNode(self.pos(arg), name=arg.arg, entry=scope.entries[arg.arg],
                                                         cf_state=None)

        decorator_nodes = [T.DecoratorNode(self.pos(d), decorator=self.expr(d, outer)) for d in decorators]
        if lambda_body is not None:
            stats = [T.ReturnStatNode(self.pos(lambda_body), value=self.expr(lambda_body, scope))]
            body = T.StatListNode(pos, stats=stats)
        else:
            body = self.body(body_stmts, scope, pos)
        is_generator = is_async or _yields(node)
        fields = dict(name=name, args=args, star_arg=star(a.vararg), starstar_arg=star(a.kwarg),
                      decorators=decorator_nodes, local_scope=scope, is_generator=is_generator,
                      child_attrs=["args", "star_arg", "starstar_arg", "decorators", "body"])
        if is_generator:
            fields["gbody"] = T.GeneratorBodyDefNode(pos, name=name, body=body)
            body = T.StatListNode(pos, stats=[])
        return T.DefNode(pos, body=body, **fields)

    def stmt_ClassDef(self, node, scope):
        self.require("class")
        S, T, pos = self.S, self.T, self.pos(node)
        bases = S.TupleNode(pos, args=[self.expr(b, scope) for b in node.bases]) if node.bases else None
        keywords = S.GenericExprNode(pos, args=[self.expr(k.value, scope) for k in node.keywords]) \
            if node.keywords else None
        decorators = S.GenericExprNode(pos, args=[self.expr(d, scope) for d in node.decorator_list]) \
            if node.decorator_list else None
        table = self.table_of(node, "class", node.name)
        class_scope = ClassScope(node.name, scope)
        own = _Bindings().own_code(node)
        for n, sym in self.symbols(table, node.name).items():
            if n in own and sym.is_local() and not sym.is_declared_global():
                class_scope.declare(n, self.at(own[n]), is_pyclass_attr=True)
        doc_node = None
        if ast.get_docstring(node, clean=False) is not None:
            doc_entry = class_scope.declare("__doc__", pos, is_pyclass_attr=True)
            doc_node = S.NameNode(pos, name="__doc__", entry=doc_entry)
        target = self.bound_name(pos, node.name, scope)
        self.classes.append(node.name)
        try:
            body = self.body(node.body, class_scope, pos)
        finally:
            self.classes.pop()
        return T.PyClassDefNode(pos, bases=bases, mkw=keywords, metaclass=None, dict=None, class_result=decorators,
                                target=target, classobj=S.CloneNode(pos, arg=None), scope=class_scope,
                                doc_node=doc_node, body=body)

    # --- targets --------------------------------------------------------------------

    def bound_name(self, pos, name, scope):
        """A name node the statement binds (``is_target`` tells it from a read)."""
        return self.S.NameNode(pos, name=name, entry=self.resolve(scope, name), is_target=True)

    def target(self, node, scope):
        S, pos = self.S, self.pos(node)
        if isinstance(node, ast.Name):
            return self.bound_name(pos, node.id, scope)
        if isinstance(node, (ast.Tuple, ast.List)):
            cls = S.TupleNode if isinstance(node, ast.Tuple) else S.ListNode
            return cls(pos, args=[self.target(e, scope) for e in node.elts])
        if isinstance(node, ast.Starred):
            inner = self.target(node.value, scope)
            inner.is_starred = True
            return inner
        return self.expr(node, scope)

    # --- expressions ----------------------------------------------------------------

    def expr(self, node, scope):
        method = getattr(self, "expr_" + type(node).__name__, None)
        if method is None:
            raise NotImplementedError(f"expression {type(node).__name__}")
        return method(node, scope)

    def exprs(self, nodes, scope):
        return [self.expr(n, scope) for n in nodes]

    def expr_Name(self, node, scope):
        return self.S.NameNode(self.pos(node), name=node.id, entry=self.resolve(scope, node.id))

    def expr_Constant(self, node, scope):
        cls = self.S.IntNode if type(node.value) is int else self.S.ConstNode
        return cls(self.pos(node), value=node.value)

    def expr_Attribute(self, node, scope):
        return self.S.AttributeNode(self.pos(node), obj=self.expr(node.value, scope), attribute=node.attr)

    def expr_Subscript(self, node, scope):
        return self.S.IndexNode(self.pos(node), base=self.expr(node.value, scope), index=self.expr(node.slice, scope))

    def expr_Slice(self, node, scope):
        def part(p):
            return self.expr(p, scope) if p is not None else None

        return self.S.SliceNode(self.pos(node), start=part(node.lower), stop=part(node.upper), step=part(node.step))

    def expr_Call(self, node, scope):
        S, pos = self.S, self.pos(node)
        function = self.expr(node.func, scope)
        if not node.keywords and not any(isinstance(a, ast.Starred) for a in node.args):
            return S.SimpleCallNode(pos, self=None, function=function, args=self.exprs(node.args, scope))
        return S.GeneralCallNode(pos, function=function, positional_args=S.TupleNode(pos, args=self.exprs(node.args, scope)),
                                 keyword_args=S.GenericExprNode(pos, args=[self.expr(k.value, scope)
                                                                           for k in node.keywords]))

    def expr_BinOp(self, node, scope):
        return self.S.binop_node(self.pos(node), type(node.op).__name__, self.expr(node.left, scope),
                                 self.expr(node.right, scope))

    def expr_UnaryOp(self, node, scope):
        cls = self.S.NotNode if isinstance(node.op, ast.Not) else self.S.UnopNode
        return cls(self.pos(node), operand=self.expr(node.operand, scope), operator=type(node.op).__name__)

    def expr_BoolOp(self, node, scope):
        operator = "and" if isinstance(node.op, ast.And) else "or"
        values = iter(node.values)
        result = self.expr(next(values), scope)
        for value in values:  # (a and b) and c, built without recursion
            result = self.S.BoolBinopNode(self.pos(node), operator=operator, operand1=result,
                                          operand2=self.expr(value, scope))
        return result

    def expr_Compare(self, node, scope):
        S, pos = self.S, self.pos(node)
        cascade = None
        for op, right in reversed(list(zip(node.ops[1:], node.comparators[1:]))):
            cascade = S.CascadedCmpNode(pos, operator=type(op).__name__, operand2=self.expr(right, scope),
                                        cascade=cascade)
        return S.PrimaryCmpNode(pos, operator=type(node.ops[0]).__name__, operand1=self.expr(node.left, scope),
                                operand2=self.expr(node.comparators[0], scope), cascade=cascade)

    def expr_IfExp(self, node, scope):
        return self.S.CondExprNode(self.pos(node), condition=self.expr(node.test, scope),
                                   true_val=self.expr(node.body, scope), false_val=self.expr(node.orelse, scope))

    def expr_NamedExpr(self, node, scope):
        S, pos = self.S, self.pos(node)
        binding = self.assignment_scope(scope)
        lhs = self.bound_name(self.pos(node.target), node.target.id, binding)
        value = self.expr(node.value, scope)
        assignment = self.T.SingleAssignmentNode(pos, lhs=lhs, rhs=S.CloneNode(pos, arg=value))
        return S.AssignmentExpressionNode(pos, rhs=S.ProxyNode(pos, arg=value), assignment=assignment)

    def expr_Lambda(self, node, scope):
        return self.S.LambdaNode(self.pos(node), def_node=self.function(node, "lambda", scope, [], [],
                                                                          lambda_body=node.body))

    def expr_Yield(self, node, scope):
        return self.S.YieldExprNode(self.pos(node), arg=self.expr(node.value, scope) if node.value else None)

    def expr_YieldFrom(self, node, scope):
        return self.S.YieldFromExprNode(self.pos(node), arg=self.expr(node.value, scope))

    def expr_Await(self, node, scope):
        return self.S.AwaitExprNode(self.pos(node), arg=self.expr(node.value, scope))

    def expr_JoinedStr(self, node, scope):
        return self.S.JoinedStrNode(self.pos(node), values=self.exprs(node.values, scope))

    expr_TemplateStr = expr_JoinedStr

    def expr_FormattedValue(self, node, scope):
        spec = self.expr(node.format_spec, scope) if node.format_spec is not None else None
        return self.S.FormattedValueNode(self.pos(node), value=self.expr(node.value, scope), format_spec=spec)

    expr_Interpolation = expr_FormattedValue

    def expr_Tuple(self, node, scope):
        return self.S.TupleNode(self.pos(node), args=self.exprs(node.elts, scope))

    def expr_List(self, node, scope):
        return self.S.ListNode(self.pos(node), args=self.exprs(node.elts, scope))

    def expr_Set(self, node, scope):
        return self.S.SetNode(self.pos(node), args=self.exprs(node.elts, scope))

    def expr_Dict(self, node, scope):
        S, pos = self.S, self.pos(node)
        pairs = [S.DictItemNode(pos, key=self.expr(k, scope), value=self.expr(v, scope)) if k is not None
                 else S.GenericExprNode(pos, args=[self.expr(v, scope)]) for k, v in zip(node.keys, node.values)]
        return S.DictNode(pos, key_value_pairs=pairs)

    def expr_Starred(self, node, scope):
        return self.S.StarredUnpackingNode(self.pos(node), target=self.expr(node.value, scope))

    # --- comprehensions and generator expressions -----------------------------------

    def loops(self, node, inner_scope, first_iterator, innermost):
        """The for loops and if statements of a comprehension, innermost body last."""
        T, S = self.T, self.S

        def level(i):
            if i == len(node.generators):
                return T.StatListNode(self.pos(node), stats=[innermost()])
            gen = node.generators[i]
            body = level(i + 1)
            for cond in reversed(gen.ifs):
                body = T.StatListNode(self.pos(cond), stats=[T.IfStatNode(
                    self.pos(cond), else_clause=None,
                    if_clauses=[T.IfClauseNode(self.pos(cond), condition=self.expr(cond, inner_scope), body=body)])])
            iterator = first_iterator if i == 0 else S.IteratorNode(
                self.pos(gen.iter), sequence=self.expr(gen.iter, inner_scope), expr_scope=None)
            loop_class = T.AsyncForStatNode if gen.is_async else T.ForInStatNode
            return T.StatListNode(self.pos(gen.target), stats=[loop_class(
                self.pos(gen.target), iterator=iterator, target=self.target(gen.target, inner_scope),
                item=S.NextNode(self.pos(gen.target), iterator=iterator), body=body, else_clause=None)])

        if any(g.is_async for g in node.generators):
            self.require("async for")
        self.require("for")
        return level(0)

    def expr_ListComp(self, node, scope):
        self.require("comprehension")
        S, pos = self.S, self.pos(node)
        comp_scope = ComprehensionScope("comprehension", scope)
        names = _Bindings()
        names.comprehension_targets(node)
        for name, at in names.names.items():
            comp_scope.declare(name, self.at(at), is_local=True)
        first = S.IteratorNode(self.pos(node.generators[0].iter), expr_scope=None,
                               sequence=self.expr(node.generators[0].iter, scope))
        if isinstance(node, ast.DictComp):
            def innermost():
                return S.DictComprehensionAppendNode(pos, key_expr=self.expr(node.key, comp_scope),
                                                     value_expr=self.expr(node.value, comp_scope))
        else:
            def innermost():
                return S.ComprehensionAppendNode(pos, expr=self.expr(node.elt, comp_scope))
        loop = self.loops(node, comp_scope, first, innermost).stats[0]
        return S.ComprehensionNode(pos, expr_scope=comp_scope, loop=loop)

    expr_SetComp = expr_DictComp = expr_ListComp

    def expr_GeneratorExp(self, node, scope):
        self.require("generator expression")
        S, T, pos = self.S, self.T, self.pos(node)
        gen_scope = self.function_scope(node, "genexpr", "function", scope)
        first = S.IteratorNode(self.pos(node.generators[0].iter), expr_scope=scope,
                               sequence=self.expr(node.generators[0].iter, scope))
        loop = self.loops(node, gen_scope, first, lambda: T.ExprStatNode(pos, expr=S.YieldExprNode(
            pos, arg=self.expr(node.elt, gen_scope))))
        definition = T.DefNode(pos, name="genexpr", args=[], star_arg=None, starstar_arg=None, decorators=[],
                               local_scope=gen_scope, is_generator=True, body=T.StatListNode(pos, stats=[]),
                               gbody=T.GeneratorBodyDefNode(pos, name="genexpr", body=loop),
                               child_attrs=["args", "star_arg", "starstar_arg", "decorators", "body"])
        return S.GeneratorExpressionNode(pos, def_node=definition)
