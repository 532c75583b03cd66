#!/usr/bin/env python3
"""Quillet: parse time of a 1 MB template and render time of an N x M table, against Jinja2 and Mako.

The table template uses an if/elif chain, a filter and a template-function call per row; the
peers get equivalent templates and the same data.  string.Template is the floor for plain
substitution.  Ratios above 1 mean Quillet is slower.  `_eval` keeps the compiled code of each
expression text, so a rendering compiles only texts it has not seen, and finds a text that is one
plain name where eval's name look-up would (eval itself runs for anything else); the share of
render time spent in `_eval` is printed too (through an override, which takes the by-name calls), and the instructions callgrind counts for one table rendering
of Quillet and of Jinja2 (set-up subtracted), since timings on a shared machine swing.
"""
import string
import sys
import time

import instructions

import jinja2
import mako.template

from Tarnis.Quillet import Template


def best(f, repeat=5):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def shown(seconds):
    return f"{seconds * 1e3:9.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:9.2f} us"


def report(what, ours, peer, peer_name, rows=None):
    extra = f"   {rows / ours:10.0f} rows/s" if rows else ""
    print(f"{what:34} ours {shown(ours)}   {peer_name:15} {shown(peer)}   ratio {ours / peer:6.2f}{extra}")


# --- parsing a large template -----------------------------------------------------------

def large_templates(size=1_000_000):
    unit_q = "row {{value}} and {{if flag}}yes{{else}}no{{endif}} text\n"
    unit_j = "row {{value}} and {% if flag %}yes{% else %}no{% endif %} text\n"
    unit_m = "row ${value} and \n% if flag:\nyes\n% else:\nno\n% endif\n text\n"
    n = size // len(unit_q)
    return unit_q * n, unit_j * n, unit_m * n, n * 4


def bench_parse():
    text_q, text_j, text_m, chunks = large_templates()
    env = jinja2.Environment()
    ours = best(lambda: Template(text_q), repeat=3)
    print(f"parse {len(text_q) / 1e6:.1f} MB, {chunks} chunks")
    report("construction (parse) vs Jinja2", ours, best(lambda: env.from_string(text_j), repeat=3), "jinja2")
    report("construction (parse) vs Mako", ours, best(lambda: mako.template.Template(text_m), repeat=3), "mako")


# --- rendering a table ----------------------------------------------------------------------

QUILLET_TABLE = """{{def cell(v, width=6)}}[{{v}}:{{width}}]{{enddef}}
{{for row in rows}}
{{if row[0] % 3 == 0}}<b>{{elif row[0] % 3 == 1}}<i>{{else}}<u>{{endif}}
{{for v in row}}{{v | shout}} {{endfor}}{{cell(row[0], width=4)}}
{{endfor}}
"""

JINJA_TABLE = """{% macro cell(v, width=6) %}[{{v}}:{{width}}]{% endmacro %}
{% for row in rows %}
{% if row[0] % 3 == 0 %}<b>{% elif row[0] % 3 == 1 %}<i>{% else %}<u>{% endif %}
{% for v in row %}{{v | shout}} {% endfor %}{{cell(row[0], width=4)}}
{% endfor %}
"""

MAKO_TABLE = """<%def name="cell(v, width=6)">[${v}:${width}]</%def>
% for row in rows:
% if row[0] % 3 == 0:
<b>
% elif row[0] % 3 == 1:
<i>
% else:
<u>
% endif
% for v in row:
${shout(v)} \\
% endfor
${cell(row[0], width=4)}
% endfor
"""


def shout(v):
    return str(v).upper()


class TimedEval(Template):
    eval_time = 0.0

    def _eval(self, code, ns, pos):
        t0 = time.perf_counter()
        try:
            return Template._eval(self, code, ns, pos)
        finally:
            TimedEval.eval_time += time.perf_counter() - t0


def bench_table(n_rows=2000, n_cols=8):
    rows = [[r * n_cols + c for c in range(n_cols)] for r in range(n_rows)]
    t0 = time.perf_counter()
    ours_t = Template(QUILLET_TABLE)
    build_q = time.perf_counter() - t0
    env = jinja2.Environment()
    env.filters["shout"] = shout
    t0 = time.perf_counter()
    jinja_t = env.from_string(JINJA_TABLE)
    build_j = time.perf_counter() - t0
    t0 = time.perf_counter()
    mako_t = mako.template.Template(MAKO_TABLE)
    build_m = time.perf_counter() - t0
    print(f"table {n_rows} x {n_cols}: construction ours {build_q * 1e3:.2f} ms, "
          f"jinja2 {build_j * 1e3:.2f} ms, mako {build_m * 1e3:.2f} ms")
    ours = best(lambda: ours_t.substitute(rows=rows, shout=shout), repeat=3)
    report("table render vs Jinja2", ours, best(lambda: jinja_t.render(rows=rows)), "jinja2", n_rows)
    report("table render vs Mako", ours, best(lambda: mako_t.render(rows=rows, shout=shout)), "mako", n_rows)
    timed = TimedEval(QUILLET_TABLE)
    TimedEval.eval_time = 0.0
    t0 = time.perf_counter()
    timed.substitute(rows=rows, shout=shout)
    total = time.perf_counter() - t0
    print(f"{'share of render time in eval':34} {100 * TimedEval.eval_time / total:5.1f} % "
          f"(measured through a timing _eval override)")


def bench_plain_substitution(n=20000):
    ours_t = Template("Hello {{name}}, you are {{age}} years old.")
    peer_t = string.Template("Hello $name, you are $age years old.")
    ours = best(lambda: [ours_t.substitute(name="Ann", age=7) for _ in range(n)], repeat=3) / n
    peer = best(lambda: [peer_t.substitute(name="Ann", age=7) for _ in range(n)], repeat=3) / n
    report("plain substitution (per call)", ours, peer, "string.Template")


def render_once(which, n_rows=2000, n_cols=8):
    """One table rendering by `which` (or none: the set-up alone), for the instruction counts."""
    rows = [[r * n_cols + c for c in range(n_cols)] for r in range(n_rows)]
    ours_t = Template(QUILLET_TABLE)
    env = jinja2.Environment()
    env.filters["shout"] = shout
    jinja_t = env.from_string(JINJA_TABLE)
    if which == "quillet":
        ours_t.substitute(rows=rows, shout=shout)
    elif which == "jinja2":
        jinja_t.render(rows=rows)


def print_instruction_counts():
    if not instructions.available():
        print("callgrind: valgrind is not installed")
        return
    counts = instructions.case_counts(__file__, ("quillet", "jinja2"))
    print("table render " + instructions.format_counts(counts, peer="jinja2"))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--only":
        render_once(sys.argv[2])
        sys.exit(0)
    bench_parse()
    bench_table()
    bench_plain_substitution()
    print_instruction_counts()
