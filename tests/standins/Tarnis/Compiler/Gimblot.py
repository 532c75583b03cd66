"""Test stand-in for the outer compiler's utility code in its own language and the declaring of extern blocks.

A TarnisUtilityCode keeps its text, its Python form (Yendrel.to_python) and the declarations of its extern
blocks; ``load`` reads a section of our utility directory.  Extern blocks are checked line by line
against the declaration forms the compiler accepts.
"""

import os
import re

from Tarnis.Compiler import Yendrel

FUNCTION = re.compile(r'^([A-Za-z_][\w ]*?[\s*]+)([A-Za-z_]\w*)(?:\s+"([A-Za-z_]\w*)")?\s*\((.*)\)(\s+except\s+-1)?$')
STRUCT_BLOCK = re.compile(r"^ctypedef struct ([A-Za-z_]\w*):$")
OPAQUE = re.compile(r'^ctypedef (struct|union) ([A-Za-z_]\w*) "([^"\\\n]+)": pass$')
TYPEDEF = re.compile(r'^ctypedef ([A-Za-z_][\w ]*?) ([A-Za-z_]\w*) "([^"\\\n]+)"$')
MEMBER = re.compile(r"^[A-Za-z_][\w ]*?[\s*]+[A-Za-z_]\w*$")
PARAMETER = re.compile(r"^[A-Za-z_][\w ]*?[\s*]*(?:[A-Za-z_]\w*)?$")


class Declarations:
    def __init__(self):
        self.functions = {}  # name -> (return type text, C name)
        self.typedefs = {}   # name -> (resolved type text, C declaration text)
        self.structs = set()


def _logical_lines(block_lines):
    """Lines of a block with parenthesised continuations joined."""
    pending = ""
    for line in block_lines:
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        pending = (pending + " " + text).strip() if pending else text
        if pending.count("(") == pending.count(")"):
            yield pending
            pending = ""
    if pending:
        raise SyntaxError("unbalanced declaration: %r" % pending)


def _declare(lines, into):
    in_struct = False
    for line in _logical_lines(lines):
        if in_struct and MEMBER.match(line) and "(" not in line:
            continue
        in_struct = False
        m = STRUCT_BLOCK.match(line)
        if m:
            into.structs.add(m.group(1))
            in_struct = True
            continue
        m = OPAQUE.match(line)
        if m:
            into.structs.add(m.group(2))
            continue
        m = TYPEDEF.match(line)
        if m:
            into.typedefs[m.group(2)] = (m.group(1), m.group(3))
            continue
        m = FUNCTION.match(line)
        if m and all(PARAMETER.match(p.strip()) for p in m.group(4).split(",") if p.strip()):
            into.functions[m.group(2)] = (m.group(1).strip(), m.group(3) or m.group(2))
            continue
        raise SyntaxError("declaration not understood: %r" % line)


def extern_blocks(text):
    """The lines of each "cdef extern from *:" block of a text, without the block line."""
    blocks, current, block_indent = [], None, None
    for raw in text.splitlines():
        indent = len(raw) - len(raw.lstrip())
        if current is not None:
            if raw.strip() and indent <= block_indent:
                blocks.append(current)
                current = None
            else:
                current.append(raw)
                continue
        if raw.strip() == "cdef extern from *:":
            current, block_indent = [], indent
    if current is not None:
        blocks.append(current)
    return blocks


def parse_declarations(text):
    found = Declarations()
    for block in extern_blocks(text):
        _declare(block, found)
    return found


declared = []  # (text, scope, Declarations) of every declare_declarations_in_scope call


def declare_declarations_in_scope(declaration_string, env, private_type=True):
    found = parse_declarations(declaration_string)
    declared.append((declaration_string, env, found))
    return found


def _utility_dir():
    import Tarnis

    return os.path.join(os.path.dirname(Tarnis.__file__), "Fondrel")


class TarnisUtilityCode:
    def __init__(self, impl, name=None, file=None, **kwargs):
        self.impl = impl
        self.name = name
        self.file = file
        self.python = Yendrel.to_python(impl)
        self.declarations = parse_declarations(impl)

    @classmethod
    def load(cls, util_code_name, from_file, **kwargs):
        from reference import utility_format

        table = utility_format.parse_file(os.path.join(_utility_dir(), from_file))
        proto, impl, tags = table[util_code_name]
        return cls(impl, name=util_code_name, file=from_file)

    def __repr__(self):
        return "<TarnisUtilityCode %s>" % self.name
