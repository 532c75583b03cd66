"""The dispatcher "__ovx_fused_cpdef", its type mappers named by digest, and the grouping of specific types."""

import hashlib

import pytest

from Tarnis.Compiler import Calvenor, Gimblot, Kandrel as K, Tulvane, Yendrel
from reference.merrow_outer import Scope

num = K.FusedType([K.c_double_type, K.c_int_fused_member], "num")
text = K.FusedType([K.str_type, K.bytes_type, K.py_object_specific_type], "text")
floating = K.FusedType([K.c_float_type, K.c_double_type], "floating")
floating_1d = K.MemoryViewSliceType(floating, [("direct", "strided")])

DISPATCH_HEAD = """
def __ovx_fused_cpdef(signatures, args, kwargs, defaults, _fused_sigindex={}):
    # FIXME: use a typed signature - currently fails badly because
    #        default arguments inherit the types we specify here!

    if kwargs is not None and not <dict> kwargs:
        kwargs = None

    arg_count = len(<tuple> args)

    # instance check body
"""

DECLARATIONS = """
cdef extern from *:
    type __Ovx_ImportNumPyArrayTypeIfAvailable()

    # from Qurrendel utility code
    object __ovx_ff_match_signatures_single(dict signatures, dest_type)
    object __ovx_ff_match_signatures(dict signatures, tuple dest_sig, dict sigindex)

    # always raises:
    int __Ovx_RaiseFusedFunctionArgTypeError(
        object arg_name, Py_ssize_t arg_tuple_idx, Py_ssize_t min_positional_args, Py_ssize_t arg_count) except -1
"""

MAPPER_HEAD = """
cdef extern from *:
    void __ovx_PyErr_Clear "PyErr_Clear" ()
    int __Ovx_Is_Little_Endian()
"""

NUM_MAPPER = MAPPER_HEAD + """
@TYPE_MAPPER_CNAME_PLACEHOLDER
cdef str map_fused_type(object arg):

    if isinstance(arg, int):
        return 'int'

    if isinstance(arg, float):
        return 'double'
    return None
"""


def fetch(index, name, last_line):
    return ("\n    # PROCESSING ARGUMENT {i}\n    if {i} < arg_count:\n        arg = (<tuple>args)[{i}]\n"
            "    elif kwargs is not None and '{n}' in <dict>kwargs:\n        arg = (<dict>kwargs)['{n}']\n"
            "    else:\n        {last}\n").format(i=index, n=name, last=last_line)


def mapper_cname(mapper_text, arg_count, fused_type):
    digest = hashlib.sha256(mapper_text.encode("utf-8")).hexdigest()
    return "__ovx_ff_map_fused_%s_%d_%d_%s" % (digest[:6], arg_count, len(fused_type.types),
                                               K.type_list_identifier(fused_type.types))


def utilities(env):
    return [(type(u).__name__, u.name, getattr(u, "file", None)) for u in env.utility_code_used]


def test_one_fused_argument(dispatch_node, Arg):
    copies = [Tulvane.DefNode(None, name="f0"), Tulvane.DefNode(None, name="f1")]
    node, env = dispatch_node([Arg("x", num)], nodes=copies), Scope()
    py_func = node.make_fused_cpdef(None, env, True)
    cname = mapper_cname(NUM_MAPPER, 1, num)
    fragment = Yendrel.TreeFragment.made[-1]
    assert fragment.code == (DISPATCH_HEAD + fetch(0, "x", '__Ovx_RaiseFusedFunctionArgTypeError("x", 0, 1, arg_count)')
                             + "    dest_sig0 = %s(arg)\n" % cname
                             + "\n    return __ovx_ff_match_signatures_single(<dict> signatures, dest_sig0)\n")
    assert fragment.level == "module"
    assert [type(p) for p in fragment.pipeline] == [Calvenor.ConstantFolding]
    declared_text, declared_in, _ = Gimblot.declared[-1]
    assert declared_text == DECLARATIONS + "    str %s(object arg)\n" % cname and declared_in is env
    mapper = env.utility_code_used[1]
    assert mapper.name == cname
    assert mapper.impl == NUM_MAPPER.replace("@TYPE_MAPPER_CNAME_PLACEHOLDER", "@cname('%s')" % cname)
    assert utilities(env) == [("UtilityCode", "FusedFunctionArgTypeError", "Zaptrine.c"),
                              ("TarnisUtilityCode", cname, None),
                              ("TarnisUtilityCode", "match_signatures_single", "Qurrendel.ovx")]
    assert py_func is fragment.root.stats[-1] and py_func.name == "__ovx_fused_cpdef"
    assert py_func.pos == node.node.pos and fragment.root.analysed_in == [env]
    assert node.fragment_scope is env
    assert py_func.specialized_cpdefs == copies and py_func.specialized_cpdefs is not node.nodes


def test_mapper_names_repeat_for_identical_text(dispatch_node, Arg):
    names = []
    for name in ("x", "y"):
        env = Scope()
        dispatch_node([Arg(name, num)]).make_fused_cpdef(None, env, True)
        names.append(env.utility_code_used[1].name)
    assert names[0] == names[1]


