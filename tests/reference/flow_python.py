"""The flow analysis in plain Python: graph, reaching definitions on interpreter integers, definition checks.

A model of the compiled pass for the statements the benchmarks generate (assignments,
name reads, if, while, try/except, try/finally, return, break, continue, and/or):
the same blocks and edges, the same bit-set solver and the same flags on name nodes,
so that the two can be timed on the same trees and their results compared.
"""

UNINITIALIZED = object()


class Block:
    __slots__ = ("parents", "children", "stats", "gen", "i_gen", "i_kill", "i_input", "i_output")

    def __init__(self):
        self.parents, self.children, self.stats, self.gen = [], [], [], {}

    def add_child(self, block):
        if block not in self.children:
            self.children.append(block)
            block.parents.append(self)


class Graph:
    def __init__(self):
        self.entry_point = Block()
        self.exit_point = Block()
        self.blocks = [self.exit_point]
        self.block = self.entry_point
        self.entries = {}
        self.loops, self.exceptions = [], []

    def newblock(self, parent=None):
        block = Block()
        self.blocks.append(block)
        if parent is not None:
            parent.add_child(block)
        return block

    def nextblock(self, parent=None):
        block = self.newblock(parent if parent is not None else self.block)
        self.block = block
        return block

    def record(self, kind, node, entry):
        if self.block is None or not tracked(entry):
            return
        self.block.stats.append((kind, node, entry))
        if kind != "read":
            self.block.gen[entry] = UNINITIALIZED if kind == "del" else node
        self.entries[entry] = None

    def normalize(self):
        seen, stack = {self.entry_point}, [self.entry_point]
        while stack:
            for child in stack.pop().children:
                if child not in seen:
                    seen.add(child)
                    stack.append(child)
        kept = []
        for block in self.blocks:
            if block not in seen:
                continue
            if block is not self.exit_point and not block.stats:
                for p in block.parents:
                    p.children.remove(block)
                for c in block.children:
                    c.parents.remove(block)
                for p in block.parents:
                    for c in block.children:
                        p.add_child(c)
                continue
            kept.append(block)
        self.blocks = kept


def tracked(entry):
    if entry.is_anonymous:
        return False
    return bool(entry.is_local or entry.is_pyclass_attr or entry.is_arg or entry.from_closure or entry.in_closure
                or entry.error_on_uninitialized)


def solve_and_check(graph, messages):
    """Reaching definitions with one bit per entry (unassigned) and per assignment, then the flags and reports."""
    entries = list(graph.entries)
    bit, entry_bit, mask, record_bit, assignments_of = 1, {}, {}, {}, {}
    for e in entries:
        entry_bit[e] = mask[e] = bit
        assignments_of[e] = []
        bit <<= 1
    for b in graph.blocks:
        for kind, node, e in b.stats:
            if kind == "assign":
                record_bit[node] = bit
                assignments_of[e].append((node, bit))
                mask[e] |= bit
                bit <<= 1
    for b in graph.blocks:
        g = k = 0
        for e, value in b.gen.items():
            g |= entry_bit[e] if value is UNINITIALIZED else record_bit[value]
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
            b.i_input, b.i_output = incoming, out
    referenced = set()
    refs = {node: [] for node in record_bit}  # per assignment, the reads it reaches
    for b in graph.blocks:
        state = b.i_input
        for kind, node, e in b.stats:
            reaching = {n for n, rb in assignments_of[e] if state & rb}
            unassigned = bool(state & entry_bit[e])
            node.cf_state = reaching
            if kind == "read":
                referenced.add(e)
                e.cf_references.append(node)
                for r in reaching:
                    refs[r].append(node)
                node.cf_maybe_null = unassigned
                node.cf_is_null = unassigned and not reaching
                if node.cf_is_null and not e.from_closure and not e.in_closure:
                    messages.append(("error", node.pos, f"local variable '{e.name}' referenced before assignment"))
                elif unassigned:
                    messages.append(("warning", node.pos, f"local variable '{e.name}' might be referenced before "
                                                          "assignment"))
            else:
                state = (state & ~mask[e]) | (entry_bit[e] if kind == "del" else record_bit[node])
    for node, readers in refs.items():
        if not readers:
            node.cf_used = False
    for e in entries:
        if e not in referenced and not e.is_pyclass_attr:
            e.cf_used = False
            messages.append(("warning", e.pos, f"Unused entry '{e.name}'"))


