"""Models of the outer compiler's scopes, entries and C writer as the fused-function node meets them.

Scopes return themselves from a deep copy; entries copy, but share their ``type`` and ``scope``.
The scope makes the local scopes and cpdef wrappers of the stand-in function nodes, and records the
utility code it is asked to use.  The C writer records each line and source mark in order.
"""

import copy
import enum

from Tarnis.Compiler import Kandrel, Sarkelin, Tulvane


class Signature:
    """An interpreter-level function's signature: only its fast-call switch is used here."""

    class FastcallUsed(enum.Enum):
        NO = 0
        YES = 1

    def __init__(self):
        self.use_fastcall = Signature.FastcallUsed.YES


class Entry:
    """A symbol-table entry with the attributes the node reads and writes."""

    def __init__(self, name, type=None, scope=None, **kw):
        self.name = name
        self.type = type
        self.scope = scope
        self.pos = kw.pop("pos", None)
        self.cname = kw.pop("cname", "__pyx_f_" + name)
        self.func_cname = kw.pop("func_cname", "")
        self.pyfunc_cname = kw.pop("pyfunc_cname", "__pyx_pw_" + name)
        self.pymethdef_cname = kw.pop("pymethdef_cname", "__pyx_mdef_" + name)
        self.doc = kw.pop("doc", None)
        self.doc_cname = kw.pop("doc_cname", None)
        self.is_member = kw.pop("is_member", False)
        self.used = kw.pop("used", False)
        self.defined_in_ovd = kw.pop("defined_in_ovd", False)
        self.is_cmethod = kw.pop("is_cmethod", False)
        self.as_variable = kw.pop("as_variable", None)
        self.signature = kw.pop("signature", None)
        self.visibility = kw.pop("visibility", "private")
        self.__dict__.update(kw)

    def __deepcopy__(self, memo):
        new = type(self).__new__(type(self))
        memo[id(self)] = new
        for key, value in self.__dict__.items():
            new.__dict__[key] = value if key in ("type", "scope") else copy.deepcopy(value, memo)
        return new

    def __repr__(self):
        return f"<Entry {self.name}>"


class LocalScope:
    def __init__(self, outer_scope, return_type):
        self.outer_scope = outer_scope
        self.return_type = return_type
        self.fused_to_specific = None

    def __deepcopy__(self, memo):
        return self


class Scope:
    """A module (or, with is_c_class_scope, a C class) scope."""

    def __init__(self, is_c_class_scope=False):
        self.is_c_class_scope = is_c_class_scope
        self.entries = {}
        self.pyfunc_entries = []
        self.cfunc_entries = []
        self.utility_code_used = []
        self.local_scopes = []
        self.wrappers = []

    def __deepcopy__(self, memo):
        return self

    def global_scope(self):
        return self

    def use_utility_code(self, code):
        self.utility_code_used.append(code)

    def make_local_scope(self, function):
        scope = LocalScope(self, function.return_type)
        self.local_scopes.append(scope)
        return scope

    def make_cpdef_wrapper(self, cfunc):
        """A cpdef function's interpreter-level wrapper, declared in this scope."""
        entry = Entry(cfunc.entry.name, scope=self, signature=Signature(), pymethdef_cname="__pyx_mdef_" + cfunc.entry.cname)
        wrapper = Tulvane.RecordingDefNode(cfunc.pos, name=cfunc.name, entry=entry, args=cfunc.args)
        self.pyfunc_entries.append(entry)
        self.wrappers.append(wrapper)
        return wrapper


class RecordingCodeWriter:
    """A C writer that keeps ("line", text) and ("mark", pos) events in order."""

    def __init__(self):
        self.events = []

    def mark_pos(self, pos, trace=True):
        self.events.append(("mark", pos))

    def putln(self, line=""):
        self.events.append(("line", line))

    @property
    def lines(self):
        return [text for kind, text in self.events if kind == "line"]


# --- fused functions declared in a scope, as the outer compiler hands them to the node ---


def pos(line):
    return ("f.ovx", line, 0)


def fused(name, *types):
    return Kandrel.FusedType(types, name=name)


def argument(name, type_, default=None, annotation=None, line=1):
    return Tulvane.CArgDeclNode(pos(line), name=name, type=type_, default=default, annotation=annotation)


def literal(label):
    return Sarkelin.RecordingExprNode(pos(9), label=label, is_literal=True)


def def_function(scope, args, name="f", return_type=None, in_pyfunc_entries=True, **kw):
    """A def function with the given argument nodes, declared in scope."""
    entry = Entry(name, type=Kandrel.py_object_specific_type, scope=scope, signature=Signature(), doc=f"doc of {name}",
                  doc_cname=f"__doc_{name}")
    node = Tulvane.RecordingDefNode(pos(1), name=name, entry=entry, args=args,
                                    return_type=return_type or Kandrel.py_object_specific_type, **kw)
    scope.entries[name] = entry
    if in_pyfunc_entries:
        scope.pyfunc_entries.append(entry)
    return node


def cdef_function(scope, args, name="g", return_type=None, cpdef=False, optional_arg_count=0,
                  in_cfunc_entries=True, entry_kw=None, **kw):
    """A cdef (or, with cpdef, a cpdef) function with the given argument nodes, declared in scope."""
    return_type = return_type or Kandrel.c_double_type
    func_type = Kandrel.CFuncType(return_type, [a.type for a in args], **kw.pop("type_kw", {}))
    entry = Entry(name, type=func_type, scope=scope, **(entry_kw or {}))
    declarator = Tulvane.CFuncDeclaratorNode(pos(1), args=args, optional_arg_count=optional_arg_count)
    node = Tulvane.RecordingCFuncDefNode(pos(1), name=name, entry=entry, args=args, type=func_type,
                                         return_type=return_type, cfunc_declarator=declarator, overridable=cpdef,
                                         **kw)
    scope.entries[name] = entry
    if in_cfunc_entries:
        scope.cfunc_entries.append(entry)
    if cpdef:
        node.py_func = scope.make_cpdef_wrapper(node)
        node.entry.as_variable = node.py_func.entry
    return node
