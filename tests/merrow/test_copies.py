"""The copies of a fused function: one per combination of specific types, for def and for C functions."""

import itertools
import traceback

import pytest

from Tarnis.Compiler import Kandrel, Nestrova, Sarkelin, Tulvane, Vostrane
from reference.merrow_outer import Entry, argument, cdef_function, def_function, fused, pos

K = Kandrel
POOL = [K.c_float_type, K.c_double_type, K.c_int_fused_member, K.c_long_type, K.c_longlong_type,
        K.c_double_complex_type, K.str_type]
floating = fused("floating", K.c_float_type, K.c_double_type)
three = fused("three", K.c_float_type, K.c_double_type, K.c_long_type)
NO_SUCH_RETURN = "Return type is a fused type that cannot be determined from the function arguments"


def _fused_types(shape):
    return [fused(f"ft{i}", *POOL[i:i + size]) for i, size in enumerate(shape)]


@pytest.mark.parametrize("shape", [(1,), (5,), (2, 3), (3, 1, 2), (5, 5), (2, 2, 2)])
@pytest.mark.parametrize("shared, compound", [(False, False), (True, False), (False, True)])
def test_copies_follow_the_product(Node, scope, shape, shared, compound):
    fused_types = _fused_types(shape)
    view = K.MemoryViewSliceType(fused_types[0], [("direct", "strided")])
    args = [argument("a0", view if compound else fused_types[0])]
    args += [argument(f"a{i}", t) for i, t in enumerate(fused_types[1:], 1)]
    if shared:
        args.append(argument("again", fused_types[0]))
    args.append(argument("plain", K.c_long_type))
    node = Node(def_function(scope, args), scope)
    node.update_fused_defnode_entry(scope)

    product = list(itertools.product(*(t.types for t in fused_types)))
    assert len(node.nodes) == len(product)
    for copy_, combination in zip(node.nodes, product):
        types = [a.type for a in copy_.args]
        assert types[0] == (K.MemoryViewSliceType(combination[0], [("direct", "strided")]) if compound
                            else combination[0])
        assert tuple(types[1:len(fused_types)]) == combination[1:]
        if shared:
            assert types[-2] is combination[0]
        assert types[-1] is K.c_long_type
        assert copy_.specialized_signature_string == "|".join(map(str, combination))
    keys = [key.value for key, value in node.__signatures__.key_value_pairs]
    assert keys == ["|".join(map(str, c)) for c in product]
    assert len({c.name for c in node.nodes}) == len({c.entry.name for c in node.nodes}) == len(product)


def test_def_copy_state(Node, scope):
    source = def_function(scope, [argument("x", floating), argument("n", K.c_long_type)], return_type=floating)
    node = Node(source, scope)
    assert node.fused_compound_types == [floating] and node.orig_py_func is source
    assert source.entry not in scope.pyfunc_entries
    (orig, env, is_def, nodes_then), = node.cpdef_calls
    assert (orig, env, is_def, nodes_then) == (source, scope, True, node.nodes)
    for copy_, (index, specific) in zip(node.nodes, enumerate(floating.types)):
        assert copy_ is not source and copy_.args[0].type is specific and copy_.return_type is specific
        assert copy_.entry.signature is source.entry.signature
        assert isinstance(copy_.code_object, Sarkelin.CodeObjectNode) and copy_.code_object.def_node is copy_
        assert [c[0] for c in copy_.calls] == ["analyse_declarations", "create_local_scope"]
        assert copy_.calls[0][1] == (scope,)
        assert copy_.local_scope.fused_to_specific == {floating: specific}
        assert copy_.has_fused_arguments is False and copy_.entry.used is True
        assert copy_.entry.name == K.get_fused_cname(str(index), "f")
        assert scope.entries[copy_.entry.name] is copy_.entry
        assert copy_.name == f"f[{specific}]"
        assert copy_.entry.pymethdef_cname == K.get_fused_cname(str(index), "__pyx_mdef_f")
        assert (copy_.entry.doc, copy_.entry.doc_cname) == ("doc of f", "__doc_f")
        # Entries copy, but share their type and scope.
        assert copy_.entry is not source.entry and copy_.entry.scope is scope
        assert copy_.entry.type is source.entry.type
    assert [applied for applied in Nestrova.applied] == [(c.local_scope, c) for c in node.nodes]


