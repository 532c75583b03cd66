"""Temporaries: allocation, reuse, release, collectors, declarations, the exit check, closure members."""

import gc

import pytest

from conftest import clear_fields
from Tarnis.Compiler import Code, Kandrel, Pellorin

T = "__ovx_t_"
INT = Kandrel.DeclaredCType("int")
LONG = Kandrel.DeclaredCType("long")
OBJ = Kandrel.DeclaredCType("PyObject *", "PyObject *{}", is_pyobject=True, needs_refcounting=True)
VIEW = Kandrel.DeclaredCType("__Ovx_memviewslice", is_memoryviewslice=True, needs_refcounting=True,
                             default_value="{ 0, 0, { 0 }, { 0 }, { 0 } }")


class Scope:
    def __init__(self, name="f", cpp_locals=False):
        self.name = name
        self.directives = {"cpp_locals": cpp_locals}
        self.used = []

    def use_utility_code(self, utility):
        self.used.append(utility)


@pytest.fixture
def fs(writer):
    writer.enter_cfunc_scope(Scope())
    return writer.funcstate


def test_numbering_and_lifo_reuse(fs):
    a, b = fs.allocate_temp(INT, False), fs.allocate_temp(INT, False)
    assert (a, b) == (T + "1", T + "2")
    fs.release_temp(a)
    fs.release_temp(b)
    assert fs.allocate_temp(INT, False) == b and fs.allocate_temp(INT, False) == a
    assert [t[0] for t in fs.temps_in_use()] == [a, b]


def test_kinds(fs):
    a = fs.allocate_temp(INT, True)  # no reference counting: one kind whatever manage_ref says
    fs.release_temp(a)
    assert fs.allocate_temp(INT, False) == a
    o = fs.allocate_temp(OBJ, True)
    fs.release_temp(o)
    assert fs.allocate_temp(OBJ, False) != o
    assert fs.allocate_temp(LONG, False) not in (a, o)


def test_names_taken_are_skipped(writer):
    fs = Code.FunctionState(writer, {T + "1", T + "2"})
    assert fs.allocate_temp(INT, False) == T + "3"


def test_shared_default_names_taken(writer):
    a, b = Code.FunctionState(writer), Code.FunctionState(writer)
    shared = [o for o in gc.get_referents(a) if type(o) is set and any(o is p for p in gc.get_referents(b))]
    assert shared == [set()]


def test_zombies_are_never_reused(fs):
    free = fs.allocate_temp(INT, False)
    fs.release_temp(free)
    zombie = fs.allocate_temp(INT, False, reusable=False)
    assert zombie != free
    fs.release_temp(zombie)
    assert zombie not in [t[0] for t in fs.temps_in_use()]
    assert fs.allocate_temp(INT, False) == free
    assert fs.allocate_temp(INT, False) not in (free, zombie)
    with pytest.raises(RuntimeError, match="Temp %s freed twice!" % zombie):
        fs.release_temp(zombie)


@pytest.mark.parametrize("first, second", [(True, False), (False, True)])
def test_static_flag_is_kept_on_reuse(writer, fs, first, second):
    name = fs.allocate_temp(INT, False, static=first)
    fs.release_temp(name)
    other = fs.allocate_temp(INT, False, static=second)
    assert other != name
    again = fs.allocate_temp(INT, False, static=first)
    assert again == name
    writer.put_temp_declarations(fs)
    decls = writer.getvalue().splitlines()
    assert ("static int %s;" % name in decls) == first and ("static int %s;" % other in decls) == second


def test_type_normalisation(fs):
    func = Kandrel.DeclaredCType("int (int)", "int {}(int)", is_cfunction=True)
    ref = Kandrel.DeclaredCType("int &", is_reference=True, ref_base_type=INT)
    const = Kandrel.DeclaredCType("const int", is_cv_qualified=True, cv_base_type=INT)
    for t in (ref, const):
        fs.allocate_temp(t, False)
    name = fs.allocate_temp(func, False)
    assert [t[1] for t in fs.temps_in_use()] == [INT, INT, Kandrel.c_ptr_type(func)]
    assert Kandrel.c_ptr_type(func).declaration_code(name) == "int (*%s)(int)" % name


def test_type_flags_changed_between_allocations(fs):
    class Const(Kandrel.DeclaredCType):
        pass

    const = Const("const long", cv_base_type=LONG)
    seen = []
    for change in (None,
                   lambda: setattr(Const, "is_cv_qualified", True),
                   lambda: setattr(const, "is_cv_qualified", False),
                   lambda: delattr(const, "is_cv_qualified"),
                   lambda: setattr(Const, "is_cv_qualified", property(lambda self: False)),
                   lambda: setattr(Const, "is_cv_qualified", 1),
                   lambda: vars(const).update(is_cv_qualified=0)):
        if change:
            change()
        fs.allocate_temp(const, False, reusable=False)
        seen.append(fs.temps_in_use()[-1][1])
    assert seen == [const, LONG, const, LONG, const, LONG, const]


