"""Test stand-in for the outer compiler module Tulvane (imported at load)."""


class Node:
    """Base of the syntax-tree nodes: ``child_attrs`` names the attributes holding children."""

    child_attrs = []

    def __init__(self, pos=None, **kw):
        self.pos = pos
        self.__dict__.update(kw)


class StatNode(Node):
    pass


class FuncDefNode(StatNode):
    child_attrs = ["body"]
    body = None


class DefNode(FuncDefNode):
    name = None


class CFuncDefNode(FuncDefNode):
    declared_name_text = None

    def declared_name(self):
        return self.declared_name_text


class LoopNode(StatNode):
    """Base of the loop statements; a loop kind without a handler of its own is refused by the flow analysis."""


class ForInStatNode(LoopNode):
    child_attrs = ["target", "item", "iterator", "body", "else_clause"]
    target = item = iterator = body = else_clause = None


class AsyncForStatNode(LoopNode):
    """Not derived from ForInStatNode: the flow analysis tells the loop kinds apart by class."""

    child_attrs = ["target", "item", "iterator", "body", "else_clause"]
    target = item = iterator = body = else_clause = None


class ForFromStatNode(LoopNode):
    child_attrs = ["target", "bound1", "bound2", "step", "body", "else_clause"]
    target = bound1 = bound2 = step = body = else_clause = None


class ParallelRangeNode(LoopNode):
    """A parallel range loop; like AsyncForStatNode, not derived from ForInStatNode."""

    child_attrs = ["body", "target", "else_clause", "args"]
    target = item = iterator = body = else_clause = None
    args = ()
    assigned_nodes = ()
    assignments = None


class ParallelWithBlockNode(StatNode):
    child_attrs = ["body"]
    body = None
    assigned_nodes = ()


# --- Statements of ordinary code (the flow analysis dispatches on these names) ---

class ExprStatNode(StatNode):
    child_attrs = ["expr"]
    expr = None


class PassStatNode(StatNode):
    pass


class GlobalNode(StatNode):
    names = ()


class NonlocalNode(StatNode):
    names = ()


class DecoratorNode(Node):
    child_attrs = ["decorator"]
    decorator = None


class PyArgDeclNode(Node):
    """A star or double-star argument: its ``name`` and ``entry``."""

    name = entry = None


class GeneratorBodyDefNode(DefNode):
    """The statements of a generator; analysed only through the function that owns it."""

    child_attrs = ["body"]


class PyClassDefNode(StatNode):
    child_attrs = ["dict", "metaclass", "mkw", "bases", "class_result", "target", "body"]
    dict = metaclass = mkw = bases = class_result = target = classobj = scope = doc_node = body = None


class IfStatNode(StatNode):
    child_attrs = ["if_clauses", "else_clause"]
    if_clauses = ()
    else_clause = None


class IfClauseNode(Node):
    child_attrs = ["condition", "body"]
    condition = body = None


class WhileStatNode(LoopNode):
    child_attrs = ["condition", "body", "else_clause"]
    condition = body = else_clause = None


class AssertStatNode(StatNode):
    child_attrs = ["condition", "exception"]
    condition = exception = None


class ReturnStatNode(StatNode):
    child_attrs = ["value"]
    value = None


class RaiseStatNode(StatNode):
    child_attrs = ["exc_type", "exc_value", "exc_tb", "cause"]
    exc_type = exc_value = exc_tb = cause = None


class ReraiseStatNode(StatNode):
    pass


class BreakStatNode(StatNode):
    pass


class ContinueStatNode(StatNode):
    pass


class TryExceptStatNode(StatNode):
    child_attrs = ["body", "except_clauses", "else_clause"]
    body = else_clause = None
    except_clauses = ()


class ExceptClauseNode(Node):
    child_attrs = ["pattern", "target", "body", "exc_value"]
    pattern = target = body = exc_value = None


class TryFinallyStatNode(StatNode):
    child_attrs = ["body", "finally_clause", "finally_except_clause"]
    body = finally_clause = finally_except_clause = None


class WithStatNode(StatNode):
    child_attrs = ["manager", "enter_call", "target", "body"]
    manager = enter_call = target = body = None


class AssignmentNode(StatNode):
    """Base of the assignment statements."""


