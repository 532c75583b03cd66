"""Interpreter-lock statements: the three pairs, their support code and the subinterpreter warning."""

import pytest

from Tarnis.Compiler import Vostrane

WARNING = "Acquiring the GIL is currently very unlikely to work correctly with subinterpreters."


def utilities(w):
    return [a[0].name for n, a in w.globalstate.requests if n == "use_utility_code"]


@pytest.fixture
def warnings(monkeypatch):
    issued = []
    monkeypatch.setattr(Vostrane, "warning", lambda pos, message, level=0: issued.append((pos, message, level)))
    return issued


@pytest.mark.parametrize("fast, utility", [(True, "FastGil"), (0, "NoFastGil")])
@pytest.mark.parametrize("call, text, extra", [
    (lambda w: w.put_ensure_gil(), "PyGILState_STATE __ovx_gilstate_save = __Ovx_PyGILState_Ensure();\n",
     ["ForceInitThreads"]),
    (lambda w: w.put_ensure_gil(False), "__ovx_gilstate_save = __Ovx_PyGILState_Ensure();\n", ["ForceInitThreads"]),
    (lambda w: w.put_ensure_gil(True, "st"), "st = __Ovx_PyGILState_Ensure();\n", ["ForceInitThreads"]),
    (lambda w: w.put_release_ensured_gil(""), "__Ovx_PyGILState_Release(__ovx_gilstate_save);\n", []),
    (lambda w: w.put_release_ensured_gil("st"), "__Ovx_PyGILState_Release(st);\n", []),
    (lambda w: w.put_release_gil(unknown_gil_state=False),
     "PyThreadState * _save;\n_save = PyEval_SaveThread();\n__Ovx_FastGIL_Remember();\n", []),
    (lambda w: w.put_release_gil("ts"), "__Ovx_UnknownThreadState _save;\n_save = __Ovx_SaveUnknownThread();\n"
     "ts = _save;\n__Ovx_FastGIL_Remember();\n", ["ReleaseUnknownGil"]),
    (lambda w: w.put_acquire_gil("ts", False), "__Ovx_FastGIL_Forget();\n_save = ts;\nPyEval_RestoreThread(_save);\n",
     []),
    (lambda w: w.put_acquire_gil(), "__Ovx_FastGIL_Forget();\n__Ovx_RestoreUnknownThread(_save);\n",
     ["ReleaseUnknownGil"]),
])
def test_lock_pairs(writer, warnings, fast, utility, call, text, extra):
    writer.globalstate.directives["fast_gil"] = fast
    call(writer)
    assert writer.getvalue() == text
    assert sorted(utilities(writer)) == sorted(extra + [utility])
    assert warnings == []


def test_ensure_gil_order_of_registration(writer):
    writer.put_ensure_gil()
    assert utilities(writer) == ["ForceInitThreads", "NoFastGil"]


def test_fast_gil_switch_between_calls(writer):
    writer.use_fast_gil_utility_code()
    writer.globalstate.directives["fast_gil"] = True
    writer.use_fast_gil_utility_code()
    assert utilities(writer) == ["NoFastGil", "FastGil"] and writer.getvalue() == ""


@pytest.mark.parametrize("value", [None, "yes", ""])
def test_subinterpreter_warning(writer, warnings, source, value):
    writer.globalstate.directives["subinterpreters_compatible"] = value
    writer.mark_pos((source, 3, 1))
    writer.putln("marked;")
    writer.put_ensure_gil()
    writer.put_ensure_gil(variable="s")
    assert [(pos[1:], message, level) for pos, message, level in warnings] == [((3, 1), WARNING, 2)] * 2
    assert warnings[0][0][0] is source
    assert writer.getvalue().count("__Ovx_PyGILState_Ensure();") == 2


def test_declare_and_freethreading(writer):
    writer.declare_gilstate()
    writer.put_acquire_freethreading_lock()
    writer.put_release_freethreading_lock()
    assert writer.getvalue() == ("PyGILState_STATE __ovx_gilstate_save;\n"
                                 "#if TARNIS_COMPILING_IN_CPYTHON_FREETHREADING\n"
                                 "PyMutex_Lock(&__ovx_parallel_freethreading_mutex);\n#endif\n"
                                 "#if TARNIS_COMPILING_IN_CPYTHON_FREETHREADING\n"
                                 "PyMutex_Unlock(&__ovx_parallel_freethreading_mutex);\n#endif\n")
    assert utilities(writer) == []


class TestErrors:
    @pytest.mark.parametrize("call", [lambda w: w.put_ensure_gil(), lambda w: w.put_release_gil(),
                                      lambda w: w.put_acquire_gil(), lambda w: w.put_release_ensured_gil()])
    def test_missing_directives(self, writer, call):
        writer.globalstate.directives = {}
        with pytest.raises(KeyError):
            call(writer)
        assert writer.getvalue() == "" and utilities(writer) == []

    def test_warning_that_raises_stops(self, writer, monkeypatch):
        writer.globalstate.directives["subinterpreters_compatible"] = None

        def fail(*args):
            raise RuntimeError("stop")
        monkeypatch.setattr(Vostrane, "warning", fail)
        with pytest.raises(RuntimeError):
            writer.put_ensure_gil()
        assert writer.getvalue() == ""
