"""Scanning throughput of Varnol's Scanner over the standard library, against a pure-Python re scanner.

Both scan every .py file of the interpreter's standard library with the same
Python-like token set: Varnol through a Lexicon (NFA -> DFA) and Scanner.read,
the peer through one re alternation driven by match() in a Python loop.  Also
times building the lexicon, and counts each scanner's instructions under callgrind
(when valgrind is installed), since timings on a shared machine swing.  Run with
./dev bench or ./dev run python3 <this>.
"""

import argparse
import io
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import sysconfig
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
import Tarnis.Varnol  # noqa: E402

Tarnis.Varnol.__path__.append(str(ROOT / "tests" / "standins" / "Tarnis" / "Varnol"))

from Tarnis.Varnol import Actions, Scanners  # noqa: E402
from Tarnis.Varnol import Skellarn as K  # noqa: E402
from Tarnis.Varnol.Lexicons import Lexicon  # noqa: E402

OPERATORS = sorted("""** // >> << <= >= == != -> += -= *= /= %= &= |= ^= := ... ( ) [ ] { } , : . ; @ = + - * / % &
| ^ ~ < > !""".split(), key=len, reverse=True)


def varnol_rules():
    letter = K.Range("azAZ") | K.Any("_")
    digit = K.Range("09")
    name = K.Seq(letter, K.Rep(letter | digit))
    number = K.Seq(K.Rep1(digit), K.Opt(K.Seq(K.Any("."), K.Rep(digit))), K.Opt(K.Seq(K.Any("eE"), K.Rep1(digit))))
    sq = K.Seq(K.Str("'"), K.Rep(K.AnyBut("\\'\n") | K.Seq(K.Str("\\"), K.AnyChar)), K.Str("'"))
    dq = K.Seq(K.Str('"'), K.Rep(K.AnyBut('\\"\n') | K.Seq(K.Str("\\"), K.AnyChar)), K.Str('"'))
    comment = K.Seq(K.Str("#"), K.Rep(K.AnyBut("\n")))
    return [
        (name, "NAME"),
        (number, "NUMBER"),
        (sq | dq, "STRING"),
        (comment, Actions.IGNORE),
        (K.Str(*OPERATORS), Actions.TEXT),
        (K.Rep1(K.Any(" \t\f")), Actions.IGNORE),
        (K.Str("\n"), "NEWLINE"),
        (K.Eol, Actions.IGNORE),
        (K.AnyChar, "OTHER"),
    ]


PEER = re.compile("|".join([
    r"(?P<NAME>[A-Za-z_][A-Za-z_0-9]*)",
    r"(?P<NUMBER>[0-9]+(?:\.[0-9]*)?(?:[eE][0-9]+)?)",
    r"""(?P<STRING>'(?:[^\\'\n]|\\.)*'|"(?:[^\\"\n]|\\.)*")""",
    r"(?P<COMMENT>\#[^\n]*)",
    "(?P<OP>" + "|".join(map(re.escape, OPERATORS)) + ")",
    r"(?P<SPACE>[ \t\f]+)",
    r"(?P<NEWLINE>\n)",
    r"(?P<OTHER>.)",
]), re.DOTALL)


def scan_varnol(lexicon, texts):
    count = 0
    for text in texts:
        scanner = Scanners.Scanner(lexicon, io.StringIO(text))
        read = scanner.read
        while read()[0] is not None:
            count += 1
    return count


def scan_peer(texts):
    count = 0
    for text in texts:
        pos, end, match = 0, len(text), PEER.match
        while pos < end:
            m = match(text, pos)
            kind = m.lastgroup
            if kind != "SPACE" and kind != "COMMENT":
                count += 1
            pos = m.end()
    return count


def best_of(runs, f, *args):
    best, result = None, None
    for _ in range(runs):
        t0 = time.perf_counter()
        result = f(*args)
        elapsed = time.perf_counter() - t0
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def instructions(args, only):
    """Instructions callgrind counts for one run of this script scanning with `only` (none: set-up alone)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "callgrind.out"
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
                        "--root", args.root, "--limit-mb", str(args.callgrind_mb), "--only", only],
                       check=True, capture_output=True)
        for line in out.read_text().splitlines():
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no instruction total in the callgrind output")


def print_instruction_counts(args):
    if not shutil.which("valgrind"):
        print("callgrind: valgrind is not installed")
        return
    base = instructions(args, "none")
    counts = {only: instructions(args, only) - base for only in ("varnol", "peer")}
    print(f"callgrind instructions on {args.callgrind_mb} MB: Varnol {counts['varnol'] / 1e6:.1f} M, "
          f"re alternation {counts['peer'] / 1e6:.1f} M, ratio (re / Varnol) {counts['peer'] / counts['varnol']:.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--root", default=sysconfig.get_path("stdlib"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--limit-mb", type=float, default=0, help="scan only the first N MB (0: all)")
    parser.add_argument("--callgrind-mb", type=float, default=0.5, help="input size of the instruction counts (0: none)")
    parser.add_argument("--only", choices=("varnol", "peer", "none"), help=argparse.SUPPRESS)  # one callgrind run
    args = parser.parse_args()

    texts, size = [], 0
    for path in sorted(pathlib.Path(args.root).rglob("*.py")):
        try:
            text = path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue
        texts.append(text)
        size += len(text)
        if args.limit_mb and size > args.limit_mb * 1e6:
            break
    mb = size / 1e6
    if args.only:
        lexicon = Lexicon(varnol_rules())
        if args.only == "varnol":
            scan_varnol(lexicon, texts)
        elif args.only == "peer":
            scan_peer(texts)
        return

    build, lexicon = best_of(args.runs, lambda: Lexicon(varnol_rules()))
    peer_build, _ = best_of(args.runs, lambda: re._compiler.compile(PEER.pattern, re.DOTALL))  # uncached
    t_varnol, n_varnol = best_of(args.runs, scan_varnol, lexicon, texts)
    t_peer, n_peer = best_of(args.runs, scan_peer, texts)

    print(f"input: {len(texts)} files, {mb:.1f} M characters from {args.root}")
    print(f"lexicon build: Varnol {build * 1e3:.1f} ms ({len(lexicon.machine.states)} DFA states), "
          f"re compile {peer_build * 1e3:.2f} ms")
    for label, t, n in (("Varnol Scanner", t_varnol, n_varnol), ("re alternation", t_peer, n_peer)):
        print(f"{label:15s}: {t:7.3f} s  {mb / t:7.2f} MB/s  {n / t / 1e3:8.1f} k tokens/s  ({n} tokens)")
    print(f"ratio (Varnol / re) throughput: {t_peer / t_varnol:.2f}x")
    if args.callgrind_mb:
        print_instruction_counts(args)


if __name__ == "__main__":
    main()