def test_cpp_locals_request_optional_locals(writer):
    scope = Scope(cpp_locals=True)
    writer.enter_cfunc_scope(scope)
    cls = Kandrel.DeclaredCType("std::string", is_cpp_class=True)
    name = writer.funcstate.allocate_temp(cls, False)
    [utility] = scope.used
    assert (utility.name, utility.file) == ("OptionalLocals", "Zendrick.cpp")
    assert isinstance(utility, Code.UtilityCode)
    writer.put_temp_declarations(writer.funcstate)
    assert writer.getvalue() == "__Ovx_Optional_Type<std::string> %s;\n" % name


def test_collectors_nest(fs):
    fs.start_collecting_temps()
    a = fs.allocate_temp(INT, False)
    fs.start_collecting_temps()
    b = fs.allocate_temp(OBJ, True)
    assert fs.stop_collecting_temps() == {(b, OBJ)}
    assert fs.stop_collecting_temps() == {(a, INT)}
    fs.start_collecting_temps()
    assert fs.stop_collecting_temps() == set()


def test_listings(fs):
    names = [fs.allocate_temp(OBJ, True) for _ in range(11)]
    plain = fs.allocate_temp(INT, False)
    for n in names[1:]:
        fs.release_temp(n)
    assert fs.temps_holding_reference() == [(names[0], OBJ)]
    assert fs.all_managed_temps() == [(n, OBJ) for n in names]
    free = fs.all_free_managed_temps()
    assert [n for n, _ in free] == sorted(names[1:]) and free[0][0] == T + "10"
    assert (plain, INT, False) in fs.temps_in_use()


def test_debug_comments(monkeypatch, writer, fs):
    monkeypatch.setattr(Pellorin, "debug_temp_code_comments", True)
    name = fs.allocate_temp(INT, False, reusable=False)
    fs.release_temp(name)
    assert writer.getvalue() == "/* %s allocated (int) - zombie */\n/* %s released  - zombie*/\n" % (name, name)


def test_debug_switch_changed_between_calls(monkeypatch, writer, fs):
    """The switch is read anew after every change to the module, also one made between two calls."""
    monkeypatch.setattr(Pellorin, "debug_temp_code_comments", False)
    a = fs.allocate_temp(INT, False)
    monkeypatch.setattr(Pellorin, "debug_temp_code_comments", True)
    fs.release_temp(a)
    monkeypatch.setattr(Pellorin, "debug_temp_code_comments", 0)
    b = fs.allocate_temp(INT, False)

    class Flips:  # truth is asked on every read, not kept
        calls = 0

        def __bool__(self):
            Flips.calls += 1
            return Flips.calls == 2

    monkeypatch.setattr(Pellorin, "debug_temp_code_comments", Flips())
    fs.release_temp(b)
    c = fs.allocate_temp(INT, False)
    assert writer.getvalue() == "/* %s released */\n/* %s allocated (int) */\n" % (a, c)


def test_declarations(writer, fs):
    names = [fs.allocate_temp(t, False, static=True) for t in (OBJ, VIEW, INT)]
    for n in names:
        fs.release_temp(n)
    fs.allocate_temp(INT, False, static=True)  # reused: declared once
    decl = writer.insertion_point()
    decl.put_temp_declarations(fs)
    assert decl.getvalue() == ("PyObject *%s = NULL;\n__Ovx_memviewslice %s = { 0, 0, { 0 }, { 0 }, { 0 } };\n"
                               "static int %s;\n" % tuple(names))


@pytest.mark.parametrize("used, prefix", [(True, ""), (False, "TARNIS_UNUSED ")])
def test_error_position_declarations(writer, fs, source, used, prefix):
    writer.error_goto((source, 1, 0), used)
    writer.put_temp_declarations(fs)
    assert writer.getvalue() == ("%sint __ovx_lineno = 0;\n%sconst char *__ovx_filename = NULL;\n"
                                 "%sint __ovx_clineno = 0;\n" % (prefix, prefix, prefix))