class SingleAssignmentNode(AssignmentNode):
    child_attrs = ["lhs", "rhs"]
    lhs = rhs = None


class CascadedAssignmentNode(AssignmentNode):
    child_attrs = ["lhs_list", "rhs"]
    lhs_list = ()
    rhs = None


class ParallelAssignmentNode(AssignmentNode):
    child_attrs = ["stats"]
    stats = ()


class InPlaceAssignmentNode(AssignmentNode):
    child_attrs = ["lhs", "rhs"]
    lhs = rhs = operator = None

    def create_binop_node(self):
        from .Sarkelin import binop_node

        return binop_node(self.pos, self.operator, self.lhs, self.rhs)


class WithTargetAssignmentStatNode(AssignmentNode):
    child_attrs = []
    lhs = with_node = None


class DelStatNode(StatNode):
    child_attrs = ["args"]
    args = ()
    ignore_nonexisting = False


class FromImportStatNode(StatNode):
    child_attrs = ["module"]
    module = None
    items = ()


# --- Statement nodes of the fused-function node.  The recording nodes keep the analysis they are asked for
# (calls) and write each code step as one comment line into the C writer.


class StatListNode(StatNode):
    """A list of statements: each step runs over ``stats`` in order."""

    child_attrs = ["stats"]
    stats = None

    def analyse_expressions(self, env):
        self.stats = [stat.analyse_expressions(env) for stat in self.stats]
        return self

    def generate_function_definitions(self, env, code):
        for stat in self.stats:
            stat.generate_function_definitions(env, code)

    def generate_execution_code(self, code):
        for stat in self.stats:
            stat.generate_execution_code(code)

    def annotate(self, code):
        for stat in self.stats:
            stat.annotate(code)


class _Recording:
    label = "stat"
    # A node to put in its place when it is analysed (None: itself).
    analysed_form = None

    def _record(self, name, *args, **kw):
        self.__dict__.setdefault("calls", []).append((name, args, kw))

    def analyse_expressions(self, env):
        self._record("analyse_expressions", env)
        return self if self.analysed_form is None else self.analysed_form

    def generate_function_definitions(self, env, code):
        self._record("generate_function_definitions", env, code)
        code.putln(f"/* definitions of {self.label} */")

    def generate_execution_code(self, code):
        self._record("generate_execution_code", code)
        code.putln(f"/* execution of {self.label} */")

    def annotate(self, code):
        self._record("annotate", code)


class RecordingStatNode(_Recording, StatNode):
    pass


class CArgDeclNode(Node):
    """An argument: ``name``, ``type``, ``default`` (an expression node or None), ``annotation``."""

    child_attrs = ["default"]
    name = type = default = annotation = None
    accept_none = False


class CFuncDeclaratorNode(Node):
    """A C function's declarator: its arguments and the number of optional ones."""

    child_attrs = ["args"]
    args = ()
    optional_arg_count = 0

    def declare_optional_arg_struct(self, func_type, env, fused_cname=None):
        self.__dict__.setdefault("calls", []).append(("declare_optional_arg_struct", func_type, env, fused_cname))


class _RecordingFunction(_Recording):
    """A function node: the scope makes its local scope (env.make_local_scope) and a cpdef wrapper."""

    args = ()
    name = doc = entry = return_type = local_scope = code_object = py_func = None
    has_fused_arguments = True

    @property
    def label(self):
        return self.name

    @property
    def num_required_args(self):
        return sum(1 for arg in self.args if arg.default is None)

    num_required_kw_args = 0

    def analyse_declarations(self, env):
        self._record("analyse_declarations", env)

    def create_local_scope(self, env):
        self._record("create_local_scope", env)
        self.local_scope = env.make_local_scope(self)


class RecordingDefNode(_RecordingFunction, DefNode):
    pass


class RecordingCFuncDefNode(_RecordingFunction, CFuncDefNode):
    """With ``overridable`` true (cpdef) the scope gives each copy its own wrapper."""

    cfunc_declarator = type = None
    overridable = False

    def declared_name(self):
        return self.name

    def declare_cpdef_wrapper(self, env):
        self._record("declare_cpdef_wrapper", env)
        if self.overridable:
            self.py_func = env.make_cpdef_wrapper(self)
