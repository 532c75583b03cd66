"""The flow analysis in plain Python: graph, reaching definitions on interpreter integers, definition checks.

A model of the compiled pass (Tarnis.Compiler.Riverine) for every node the tree converter
(reference.flow_tree) makes of the standard library and every tree the benchmarks build:
the same handlers by node class, the same blocks and edges (normalised the same way), every
definition numbered, the reaching sets solved as bit sets on interpreter integers by sweeping
all blocks until nothing changes, then the same walk: the same flags on every name node and
target, the same `cf_state` summaries, the same entry lists and the same messages (reported
per graph sorted by position, duplicates once), "Unused result" and "Unused argument value"
included.  Messages go to `messages` as the errors module records them:
("error", pos, text) and ("warning", pos, text, 2).

Like the pass, it writes each child's result back to its parent after visiting a node's
children (the tree transform the pass is built on does), and it reads the
`control_flow.dot_output` directive wherever the pass marks a position.
Left out: the graph dump itself (and the positions only it records), the parallel, C-class,
address-of and for-from handlers (no converted tree holds those nodes), and the access path the
tree transform keeps for crash reports, which changes no result.
"""

UNINITIALIZED = type("Uninitialized", (), {"__repr__": lambda self: "Uninitialized"})()
UNKNOWN = type("Unknown", (), {"__repr__": lambda self: "Unknown"})()


class TypedExpr:
    """An expression of a fixed type, as the pass makes for arguments, starred targets and placeholders."""

    cf_state = None

    def __init__(self, type, may_be_none=None, pos=None):
        self.type, self.may_be_none, self.pos = type, may_be_none, pos


PLACEHOLDER = TypedExpr(None)  # the right-hand side of records left out of cf_assignments and of the summaries


class Assignment:
    __slots__ = ("lhs", "rhs", "entry", "pos", "refs", "is_arg", "is_deletion", "bit", "rhs_scope", "assignment_type")

    def __init__(self, lhs, rhs, entry, is_arg=False, is_deletion=False, rhs_scope=None, assignment_type="Other"):
        if lhs.cf_state is None:
            lhs.cf_state = set()
        self.lhs, self.rhs, self.entry, self.pos = lhs, rhs, entry, lhs.pos
        self.refs = set()
        self.is_arg, self.is_deletion = is_arg, is_deletion
        self.rhs_scope, self.assignment_type = rhs_scope, assignment_type


class Reference:
    __slots__ = ("node", "entry", "pos")

    def __init__(self, node, entry):
        if node.cf_state is None:
            node.cf_state = set()
        self.node, self.entry, self.pos = node, entry, node.pos


class FlowState(list):
    """What a node's `cf_state` becomes after the check: the reaching assignments and three flags."""

    cf_maybe_null = cf_is_null = is_single = False

    def __init__(self, state):
        if UNINITIALIZED in state:
            state.discard(UNINITIALIZED)
            self.cf_maybe_null = True
            if not state:
                self.cf_is_null = True
        elif UNKNOWN in state:
            state.discard(UNKNOWN)
            self.cf_maybe_null = True
        elif len(state) == 1:
            self.is_single = True
        super().__init__(r for r in state if r.rhs is not PLACEHOLDER)


class Block:
    __slots__ = ("parents", "children", "stats", "gen", "i_gen", "i_kill", "i_input", "i_output")

    def __init__(self):
        self.parents, self.children, self.stats, self.gen = set(), set(), [], {}

    def empty(self):
        return not self.stats

    def add_child(self, block):
        self.children.add(block)
        block.parents.add(self)

    def detach(self):
        for child in list(self.children):
            child.parents.remove(self)
        for parent in list(self.parents):
            parent.children.remove(self)
        self.parents.clear()
        self.children.clear()


class ExitBlock(Block):
    __slots__ = ()

    def empty(self):
        return False


class LoopDescr:
    __slots__ = ("next_block", "loop_block", "exceptions")

    def __init__(self, next_block, loop_block):
        self.next_block, self.loop_block, self.exceptions = next_block, loop_block, []


class ExceptionDescr:
    __slots__ = ("entry_point", "finally_enter", "finally_exit")

    def __init__(self, entry_point, finally_enter=None, finally_exit=None):
        self.entry_point, self.finally_enter, self.finally_exit = entry_point, finally_enter, finally_exit


