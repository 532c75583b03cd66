"""Argument binding of compiled functions against plain functions of the same signature: every
call binds the same values or fails with the same error, whatever path the binding takes."""

import inspect
import re

import pytest

import _probe_a as probe

SIGNATURES = [
    "f()",
    "f(a)",
    "f(a, b=2, c=3)",
    "f(a, /, b, c=3)",
    "f(a, b, /, c=3, *, d, e=5)",
    "f(a, *, k=1, j=2)",
    "f(*, k, j=2)",
    "f(a, b=2, *rest, k, j=2)",
    "f(a, b=2, *, k=1, **kw)",
    "f(a, /, *rest, **kw)",
    "f(self, type, manage_ref, static=False, reusable=True)",
    "f(cls, name, from_file, *, cache=None)",
    "f(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12=12, *, k0=0, k1, k2=2, k3=3, k4=4, k5=5, k6=6, k7=7)",
]

CALLS = [
    "()",
    "(1)",
    "(1, 2)",
    "(1, 2, 3)",
    "(1, 2, 3, 4, 5)",
    "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)",
    "(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, k1=1)",
    "(1, c=3)",
    "(1, static=True)",
    "(1, 2, 3, reusable=False, static=True)",
    "(1, 2, 3, cache={})",
    "(a=1)",
    "(a=1, b=2)",
    "(a=1, b=2, c=3, d=4)",
    "(1, a=1)",
    "(1, 2, b=3)",
    "(1, 2, 3, 4, a=5)",
    "(1, k=3)",
    "(k=3)",
    "(1, j=3, k=4)",
    "(1, 2, 3, k=3)",
    "(1, 2, 3, 4, k=3, j=4)",
    "(1, d=4)",
    "(1, 2, d=4)",
    "(1, bogus=2)",
    "(1, 2, 3, 4, 5, bogus=2)",
    "(1, zzz=2, a=3)",
    "(1, 2, zzz=2, a=3, b=4)",
    "(1, rest=2, kw=3)",
    "(**{'a': 1, 'b': 2})",
]


def plain(signature):
    params = re.findall(r"\*{0,2}(\w+)(?:=[^,)]*)?(?=[,)])", signature[1:])
    namespace = {}
    exec(f"def {signature}:\n    return ({''.join(name + ', ' for name in params)})", namespace)
    return namespace["f"]


def outcome(function, call):
    """The values bound, or the error's type and message.  The interpreter adds a spelling
    suggestion to an unexpected keyword's message; compiled functions do not."""
    try:
        return eval("f" + call, {"f": function})
    except TypeError as error:
        return TypeError, re.sub(r"\. Did you mean '\w+'\?$", "", str(error))


@pytest.fixture(scope="module")
def pairs():
    return {signature: (probe.binding_probe(signature), plain(signature)) for signature in SIGNATURES}


@pytest.mark.parametrize("signature", SIGNATURES)
def test_every_call_binds_as_a_plain_function(pairs, signature):
    compiled, reference = pairs[signature]
    for call in CALLS:
        assert outcome(compiled, call) == outcome(reference, call), call


# Rebinding the defaults after the function was made: a shorter, a longer and no tuple, and
# keyword defaults replaced or removed.
CHANGES = [
    ("__defaults__", (20,)),
    ("__defaults__", (10, 20, 30, 40)),
    ("__defaults__", None),
    ("__kwdefaults__", {"k": 10}),
    ("__kwdefaults__", {"j": 10, "e": 50, "cache": 0, "static": 1}),
    ("__kwdefaults__", None),
]


@pytest.mark.parametrize("attribute, value", CHANGES)
@pytest.mark.parametrize("signature", [s for s in SIGNATURES if "=" in s])
def test_rebound_defaults_bind_as_in_a_plain_function(signature, attribute, value):
    compiled, reference = probe.binding_probe(signature), plain(signature)
    for f in (compiled, reference):
        setattr(f, attribute, value)
    # With more defaults than positional parameters the interpreter's count message names a
    # negative lowest count; compiled functions count from 0.
    positional = [p for p in inspect.signature(reference).parameters.values() if p.kind <= p.POSITIONAL_OR_KEYWORD]
    overlong = attribute == "__defaults__" and value and len(value) > len(positional)
    for call in CALLS:
        ours, theirs = outcome(compiled, call), outcome(reference, call)
        if overlong and theirs[0] is TypeError:
            message = re.sub(r"from -\d+ to", "from 0 to", theirs[1])
            theirs = (TypeError, message.replace("takes from 0 to 0 positional", "takes 0 positional"))
        assert ours == theirs, call


@pytest.mark.parametrize("signature", ["f(alpha, *, beta=2)", "f(alpha, beta=2)"])
def test_keywords_equal_to_but_not_the_interned_names(signature):
    compiled, reference = probe.binding_probe(signature), plain(signature)
    alpha, beta = "".join(["al", "pha"]), "".join(["be", "ta"])
    kwargs = {alpha: 1, beta: 3}
    assert compiled(**kwargs) == reference(**kwargs) == (1, 3)
    with pytest.raises(TypeError) as info:
        compiled(1, **{alpha: 2})
    assert str(info.value) == "f() got multiple values for argument 'alpha'"
