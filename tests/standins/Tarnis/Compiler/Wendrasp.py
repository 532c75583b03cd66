"""Test stand-in for the outer compiler module Wendrasp (imported at load)."""

from .Kandrel import CType as _CType

# The type of type objects, as the builtin-type module names it.
type_type = _CType("type", is_pyobject=True, is_builtin_type=True, is_exception_type=False)
