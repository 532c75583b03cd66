"""Test stand-in for the outer compiler's tree fragments: source in the compiler's language is turned into
Python (typed declarations, casts, sizeof, typed signatures and extern blocks) and parsed with ``ast``.

``to_python`` refuses any line of a typed form it does not know, so a fragment that would not compile
does not pass as valid here either.
"""

import ast
import re

CAST = re.compile(r"<\s*([A-Za-z_][\w ]*?)\s*>")
SIZEOF = re.compile(r"sizeof\(\s*([A-Za-z_][\w ]*?(?:\s*\*)?)\s*\)")
ADDRESS_OF = re.compile(r"(?<=[(,])\s*&(\w+)")
CDEF_LOCAL = re.compile(r"^cdef\s+([A-Za-z_]\w*(?:\s+[A-Za-z_]\w*)*?)\s+([A-Za-z_]\w*)$")
TYPED_FUNCTION = re.compile(r"^(?:cdef|cpdef)\s+([A-Za-z_]\w*)\s+([A-Za-z_]\w*)\((.*)\)\s*:$")
DEF_FUNCTION = re.compile(r"^def\s+([A-Za-z_]\w*)\((.*)\)\s*:$")
CNAME = re.compile(r"^@cname\('([A-Za-z_]\w*)'\)$")
ASSIGNMENT = re.compile(r"^([A-Za-z_]\w*)\s*=\s*(.+)$")
STRING = re.compile(r"""[uUbBrR]?('[^'\\]*'|"[^"\\]*")""")


def _code_segments(line, transform):
    """Applies transform to the parts of a line outside string literals (and outside a trailing comment)."""
    out, at = [], 0
    for m in STRING.finditer(line):
        code = line[at:m.start()]
        if "#" in code:
            return "".join(out) + transform(code[:code.index("#")]) + code[code.index("#"):] + line[m.start():]
        out += [transform(code), m.group()]
        at = m.end()
    rest = line[at:]
    if "#" in rest:
        return "".join(out) + transform(rest[:rest.index("#")]) + rest[rest.index("#"):]
    return "".join(out) + transform(rest)


def _expression(code):
    code = SIZEOF.sub(lambda m: "_sizeof(%r)" % " ".join(m.group(1).split()), code)
    code = CAST.sub(lambda m: "_cast(%r) @ " % " ".join(m.group(1).split()), code)
    return ADDRESS_OF.sub(lambda m: " " + m.group(1), code)


def _parameter_names(params):
    names = []
    for param in filter(None, (p.strip() for p in params.split(","))):
        default = ""
        if "=" in param:
            param, default = param.split("=", 1)
            default = "=" + default.strip()
        words = param.split()
        if not words or not all(w.isidentifier() for w in words) or len(words) > 2:
            raise SyntaxError("parameter not understood: %r" % param)
        names.append(words[-1] + default)
    return ", ".join(names)


def to_python(source):
    """The Python form of a dispatcher, a type mapper or a utility section of the compiler's language."""
    out = []
    declared = {}  # name -> C type of the locals declared with cdef in the current function
    extern_indent = None
    for raw in source.splitlines():
        stripped = raw.strip()
        indent = raw[:len(raw) - len(raw.lstrip())]
        if extern_indent is not None:
            if not stripped or len(indent) > extern_indent:
                continue  # declarations of an extern block are handled by declare_declarations_in_scope
            extern_indent = None
        if not stripped or stripped.startswith("#"):
            out.append(raw)
            continue
        if stripped == "cdef extern from *:":
            extern_indent = len(indent)
            continue
        m = CNAME.match(stripped)
        if m:
            out.append(indent + "@_cname(%r)" % m.group(1))
            continue
        m = TYPED_FUNCTION.match(stripped)
        if m:
            declared = {}
            out.append(indent + "def %s(%s):" % (m.group(2), _parameter_names(m.group(3))))
            continue
        m = DEF_FUNCTION.match(stripped)
        if m:
            declared = {}
            out.append(indent + "def %s(%s):" % (m.group(1), _parameter_names(m.group(2))))
            continue
        if stripped.startswith(("cdef ", "ctypedef ", "cpdef ")):
            m = CDEF_LOCAL.match(stripped)
            if not m:
                raise SyntaxError("typed form not understood: %r" % stripped)
            declared[m.group(2)] = m.group(1)
            out.append(indent + "pass")
            continue
        line = _code_segments(stripped, _expression)
        m = ASSIGNMENT.match(line)
        if m and declared.get(m.group(1)) == "Py_UCS4":
            line = "%s = _ucs4(%s)" % (m.group(1), m.group(2))
        out.append(indent + line)
    text = "\n".join(out) + "\n"
    ast.parse(text)
    return text


class FragmentRoot:
    """The parsed fragment: one statement per top-level function, in source order."""

    def __init__(self, source, python):
        self.source = source
        self.python = python
        self.pos = None
        self.scope = None
        self.analysed_in = []
        tree = ast.parse(python)
        self.stats = [FragmentFunction(node.name, self) for node in tree.body if isinstance(node, ast.FunctionDef)]

    def analyse_declarations(self, env):
        self.analysed_in.append(env)


class FragmentFunction:
    def __init__(self, name, root):
        self.name = name
        self.root = root
        self.pos = None


class TreeFragment:
    made = []

    def __init__(self, code, level=None, pipeline=None):
        self.code = code
        self.level = level
        self.pipeline = pipeline
        self.root = FragmentRoot(code, to_python(code))
        TreeFragment.made.append(self)


class SetPosTransform:
    def __init__(self, pos):
        self.pos = pos

    def __call__(self, tree):
        tree.pos = self.pos
        for stat in tree.stats:
            stat.pos = self.pos
        return tree


# --- The dispatcher as the fused-function node uses it after parsing: an entry of its own (made when first
# read, named as the function) and an analysis that keeps the function.

import types as _types


def _fragment_function_entry(self):
    return self.__dict__.setdefault("_entry", _types.SimpleNamespace(name=self.name, used=False))


def _fragment_function_analysed(self, env):
    self.__dict__.setdefault("analysed_in", []).append(env)
    return self


FragmentFunction.entry = property(_fragment_function_entry)
FragmentFunction.analyse_expressions = _fragment_function_analysed
