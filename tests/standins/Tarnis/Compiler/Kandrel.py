"""Test stand-in for the outer compiler's C type objects: truth-valued flags read by name."""


class CType:
    is_pyobject = is_unspecified = is_error = False
    is_struct_or_union = is_complex = is_array = is_tarnis_lock_type = is_cpp_class = False
    is_builtin_type = False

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

# The C type of sizes and indices; the flow analysis types the counter of an enumerate loop with it.
c_py_ssize_t_type = CType("Py_ssize_t")


# --- fused types, their specific types, buffers, memory views and Pythran types ---------------------
#
# Types, like scopes and modules, return themselves from a deep copy.  Specific types sort by
# (rank, text): the order the node's _split_fused_types sorts with.

import re as _re


class SpecificType:
    """A non-fused type a fused type may stand for: flags read by name, a text, a sort rank."""

    is_fused = False
    is_int = is_float = is_complex = is_pyobject = is_typedef = is_struct_or_union = False
    is_buffer = is_memoryviewslice = is_pythran_expr = is_cfunction = False
    rank = 50
    signed = True

    def __init__(self, name, py_name="", **flags):
        self.name = name
        self.py_name = py_name
        self.__dict__.update(flags)

    def py_type_name(self):
        return self.py_name

    @property
    def specialization_string(self):
        return str(self)

    def specialize(self, fused_to_specific):
        return self

    def empty_declaration_code(self):
        return self.name

    def resolve(self):
        return self

    def get_fused_types(self, result=None, seen=None):
        return [] if result is None else None

    def _sort_key(self):
        return (self.rank, str(self))

    def __lt__(self, other):
        return (self.rank, str(self)) < (other.rank, str(other))  # the _sort_key of each

    def __str__(self):
        return self.name

    def __repr__(self):
        return f"<{type(self).__name__} {self}>"

    def __deepcopy__(self, memo):
        return self


def _int(name, rank, signed=True):
    return SpecificType(name, "int", is_int=True, rank=rank, signed=signed)


c_char_type = _int("char", 1)
c_schar_type = _int("signed char", 2)
c_uchar_type = _int("unsigned char", 3, signed=False)
c_short_type = _int("short", 4)
c_ushort_type = _int("unsigned short", 5, signed=False)
c_int_fused_member = _int("int", 6)
c_uint_type = _int("unsigned int", 7, signed=False)
c_long_type = _int("long", 8)
c_ulong_type = _int("unsigned long", 9, signed=False)
c_longlong_type = _int("long long", 10)
c_ulonglong_type = _int("unsigned long long", 11, signed=False)
c_float_type = SpecificType("float", "float", is_float=True, rank=20)
c_double_type = SpecificType("double", "float", is_float=True, rank=21)
c_longdouble_type = SpecificType("long double", "float", is_float=True, rank=22)
c_float_complex_type = SpecificType("float complex", "complex", is_complex=True, rank=30)
c_double_complex_type = SpecificType("double complex", "complex", is_complex=True, rank=31)
c_longdouble_complex_type = SpecificType("long double complex", "complex", is_complex=True, rank=32)
py_object_specific_type = SpecificType("object", "object", is_pyobject=True, rank=60)
str_type = SpecificType("str", "str", is_pyobject=True, rank=40)
bytes_type = SpecificType("bytes", "bytes", is_pyobject=True, rank=41)
list_type = SpecificType("list", "list", is_pyobject=True, rank=42)

integer_types = [c_char_type, c_schar_type, c_uchar_type, c_short_type, c_ushort_type, c_int_fused_member,
                 c_uint_type, c_long_type, c_ulong_type, c_longlong_type, c_ulonglong_type]
float_types = [c_float_type, c_double_type, c_longdouble_type]
complex_types = [c_float_complex_type, c_double_complex_type, c_longdouble_complex_type]


class TypedefType(SpecificType):
    """A C typedef: its text is its own name, it resolves to the type it stands for."""

    is_typedef = True

    def __init__(self, name, base_type):
        super().__init__(name, base_type.py_name, rank=base_type.rank, is_int=base_type.is_int,
                         is_float=base_type.is_float, is_complex=base_type.is_complex, signed=base_type.signed)
        self.typedef_base_type = base_type

    def resolve(self):
        return self.typedef_base_type


class StructType(SpecificType):
    is_struct_or_union = True

    def __init__(self, name, kind="struct"):
        super().__init__(name, "", rank=70, kind=kind)

    def empty_declaration_code(self):
        return f"{self.kind} {self.name}"


_AXIS_TEXTS = {"strided": ":", "contig": "::1", "follow": ":"}