def test_def_source_entry_missing_from_pyfunc_entries(Node, scope):
    node = Node(def_function(scope, [argument("x", floating)], in_pyfunc_entries=False), scope)
    assert len(node.nodes) == 2 and scope.pyfunc_entries == []


def _pruning_fails_at(base, fused_type, bad):
    class PruningFails(base):
        @property
        def prune_errors(self):
            scope = self.local_scope
            return ["cannot decide"] if scope and scope.fused_to_specific[fused_type] is bad else []

    return PruningFails


@pytest.mark.parametrize("bad_index", [0, 1])
def test_def_pruning_errors_stop_the_copying(Node, scope, bad_index):
    cls = _pruning_fails_at(Tulvane.RecordingDefNode, three, three.types[bad_index])
    entry = def_function(scope, [], name="h").entry
    source = cls(pos(1), name="h", entry=entry, args=[argument("x", three)], return_type=K.py_object_specific_type)
    node = Node(source, scope)
    assert len(node.nodes) == bad_index + 1
    assert all(scope.entries[c.entry.name] is c.entry for c in node.nodes)
    assert Vostrane.issued_errors == [(pos(1), "cannot decide")]
    assert node.orig_py_func is source and node.cpdef_calls and node.py_func is not None


@pytest.mark.parametrize("permutations, error", [
    ([("0", {}), ("1",)], ValueError),
    ([("0", {}), ("1", {}, "extra")], ValueError),
    ([("0", {}), 5], TypeError),
])
def test_def_permutations_not_pairs(Node, scope, monkeypatch, permutations, error):
    monkeypatch.setattr(K, "get_all_specialized_permutations", lambda fused_types: permutations)
    node = Node.__new__(Node)
    node.nodes, node.node = [], def_function(scope, [argument("x", K.c_long_type)])
    with pytest.raises(error) as info:
        node.copy_def(scope)
    assert len(node.nodes) == 1
    assert "py_func" not in vars(node) and "orig_py_func" not in vars(node)
    assert "Tarnis.Compiler.Merrow.FusedCFuncDefNode.copy_def" in "".join(traceback.format_tb(info.tb))


def test_def_failing_outer_call_propagates(Node, scope):
    class Failing(Tulvane.RecordingDefNode):
        def analyse_declarations(self, env):
            raise KeyError("declaration")

    source = Failing(pos(1), name="f", entry=def_function(scope, []).entry, args=[argument("x", floating)],
                     return_type=K.py_object_specific_type)
    with pytest.raises(KeyError):
        Node(source, scope)


# --- C functions ---


def test_cdef_copies_take_the_source_entrys_place(Node, scope):
    before, after = Entry("before"), Entry("after")
    source = cdef_function(scope, [argument("x", three), argument("n", K.c_long_type)], in_cfunc_entries=False)
    scope.cfunc_entries[:] = [before, source.entry, after]
    node = Node(source, scope)
    assert len(node.nodes) == 3 and node.fused_compound_types == [three]
    assert scope.cfunc_entries == [before, *[c.entry for c in node.nodes], after]
    for copy_, (index, specific) in zip(node.nodes, enumerate(three.types)):
        assert copy_.entry.cname == K.get_fused_cname(str(index), "__pyx_f_g")
        assert copy_.entry.name == f"g[{specific}]" and copy_.name == "g"
        assert copy_.type.args == [specific, K.c_long_type] and copy_.entry.type is copy_.type
        assert copy_.type.entry is copy_.entry and copy_.return_type is K.c_double_type
        assert copy_.cfunc_declarator.args[0].type is specific
        assert copy_.local_scope.fused_to_specific == {three: specific}
    assert source.py_func is None and node.orig_py_func is None and node.py_func is None
    assert not hasattr(node, "cpdef_calls")