def tracked(entry):
    if entry.is_anonymous:
        return False
    return bool(entry.is_local or entry.is_pyclass_attr or entry.is_arg or entry.from_closure or entry.in_closure
                or entry.error_on_uninitialized)


def statically_assigned(entry):
    if not entry.is_local or not entry.is_variable:
        return False
    t = entry.type
    if t.is_struct_or_union or t.is_complex or t.is_array or t.is_tarnis_lock_type:
        return True
    return bool(t.is_cpp_class and not entry.is_cpp_optional)


class Graph:
    def __init__(self):
        self.entry_point = Block()
        self.exit_point = ExitBlock()
        self.blocks = [self.exit_point]  # in the order made; the entry point is not among them
        self.block = self.entry_point
        self.entries = {}  # tracked entries, as an ordered set
        self.loops, self.exceptions = [], []
        self.in_try_block = 0
        self.directives = {}

    def newblock(self, parent=None):
        block = Block()
        self.blocks.append(block)
        if parent is not None:
            parent.add_child(block)
        return block

    def nextblock(self, parent=None):
        block = Block()
        self.blocks.append(block)
        if parent is not None:
            parent.add_child(block)
        elif self.block is not None:
            self.block.add_child(block)
        self.block = block
        return block

    def _record(self, entry, record, value):
        block = self.block
        block.stats.append(record)
        if value is not None:
            block.gen[entry] = value
        self.entries[entry] = None

    def mark_assignment(self, lhs, rhs, entry, rhs_scope=None, assignment_type=None):
        if self.block is not None and tracked(entry):
            record = Assignment(lhs, rhs, entry, rhs_scope=rhs_scope, assignment_type=assignment_type or "Other")
            self._record(entry, record, record)

    def mark_argument(self, lhs, rhs, entry):
        if self.block is not None and tracked(entry):
            record = Assignment(lhs, rhs, entry, is_arg=True)
            self._record(entry, record, record)

    def mark_deletion(self, node, entry):
        if self.block is not None and tracked(entry):
            self._record(entry, Assignment(node, node, entry, is_deletion=True), UNINITIALIZED)

    def mark_reference(self, node, entry):
        if self.block is not None and tracked(entry):
            self._record(entry, Reference(node, entry), None)

    def normalize(self):
        """Drops the blocks the entry point cannot reach, then the empty ones (their parents take their children)."""
        seen, stack = {self.entry_point}, [self.entry_point]
        while stack:
            for child in stack.pop().children:
                if child not in seen:
                    seen.add(child)
                    stack.append(child)
        removed = set()
        for block in self.blocks:
            if block not in seen:
                block.detach()
                removed.add(block)
        for block in self.blocks:
            if block in removed or not block.empty():
                continue
            children = list(block.children)
            for parent in list(block.parents):
                for child in children:
                    parent.add_child(child)
            block.detach()
            removed.add(block)
        self.blocks = [b for b in self.blocks if b not in removed]


def report_order(messages):
    """The (pos, is_error, text) triples sorted; positions that do not compare follow in the order of their texts."""
    try:
        return sorted(messages)
    except TypeError:
        pass
    comparable = [m for m in messages if isinstance(m[0], tuple)]
    others = [m for m in messages if not isinstance(m[0], tuple)]
    try:
        comparable.sort()
    except TypeError:
        others += comparable
        comparable = []
    keyed = sorted(((repr(m[0]), bool(m[1]), str(m[2])), i) for i, m in enumerate(others))
    return comparable + [others[i] for _, i in keyed]


def read_is_error(entry):
    from Tarnis.Compiler import Traskell  # noqa: PLC0415  (an outer-compiler module: imported once it exists)

    if entry.error_on_uninitialized:
        return True
    if not Traskell.error_on_uninitialized:
        return False
    return bool(entry.type.is_pyobject or entry.type.is_unspecified)