def _axis_text(axis):
    return _AXIS_TEXTS[axis[1]]


class MemoryViewSliceType(SpecificType):
    """A memory-view slice of a dtype (fused when the dtype is); ``axes`` is a list of (access, packing)."""

    is_memoryviewslice = True
    # A type does not change once made (the outer compiler's do not): its text, hash and converter name
    # are worked out at their first use and kept.
    _text = _hash = _from_py_function = None

    def __init__(self, dtype, axes):
        super().__init__("", "", rank=80)
        self.dtype = dtype
        self.axes = list(axes)
        self.ndim = len(self.axes)
        self.is_fused = dtype.is_fused

    @property
    def from_py_function(self):
        if self._from_py_function is None:
            self._from_py_function = "__Ovx_PyObject_to_MemoryviewSlice_" + _identifier(str(self))
        return self._from_py_function

    def create_from_py_utility_code(self, env):
        from_py_converters[self.from_py_function] = self
        return True

    def get_fused_types(self, result=None, seen=None):
        return self.dtype.get_fused_types(result=result, seen=seen)

    def specialize(self, fused_to_specific):
        return MemoryViewSliceType(self.dtype.specialize(fused_to_specific), self.axes) if self.is_fused else self

    def validate_memslice_dtype(self, pos):
        validated_memslices.append((self, pos))

    def __str__(self):
        if self._text is None:
            self._text = f"{self.dtype}[{', '.join(_axis_text(axis) for axis in self.axes)}]"
        return self._text

    def __eq__(self, other):
        return isinstance(other, MemoryViewSliceType) and (self.dtype, self.axes) == (other.dtype, other.axes)

    def __hash__(self):
        if self._hash is None:
            self._hash = hash((str(self.dtype), tuple(self.axes)))
        return self._hash


class BufferType(SpecificType):
    """An array buffer of a dtype and a dimension count (axes all direct and strided)."""

    is_buffer = True

    def __init__(self, dtype, ndim=1, base="ndarray"):
        super().__init__("", "", rank=90)
        self.dtype = dtype
        self.ndim = ndim
        self.base = base
        self.is_fused = dtype.is_fused

    def get_fused_types(self, result=None, seen=None):
        return self.dtype.get_fused_types(result=result, seen=seen)

    def specialize(self, fused_to_specific):
        return BufferType(self.dtype.specialize(fused_to_specific), self.ndim, self.base) if self.is_fused else self

    def __str__(self):
        return f"{self.base}[{self.dtype},ndim={self.ndim}]"

    def __eq__(self, other):
        return isinstance(other, BufferType) and (self.dtype, self.ndim, self.base) == (other.dtype, other.ndim, other.base)

    def __hash__(self):
        return hash((str(self.dtype), self.ndim, self.base))


class PythranExpr(SpecificType):
    """A Pythran array type standing for the buffer type ``org_buffer``."""

    is_pythran_expr = True

    def __init__(self, org_buffer):
        super().__init__("", "", rank=85)
        self.org_buffer = org_buffer
        self.is_fused = org_buffer.is_fused

    def get_fused_types(self, result=None, seen=None):
        return self.org_buffer.get_fused_types(result=result, seen=seen)

    def specialize(self, fused_to_specific):
        return PythranExpr(self.org_buffer.specialize(fused_to_specific)) if self.is_fused else self

    def __str__(self):
        return f"pythran_ndarray<{self.org_buffer.dtype},{self.org_buffer.ndim}>"

    def __eq__(self, other):
        return isinstance(other, PythranExpr) and self.org_buffer == other.org_buffer

    def __hash__(self):
        return hash(("pythran", self.org_buffer))


class FusedType:
    """A basic fused type: the specific types it stands for, in declaration order."""

    is_fused = True
    is_memoryviewslice = is_buffer = is_pythran_expr = is_pyobject = is_complex = False

    def __init__(self, types, name="fused"):
        self.types = list(types)
        self.name = name

    def get_fused_types(self, result=None, seen=None):
        if result is None:
            return [self]
        if seen is None or self not in seen:
            result.append(self)
            if seen is not None:
                seen.add(self)
        return None

    def specialize(self, fused_to_specific):
        return fused_to_specific[self]

    def __str__(self):
        return self.name

    def __repr__(self):
        return f"<FusedType {self.name}>"

    def __deepcopy__(self, memo):
        return self


