"""Template._eval against the builtin eval, for a process of its own (it installs an audit hook,
which cannot be removed again): seeded expression texts under seeded namespaces, warnings filters
and audit hooks, the same texts met again under other states (the compiled-expression cache), and
changes made during an evaluation (an audit hook, a key's __eq__).

    main(seed, steps) raises AssertionError at the first difference and prints the steps compared.
"""

import builtins
import random
import sys
import types
import warnings

from Tarnis.Quillet import _quillet as q

TEXTS = [
    "x", "  x", "x\t", "y", "len", "probe_builtin", "missing", "x + 1", "'\\d'", "b'\\d' + b''", "1 is 1",
    "x if x else y", "(1, 2)(3)", "1 +", "None", "__debug__", "[v for v in y]", "x\x00", "abs(-3)",
]
ACTIONS = ["ignore", "error", "always", "default"]
PROBE = "probe_builtin"

# What the audit hook does while a case runs: rebind x in ns on every "exec" event, and count them.
HOOK = {"ns": None, "events": 0}


def _hook(event, args):
    if event != "exec":
        return
    HOOK["events"] += 1
    if HOOK["ns"] is not None:
        HOOK["ns"]["x"] = f"hooked {HOOK['events']}"


class Sneaky(str):
    """A key equal to "x" whose comparison changes the namespace it is looked up in."""

    ns = None

    __hash__ = str.__hash__

    def __eq__(self, other):
        if Sneaky.ns is not None:
            Sneaky.ns["y"] = "changed during the look-up"
        return str.__eq__(self, other)


def make_state(seed):
    rng = random.Random(seed)
    ns = {}
    for name in ("x", "y"):
        if rng.random() < 0.6:
            ns[name] = rng.choice([0, 1, "s", [1, 2], None])
    if rng.random() < 0.1:
        ns[Sneaky("x")] = "sneaky"
    globals_ = {"start_braces": "{{", "end_braces": "}}"}
    if rng.random() < 0.5:
        globals_["x"] = "global x"
    if rng.random() < 0.3:
        globals_["len"] = "global len"
    kind = rng.random()
    if kind < 0.2:
        globals_["__builtins__"] = {"len": "own len", PROBE: "own probe", "abs": abs}
    elif kind < 0.35:
        module = types.ModuleType("fake_builtins")
        module.len = "module len"
        globals_["__builtins__"] = module
    elif kind < 0.45:
        globals_["__builtins__"] = vars(builtins)
    return {
        "ns": ns, "globals": globals_, "probe": rng.random() < 0.5, "action": rng.choice(ACTIONS),
        "hook": rng.random() < 0.3, "sneaky": rng.random() < 0.5,
    }


def _message(error):
    return error.args[0] if error.args else str(error)


def model_eval(text, globals_, ns):
    """The evaluation as the interpreter's eval gives it, with _eval's rewrite of syntax errors."""
    try:
        return eval(text, globals_, ns)
    except SyntaxError:
        raise SyntaxError(f"invalid syntax in expression: {text}") from None


def outcome(evaluate, state, text, repeats):
    if state["probe"]:
        setattr(builtins, PROBE, "builtin probe")
    elif hasattr(builtins, PROBE):
        delattr(builtins, PROBE)
    HOOK["ns"] = state["ns"] if state["hook"] else None
    HOOK["events"] = 0
    Sneaky.ns = state["ns"] if state["sneaky"] else None
    results = []
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(state["action"])
            for _ in range(repeats):
                try:
                    results.append(("value", repr(evaluate(text, state["globals"], state["ns"]))))
                except Exception as e:  # noqa: BLE001 - the outcome compared
                    results.append(("error", type(e).__name__, _message(e)))
    finally:
        HOOK["ns"] = None
        Sneaky.ns = None
    seen = [(w.category.__name__, str(w.message)) for w in caught]
    names = sorted((str(k), repr(v)) for k, v in state["ns"].items())
    return results, seen, HOOK["events"], names, "__builtins__" in state["globals"]


def main(seed, steps):
    sys.addaudithook(_hook)
    rng = random.Random(seed)
    template = q.Template("")
    suffix = " at line 3 column 4"

    def ours(text, globals_, ns):
        template.default_namespace = globals_
        return template._eval(text, ns, (3, 4))

    def model(text, globals_, ns):
        try:
            return model_eval(text, globals_, ns)
        except Exception as e:
            e.args = (_message(e) + suffix,)
            raise

    for step in range(steps):
        text = rng.choice(TEXTS)
        state_seed = rng.random()
        repeats = rng.choice([1, 2])
        got = outcome(ours, make_state(state_seed), text, repeats)
        expected = outcome(model, make_state(state_seed), text, repeats)
        assert got == expected, f"step {step}, text {text!r}, state {make_state(state_seed)}:\n{got}\n{expected}"
    print(steps)