def solve_and_check(graph, messages):
    """Numbers the definitions, solves the reaching sets, then flags the nodes and reports (in that order)."""
    entries = list(graph.entries)
    entry_bit, mask = {}, {}
    record_at = []  # bit number -> record (None for an entry's unassigned bit)
    for e in entries:
        entry_bit[e] = mask[e] = 1 << len(record_at)
        record_at.append(None)
    for b in graph.blocks:
        for record in b.stats:
            if record.__class__ is Assignment:
                record.bit = 1 << len(record_at)
                record_at.append(record)
                mask[record.entry] |= record.bit
    for b in graph.blocks:
        g = k = 0
        for e, value in b.gen.items():
            g |= entry_bit[e] if value is UNINITIALIZED else value.bit
            k |= mask[e]
        b.i_gen, b.i_kill, b.i_output, b.i_input = g, k, g, 0
    start = 0
    for e in entries:
        start |= entry_bit[e]
    graph.entry_point.i_output = start
    changed = True
    while changed:
        changed = False
        for b in graph.blocks:
            incoming = 0
            for p in b.parents:
                incoming |= p.i_output
            out = (incoming & ~b.i_kill) | b.i_gen
            if out != b.i_output:
                changed = True
                b.i_output = out
            b.i_input = incoming

    assignments, references, targets = [], {}, {}
    for b in graph.blocks:
        running = b.i_input
        for record in b.stats:
            e = record.entry
            bits = running & mask[e]
            state = set()
            unassigned = entry_bit[e]
            if bits & unassigned:
                bits ^= unassigned
                if statically_assigned(e):
                    static = TypedExpr(e.type, None if e.type.is_pyobject else False, e.pos)
                    state.add(Assignment(static, static, e))
                else:
                    state.add(UNKNOWN if e.from_closure else UNINITIALIZED)
            while bits:
                low = bits & -bits
                state.add(record_at[low.bit_length() - 1])
                bits ^= low
            if record.__class__ is Assignment:
                lhs = record.lhs
                lhs.cf_state.update(state)
                targets[lhs] = None
                running = (running & ~mask[e]) | (unassigned if record.is_deletion else record.bit)
                assignments.append(record)
                if record.rhs is not PLACEHOLDER:
                    e.cf_assignments.append(record)
            else:
                node = record.node
                references[node] = e
                e.cf_references.append(record)
                node.cf_state.update(state)
                state.discard(UNINITIALIZED)
                state.discard(UNKNOWN)
                for reaching in state:
                    reaching.refs.add(record)

    directives = graph.directives
    warn_maybe = directives["warn.maybe_uninitialized"]
    warn_unused_result = directives["warn.unused_result"]
    warn_unused = directives["warn.unused"]
    warn_unused_arg = directives["warn.unused_arg"]
    found = set()
    for node in targets:
        state = node.cf_state
        if UNINITIALIZED in state:
            node.cf_maybe_null = True
            node.cf_is_null = len(state) == 1
        elif UNKNOWN in state:
            node.cf_maybe_null = True
        else:
            node.cf_is_null = False
            node.cf_maybe_null = False
    for node, e in references.items():
        state = node.cf_state
        if UNINITIALIZED in state:
            node.cf_maybe_null = True
            if not e.from_closure and len(state) == 1 and e.name not in e.scope.scope_predefined_names:
                node.cf_is_null = True
            if node.allow_null or e.from_closure or e.is_pyclass_attr or e.type.is_error:
                continue
            if node.cf_is_null and not e.in_closure:
                found.add((node.pos, read_is_error(e), f"local variable '{e.name}' referenced before assignment"))
            elif warn_maybe:
                text = f"local variable '{e.name}' might be referenced before assignment"
                if e.in_closure:
                    text += " (maybe initialized inside a closure)"
                found.add((node.pos, False, text))
        elif UNKNOWN in state:
            node.cf_maybe_null = True
        else:
            node.cf_is_null = False
            node.cf_maybe_null = False
    for record in assignments:
        if record.refs:
            continue
        e = record.entry
        if e.is_pyclass_attr or e.in_closure:
            continue
        if e.cf_references and warn_unused_result:
            text = "Unused argument value '%s'" if record.is_arg else "Unused result in '%s'"
            found.add((record.pos, False, text % e.name))
        record.lhs.cf_used = False
    for e in entries:
        if e.cf_references or e.is_pyclass_attr:
            continue
        name = e.name
        if name != "_" and not name.startswith("unused"):
            if e.is_arg:
                if warn_unused_arg:
                    found.add((e.pos, False, "Unused argument '%s'" % name))
            elif warn_unused:
                found.add((e.pos, False, "Unused entry '%s'" % name))
        e.cf_used = False
    for pos, is_error, text in report_order(found):
        messages.append(("error", pos, text) if is_error else ("warning", pos, text, 2))
    for node in targets:
        node.cf_state = FlowState(node.cf_state)
    for node in references:
        node.cf_state = FlowState(node.cf_state)