def test_cdef_entries_appended_when_source_entry_absent(Node, scope):
    other = Entry("other")
    scope.cfunc_entries.append(other)
    node = Node(cdef_function(scope, [argument("x", floating)], in_cfunc_entries=False), scope)
    assert scope.cfunc_entries == [other, *[c.entry for c in node.nodes]]


def test_cdef_reuses_an_entry_of_the_same_name_and_type(Node, scope):
    source = cdef_function(scope, [argument("x", floating)], entry_kw={"func_cname": "g_impl"})
    existing = Entry("existing", type=source.type.specialize({floating: K.c_float_type}),
                     cname=K.get_fused_cname("0", "__pyx_f_g"), func_cname="")
    same_name_other_type = Entry("other", type=source.type.specialize({floating: K.c_float_type}),
                                 cname=K.get_fused_cname("1", "__pyx_f_g"))
    scope.cfunc_entries[:0] = [existing, same_name_other_type]
    node = Node(source, scope)
    first, second = node.nodes
    assert first.entry is existing and first.type is existing.type and existing.func_cname == "g_impl"
    assert existing.type.entry is existing
    assert second.entry is not same_name_other_type
    assert scope.cfunc_entries == [existing, same_name_other_type, second.entry]


@pytest.mark.parametrize("entry_kw, c_class, expected", [
    ({"defined_in_ovd": True}, False, True),
    ({}, True, True),
    ({"is_cmethod": "method"}, False, "method"),
    ({"used": ["called"]}, False, ["called"]),
    ({"is_cmethod": 0}, False, 0),
])
def test_cdef_used_flag(Node, entry_kw, c_class, expected):
    from reference.merrow_outer import Scope

    scope = Scope(is_c_class_scope=c_class)
    node = Node(cdef_function(scope, [argument("x", floating)], entry_kw=entry_kw), scope)
    assert [c.entry.used for c in node.nodes] == [expected, expected]
    assert all(type(c.entry.used) is type(expected) for c in node.nodes)


def test_cdef_optional_argument_struct_per_copy(Node, scope):
    source = cdef_function(scope, [argument("x", floating)], optional_arg_count=1,
                           type_kw={"op_arg_struct": "opt_args"})
    node = Node(source, scope)
    calls = source.cfunc_declarator.calls
    assert [(name, func_type, env, cname) for name, func_type, env, cname in calls] == [
        ("declare_optional_arg_struct", c.type, scope, str(i)) for i, c in enumerate(node.nodes)]


def test_cpdef_wrappers(Node, scope):
    source = cdef_function(scope, [argument("x", floating)], cpdef=True)
    source_wrapper = source.py_func
    source.entry.as_variable.doc, source.entry.as_variable.doc_cname = "the doc", "__doc_g"
    node = Node(source, scope)
    assert node.orig_py_func is source_wrapper and source.py_func is None
    assert scope.pyfunc_entries == []
    (orig, env, is_def, _), = node.cpdef_calls
    assert (orig, env, is_def) == (source_wrapper, scope, False)
    wrappers = [c.py_func for c in node.nodes]
    assert [w.specialized_signature_string for w in wrappers] == ["float", "double"]
    assert [(w.entry.doc, w.entry.doc_cname) for w in wrappers] == [("the doc", "__doc_g")] * 2
    assert [w.entry.pymethdef_cname for w in wrappers] == [
        K.get_fused_cname(str(i), "__pyx_mdef_" + c.entry.cname) for i, c in enumerate(node.nodes)]


def test_cpdef_source_wrapper_entry_not_in_scope(Node, scope):
    source = cdef_function(scope, [argument("x", floating)], cpdef=True)
    scope.pyfunc_entries.remove(source.py_func.entry)
    with pytest.raises(ValueError):
        Node(source, scope)


