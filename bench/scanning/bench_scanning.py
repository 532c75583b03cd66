"""Source scanner throughput over the standard library: OrvelScanner against tokenize and Pygments.

Scans every standard-library .py file that all three accept (the scanner refuses indentation mixing tabs
and spaces) with OrvelScanner.next, tokenize.generate_tokens and Pygments' PythonLexer, in one run, and
prints tokens/s, MB/s and the ratios.  Also times the lexicon build and the cost of OrvelScanner's layer
(keywords, interning, recording) over the bare Scanner.read loop on the same scanner and lexicon.

Wall times on a shared machine swing, so the instructions of OrvelScanner and tokenize (--counted) over
an evenly spread part of the same files (--callgrind-mb) are also counted under callgrind, instrumented
only while the scanner runs: neither the lexicon build nor the first compilation of its machine tables
(done on a small text beforehand) is counted.
Run with ./dev bench scanning.
"""

import argparse
import io
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time
import tokenize

ROOT = pathlib.Path(__file__).resolve().parents[2]
import Tarnis.Compiler  # noqa: E402
import Tarnis.Varnol  # noqa: E402

Tarnis.Compiler.__path__.append(str(ROOT / "tests" / "standins" / "Tarnis" / "Compiler"))
Tarnis.Varnol.__path__.append(str(ROOT / "tests" / "standins" / "Tarnis" / "Varnol"))

from pygments.lexers import PythonLexer  # noqa: E402

from Tarnis.Compiler import Jorvessa, Krevasol, Scanning, Vostrane  # noqa: E402
from Tarnis.Varnol import Scanners  # noqa: E402


class Context:
    class options:
        pass

    future_directives = {Krevasol.print_function}
    language_level = 3

    def __init__(self):
        self.interned = {}

    def intern_ustring(self, text):
        return self.interned.setdefault(text, text)


class Scope:
    included_files = []


def new_scanner(text, context):
    descriptor = Scanning.StringSourceDescriptor("bench.py", text)
    descriptor._file_type = "py"
    return Scanning.OrvelScanner(io.StringIO(text), descriptor, scope=Scope(), context=context)


def orvel_tokens(texts):
    context, count = Context(), 0
    for text in texts:
        scanner = new_scanner(text, context)
        next_token = scanner.next
        count += 1  # the first token, current after construction
        while scanner.sy != "EOF":
            next_token()
            count += 1
    return count


def bare_read_tokens(texts):
    context, count = Context(), 0
    read = Scanners.Scanner.read
    for text in texts:
        scanner = new_scanner(text, context)  # its first token is current already
        count += 1
        if scanner.sy == "EOF":
            continue
        while read(scanner)[0] != "EOF":
            count += 1
        count += 1
    return count


def tokenize_tokens(texts):
    return sum(sum(1 for _ in tokenize.generate_tokens(io.StringIO(text).readline)) for text in texts)


def pygments_tokens(texts):
    lexer = PythonLexer()
    return sum(sum(1 for _ in lexer.get_tokens(text)) for text in texts)


def accepted_sources(limit):
    """(path, text) of every standard-library file that all three scanners accept."""
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    sources = []
    for path in sorted(stdlib.rglob("*.py")):
        if "site-packages" in path.parts or "dist-packages" in path.parts:
            continue
        try:
            with tokenize.open(path) as f:
                text = f.read()
            list(tokenize.generate_tokens(io.StringIO(text).readline))
            scanner = new_scanner(text, Context())
            while scanner.sy != "EOF":
                scanner.next()
        except (SyntaxError, UnicodeDecodeError, tokenize.TokenError, Vostrane.CompileError):
            continue
        sources.append((path, text))
        if limit and len(sources) >= limit:
            break
    return sources


def timed(f, texts, repeat):
    best, count = float("inf"), 0
    for _ in range(repeat):
        start = time.perf_counter()
        count = f(texts)
        best = min(best, time.perf_counter() - start)
    return count, best


SCANNERS = {"orvel": orvel_tokens, "bare": bare_read_tokens, "tokenize": tokenize_tokens,
            "pygments": pygments_tokens}


def read_listed(files):
    with open(files, encoding="utf-8") as f:
        paths = f.read().splitlines()
    texts = []
    for path in paths:
        with tokenize.open(path) as f:
            texts.append(f.read())
    return texts


# A text that enters every state of the lexicon: code, indentation, each kind of string, formatted and raw.
WARM_UP = """x = (1, 'a', "b", '''c''', \"\"\"d\"\"\", f'{x}', f"{x}", f'''{x}''', f\"\"\"{x}\"\"\",
     rf'{x}', rf"{x}", rf'''{x}''', rf\"\"\"{x}\"\"\", f'{x:{y}}')
if x:
    pass
"""


