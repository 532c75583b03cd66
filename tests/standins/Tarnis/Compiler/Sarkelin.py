"""Test stand-in for the outer compiler's expression nodes."""


class Node:
    cf_state = None

    def __init__(self, pos, **kw):
        self.pos = pos
        self.__dict__.update(kw)


class ExprNode(Node):
    is_name = is_sequence_constructor = is_starred = False

    def inferable_item_node(self, index=0):
        """The expression of item ``index`` of this value, as an unpacking assignment takes it."""
        return IndexNode(self.pos, base=self, index=IntNode(self.pos, value=str(index)))


class NameNode(ExprNode):
    child_attrs = []
    is_name = True
    allow_null = cf_maybe_null = cf_is_null = False
    is_attribute = False
    entry = None
    name = None
    type = None

    def infer_type(self, env):
        """The type of the name's entry (found in env when the node has none); the object type without one."""
        entry = self.entry or env.lookup(self.name)
        if entry is not None and getattr(entry, "type", None) is not None:
            return entry.type
        from .Kandrel import py_object_type

        return py_object_type


class AttributeNode(ExprNode):
    child_attrs = ["obj"]
    is_name = False
    is_attribute = True
    entry = None
    obj = None
    attribute = None
    type = None


class ConstNode(ExprNode):
    child_attrs = []
    type = None
    value = None


class PyConstNode(ExprNode):
    child_attrs = []
    type = None
    value = None


class ImagNode(ExprNode):
    child_attrs = []
    type = None
    value = None


class TupleNode(ExprNode):
    child_attrs = ["args"]
    is_sequence_constructor = True
    args = None


class DictNode(ExprNode):
    child_attrs = ["key_value_pairs"]
    key_value_pairs = None


class SimpleCallNode(ExprNode):
    child_attrs = ["self", "function", "args"]
    self = None
    function = None
    args = ()

    def __init__(node, pos, **kw):  # "self" is one of the node's attributes
        node.pos = pos
        node.__dict__.update(kw)


class IntNode(ConstNode):
    """An integer literal; ``value`` is its source text."""


class BinopNode(ExprNode):
    child_attrs = ["operand1", "operand2"]


def binop_node(pos, operator, operand1, operand2):
    return BinopNode(pos, operator=operator, operand1=operand1, operand2=operand2)


class ScopedExprNode(ExprNode):
    """An expression evaluated in a scope of its own (``expr_scope``, or a false value for the enclosing one)."""

    expr_scope = None


class IteratorNode(ScopedExprNode):
    child_attrs = ["sequence"]
    sequence = None


class AsyncIteratorNode(ScopedExprNode):
    child_attrs = ["sequence"]
    sequence = None


# --- Expression nodes of the fused-function node.  Each records the analysis it is asked for (calls); its
# code steps write one comment line each into the C writer, so a test reads their order from the writer.


class RecordingExprNode(ExprNode):
    child_attrs = []
    is_literal = False
    type = None
    label = "expr"

    def __init__(self, pos=None, **kw):
        super().__init__(pos, **kw)
        self.calls = []

    def _record(self, name, *args, **kw):
        self.__dict__.setdefault("calls", []).append((name, args, kw))

    def _derived(self, how, **kw):
        return CoercedNode(self.pos, operand=self, coercion=how, label=f"{how}({self.label})", **kw)

    def analyse_expressions(self, env):
        self._record("analyse_expressions", env)
        return self

    def analyse_types(self, env, skip_children=False):
        self._record("analyse_types", env, skip_children=skip_children)
        return self

    def coerce_to_temp(self, env):
        self._record("coerce_to_temp", env)
        return self._derived("temp")

    def coerce_to(self, dst_type, env):
        self._record("coerce_to", dst_type, env)
        return self._derived(f"to {dst_type}", type=dst_type)

    def coerce_to_pyobject(self, env):
        self._record("coerce_to_pyobject", env)
        return self._derived("object")

    def result(self):
        return f"r_{self.label}"

    def _step(self, code, what):
        code.putln(f"/* {what} {self.label} */")

    def generate_evaluation_code(self, code):
        self._step(code, "evaluate")

    def generate_disposal_code(self, code):
        self._step(code, "dispose")

    def free_temps(self, code):
        self._step(code, "free")

    def generate_giveref(self, code):
        self._step(code, "giveref")

    def generate_post_assignment_code(self, code):
        self._step(code, "post-assign")

    def annotate(self, code):
        self._record("annotate", code)


class CoercedNode(RecordingExprNode):
    """What a coercion returns: the operand and how it was coerced."""

    operand = coercion = None


def _label_of(node):
    return getattr(node, "label", type(node).__name__)


class CodeObjectNode(RecordingExprNode):
    def __init__(self, def_node):
        super().__init__(def_node.pos, def_node=def_node, label=f"code({def_node.name})")


class UnicodeNode(RecordingExprNode):
    label = "unicode"


class PyCFunctionNode(RecordingExprNode):
    defaults_tuple = None
    is_specialization = False

    @classmethod
    def from_defnode(cls, node, binding):
        return cls(node.pos, def_node=node, binding=binding, label=f"function({node.name})")


