"""The interpreter's own ast of the standard library, adapted into visitor nodes and back."""

import ast
import copy
import pathlib
import sysconfig

from Tarnis.Compiler.Tulvane import Node
from visitor_nodes import SourceDescriptor

STDLIB = pathlib.Path(sysconfig.get_paths()["stdlib"])


def stdlib_files():
    return sorted(p for p in STDLIB.rglob("*.py") if "site-packages" not in p.parts)


def parse(path):
    try:
        return ast.parse(path.read_bytes(), str(path))
    except (SyntaxError, ValueError):
        return None


class Placeholder(Node):
    """Stands for a None member of an ast list (dict keys of ** entries, for example)."""

    child_attrs = []


_classes = {ast.AST: Node}


def standin_class(cls):
    """A class per ast class, same bases, under Node."""
    if cls not in _classes:
        bases = tuple(standin_class(b) for b in cls.__bases__ if issubclass(b, ast.AST))
        _classes[cls] = type(cls.__name__, bases, {"ast_class": cls})
    return _classes[cls]


def to_standin(node, descriptor, keys=None):
    """Converts an ast tree; keys maps id(standin) to the ast node it came from."""
    cls = standin_class(type(node))
    out = cls.__new__(cls)
    lineno = getattr(node, "lineno", None)
    out.pos = (descriptor, lineno, getattr(node, "col_offset", None)) if lineno is not None else None
    child_attrs = []
    for field in node._fields:
        value = getattr(node, field, None)
        if isinstance(value, ast.AST):
            setattr(out, field, to_standin(value, descriptor, keys))
            child_attrs.append(field)
        elif isinstance(value, list) and any(isinstance(v, ast.AST) for v in value):
            setattr(out, field, [Placeholder(None) if v is None else to_standin(v, descriptor, keys) for v in value])
            child_attrs.append(field)
        else:
            setattr(out, field, copy.copy(value) if isinstance(value, list) else value)
    out.child_attrs = child_attrs
    if keys is not None:
        keys[id(out)] = node
    return out


def optional_node_fields(cls):
    return {f for f in cls._fields if getattr(cls, f, 0) is None}


def to_ast(node):
    if isinstance(node, Placeholder):
        return None
    if isinstance(node, list):
        return [to_ast(n) for n in node]
    if not isinstance(node, Node):
        return node
    cls = type(node).ast_class
    out = cls.__new__(cls)
    for field in cls._fields:
        if hasattr(node, field):
            setattr(out, field, to_ast(getattr(node, field)))
    return out


def adapted(path):
    tree = parse(path)
    if tree is None:
        return None, None
    return tree, to_standin(tree, SourceDescriptor(str(path)))