def run_only(case, files):
    """One callgrind run: the listed files scanned by one scanner, instrumented only while it scans.

    The lexicon build before the scan runs uninstrumented (it is slow under valgrind and not what is
    counted): this process says "ready" on stdout and waits; the parent switches instrumentation on and
    answers; after the scan it says "done", the parent switches instrumentation off and answers again."""
    texts = read_listed(files)
    if case in ("orvel", "bare"):
        orvel_tokens([WARM_UP])  # builds the lexicon and compiles the tables of its states
    for word in ("ready", "done"):
        print(word, flush=True)
        sys.stdin.readline()
        if word == "ready":
            SCANNERS[case](texts)
    sys.stdout.flush()
    os._exit(0)  # the count is taken; tearing down the lexicon is not part of it


def count_scan(case, files):
    """Instructions callgrind counts while `case` scans the listed files (see run_only)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        child = subprocess.Popen(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                                  f"--callgrind-out-file={out}", sys.executable, __file__, "--files", str(files),
                                  "--only", case], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
        for switch in ("on", "off"):
            if child.stdout.readline().strip() not in ("ready", "done"):
                child.kill()
                raise RuntimeError(f"the callgrind run of {case} stopped early")
            subprocess.run(["callgrind_control", "-i", switch, str(child.pid)], check=True, capture_output=True)
            child.stdin.write("go\n")
            child.stdin.flush()
        child.wait()
        # "summary:" covers only the last instrumented stretch of the run, "totals:" all of them.
        for line in out.read_text().splitlines():
            if line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no instruction total in the callgrind output")


def spread_part(sources, megabytes):
    """Every k-th file, k chosen so that the part holds about `megabytes` of text."""
    total = sum(len(text.encode("utf-8")) for _, text in sources) / 1e6
    step = max(1, round(total / megabytes))
    return sources[::step]


def callgrind_counts(sources, megabytes, cases):
    from instructions import available, format_counts
    if not available() or not shutil.which("callgrind_control"):
        print("  callgrind: valgrind is not installed")
        return
    part = spread_part(sources, megabytes)
    size = sum(len(text.encode("utf-8")) for _, text in part) / 1e6
    names = {"orvel": "OrvelScanner.next", "bare": "Scanner.read", "tokenize": "tokenize", "pygments": "pygments"}
    with tempfile.TemporaryDirectory() as tmp:
        files = pathlib.Path(tmp) / "files.txt"
        files.write_text("".join(f"{path}\n" for path, _ in part), encoding="utf-8")
        counts = {names[case]: count_scan(case, files) for case in cases}
    print(f"  on {len(part)} files, {size:.2f} MB: " + format_counts(counts, peer="tokenize"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=0, help="at most this many files (0: all)")
    parser.add_argument("--repeat", type=int, default=2, help="best of this many runs of each scanner")
    parser.add_argument("--callgrind-mb", type=float, default=0.4,
                        help="size of the part of the files counted under callgrind (0: no counts)")
    parser.add_argument("--counted", default="orvel,tokenize",
                        help="the scanners counted under callgrind, of " + ",".join(SCANNERS))
    parser.add_argument("--only", choices=list(SCANNERS), help=argparse.SUPPRESS)
    parser.add_argument("--files", help=argparse.SUPPRESS)  # the files of an --only run, one path a line
    args = parser.parse_args()
    if args.only:
        run_only(args.only, args.files)
        return 0

    start = time.perf_counter()
    Jorvessa.make_lexicon()
    build = time.perf_counter() - start

    sources = accepted_sources(args.limit)
    texts = [text for _, text in sources]
    megabytes = sum(len(t.encode("utf-8")) for t in texts) / 1e6
    print(f"{len(texts)} files, {megabytes:.1f} MB; lexicon build {build:.2f} s")
    rates = {}
    for name, f in [("OrvelScanner.next", orvel_tokens), ("Scanner.read (bare)", bare_read_tokens),
                    ("tokenize.generate_tokens", tokenize_tokens), ("pygments PythonLexer", pygments_tokens)]:
        count, seconds = timed(f, texts, args.repeat)
        rates[name] = (count / seconds, megabytes / seconds)
        print(f"  {name:26s} {count:9d} tokens  {count / seconds / 1e3:9.1f} ktokens/s  {megabytes / seconds:7.2f} MB/s")
    ours = rates["OrvelScanner.next"][1]
    print(f"  MB/s ratio OrvelScanner / tokenize: {ours / rates['tokenize.generate_tokens'][1]:.2f}")
    print(f"  MB/s ratio OrvelScanner / pygments: {ours / rates['pygments PythonLexer'][1]:.2f}")
    print(f"  MB/s ratio OrvelScanner / bare Scanner.read (layer cost): {ours / rates['Scanner.read (bare)'][1]:.2f}")
    if args.callgrind_mb > 0:
        callgrind_counts(sources, args.callgrind_mb, args.counted.split(","))
    return 0


if __name__ == "__main__":
    sys.exit(main())
