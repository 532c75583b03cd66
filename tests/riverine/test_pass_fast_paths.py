"""The flow pass's direct calls against their forced slow paths, with seeded changes between and during the walk.

The pass runs its own bodies directly while nothing overrides them: the walk of a node's children
(`visitchildren`, which it inherits from VisitorTransform) and the calls of the record classes (`NameAssignment`,
`NameReference`, `ControlFlowState`) and of the block classes.  (The pass's own type is immutable, so its own
methods, `mark_assignment` and the handlers, cannot be replaced.)  Each case analyses the same random functions
twice with the same seeded schedule of changes, made between modules and while the pass reads a name's entry:
once making each change as a user would (an override that only delegates, set on the class that defines the
method), and once with a permanent delegating override that asks the schedule whether to record, so that every
call takes the slow path.  The two runs must agree on every flag, state and message, and on the trace of the
overrides' calls.
"""

import pathlib
import random
import subprocess
import sys

import pytest
from reference.flow_tree import Converter
from test_pass_model_agreement import DIRECTIVES, summary
from test_pass_oracle import RandomFunction

SEEDS = range(5)


def sources(seed):
    extra = (
        "def g(a, b, c):\n"
        "    x = a and b or c and not a\n"
        "    y, z = x, a\n"
        "    y += z\n"
        "    if a or b and c or x:\n"
        "        del y\n"
        "    return [w for w in (x, z) if w and y]\n"
    )
    return [RandomFunction(seed * 7 + i, with_try=i % 2 == 0).render(False) for i in range(3)] + [extra]


class Schedule:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.on = False

    def step(self, apply):
        if self.rng.random() < 0.25:
            self.on = not self.on
            apply(self.on)


def visitor_module():
    from Tarnis.Compiler import Visitor

    return Visitor


def hook_name_reads(R, schedule, apply):
    """Makes the schedule's changes while the pass reads a name's entry; returns what undoes the hook."""
    from Tarnis.Compiler import Sarkelin

    cls = Sarkelin.NameNode
    default = cls.__dict__["entry"]

    class Hooked:
        def __get__(self, node, owner=None):
            if node is None:
                return default
            schedule.step(apply)
            return node.__dict__.get("entry", default)

        def __set__(self, node, value):
            node.__dict__["entry"] = value

    cls.entry = Hooked()
    return lambda: setattr(cls, "entry", default)


def replaced_on_class(cls_of, name):
    """A method replaced on its class itself by a delegating function."""

    def setup(R, trace, schedule, forced_slow):
        cls = cls_of(R)
        original = cls.__dict__[name]

        def recording(self, *args, **kwargs):
            trace.append((name, len(args), tuple(sorted(kwargs))))
            return original(self, *args, **kwargs)

        def permanent(self, *args, **kwargs):
            return (recording if schedule.on else original)(self, *args, **kwargs)

        def apply(on):
            if not forced_slow:
                setattr(cls, name, recording if on else original)

        unhook = hook_name_reads(R, schedule, apply)
        if forced_slow:
            setattr(cls, name, permanent)

        def restore():
            unhook()
            setattr(cls, name, original)

        return restore, apply

    return setup


CASES = {
    "VisitorTransform.visitchildren": replaced_on_class(lambda R: visitor_module().VisitorTransform, "visitchildren"),
    "NameAssignment.__init__": replaced_on_class(lambda R: R.NameAssignment, "__init__"),
    "NameReference.__init__": replaced_on_class(lambda R: R.NameReference, "__init__"),
    "ControlFlowState.__init__": replaced_on_class(lambda R: R.ControlFlowState, "__init__"),
    "ControlBlock.__init__": replaced_on_class(lambda R: R.ControlBlock, "__init__"),
}


def analyse(R, case, seed, forced_slow):
    from Tarnis.Compiler import Vostrane

    trace = []
    schedule = Schedule(seed)
    restore, apply = case(R, trace, schedule, forced_slow)
    try:
        modules = [Converter(text, f"f{i}.py").module(DIRECTIVES) for i, text in enumerate(sources(seed))]
        Vostrane.issued.clear()
        for module in modules:
            R.ControlFlowAnalysis(None)(module)
            trace.append("between modules")
            schedule.step(apply)
        reports = list(Vostrane.issued)
        Vostrane.issued.clear()
        return summary(modules), reports, trace
    finally:
        restore()


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("case", CASES.values(), ids=CASES)
def test_pass_takes_overrides_as_its_slow_path_does(R, case, seed):
    fast = analyse(R, case, seed, forced_slow=False)
    slow = analyse(R, case, seed, forced_slow=True)
    assert fast[2] == slow[2]
    assert fast[:2] == slow[:2]


@pytest.mark.parametrize("case", CASES.values(), ids=CASES)
def test_each_case_reaches_its_override(R, case):
    """The schedules do switch the overrides on where they are called (else the comparison above proves nothing)."""
    assert any(isinstance(step, tuple) for seed in SEEDS for step in analyse(R, case, seed, forced_slow=True)[2])


def test_flow_pass_without_the_shared_walk(tmp_path):
    """Without the walk Visitor leaves for it, the pass calls the table's slot and gets the same results."""
    here = pathlib.Path(__file__).parent
    code = (
        "import sys\n"
        f"sys.path[:0] = [{str(here.parent)!r}]\n"
        "import conftest  # noqa: F401  (the outer compiler's stand-ins)\n"
        f"sys.path.append({str(here)!r})\n"
        "from Tarnis.Compiler import Visitor  # noqa: F401\n"
        "import tarnis_runtime\n"
        "if sys.argv[1] == 'without':\n"
        "    names = [n for n in vars(tarnis_runtime) if 'visit_children_dropping' in n]\n"
        "    assert names, sorted(vars(tarnis_runtime))\n"
        "    for n in names:\n"
        "        delattr(tarnis_runtime, n)\n"
        "from Tarnis.Compiler import Riverine, Vostrane\n"
        "from reference.flow_tree import Converter\n"
        "from test_pass_model_agreement import DIRECTIVES, summary\n"
        "from test_pass_oracle import RandomFunction\n"
        "modules = [Converter(RandomFunction(s, with_try=True).render(False), 'f.py').module(DIRECTIVES)"
        " for s in range(20)]\n"
        "for m in modules:\n"
        "    Riverine.ControlFlowAnalysis(None)(m)\n"
        "print(repr((summary(modules), Vostrane.issued)))\n"
    )
    runs = [subprocess.run([sys.executable, "-c", code, kind], capture_output=True, text=True, cwd=tmp_path)
            for kind in ("with", "without")]
    for r in runs:
        assert r.returncode == 0, r.stderr
    assert runs[0].stdout == runs[1].stdout and len(runs[0].stdout) > 1000
