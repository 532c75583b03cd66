"""Test stand-in for the outer compiler's type-slot tables: the names of the special methods."""

special_method_names = {
    "__add__", "__sub__", "__mul__", "__truediv__", "__floordiv__", "__div__", "__mod__", "__pow__",
    "__lshift__", "__rshift__", "__and__", "__or__", "__xor__", "__neg__", "__pos__", "__inv__", "__not__",
    "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__contains__", "__len__", "__getitem__",
    "__setitem__", "__iter__", "__next__", "__init__", "__repr__", "__str__", "__hash__", "__bool__", "__call__",
}

method_coexist = "METH_COEXIST"
method_noargs = "METH_NOARGS"

# Two-operand numeric operator methods and the preprocessor condition of their slot ("" where the slot always exists).
binop_number_slot_guards = {"__add__": "", "__sub__": "", "__mul__": "", "__matmul__": "#if PY_VERSION_HEX >= 0x03050000"}


def is_binop_number_slot(name):
    return name in binop_number_slot_guards


class _Slot:
    def __init__(self, guard):
        self.guard = guard

    def preprocessor_guard_code(self):
        return self.guard


class _SlotTable:
    def __init__(self, directives):
        self.directives = directives

    def get_slot_by_method_name(self, name):
        return _Slot(binop_number_slot_guards[name])


def get_slot_table(directives):
    return _SlotTable(directives)