class RecordingDictNode(RecordingExprNode, DictNode):
    label = "dict"


def _dict_from_pairs(cls, pos, pairs):
    return RecordingDictNode(pos, key_value_pairs=list(pairs))


DictNode.from_pairs = classmethod(_dict_from_pairs)

# The tuple node takes part in analysis and code generation like the recording nodes.
for _name in ("_record", "_derived", "analyse_expressions", "analyse_types", "coerce_to_temp", "coerce_to",
              "coerce_to_pyobject", "result", "_step", "generate_evaluation_code", "generate_disposal_code",
              "free_temps", "annotate"):
    setattr(TupleNode, _name, getattr(RecordingExprNode, _name))
TupleNode.label = "tuple"
TupleNode.is_literal = False


# --- Expressions of ordinary code (the flow analysis dispatches on these names) ---

class ListNode(ExprNode):
    child_attrs = ["args"]
    args = ()
    is_sequence_constructor = True


class SetNode(ExprNode):
    child_attrs = ["args"]
    args = ()


class DictItemNode(ExprNode):
    child_attrs = ["key", "value"]
    key = value = None


class StarredUnpackingNode(ExprNode):
    child_attrs = ["target"]
    target = None
    is_starred = True


class IndexNode(ExprNode):
    child_attrs = ["base", "index"]
    base = index = None


class SliceNode(ExprNode):
    child_attrs = ["start", "stop", "step"]
    start = stop = step = None


class GeneralCallNode(ExprNode):
    child_attrs = ["function", "positional_args", "keyword_args"]
    function = positional_args = keyword_args = None


class UnopNode(ExprNode):
    child_attrs = ["operand"]
    operand = operator = None


class NotNode(UnopNode):
    pass


class BoolBinopNode(ExprNode):
    subexprs = ["operand1", "operand2"]
    child_attrs = subexprs
    operand1 = operand2 = operator = None


class CondExprNode(ExprNode):
    subexprs = ["condition", "true_val", "false_val"]
    child_attrs = subexprs
    condition = true_val = false_val = None


class PrimaryCmpNode(ExprNode):
    child_attrs = ["operand1", "operand2", "cascade"]
    operand1 = operand2 = cascade = operator = None


class CascadedCmpNode(ExprNode):
    child_attrs = ["operand2", "cascade"]
    operand2 = cascade = operator = None


class ProxyNode(ExprNode):
    child_attrs = ["arg"]
    arg = None


class CloneNode(ExprNode):
    """Stands for the value of ``arg`` computed elsewhere: nothing below it is evaluated again."""

    child_attrs = []
    arg = None


class AssignmentExpressionNode(ExprNode):
    """``lhs := rhs``: the value (``rhs``) and the assignment it makes, a single assignment of a clone of it."""

    child_attrs = ["rhs", "assignment"]
    rhs = assignment = None


class LambdaNode(ExprNode):
    child_attrs = ["def_node"]
    def_node = None


class GeneratorExpressionNode(LambdaNode):
    pass


class ComprehensionNode(ScopedExprNode):
    child_attrs = ["loop"]
    loop = None


class ComprehensionAppendNode(Node):
    child_attrs = ["expr"]
    expr = None


class DictComprehensionAppendNode(ComprehensionAppendNode):
    child_attrs = ["key_expr", "value_expr"]
    key_expr = value_expr = None


class NextNode(ExprNode):
    """The next item of a for loop's iterator."""

    child_attrs = []
    iterator = None


class YieldExprNode(ExprNode):
    child_attrs = ["arg"]
    arg = None


class YieldFromExprNode(YieldExprNode):
    pass


class AwaitExprNode(YieldFromExprNode):
    pass


class JoinedStrNode(ExprNode):
    child_attrs = ["values"]
    values = ()


class FormattedValueNode(ExprNode):
    child_attrs = ["value", "format_spec"]
    value = format_spec = None


class ImportNode(ExprNode):
    child_attrs = []
    module_name = None


class ExcValueNode(ExprNode):
    """The exception being handled, as an except clause's target receives it."""

    child_attrs = []


class GenericExprNode(ExprNode):
    """An expression the analysis treats by its children alone (slices of a pattern, keyword lists, ...)."""

    child_attrs = ["args"]
    args = ()


# --- The clones and proxies above, recording like RecordingExprNode: made from one operand
# (CloneNode(node), as the fused-function node makes them) or from a position and arg=... .


class _OneOperand(RecordingExprNode):
    kind = "operand"

    def __init__(self, pos_or_arg=None, **kw):
        if "arg" not in kw:
            kw["arg"], pos_or_arg = pos_or_arg, getattr(pos_or_arg, "pos", None)
        kw.setdefault("label", f"{self.kind}({_label_of(kw['arg'])})")
        super().__init__(pos_or_arg, **kw)


class CloneNode(CloneNode, _OneOperand):
    kind = "clone"


class ProxyNode(ProxyNode, _OneOperand):
    kind = "proxy"
