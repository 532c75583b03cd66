"""Building the source scanner's lexicon: time and peak memory, with the identifier sets in three forms.

The lexicon is Jorvessa's Python grammar (Unicode identifiers) on Varnol's machines; every process that
scans source builds it once.  The identifier start and continuation sets are written

  ranges        as CharSets of code-point ranges (what make_lexicon uses),
  any           as Any() of a string holding every character of the set,
  alternatives  as Str() of every character: one alternative per character,

and all three must give the same machine.  Each form is built in a process of its own, which reports its
build time and its peak resident memory (ru_maxrss; the interpreter and the imports alone are shown as
"baseline"); the first scan's compiled table is built too ("+ first scan"), since a scanning process pays
for it as well.  Callgrind instruction counts of each build (less the baseline) are printed beside, as
wall times on a shared machine swing.  Run with ./dev bench lexicon.
"""

import argparse
import io
import json
import pathlib
import resource
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench"))
import instructions  # noqa: E402

FORMS = ("ranges", "any", "alternatives")
SAMPLE = "def f(x):\n    return f'{x:>10}' + rb'\\d' + ñame\n"


class Context:
    class options:
        pass

    future_directives = ()
    language_level = 3

    def intern_ustring(self, text):
        return text


class Scope:
    included_files = []


def build(form, scan):
    import Tarnis.Compiler
    import Tarnis.Varnol

    Tarnis.Compiler.__path__.append(str(ROOT / "tests" / "standins" / "Tarnis" / "Compiler"))
    Tarnis.Varnol.__path__.append(str(ROOT / "tests" / "standins" / "Tarnis" / "Varnol"))
    from Tarnis.Compiler import Jorvessa
    from Tarnis.Varnol.Skellarn import Any, Str

    letter, namechar = Jorvessa._identifier_classes()
    texts = ["".join(chr(c) for lo, hi in charset.ranges for c in range(lo, hi)) for charset in (letter, namechar)]

    def make_lexicon():
        sets = (letter, namechar)
        if form != "ranges":  # writing the grammar in that form is part of its cost
            make = Any if form == "any" else (lambda text: Str(*text))
            sets = map(make, texts)
        return Jorvessa.make_lexicon_with(*sets)

    Jorvessa.make_lexicon = make_lexicon  # before Scanning takes it
    from Tarnis.Compiler import Scanning

    if form == "none":
        return 0.0
    start = time.perf_counter()
    if scan:  # the scanner builds the lexicon, then compiles its table on the first token
        scanner = Scanning.OrvelScanner(io.StringIO(SAMPLE), Scanning.StringSourceDescriptor("x.py", SAMPLE),
                                        scope=Scope(), context=Context())
        while scanner.sy != "EOF":
            scanner.next()
    else:
        Jorvessa.make_lexicon()
    return time.perf_counter() - start


LIMIT_SECONDS, LIMIT_MB = 300, 4096  # a build beyond these is reported as not finished


def child(form, scan):
    """Runs one build in a new process; returns (seconds, peak resident MB), or None when it did not finish."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT_MB << 20, LIMIT_MB << 20))

    try:
        out = subprocess.run([sys.executable, __file__, "--only", form] + (["--scan"] if scan else []),
                             check=True, capture_output=True, text=True, timeout=LIMIT_SECONDS,
                             preexec_fn=limit).stdout
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return None
    result = json.loads(out.splitlines()[-1])
    return result["seconds"], result["peak_mb"]


def show(result):
    if result is None:
        return f"did not finish ({LIMIT_SECONDS} s, {LIMIT_MB} MB address space)"
    return f"{result[0]:6.2f} s, peak {result[1]:6.0f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--only", choices=FORMS + ("none",), help=argparse.SUPPRESS)
    parser.add_argument("--scan", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--no-callgrind", action="store_true")
    args = parser.parse_args()
    if args.only:
        seconds = build(args.only, args.scan)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        print(json.dumps({"seconds": seconds, "peak_mb": peak}))
        return 0

    _, base_mb = child("none", False)
    print(f"lexicon build (Jorvessa, Unicode identifiers); baseline process {base_mb:.0f} MB peak")
    finished = []
    for form in FORMS:
        built = child(form, False)
        print(f"  {form:13s} build {show(built)};  + first scan {show(child(form, True))}")
        if built is not None:
            finished.append(form)
    if args.no_callgrind or not instructions.available():
        print("callgrind: not run" if args.no_callgrind else "callgrind: valgrind is not installed")
        return 0
    counts = instructions.case_counts(pathlib.Path(__file__), finished)
    print("  build " + instructions.format_counts(counts, peer="ranges"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
