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


class DeclaredCType(CType):
    """A C type that declares variables: hashable and equal by its C text, sortable, with a real C declarator.

    The template holds one "{}" for the declared name, e.g. "int {}", "PyObject *{}" or "int {}(int)".
    """

    is_memoryviewslice = needs_refcounting = supports_refnanny = False
    is_cv_qualified = is_reference = is_fake_reference = is_cfunction = is_extension_type = False
    is_void = is_string = False
    cv_base_type = ref_base_type = typeptr_cname = default_value = to_py_function = None

    def __init__(self, name, template=None, **flags):
        super().__init__(name, **flags)
        self.template = template if template is not None else name + " {}"

    def _key(self):
        return (self.name, self.template)

    def __eq__(self, other):
        return isinstance(other, DeclaredCType) and self._key() == other._key()

    def __hash__(self):
        return hash(self._key())

    def __lt__(self, other):
        return self._key() < other._key()

    def __str__(self):
        return self.name

    def declaration_code(self, entity_code, dll_linkage=None):
        return self.template.format(entity_code)

    def cpp_optional_declaration_code(self, entity_code, dll_linkage=None):
        return "__Ovx_Optional_Type<%s> %s" % (self.name, entity_code)

    def literal_code(self, value):
        return str(value)


def c_ptr_type(base_type):
    """The pointer type to a DeclaredCType (a pointer to function for a function type)."""
    inner = "(*{})" if base_type.is_cfunction else "*{}"
    return DeclaredCType(base_type.name + " *", base_type.template.replace("{}", inner))