class PythonFlowAnalysis:
    """Walks a module node the way the compiled pass does, for the statements listed above."""

    def __init__(self):
        self.messages = []

    def __call__(self, module):
        self.graph = Graph()
        self.graph.nextblock()
        self.visit(module.body)
        solve_and_check(self.graph, self.messages)
        return module

    def visit(self, node):
        if node is None:
            return
        getattr(self, "visit_" + type(node).__name__, self.visit_children)(node)

    def visit_children(self, node):
        for attr in node.child_attrs:
            child = getattr(node, attr, None)
            if isinstance(child, list):
                for c in child:
                    self.visit(c)
            else:
                self.visit(child)

    def visit_StatListNode(self, node):
        if self.graph.block is None:
            return
        for stat in node.stats:
            self.visit(stat)
            if self.graph.block is None:
                stat.is_terminator = True
                break

    def visit_DefNode(self, node):
        outer = self.graph
        graph = self.graph = Graph()
        for entry in node.local_scope.entries.values():
            if tracked(entry):
                graph.entries[entry] = None
        graph.nextblock()
        self.visit(node.body)
        if graph.block is not None:
            graph.block.add_child(graph.exit_point)
        graph.normalize()
        solve_and_check(graph, self.messages)
        self.graph = outer

    def visit_NameNode(self, node):
        if self.graph.block is not None and node.entry is not None:
            self.graph.record("read", node, node.entry)

    def mark_assignment(self, lhs):
        g = self.graph
        if g.block is None:
            return
        if g.exceptions:
            g.block.add_child(g.exceptions[-1])
            g.nextblock()
        g.record("assign", lhs, lhs.entry)
        if g.exceptions:
            g.block.add_child(g.exceptions[-1])
            g.nextblock()

    def visit_SingleAssignmentNode(self, node):
        self.visit(node.rhs)
        self.mark_assignment(node.lhs)

    def join(self, next_block):
        self.graph.block = next_block if next_block.parents else None

    def branch(self, body, next_block, parent=None):
        """Opens a block (under parent, else under the current one), visits body, links a live end to next_block."""
        self.graph.nextblock(parent)
        self.visit(body)
        if self.graph.block is not None:
            self.graph.block.add_child(next_block)

    def else_or_edge(self, parent, clause, next_block):
        if clause is not None:
            self.branch(clause, next_block, parent)
        else:
            parent.add_child(next_block)

    def visit_IfStatNode(self, node):
        g = self.graph
        next_block = g.newblock()
        parent = g.block
        for clause in node.if_clauses:
            g.nextblock(parent)
            self.visit(clause.condition)
            parent = g.block
            self.branch(clause.body, next_block)
        self.else_or_edge(parent, node.else_clause, next_block)
        self.join(next_block)

    def visit_BoolBinopNode(self, node):
        g = self.graph
        next_block = g.newblock()
        parent = g.block
        self.visit(node.operand1)
        self.branch(node.operand2, next_block)
        parent.add_child(next_block)
        self.join(next_block)

    def visit_WhileStatNode(self, node):
        g = self.graph
        condition_block = g.nextblock()
        next_block = g.newblock()
        g.loops.append((next_block, condition_block))
        self.visit(node.condition)
        parent = g.block
        g.nextblock()
        self.visit(node.body)
        g.loops.pop()
        if g.block is not None:
            g.block.add_child(condition_block)
            g.block.add_child(next_block)
        self.else_or_edge(parent, node.else_clause, next_block)
        self.join(next_block)

    def visit_TryExceptStatNode(self, node):
        g = self.graph
        next_block = g.newblock()
        entry_point = g.newblock()
        g.exceptions.append(entry_point)
        g.nextblock().add_child(entry_point)
        g.nextblock()
        self.visit(node.body)
        g.exceptions.pop()
        if g.block is not None:
            if node.else_clause is not None:
                g.nextblock()
                self.visit(node.else_clause)
            if g.block is not None:
                g.block.add_child(next_block)
        for clause in node.except_clauses:
            g.block = entry_point
            entry_point = g.newblock(g.block)
            self.branch(clause.body, next_block)
        if g.exceptions:
            entry_point.add_child(g.exceptions[-1])
        self.join(next_block)

    def visit_TryFinallyStatNode(self, node):
        g = self.graph
        body_block = g.nextblock()
        entry_point = g.block = g.newblock()
        self.visit(node.finally_except_clause)
        if g.block is not None and g.exceptions:
            g.block.add_child(g.exceptions[-1])
        finally_enter = g.block = g.newblock()
        self.visit(node.finally_clause)
        finally_exit = g.block
        g.exceptions.append(entry_point)
        g.block = body_block
        body_block.add_child(entry_point)
        g.nextblock()
        self.visit(node.body)
        g.exceptions.pop()
        if g.block is not None:
            g.block.add_child(finally_enter)
            g.block = g.nextblock(finally_exit) if finally_exit is not None else None

    def visit_ReturnStatNode(self, node):
        self.visit(node.value)
        if self.graph.block is not None:
            self.graph.block.add_child(self.graph.exit_point)
        self.graph.block = None
