"""Test stand-in for the outer compiler's C type objects: truth-valued flags read by name."""


class CType:
    is_pyobject = is_unspecified = is_error = False
    is_struct_or_union = is_complex = is_array = is_tarnis_lock_type = is_cpp_class = False

    def __init__(self, name, coercible=True, **flags):
        self.name = name
        self.coercible = coercible
        self.__dict__.update(flags)

    def can_coerce_to_pyobject(self, scope):
        return self.coercible

    def __repr__(self):
        return f"<CType {self.name}>"


py_object_type = CType("object", is_pyobject=True)
unspecified_type = CType("unspecified", is_unspecified=True)
error_type = CType("error", is_error=True)
c_int_type = CType("int")