@pytest.mark.parametrize("refused, copies", [(0, 0), (1, 1)])
def test_cdef_return_type_cannot_be_specialised(Node, scope, refused, copies):
    bad = three.types[refused]
    source = cdef_function(scope, [argument("x", three)], cpdef=True, type_kw={"refuse": lambda m: m[three] is bad})
    entries_before = list(scope.cfunc_entries)
    node = Node(source, scope)
    assert len(node.nodes) == copies and node.py_func is None and not hasattr(node, "cpdef_calls")
    assert Vostrane.issued_errors == [(pos(1), NO_SUCH_RETURN)]
    assert scope.cfunc_entries == entries_before and scope.pyfunc_entries == []
    assert source.entry.fused_cfunction is node and node.stats == node.nodes


def test_cdef_permutations_not_pairs(Node, scope, monkeypatch):
    monkeypatch.setattr(K.CFuncType, "get_all_specialized_permutations",
                        lambda self: [("0", {floating: K.c_float_type}), ("1",)])
    node = Node.__new__(Node)
    node.nodes, node.node = [], cdef_function(scope, [argument("x", floating)])
    entries_before = list(scope.cfunc_entries)
    with pytest.raises(ValueError, match="to unpack"):
        node.copy_cdef(scope)
    assert len(node.nodes) == 1 and scope.cfunc_entries == entries_before


def test_cdef_other_specialisation_errors_propagate(Node, scope):
    def refuse(mapping):
        raise OverflowError("not a CannotSpecialize")

    with pytest.raises(OverflowError):
        Node(cdef_function(scope, [argument("x", floating)], type_kw={"refuse": refuse}), scope)
    assert Vostrane.issued_errors == []


def test_cdef_pruning_error_in_second_of_four(Node, scope):
    four = fused("four", *POOL[:4])
    cls = _pruning_fails_at(Tulvane.RecordingCFuncDefNode, four, four.types[1])
    func_type = K.CFuncType(K.c_double_type, [four])
    entry = Entry("k", type=func_type, scope=scope)
    scope.cfunc_entries.append(entry)
    source = cls(pos(1), name="k", entry=entry, args=[argument("x", four)], type=func_type,
                 return_type=K.c_double_type, cfunc_declarator=Tulvane.CFuncDeclaratorNode(pos(1), args=[argument("x", four)]),
                 overridable=True)
    source.py_func = scope.make_cpdef_wrapper(source)
    entry.as_variable = source.py_func.entry
    node = Node(source, scope)
    assert len(node.nodes) == 2 and scope.cfunc_entries == [c.entry for c in node.nodes]
    assert len(node.cpdef_calls) == 1 and node.py_func is not None


@pytest.mark.parametrize("types, expected", [([floating], "double"), ([floating, three], "double|long"), ([], "")])
def test_specialize_copied_def_signature_string(Node, scope, types, expected):
    copy_ = def_function(scope, [])
    py_entry = Entry("py", doc="d", doc_cname="dc")
    Node.__new__(Node).specialize_copied_def(copy_, "7", py_entry, {floating: K.c_double_type, three: K.c_long_type},
                                            types)
    assert copy_.specialized_signature_string == expected
    assert (copy_.entry.pymethdef_cname, copy_.entry.doc, copy_.entry.doc_cname) == (
        K.get_fused_cname("7", "__pyx_mdef_f"), "d", "dc")


@pytest.mark.parametrize("errors, result", [([], True), (["one"], False), (["one", "two"], False)])
def test_replace_fused_typechecks(Node, scope, errors, result):
    copy_ = def_function(scope, [], prune_errors=errors)
    copy_.create_local_scope(scope)
    Vostrane.error(pos(3), "reported before")
    assert Node.__new__(Node).replace_fused_typechecks(copy_) is result
    assert Nestrova.applied == [(copy_.local_scope, copy_)]