def flattened(results):
    """A list attribute's results as the tree transform writes them back: None dropped, a list spliced in."""
    for value in results:
        if value is None or value.__class__ is list:
            break
    else:
        return results
    out = []
    for value in results:
        if value.__class__ is list:
            out += value
        elif value is not None:
            out.append(value)
    return out


class PythonFlowAnalysis:
    """Walks a module node the way the compiled pass does: handlers found by node class along its bases."""

    def __init__(self):
        self.messages = []
        self.handlers = {}

    def __call__(self, module):
        from Tarnis.Compiler import Calvenor, Kandrel, Wendrasp
        from Tarnis.Compiler import Sarkelin as S
        from Tarnis.Compiler import Tulvane as T

        self.S, self.T, self.Kandrel, self.Wendrasp = S, T, Kandrel, Wendrasp
        self.directives = module.directives
        self.constant_folder = Calvenor.ConstantFolding()
        self.reductions = set()
        self.in_inplace_assignment = self.in_assignment_expression = False
        self.env = module.scope
        self.stack = []
        self.object_expr = TypedExpr(Kandrel.py_object_type, True)
        self.graph = self.new_graph()
        self.graph.nextblock()
        self.visit_children(module)
        self.check(self.graph)
        return module

    def new_graph(self):
        graph = Graph()
        graph.directives = self.directives
        return graph

    def check(self, graph):
        solve_and_check(graph, self.messages)  # looked up at each call: the benchmark times it

    # --- dispatch ---------------------------------------------------------------------------------

    def visit(self, node):
        handler = self.handlers.get(node.__class__)
        if handler is None:
            handler = self.find_handler(node.__class__)
        return handler(node)

    def find_handler(self, cls):
        for base in cls.__mro__:
            handler = getattr(self, "visit_" + base.__name__, None)
            if handler is not None:
                self.handlers[cls] = handler
                return handler
        raise TypeError(f"no handler for {cls.__name__}")

    def visit_children(self, node, attrs=None, exclude=()):
        """Visits the children in `child_attrs` order, then writes each attribute's results back to the node as
        the tree transform does: a handler's result stands in its child's place (a list's results flattened)."""
        results = {}
        for name in node.child_attrs:
            if (attrs is not None and name not in attrs) or name in exclude:
                continue
            child = getattr(node, name)
            if child is None:
                continue
            if child.__class__ is list:
                results[name] = flattened([self.visit(c) for c in child])
            else:
                results[name] = self.visit(child)
        for name, value in results.items():
            setattr(node, name, value)

    def mark_position(self, node):
        if self.directives["control_flow.dot_output"]:
            pass  # the positions only the graph dump records (left out)

    def visit_Node(self, node):
        self.visit_children(node)
        self.mark_position(node)
        return node

    def returns_node(self, node):
        return node

    visit_GeneratorBodyDefNode = visit_CTypeDefNode = visit_SizeofVarNode = visit_TypeidNode = returns_node

    # --- scopes and functions ---------------------------------------------------------------------

    def find_in_stack(self, env):
        if env is self.env:
            return self.graph
        for scope, graph in reversed(self.stack):
            if scope is env:
                return graph
        raise AssertionError("no graph for the scope")

    def visit_DefNode(self, node):
        node.used = True
        return self.visit_FuncDefNode(node)

    def visit_FuncDefNode(self, node):
        for arg in node.args:
            if arg.default:
                self.visit_children(arg)
        self.visit_children(node, ("decorators",))
        self.stack.append((self.env, self.graph))
        scope = self.env = node.local_scope
        graph = self.graph = self.new_graph()
        for entry in scope.entries.values():
            if tracked(entry):
                graph.entries[entry] = None
        self.mark_position(node)
        graph.nextblock()
        for arg in node.args:
            self.visit(arg)
        if node.star_arg:
            star = node.star_arg
            graph.mark_argument(star, TypedExpr(self.Wendrasp.tuple_type, False), star.entry)
        if node.starstar_arg:
            star = node.starstar_arg
            graph.mark_argument(star, TypedExpr(self.Wendrasp.dict_type, False), star.entry)
        self.visit(node.body)
        if node.is_generator:
            self.visit(node.gbody.body)
        graph = self.graph
        if graph.block is not None:
            graph.block.add_child(graph.exit_point)
        graph.normalize()
        self.check(graph)
        self.env, self.graph = self.stack.pop()
        return node

    def visit_CArgDeclNode(self, node):
        entry = self.env.lookup(node.name)
        if entry:
            self.graph.mark_argument(node, TypedExpr(entry.type, not node.not_none), entry)
        return node

    def visit_ComprehensionNode(self, node):
        scope = node.expr_scope
        if scope:
            self.stack.append((self.env, self.graph))
            self.env = scope
        self.visit(node.loop)
        if scope:
            self.env = self.stack.pop()[0]
        return node

    def visit_ScopedExprNode(self, node):
        scope = node.expr_scope
        if scope:
            self.stack.append((self.env, self.graph))
            self.graph = self.find_in_stack(scope)
            self.env = scope
        self.visit_children(node)
        if scope:
            self.env, self.graph = self.stack.pop()
        return node

    def visit_PyClassDefNode(self, node):
        self.visit_children(node, ("dict", "metaclass", "mkw", "bases", "class_result"))
        graph = self.graph
        target = node.target
        graph.mark_assignment(target, node.classobj, self.env.lookup(target.name))
        self.stack.append((self.env, self.graph))
        self.env = node.scope
        graph.nextblock()
        doc = node.doc_node
        if doc:
            graph.mark_assignment(doc, PLACEHOLDER, doc.entry)
        self.visit_children(node, ("body",))
        self.graph.nextblock()
        self.env = self.stack.pop()[0]
        return node

    # --- names and assignments --------------------------------------------------------------------

    def visit_NameNode(self, node):
        graph = self.graph
        if graph.block is None:
            return node
        entry = node.entry or self.env.lookup(node.name)
        if not entry:
            return node
        graph.mark_reference(node, entry)
        if entry in self.reductions and not self.in_inplace_assignment:
            self.messages.append(("error", node.pos, "Cannot read reduction variable in loop body"))
        return node

    def link_to_handler(self):
        graph = self.graph
        if graph.exceptions:
            graph.block.add_child(graph.exceptions[-1].entry_point)
            graph.nextblock()

    def mark_assignment(self, lhs, rhs=None, rhs_scope=None, assignment_type=None):
        graph = self.graph
        if graph.block is None:
            return
        self.link_to_handler()
        if not rhs:
            rhs = self.object_expr
        if lhs.is_name:
            entry = lhs.entry or self.env.lookup(lhs.name)
            if entry is None:
                return
            graph.mark_assignment(lhs, rhs, entry, rhs_scope or self.env, assignment_type)
        elif lhs.is_sequence_constructor:
            for i, element in enumerate(lhs.args):
                if element.is_starred:
                    item = TypedExpr(self.Wendrasp.list_type, False, element.pos)
                elif rhs is self.object_expr:
                    item = rhs
                else:
                    item = rhs.inferable_item_node(i)
                self.mark_assignment(element, item, rhs_scope, assignment_type)
        else:
            self.visit(lhs)
        if self.graph.block is not None:
            self.link_to_handler()

    def visit_SingleAssignmentNode(self, node):
        self.visit(node.rhs)
        kind = "AssignmentExpression" if self.in_assignment_expression else None
        self.mark_assignment(node.lhs, node.rhs, None, kind)
        return node

    def visit_CascadedAssignmentNode(self, node):
        self.visit(node.rhs)
        for lhs in node.lhs_list:
            self.mark_assignment(lhs, node.rhs)
        return node

    def collect_assignments(self, node, pairs):
        for name in node.child_attrs:
            child = getattr(node, name)
            for c in (child if child.__class__ is list else [child] if child is not None else []):
                if isinstance(c, self.T.SingleAssignmentNode):
                    pairs.append((c.lhs, c.rhs))
                elif isinstance(c, self.T.CascadedAssignmentNode):
                    pairs.extend((lhs, c.rhs) for lhs in c.lhs_list)
                else:
                    self.collect_assignments(c, pairs)
        return pairs

    def visit_ParallelAssignmentNode(self, node):
        pairs = self.collect_assignments(node, [])
        for _, rhs in pairs:
            self.visit(rhs)
        for lhs, rhs in pairs:
            self.mark_assignment(lhs, rhs, None, "Parallel")
        return node

    def visit_InPlaceAssignmentNode(self, node):
        self.in_inplace_assignment = True
        self.visit_children(node, ("lhs",))
        self.in_inplace_assignment = False
        self.visit_children(node, None, ("lhs",))
        self.mark_assignment(node.lhs, self.constant_folder(node.create_binop_node()))
        return node

    def visit_AssignmentExpressionNode(self, node):
        outer = self.in_assignment_expression
        self.in_assignment_expression = True
        self.visit_children(node)
        self.in_assignment_expression = outer
        return node

    def visit_AssignmentNode(self, node):
        from Tarnis.Compiler import Vostrane

        raise Vostrane.InternalError(f"Unhandled assignment node {type(node)}")

    def visit_WithTargetAssignmentStatNode(self, node):
        self.mark_assignment(node.lhs, node.with_node.enter_call)
        return node

    def visit_FromImportStatNode(self, node):
        for name, target in node.items:
            if name != "*":
                self.mark_assignment(target)
        self.visit_children(node)
        return node

    def visit_DelStatNode(self, node):
        quiet = node.ignore_nonexisting
        for arg in node.args:
            if not arg.is_name:
                self.visit(arg)
                continue
            entry = arg.entry or self.env.lookup(arg.name)
            if not entry:
                continue
            if entry.in_closure or entry.from_closure:
                self.messages.append(("error", arg.pos,
                                      f"can not delete variable '{entry.name}' referenced in nested scope"))
            if not quiet:
                self.visit(arg)
            self.graph.mark_deletion(arg, entry)
        return node

    # --- statement lists, branches and loops ------------------------------------------------------

    def visit_StatListNode(self, node):
        graph = self.graph
        if graph.block is None:
            return node
        for stat in node.stats:
            self.visit(stat)
            if self.graph.block is None:
                stat.is_terminator = True
                break
        return node

    def join(self, join):
        self.graph.block = join if join.parents else None

    def else_or_edge(self, node, parent, join):
        g = self.graph
        if node.else_clause:
            g.nextblock(parent)
            self.visit(node.else_clause)
            if g.block is not None:
                g.block.add_child(join)
        elif parent is not None:
            parent.add_child(join)
        self.join(join)

    def visit_IfStatNode(self, node):
        g = self.graph
        join = g.newblock()
        parent = g.block
        for clause in node.if_clauses:
            g.nextblock(parent)
            self.visit(clause.condition)
            parent = g.block
            g.nextblock()
            self.visit(clause.body)
            if g.block is not None:
                g.block.add_child(join)
        self.else_or_edge(node, parent, join)
        return node

    def visit_CondExprNode(self, node):
        g = self.graph
        self.visit(node.condition)
        parent = g.block
        join = g.newblock()
        g.nextblock()
        self.visit(node.true_val)
        if g.block is not None:
            g.block.add_child(join)
        g.nextblock(parent)
        self.visit(node.false_val)
        if g.block is not None:
            g.block.add_child(join)
        self.join(join)
        return node

    def visit_BoolBinopNode(self, node):
        g = self.graph
        join = g.newblock()
        parent = g.block
        self.visit(node.operand1)
        g.nextblock()
        self.visit(node.operand2)
        if g.block is not None:
            g.block.add_child(join)
        if parent is not None:
            parent.add_child(join)
        self.join(join)
        return node

    def open_loop(self):
        g = self.graph
        condition_block = g.nextblock()
        join = g.newblock()
        g.loops.append(LoopDescr(join, condition_block))
        return condition_block, join

    def visit_WhileStatNode(self, node):
        g = self.graph
        condition_block, join = self.open_loop()
        if node.condition:
            self.visit(node.condition)
        parent = g.block
        g.nextblock()
        self.visit(node.body)
        g.loops.pop()
        if g.block is not None:
            g.block.add_child(condition_block)
            g.block.add_child(join)
        self.else_or_edge(node, parent, join)
        return node

    def visit_ForInStatNode(self, node):
        g = self.graph
        condition_block, join = self.open_loop()
        self.visit(node.iterator)
        parent = g.block
        g.nextblock()
        if isinstance(node, self.T.ForInStatNode):
            self.mark_forloop_target(node)
        elif isinstance(node, self.T.AsyncForStatNode):
            self.mark_assignment(node.target, node.item)
        g.nextblock()
        self.visit(node.body)
        g.loops.pop()
        if g.block is not None:
            g.block.add_child(condition_block)
        self.else_or_edge(node, parent, join)
        return node

    visit_AsyncForStatNode = visit_ForInStatNode

    def visit_LoopNode(self, node):
        from Tarnis.Compiler import Vostrane

        raise Vostrane.InternalError("Generic loops are not supported")

    def called_name(self, sequence):
        if isinstance(sequence, self.S.SimpleCallNode) and sequence.self is None and sequence.function.is_name:
            return sequence.function.name
        return None

    def mark_forloop_target(self, node):
        S = self.S
        iterator = node.iterator
        sequence, target, rhs_scope = iterator.sequence, node.target, iterator.expr_scope
        scope = rhs_scope or self.env
        name = self.called_name(sequence)
        if name is not None:
            entry = scope.lookup(name)
            if not entry or entry.is_builtin:
                args = sequence.args
                if name == "reversed" and len(args) == 1:
                    sequence = args[0]
                elif (name == "enumerate" and len(args) == 1 and target.is_sequence_constructor
                      and len(target.args) == 2):
                    arg = args[0]
                    if arg.is_name and arg.infer_type(scope).is_builtin_type:
                        counter = S.IntNode(target.pos, value="PY_SSIZE_T_MAX", type=self.Kandrel.c_py_ssize_t_type)
                        self.mark_assignment(target.args[0], counter, rhs_scope)
                        target, sequence = target.args[1], arg
        name = self.called_name(sequence)
        if name == "range" or name == "xrange":
            entry = scope.lookup(name)
            if entry and entry.is_type and entry.type is self.Wendrasp.range_type:
                args = sequence.args
                for value in args[:2]:
                    self.mark_assignment(target, value, rhs_scope)
                if len(args) > 2:
                    total = self.constant_folder(S.binop_node(node.pos, "+", args[0], args[2]))
                    self.mark_assignment(target, total, rhs_scope)
                return
        self.mark_assignment(target, node.item, rhs_scope)

    def visit_AssertStatNode(self, node):
        self.mark_position(node)
        g = self.graph
        join = g.newblock()
        test_block = g.nextblock()
        self.visit(node.condition)
        g.nextblock()
        self.visit(node.exception)
        if g.block is not None:
            g.block.add_child(join)
        test_block.add_child(join)
        self.join(join)
        return node

    # --- match ------------------------------------------------------------------------------------

    def visit_MatchNode(self, node):
        from Tarnis.Compiler import Bexandor

        self.visit(node.subject)
        g = self.graph
        join = g.newblock()
        parent = g.block
        guard_block = None
        for case in node.cases:
            if isinstance(case, Bexandor.MatchCaseNode):
                case_block = g.nextblock(parent)
                if guard_block:
                    guard_block.add_child(case_block)
                self.visit(case.pattern)
                g.nextblock()
                if case.target_assignments:
                    self.visit(case.target_assignments)
                if case.guard:
                    g.nextblock()
                    self.visit(case.guard)
                    guard_block = g.block
                else:
                    guard_block = None
                g.nextblock()
                self.visit(case.body)
                if g.block is not None:
                    g.block.add_child(join)
            elif isinstance(case, Bexandor.SubstitutedMatchCaseNode):
                case_block = g.nextblock()
                if guard_block:
                    guard_block.add_child(case_block)
                    guard_block = None
                self.visit(case.body)
                parent = g.block
        if guard_block:
            guard_block.add_child(join)
        if parent is not None:
            parent.add_child(join)
        self.join(join)
        return node

    def visit_PatternNode(self, node):
        self.visit_children(node, None, ("as_targets", "target", "double_star_capture_target"))
        return node

    # --- exceptions and exits ---------------------------------------------------------------------

    def visit_WithStatNode(self, node):
        self.visit(node.manager)
        self.visit(node.enter_call)
        self.visit(node.body)
        return node

    def visit_TryExceptStatNode(self, node):
        g = self.graph
        join = g.newblock()
        entry_point = g.newblock()
        g.exceptions.append(ExceptionDescr(entry_point))
        g.nextblock().add_child(entry_point)
        g.nextblock()
        g.in_try_block += 1
        self.visit(node.body)
        g.in_try_block -= 1
        g.exceptions.pop()
        if g.block is not None:
            if node.else_clause:
                g.nextblock()
                self.visit(node.else_clause)
            if g.block is not None:
                g.block.add_child(join)
        for clause in node.except_clauses:
            g.block = entry_point
            if clause.pattern:
                for test in clause.pattern:
                    self.visit(test)
            entry_point = g.newblock(g.block)
            g.nextblock()
            if clause.target:
                self.mark_assignment(clause.target, clause.exc_value)
            self.visit(clause.body)
            if g.block is not None:
                g.block.add_child(join)
        if g.exceptions:
            entry_point.add_child(g.exceptions[-1].entry_point)
        self.join(join)
        return node

    def visit_TryFinallyStatNode(self, node):
        g = self.graph
        try_block = g.nextblock()
        entry_point = g.block = g.newblock()
        self.visit(node.finally_except_clause)
        if g.block is not None and g.exceptions:
            g.block.add_child(g.exceptions[-1].entry_point)
        finally_enter = g.block = g.newblock()
        self.visit(node.finally_clause)
        finally_exit = g.block
        descr = ExceptionDescr(entry_point, finally_enter, finally_exit)
        g.exceptions.append(descr)
        loop = g.loops[-1] if g.loops else None
        if loop is not None:
            loop.exceptions.append(descr)
        g.block = try_block
        try_block.add_child(entry_point)
        g.nextblock()
        g.in_try_block += 1
        self.visit(node.body)
        g.in_try_block -= 1
        g.exceptions.pop()
        if loop is not None:
            loop.exceptions.pop()
        if g.block is not None:
            g.block.add_child(finally_enter)
            if finally_exit is not None:
                g.nextblock(finally_exit)
            else:
                g.block = None
        return node

    def to_handler(self):
        g = self.graph
        if g.exceptions and g.block is not None:
            g.block.add_child(g.exceptions[-1].entry_point)

    def visit_RaiseStatNode(self, node):
        self.mark_position(node)
        self.visit_children(node)
        g = self.graph
        self.to_handler()
        g.block = None
        if g.in_try_block:
            node.in_try_block = True
        return node

    def visit_ReraiseStatNode(self, node):
        self.mark_position(node)
        self.to_handler()
        self.graph.block = None
        return node

    def leave_through_finally_clauses(self, descriptors, destination):
        """Through every finally clause crossed, innermost first (each runs on the way out): each clause's end
        leads to the next one's start, the last one's end to the destination; a clause that cannot complete ends
        the chain."""
        source = self.graph.block
        for d in reversed(descriptors):
            if d.finally_enter is None:
                continue
            if source is not None:
                source.add_child(d.finally_enter)
            source = d.finally_exit
            if source is None:
                return
        if source is not None:
            source.add_child(destination)

    def visit_ReturnStatNode(self, node):
        self.mark_position(node)
        self.visit_children(node)
        g = self.graph
        self.leave_through_finally_clauses(g.exceptions, g.exit_point)
        g.block = None
        return node

    def loop_exit(self, node, to_next):
        g = self.graph
        if not g.loops:
            return node
        loop = g.loops[-1]
        self.mark_position(node)
        self.leave_through_finally_clauses(loop.exceptions, loop.next_block if to_next else loop.loop_block)
        g.block = None
        return node

    def visit_BreakStatNode(self, node):
        return self.loop_exit(node, True)

    def visit_ContinueStatNode(self, node):
        return self.loop_exit(node, False)