def test_validate_exit(fs):
    fs.validate_exit()
    names = [fs.allocate_temp(INT, False) for _ in range(10)] + [fs.allocate_temp(OBJ, True)]
    fs.release_temp(names[0])
    with pytest.raises(RuntimeError) as info:
        fs.validate_exit()
    left = sorted(names[1:])
    assert str(info.value) == "TEMPGUARD: Temps left over at end of 'f': " + ", ".join(
        "%s [%s]" % (n, "PyObject *" if n == names[-1] else "int") for n in left)
    for n in names[1:]:
        fs.release_temp(n)
    fs.validate_exit()


def test_exit_cfunc_scope(writer):
    writer.exit_cfunc_scope()
    writer.enter_cfunc_scope(Scope())
    name = writer.funcstate.allocate_temp(INT, False)
    with pytest.raises(RuntimeError, match="TEMPGUARD"):
        writer.exit_cfunc_scope()
    assert writer.funcstate is not None
    writer.funcstate.release_temp(name)
    writer.exit_cfunc_scope()
    assert writer.funcstate is None


class TestClosureTemps:
    class Klass:
        def __init__(self):
            self.declared = []

        def declare_var(self, **kw):
            self.declared.append(kw)

    def test_allocation_and_reset(self, fs):
        klass = self.Klass()
        fs.init_closure_temps(klass)
        c = fs.closure_temps
        assert [c.allocate_temp(t) for t in (INT, LONG, INT)] == [T + "0", T + "1", T + "2"]
        c.reset()
        assert [c.allocate_temp(INT), c.allocate_temp(INT), c.allocate_temp(INT)] == [T + "0", T + "2", T + "3"]
        assert [d["cname"] for d in klass.declared] == [T + "0", T + "1", T + "2", T + "3"]
        assert klass.declared[0] == dict(pos=None, name=T + "0", cname=T + "0", type=INT, is_cdef=True)
        assert c.allocate_carray(INT, ("p", 1, 0)) == "__ovx_cur_scope->__ovx_carray_0"
        assert klass.declared[-1]["pos"] == ("p", 1, 0) and c.temps_count == 4

    def test_failing_declaration_leaves_counter(self):
        class Failing:
            def declare_var(self, **kw):
                raise ValueError("no")

        c = Code.ClosureTempAllocator(Failing())
        with pytest.raises(ValueError):
            c.allocate_temp(INT)
        assert c.temps_count == 0 and c.temps_allocated == {INT: []}


class TestErrors:
    @pytest.mark.parametrize("name", ["nope", ("a", 1)])
    def test_release_unknown(self, fs, name):
        with pytest.raises(KeyError) as caught:
            fs.release_temp(name)
        assert caught.value.args == (name,)

    def test_names_taken_none(self, writer):
        fs = Code.FunctionState(writer, None)
        with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
            fs.allocate_temp(INT, False)

    def test_names_taken_type(self, writer):
        with pytest.raises(TypeError, match="Expected set, got list"):
            Code.FunctionState(writer, [])

    def test_stop_without_start(self, fs):
        with pytest.raises(IndexError):
            fs.stop_collecting_temps()

    def test_malformed_entries(self, writer, fs):
        fs.allocate_temp(INT, False)
        [allocated] = [o for o in gc.get_referents(fs) if type(o) is list and o and type(o[0]) is tuple]
        allocated.append(["x", INT, False, False])
        with pytest.raises(TypeError, match="Expected tuple, got list"):
            fs.temps_in_use()
        allocated[-1] = ("x", INT, False)
        with pytest.raises(ValueError, match="need more than 3 values to unpack"):
            fs.validate_exit()
        allocated[-1] = None
        with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
            writer.put_temp_declarations(fs)

    def test_type_attribute_errors_propagate(self, fs):
        class Broken:
            @property
            def is_cv_qualified(self):
                raise LookupError("broken type")

        with pytest.raises(LookupError):
            fs.allocate_temp(Broken(), False)

    def test_put_temp_declarations_needs_a_state(self, writer):
        with pytest.raises(TypeError, match="Argument 'func_context' has incorrect type"):
            writer.put_temp_declarations(None)

    def test_flags(self, fs):
        fs.can_trace = [1]
        assert fs.can_trace is True
        with pytest.raises(NotImplementedError, match="__del__"):
            del fs.needs_refnanny

    def test_cleared_state(self, fs):
        clear_fields(fs)
        for call in (lambda: fs.allocate_temp(INT, False), lambda: fs.release_temp("x"), fs.temps_in_use,
                     fs.all_free_managed_temps, fs.start_collecting_temps, fs.stop_collecting_temps,
                     fs.new_yield_label, lambda: fs.use_label("x"), fs.all_managed_temps):
            with pytest.raises((TypeError, AttributeError)):
                call()
        fs.validate_exit()
