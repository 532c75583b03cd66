"""Source scanner throughput over the standard library: OrvelScanner against tokenize and Pygments.

Scans every standard-library .py file that all three accept (the scanner refuses indentation mixing tabs
and spaces) with OrvelScanner.next, tokenize.generate_tokens and Pygments' PythonLexer, in one run, and
prints tokens/s, MB/s and the ratios.  Also times the lexicon build and the cost of OrvelScanner's layer
(keywords, interning, recording) over the bare Scanner.read loop on the same scanner and lexicon.
Run with ./dev bench scanning.
"""

import argparse
import io
import pathlib
import sys
import sysconfig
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
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    texts = []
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
        texts.append(text)
        if limit and len(texts) >= limit:
            break
    return texts


def timed(f, texts, repeat):
    best, count = float("inf"), 0
    for _ in range(repeat):
        start = time.perf_counter()
        count = f(texts)
        best = min(best, time.perf_counter() - start)
    return count, best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--limit", type=int, default=0, help="at most this many files (0: all)")
    parser.add_argument("--repeat", type=int, default=1)
    args = parser.parse_args()

    start = time.perf_counter()
    Jorvessa.make_lexicon()
    build = time.perf_counter() - start

    texts = accepted_sources(args.limit)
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
