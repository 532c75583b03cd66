"""Rendering and compiling templates, errors included, keeps no memory per call."""

import warnings

from growth import assert_no_growth
from Tarnis.Quillet import _quillet as q

TEXT = ("{{def g(a, b=2)}}<{{a}}{{b}}>{{enddef}}{{for v in xs}}{{if v}}{{v|str}}{{else}}-{{endif}}"
        "{{endfor}}{{g(1)}}{{py:n = len(xs)}}{{n}}{{default m = 3}}{{m}}")
FAILING = ["{{missing}}", "{{1 +}}", "{{'\\d'}}", "{{for v in 3}}{{v}}{{endfor}}", "{{py:raise ValueError}}"]
BAD_TEXTS = ["{{if x}}", "{{endif}}", "{{x", "x}}"]


def _operation():
    q.Template(TEXT).substitute(xs=[0, 1, 2])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for text in FAILING:
            try:
                q.Template(text).substitute()
            except Exception:  # noqa: BLE001 - the errors are part of what is repeated
                pass
    for text in BAD_TEXTS:
        try:
            q.Template(text)
        except q.TemplateError:
            pass


def test_rendering_and_compiling_keep_nothing_per_call():
    assert_no_growth(_operation)