class CompoundFusedType:
    """A type built on several fused types at once (for example a function type of two fused arguments)."""

    is_fused = True
    is_memoryviewslice = is_buffer = is_pythran_expr = False

    def __init__(self, *parts):
        self.parts = parts

    def get_fused_types(self, result=None, seen=None):
        found = [] if result is None else result
        seen = set() if seen is None else seen
        for part in self.parts:
            part.get_fused_types(result=found, seen=seen)
        return found if result is None else None

    def specialize(self, fused_to_specific):
        return CompoundFusedType(*(p.specialize(fused_to_specific) for p in self.parts))

    def __deepcopy__(self, memo):
        return self


# Converters of memory-view slice types asked for by create_from_py_utility_code, by function name.
from_py_converters = {}
# (slice type, position) of every validate_memslice_dtype call.
validated_memslices = []


_non_word = _re.compile(r"\W")
_identifiers = {}  # text -> its identifier form, a pure function of the text


def _identifier(text):
    found = _identifiers.get(text)
    if found is None:
        found = _identifiers[text] = _non_word.sub(lambda m: "_%x_" % ord(m.group()), text)
    return found


def get_specialized_types(type_):
    """The specific types of a fused type, or of a type built on one fused type."""
    if isinstance(type_, FusedType):
        return list(type_.types)
    (base,) = type_.get_fused_types()
    return [type_.specialize({base: specific}) for specific in base.types]


def type_list_identifier(types):
    return "__and_".join(_identifier(str(t)) for t in types)


def unique(types):
    out = []
    for t in types:
        if t not in out:
            out.append(t)
    return out


def specialization_signature_string(fused_type, fused_to_specific):
    return str(fused_type.specialize(fused_to_specific))


def _product(fused_types):
    """Every combination of specific types, the first fused type varying slowest (without itertools)."""
    if not fused_types:
        return [((), {})]
    first, rest = fused_types[0], _product(fused_types[1:])
    return [((index,) + indexes, {first: specific, **mapping})
            for index, specific in enumerate(first.types) for indexes, mapping in rest]


def get_all_specialized_permutations(fused_types):
    return [("_".join(map(str, indexes)), mapping) for indexes, mapping in _product(unique(list(fused_types)))]


def get_fused_cname(fused_cname, orig_cname):
    return "__ovx_fuse_%s%s" % (fused_cname, orig_cname)


def specialize_entry(entry, cname):
    entry.name = get_fused_cname(cname, entry.name)
    if getattr(entry, "cname", None) is not None:
        entry.cname = get_fused_cname(cname, entry.cname)


def get_fused_specialized_name(name, orig_args, copy_args):
    picked = [_identifier(str(c.type)) for o, c in zip(orig_args, copy_args) if o.type.is_fused]
    return "%s[%s]" % (name, ",".join(picked)) if picked else name


class CFuncType:
    """A C function type; specialising it raises CannotSpecialize for the mappings ``refuse`` accepts."""

    is_cfunction = True
    is_pyobject = is_memoryviewslice = False

    def __init__(self, return_type, args=(), refuse=None, op_arg_struct=None):
        self.return_type = return_type
        self.args = list(args)
        self.refuse = refuse
        self.op_arg_struct = op_arg_struct
        self.is_fused = return_type.is_fused or any(getattr(a, "is_fused", False) for a in self.args)

    def get_fused_types(self, result=None, seen=None):
        return CompoundFusedType(self.return_type, *self.args).get_fused_types(result=result, seen=seen)

    def specialize(self, fused_to_specific):
        if self.refuse is not None and self.refuse(fused_to_specific):
            from Tarnis.Compiler.Vostrane import CannotSpecialize

            raise CannotSpecialize()
        return CFuncType(self.return_type.specialize(fused_to_specific),
                         [a.specialize(fused_to_specific) for a in self.args], op_arg_struct=self.op_arg_struct)

    def __deepcopy__(self, memo):
        return self


# --- what the copying of a C function asks of its type -------------------------------------------


def _cfunc_type_permutations(self):
    return get_all_specialized_permutations(self.get_fused_types())


def _cfunc_type_specialize_entry(self, entry, cname, name=None):
    """The entry of one specialisation: a C name per combination, and the name given."""
    entry.cname = get_fused_cname(cname, entry.cname)
    if name is not None:
        entry.name = name


def _cfunc_type_same_as_resolved_type(self, other):
    return isinstance(other, CFuncType) and (self.return_type, self.args) == (other.return_type, other.args)


CFuncType.get_all_specialized_permutations = _cfunc_type_permutations
CFuncType.specialize_entry = _cfunc_type_specialize_entry
CFuncType.same_as_resolved_type = _cfunc_type_same_as_resolved_type
CFuncType.entry = None
