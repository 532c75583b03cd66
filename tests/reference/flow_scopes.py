"""Scopes and symbol-table entries of the outer compiler, as the flow analysis reads them.

Used by the tree converter (reference.flow_tree) and by tests and benchmarks that
build trees by hand.
"""

import builtins


class SourceDescriptor:
    """The first item of every position: the file a node comes from."""

    def __init__(self, filename):
        self.filename = filename

    def get_description(self):
        return self.filename

    def get_lines(self, encoding=None, error_handling=None):
        with open(self.filename, encoding=encoding or "utf-8", errors=error_handling or "strict") as f:
            return f.readlines()

    def __eq__(self, other):
        return isinstance(other, SourceDescriptor) and other.filename == self.filename

    def __hash__(self):
        return hash(self.filename)

    def __lt__(self, other):
        return self.filename < other.filename

    def __repr__(self):
        return f"SourceDescriptor({self.filename!r})"


class Entry:
    """A symbol-table entry: hashed and compared by identity, flags read by name."""

    is_anonymous = is_local = is_pyclass_attr = is_arg = from_closure = in_closure = False
    error_on_uninitialized = is_variable = is_cpp_optional = is_builtin = is_type = False
    outer_entry = None

    def __init__(self, name, pos, scope, type=None, **flags):
        from Tarnis.Compiler import Kandrel

        self.name = name
        self.pos = pos
        self.scope = scope
        self.type = type if type is not None else Kandrel.py_object_type
        self.cf_assignments = []
        self.cf_references = []
        self.cf_used = True
        self.__dict__.update(flags)

    def __repr__(self):
        kind = next((k for k in ("is_arg", "from_closure", "is_pyclass_attr", "is_local", "is_builtin")
                     if getattr(self, k)), "global")
        return f"<Entry {self.name} {kind}>"


class Scope:
    """A scope: ``entries`` by name, ``lookup`` through the enclosing scopes the way the language looks names up."""

    kind = "scope"

    def __init__(self, name, outer=None, predefined=()):
        self.name = name
        self.outer = outer
        self.entries = {}
        self.scope_predefined_names = set(predefined)

    def declare(self, name, pos, **flags):
        entry = self.entries.get(name)
        if entry is None:
            entry = self.entries[name] = Entry(name, pos, self, is_variable=True, **flags)
        return entry

    def enclosing(self):
        """The scope whose names this one sees next (class bodies are skipped by the code inside them)."""
        outer = self.outer
        while outer is not None and outer.kind == "class":
            outer = outer.outer
        return outer

    def lookup(self, name):
        entry = self.entries.get(name)
        if entry is not None:
            return entry
        outer = self.enclosing()
        return outer.lookup(name) if outer is not None else None

    def global_scope(self):
        scope = self
        while scope.kind != "module":
            scope = scope.outer
        return scope

    def __repr__(self):
        return f"<{self.kind} scope {self.name}>"


class BuiltinScope(Scope):
    kind = "builtin"

    def __init__(self):
        from Tarnis.Compiler import Wendrasp

        super().__init__("__builtin__")
        for name in dir(builtins):
            entry = self.entries[name] = Entry(name, None, self, is_builtin=True)
            if isinstance(getattr(builtins, name), type):
                entry.is_type = True
        self.entries["range"].type = Wendrasp.range_type


class ModuleScope(Scope):
    kind = "module"

    def __init__(self, name):
        super().__init__(name, BuiltinScope(), predefined=("__name__", "__file__", "__doc__", "__builtins__"))

    def enclosing(self):
        return self.outer


class FunctionScope(Scope):
    kind = "function"


class ClassScope(Scope):
    kind = "class"

    def __init__(self, name, outer):
        super().__init__(name, outer, predefined=("__module__", "__qualname__", "__doc__"))

    def lookup(self, name):
        entry = self.entries.get(name)
        return entry if entry is not None else self.outer.lookup(name)


class ComprehensionScope(Scope):
    kind = "comprehension"

    def lookup(self, name):
        entry = self.entries.get(name)
        return entry if entry is not None else self.outer.lookup(name)
