"""Plain-Python models of the outer compiler's objects and two reaching-definitions solvers of our own.

Shared by the tests and the benchmark: `reaching_sets` works on sets of records
(the straightforward data-flow iteration), `reaching_bits` runs the bit-set
algorithm on interpreter integers.  Both read a graph through the public
attributes of the blocks and the fields of the graph's pickled state.
"""

UNASSIGNED = "unassigned"


class Source:
    """A source descriptor: ordered and hashed by name, lines held in memory."""

    def __init__(self, name, lines=()):
        self.name = name
        self.lines = list(lines)
        self.reads = 0

    def get_lines(self, encoding=None, error_handling=None):
        self.reads += 1
        return self.lines

    def get_description(self):
        return self.name

    def __eq__(self, other):
        return isinstance(other, Source) and other.name == self.name

    def __hash__(self):
        return hash(self.name)

    def __lt__(self, other):
        return self.name < other.name

    def __le__(self, other):
        return self.name <= other.name

    def __gt__(self, other):
        return self.name > other.name

    def __repr__(self):
        return f"Source({self.name!r})"


SOURCE = Source("test.ovx")


class Scope:
    def __init__(self, name="f", predefined=()):
        self.name = name
        self.scope_predefined_names = set(predefined)


class Entry:
    """A symbol-table entry; hashed and compared by identity."""

    is_anonymous = is_pyclass_attr = is_arg = from_closure = in_closure = False
    error_on_uninitialized = is_variable = is_cpp_optional = False
    is_local = True

    def __init__(self, name, line=1, scope=None, type=None, **flags):
        from Tarnis.Compiler import Kandrel

        self.name = name
        self.pos = (SOURCE, line, 0)
        self.scope = scope if scope is not None else Scope()
        self.type = type if type is not None else Kandrel.py_object_type
        self.cf_assignments = []
        self.cf_references = []
        self.__dict__.update(flags)

    def __repr__(self):
        return f"<Entry {self.name}>"


class NameNode:
    """A name node: target or reader."""

    cf_is_null = cf_maybe_null = False

    def __init__(self, line=1, col=0, cf_state=None, allow_null=False):
        self.pos = (SOURCE, line, col)
        self.cf_state = cf_state
        self.allow_null = allow_null

    def infer_type(self, scope):
        self.inferred_in = scope
        return getattr(self, "value_type", None)

    def type_dependencies(self, scope):
        return ("deps", scope)


def pickled_state(obj):
    """The state tuple of an object's reduction, in either form."""
    r = obj.__reduce__()
    return r[2] if len(r) == 3 else r[1][2]


def flow_fields(flow):
    """The graph's fields by name, read from its pickled state."""
    names = ["assmts", "block", "blocks", "entries", "entry_point", "exceptions", "exit_point", "in_try_block", "loops"]
    return dict(zip(names, pickled_state(flow)))


def block_fields(block):
    names = ["bounded", "children", "gen", "i_gen", "i_input", "i_kill", "i_output", "i_state", "parents",
             "positions", "stats"]
    return dict(zip(names, pickled_state(block)))


def _is_assignment(stat):
    from Tarnis.Compiler.Riverine import NameAssignment

    return isinstance(stat, NameAssignment)


def all_blocks(flow):
    fields = flow_fields(flow)
    return [fields["entry_point"], *fields["blocks"]]


def reaching_sets(flow):
    """Per block, the set of definitions reaching its start: records, or (UNASSIGNED, entry)."""
    fields = flow_fields(flow)
    entry_point, blocks = fields["entry_point"], list(fields["blocks"])
    entries = fields["entries"]

    def transfer(block, incoming):
        out = set(incoming)
        for stat in block.stats:
            if _is_assignment(stat):
                out = {d for d in out if (d[1] if isinstance(d, tuple) else d.entry) is not stat.entry}
                out.add((UNASSIGNED, stat.entry) if stat.is_deletion else stat)
        return out

    outputs = {entry_point: transfer(entry_point, {(UNASSIGNED, e) for e in entries})}
    inputs = {b: set() for b in blocks}
    outputs.update({b: set() for b in blocks})
    changed = True
    while changed:
        changed = False
        for b in blocks:
            incoming = set().union(*(outputs[p] for p in b.parents)) if b.parents else set()
            out = transfer(b, incoming)
            if incoming != inputs[b] or out != outputs[b]:
                inputs[b], outputs[b] = incoming, out
                changed = True
    return inputs


def reaching_bits(blocks, entries, entry_point):
    """The bit-set algorithm on interpreter integers over plain-Python blocks.

    Returns (input bit states per block, bit of each record, unassigned bit of each entry).
    """
    bit = 1
    entry_bit, entry_mask, record_bit = {}, {}, {}
    for e in entries:
        entry_bit[e] = entry_mask[e] = bit
        bit <<= 1
    for b in blocks:
        for stat in b.stats:
            if _is_assignment(stat):
                record_bit[stat] = bit
                entry_mask[stat.entry] |= bit
                bit <<= 1
    gen, kill, output = {}, {}, {}
    for b in blocks:
        g = k = 0
        for e, value in b.gen.items():
            g |= entry_bit[e] if not _is_assignment(value) else record_bit[value]
            k |= entry_mask[e]
        gen[b], kill[b], output[b] = g, k, g
    start = 0
    for e in entries:
        start |= entry_bit[e]
    output[entry_point] = start
    inputs = {}
    parents = {b: list(b.parents) for b in blocks}
    changed = True
    while changed:
        changed = False
        for b in blocks:
            incoming = 0
            for p in parents[b]:
                incoming |= output[p]
            out = (incoming & ~kill[b]) | gen[b]
            if out != output[b]:
                changed = True
            inputs[b], output[b] = incoming, out
    return inputs, record_bit, entry_bit


def references_by_walk(blocks, inputs, record_bit, entry_bit, entries_of=None):
    """Walks every block from its input state: per reading node, the reaching records and whether unassigned."""
    by_entry = {}
    for stat, bit in record_bit.items():
        by_entry.setdefault(stat.entry, []).append((stat, bit))
    mask = {e: entry_bit[e] | sum(b for _, b in by_entry.get(e, [])) for e in entry_bit}
    result = {}
    for b in blocks:
        state = inputs[b]
        for stat in b.stats:
            e = stat.entry
            reaching = {s for s, bit in by_entry.get(e, []) if state & bit}
            unassigned = bool(state & entry_bit[e])
            if _is_assignment(stat):
                state = (state & ~mask[e]) | (entry_bit[e] if stat.is_deletion else record_bit[stat])
            else:
                result[stat.node] = (reaching, unassigned)
    return result