def test_several_fused_types_buffers_and_defaults(dispatch_node, Arg):
    default = object()
    args = [Arg("a", num), Arg("b", num), Arg("plain", K.c_long_type, default=default), Arg("t", text, default=default),
            Arg("view", floating_1d, accept_none=True)]
    wrappers = [Tulvane.DefNode(None, name="w%d" % i) for i in range(2)]
    copies = [Tulvane.CFuncDefNode(None, py_func=w) for w in wrappers]
    node, env = dispatch_node(args, is_def=False, nodes=copies), Scope()
    py_func = node.make_fused_cpdef(None, env, False)
    code = Yendrel.TreeFragment.made[-1].code
    names = [u.name for u in env.utility_code_used if type(u).__name__ == "TarnisUtilityCode"][:3]
    # b shares a's fused type: no code of its own; the fetches use the positions among all arguments
    assert code.count("# PROCESSING ARGUMENT") == 3
    assert fetch(3, "t", "arg = (<tuple>defaults)[1]") in code
    assert fetch(4, "view", '__Ovx_RaiseFusedFunctionArgTypeError("view", 4, 3, arg_count)') in code
    assert code.startswith(DISPATCH_HEAD + "\n    cdef type ndarray\n"
                           "    ndarray = __Ovx_ImportNumPyArrayTypeIfAvailable()\n")
    assert "    dest_sig1 = %s(arg)\n" % names[1] in code
    assert "    dest_sig2 = %s(arg, ndarray)\n" % names[2] in code and names[2].split("_")[7:9] == ["2", "2"]
    assert code.endswith("\n    return __ovx_ff_match_signatures(<dict> signatures, (dest_sig0, dest_sig1, "
                         "dest_sig2), <dict> _fused_sigindex)\n")
    assert "str %s(object arg, type ndarray)\n" % names[2] in Gimblot.declared[-1][0]
    assert [(kind, name) for kind, name, _ in utilities(env)] == [
        ("UtilityCode", "FusedFunctionArgTypeError"), ("TarnisUtilityCode", names[0]),
        ("TarnisUtilityCode", names[1]),
        ("UtilityCode", "FusedFunctionArgTypeError"), ("TarnisUtilityCode", names[2]),
        ("UtilityCode", "IsLittleEndian"), ("UtilityCode", "Import"), ("UtilityCode", "ImportNumPyArray"),
        ("TarnisUtilityCode", "match_signatures")]
    text_mapper = env.utility_code_used[2].impl
    assert "isinstance(arg, str)" in text_mapper and "isinstance(arg, object)" not in text_mapper
    assert text_mapper.endswith("    return 'object'\n")
    assert py_func.specialized_cpdefs == wrappers


def test_no_fused_argument(dispatch_node, Arg):
    env = Scope()
    dispatch_node([Arg("x", K.c_long_type)]).make_fused_cpdef(None, env, True)
    assert Yendrel.TreeFragment.made[-1].code == (
        DISPATCH_HEAD + "\n    return __ovx_ff_match_signatures(<dict> signatures, (), <dict> _fused_sigindex)\n")
    assert utilities(env) == [("TarnisUtilityCode", "match_signatures", "Qurrendel.ovx")]


def test_minimum_positional_count_of_a_def_function(dispatch_node, Arg):
    node = dispatch_node([Arg("x", num)], num_required_args=3, num_required_kw_args=1)
    node.make_fused_cpdef(None, Scope(), True)
    assert '__Ovx_RaiseFusedFunctionArgTypeError("x", 0, 2, arg_count)' in Yendrel.TreeFragment.made[-1].code


def test_two_fused_base_types_in_one_argument(dispatch_node, Arg):
    env = Scope()
    node = dispatch_node([Arg("x", num), Arg("y", K.CompoundFusedType(num, text))])
    with pytest.raises(NotImplementedError,
                       match="^Determination of more than one fused base type per argument is not implemented.$"):
        node.make_fused_cpdef(None, env, True)
    assert [u.name for u in env.utility_code_used][0] == "FusedFunctionArgTypeError"
    assert len(env.utility_code_used) == 2 and not hasattr(node, "fragment_scope")


class Failing(Exception):
    pass


def test_failing_outer_calls_propagate(dispatch_node, Arg, monkeypatch):
    node, env = dispatch_node([Arg("x", num)]), Scope()
    monkeypatch.setattr(Gimblot, "declare_declarations_in_scope", lambda text, scope: (_ for _ in ()).throw(Failing()))
    with pytest.raises(Failing):
        node.make_fused_cpdef(None, env, True)
    assert not hasattr(node, "fragment_scope")


def test_unsafe_mapper_names_are_refused(dispatch_node, Arg, monkeypatch):
    from Tarnis.Compiler import Vostrane

    monkeypatch.setattr(K, "type_list_identifier", lambda types: "a(b)")
    with pytest.raises(Vostrane.InternalError, match="type mapper name"):
        dispatch_node([Arg("x", num)]).make_fused_cpdef(None, Scope(), True)


def test_split_fused_types(dispatch_node, Arg):
    mv = K.MemoryViewSliceType(K.c_double_type, [("direct", "strided")])
    pythran = K.PythranExpr(K.BufferType(K.c_double_type))
    nameless = K.SpecificType("nameless")
    fused = K.FusedType([mv, K.py_object_specific_type, K.c_double_type, K.c_long_type, K.c_int_fused_member,
                         pythran, nameless, K.c_float_type], "mixed")
    normal, buffers, pythrans, fallback = dispatch_node([])._split_fused_types(Arg("x", fused))
    # sorted by the types' order; the first of each interpreter type name wins
    assert normal == [K.c_int_fused_member, K.c_float_type]
    assert (buffers, pythrans, fallback) == ([mv], [pythran], True)
    assert dispatch_node([])._split_fused_types(Arg("x", num))[3] is False
