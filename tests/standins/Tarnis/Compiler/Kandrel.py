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


def get_all_subtypes(type_):
    """The type and the component types it lists (one level; the stand-in types name theirs)."""
    return [type_, *getattr(type_, "component_types", ())]


def typecast(to_type, from_type, expr_code):
    """The C expression seen as to_type: unchanged for the same type, else a C cast."""
    if to_type is from_type:
        return expr_code
    return "((%s)%s)" % (getattr(to_type, "c_name", to_type.name), expr_code)


py_object_type.c_name = "PyObject *"


class RecordingCType(DeclaredCType):
    """An object type whose reference-count methods record their arguments and return real C statements."""

    is_pyobject = needs_refcounting = True
    supports_refnanny = True
    complete = True

    def __init__(self, name="PyObject", template="PyObject *{}", c_name="PyObject *", **flags):
        super().__init__(name, template, **flags)
        self.c_name = c_name
        self.calls = []

    def _answer(self, method, text, args, kwargs):
        self.calls.append((method, args, kwargs))
        return text

    def _nanny(self, nanny, macro):
        return ("__Ovx_" if nanny else "Py_") + macro

    def get_incref_code(self, cname, nanny=True):
        return self._answer("get_incref_code", "%s(%s);" % (self._nanny(nanny, "INCREF"), cname), (cname,),
                            {"nanny": nanny})

    def get_xincref_code(self, cname, nanny=True):
        return self._answer("get_xincref_code", "%s(%s);" % (self._nanny(nanny, "XINCREF"), cname), (cname,),
                            {"nanny": nanny})

    def get_decref_code(self, cname, nanny=True, have_gil=True):
        return self._answer("get_decref_code", "%s(%s);" % (self._nanny(nanny, "DECREF"), cname), (cname,),
                            {"nanny": nanny, "have_gil": have_gil})

    def get_xdecref_code(self, cname, nanny=True, have_gil=True):
        return self._answer("get_xdecref_code", "%s(%s);" % (self._nanny(nanny, "XDECREF"), cname), (cname,),
                            {"nanny": nanny, "have_gil": have_gil})

    def _clear(self, method, x, cname, clear_before_decref, nanny, have_gil):
        if clear_before_decref:
            text = "%s(%s);" % (self._nanny(nanny, x + "CLEAR"), cname)
        else:
            text = "%s(%s); %s = 0;" % (self._nanny(nanny, x + "DECREF"), cname, cname)
        return self._answer(method, text, (cname,),
                            {"clear_before_decref": clear_before_decref, "nanny": nanny, "have_gil": have_gil})

    def get_decref_clear_code(self, cname, clear_before_decref=False, nanny=True, have_gil=True):
        return self._clear("get_decref_clear_code", "", cname, clear_before_decref, nanny, have_gil)

    def get_xdecref_clear_code(self, cname, clear_before_decref=False, nanny=True, have_gil=True):
        return self._clear("get_xdecref_clear_code", "X", cname, clear_before_decref, nanny, have_gil)

    def get_decref_set_code(self, cname, rhs_cname):
        return self._answer("get_decref_set_code", "__Ovx_DECREF_SET(%s, %s);" % (cname, rhs_cname),
                            (cname, rhs_cname), {})

    def get_xdecref_set_code(self, cname, rhs_cname):
        return self._answer("get_xdecref_set_code", "__Ovx_XDECREF_SET(%s, %s);" % (cname, rhs_cname),
                            (cname, rhs_cname), {})

    def get_gotref_code(self, cname):
        return self._answer("get_gotref_code", "__Ovx_GOTREF(%s);" % cname, (cname,), {})

    def get_giveref_code(self, cname):
        return self._answer("get_giveref_code", "__Ovx_GIVEREF(%s);" % cname, (cname,), {})

    def get_xgotref_code(self, cname):
        return self._answer("get_xgotref_code", "__Ovx_XGOTREF(%s);" % cname, (cname,), {})

    def get_xgiveref_code(self, cname):
        return self._answer("get_xgiveref_code", "__Ovx_XGIVEREF(%s);" % cname, (cname,), {})

    def get_incref_memoryviewslice_code(self, slice_cname, have_gil):
        return self._answer("get_incref_memoryviewslice_code",
                            "__OVX_INC_MEMVIEW(&%s, %d);" % (slice_cname, bool(have_gil)), (slice_cname,),
                            {"have_gil": have_gil})

    def check_for_null_code(self, cname):
        self.calls.append(("check_for_null_code", (cname,), {}))
        return cname

    def is_complete(self):
        return self.complete


# The generic object type answers the give-reference statement for Py_None (and marks the nanny).
py_object_type.supports_refnanny = True
def _object_giveref_code(cname):
    return "__Ovx_GIVEREF(%s);" % cname


# A module-level function, so that entries holding the type still pickle.
py_object_type.get_giveref_code = _object_giveref_code
