"""Generated templates against a plain-Python rendering of the same program, and steady memory."""

import gc
import tracemalloc

from hypothesis import given, settings, strategies as st

from Tarnis.Quillet import _quillet as q

BASE = {"x": 3, "y": 0, "s": "ab", "items": [1, 2, 3], "up": str.upper, "rev": lambda v: v[::-1]}
EXPRESSIONS = ["x", "y", "x + 1", "s", "s * 2", "items", "len(items)", "x > 1", "y or 'z'", "None"]
CONDITIONS = ["x > 1", "y", "s == 'ab'", "not items", "x - 3"]
ITERABLES = ["items", "s", "range(x)", "[]"]
FILTERS = [[], ["str", "up"], ["str", "rev"], ["repr"], ["str", "up", "rev"]]


class Continue(Exception):
    pass


class Break(Exception):
    pass


def text():
    return st.text(alphabet="abc.-", min_size=1, max_size=4).map(lambda t: ("text", t))


def expr():
    return st.tuples(st.sampled_from(EXPRESSIONS), st.sampled_from(FILTERS)).map(lambda p: ("expr",) + p)


def blocks(children, in_loop):
    options = [
        st.tuples(st.lists(st.tuples(st.sampled_from(CONDITIONS), children), min_size=1, max_size=3),
                  st.one_of(st.none(), children)).map(lambda p: ("if",) + p),
        st.tuples(st.sampled_from(ITERABLES), children).map(lambda p: ("for",) + p),
        st.sampled_from(EXPRESSIONS).map(lambda e: ("default", e)),
    ]
    if in_loop:
        options.append(st.tuples(st.sampled_from(["i == 1", "i == 'b'", "True", "i"]),
                                 st.sampled_from(["continue", "break"])).map(lambda p: ("jump",) + p))
    return st.one_of(*options)


def bodies(depth, in_loop):
    leaves = st.one_of(text(), expr(), st.just(("use_i",)) if in_loop else text())
    if depth == 0:
        return st.lists(leaves, max_size=3)
    inner_plain = st.deferred(lambda: bodies(depth - 1, in_loop))
    inner_loop = st.deferred(lambda: bodies(depth - 1, True))
    node = st.one_of(leaves, leaves, blocks(inner_plain, in_loop).filter(lambda n: n[0] != "for"),
                     st.tuples(st.sampled_from(ITERABLES), inner_loop).map(lambda p: ("for",) + p))
    return st.lists(node, max_size=4)


CALLS = [("f(1)", (1,), {}), ("f(a=2, b='q')", (), {"a": 2, "b": "q"}), ("f(3, 'r')", (3, "r"), {}),
         ("f(b=4, a=5)", (), {"a": 5, "b": 4})]


@st.composite
def programs(draw):
    body = draw(bodies(2, False))
    calls = draw(st.lists(st.sampled_from(CALLS), max_size=3))
    return body, calls


# --- the same program as template text and as plain Python ------------------------------

def to_template(nodes):
    out = []
    for node in nodes:
        kind = node[0]
        if kind == "text":
            out.append(node[1])
        elif kind == "expr":
            out.append("{{" + " | ".join([node[1]] + node[2]) + "}}")
        elif kind == "use_i":
            out.append("{{i}}")
        elif kind == "if":
            (first, *rest), otherwise = node[1], node[2]
            out.append("{{if %s}}%s" % (first[0], to_template(first[1])))
            for cond, body in rest:
                out.append("{{elif %s}}%s" % (cond, to_template(body)))
            if otherwise is not None:
                out.append("{{else}}" + to_template(otherwise))
            out.append("{{endif}}")
        elif kind == "for":
            out.append("{{for i in %s}}%s{{endfor}}" % (node[1], to_template(node[2])))
        elif kind == "default":
            out.append("{{default d = %s}}{{d}}" % node[1])
        elif kind == "jump":
            out.append("{{if %s}}{{%s}}{{endif}}" % (node[1], node[2]))
    return "".join(out)


def show(value):
    return "" if value is None else str(value)


def run(nodes, ns, out):
    """Renders into out; pieces rendered before a continue, a break or an error stay there."""
    for node in nodes:
        kind = node[0]
        if kind == "text":
            out.append(node[1])
        elif kind == "expr":
            value = eval(node[1], {}, ns)
            for name in node[2]:
                value = eval(name, {}, ns)(value)
            out.append(show(value))
        elif kind == "use_i":
            out.append(show(ns["i"]))
        elif kind == "if":
            branches = node[1] + ([("True", node[2])] if node[2] is not None else [])
            for cond, body in branches:
                if eval(cond, {}, ns):
                    run(body, ns, out)
                    break
        elif kind == "for":
            for ns["i"] in eval(node[1], {}, ns):
                try:
                    run(node[2], ns, out)
                except Continue:
                    continue
                except Break:
                    break
        elif kind == "default":
            if "d" not in ns:
                ns["d"] = eval(node[1], {}, ns)
            out.append(show(ns["d"]))
        elif kind == "jump":
            if eval(node[1], {}, ns):
                raise Continue() if node[2] == "continue" else Break()


def python_program(body, calls):
    """What the template renders, computed directly: a function f(a, b=x) and then the body."""
    ns = dict(BASE)

    def f(a, b=None):
        return "%s-%s;" % (a, ns["x"] if b is None else b)

    out = [f(*args, **kw) for _, args, kw in calls]
    run(body, ns, out)
    return "".join(out)


@settings(max_examples=150, deadline=None)
@given(programs())
def test_rendering_matches_python(program):
    body, calls = program
    text = "{{def f(a, b=x)}}{{a}}-{{b}};{{enddef}}" + "".join("{{%s}}" % c[0] for c in calls) + to_template(body)
    assert q.Template(text).substitute(dict(BASE)) == python_program(body, calls)


def test_memory_stays_steady_over_many_renderings():
    t = q.Template("{{def row(v, w=2)}}<{{v | str}}{{w}}>{{enddef}}"
                   "{{for i, v in enumerate(items)}}{{if i % 2}}{{row(v)}}{{elif v}}{{row(w=3, v=v)}}"
                   "{{else}}-{{endif}}{{endfor}}{{default d = x}}{{py:z = [x] * 3}}{{z}}")

    def render_many(n):
        for _ in range(n):
            t.substitute(items=list(range(6)), x="x", enumerate=enumerate)

    render_many(200)
    gc.collect()
    tracemalloc.start()
    try:
        render_many(1000)
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        render_many(10_000)
        gc.collect()
        second, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert second - first < 64 * 1024, (first, second)
