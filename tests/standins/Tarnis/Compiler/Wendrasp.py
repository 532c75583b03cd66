"""Test stand-in for the outer compiler module Wendrasp (imported at load)."""

from .Kandrel import CType as _CType

# The type of type objects, as the builtin-type module names it.
type_type = _CType("type", is_pyobject=True, is_builtin_type=True, is_exception_type=False)

# Builtin container types the flow analysis gives its starred and star-argument placeholders.
tuple_type = _CType("tuple", is_pyobject=True, is_builtin_type=True)
dict_type = _CType("dict", is_pyobject=True, is_builtin_type=True)
list_type = _CType("list", is_pyobject=True, is_builtin_type=True)

# The builtin range type: a for loop over range(...) takes its target's values from the call's arguments.
range_type = _CType("range", is_pyobject=True, is_builtin_type=True)
