"""Test stand-in for the outer compiler's type-slot tables: the names of the special methods."""

special_method_names = {
    "__add__", "__sub__", "__mul__", "__truediv__", "__floordiv__", "__div__", "__mod__", "__pow__",
    "__lshift__", "__rshift__", "__and__", "__or__", "__xor__", "__neg__", "__pos__", "__inv__", "__not__",
    "__lt__", "__le__", "__eq__", "__ne__", "__gt__", "__ge__", "__contains__", "__len__", "__getitem__",
    "__setitem__", "__iter__", "__next__", "__init__", "__repr__", "__str__", "__hash__", "__bool__", "__call__",
}
