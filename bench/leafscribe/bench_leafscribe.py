#!/usr/bin/env python3
"""leafscribe throughput: pages per second in plain, -layout, -bbox-layout
and -tsv mode on a long generated document, against `mutool draw -F txt`
on the same file in the same run, with the ratio and each run's peak
memory (maximum resident set size).

Standalone: finds leafscribe on PATH (or in $TARNIS_BUILD_DIR/bin), makes a
two-column document of PAGES pages (default 300, env LEAFSCRIBE_BENCH_PAGES)
with reportlab, and runs each command REPEAT times (best time counts).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PAGES = int(os.environ.get("LEAFSCRIBE_BENCH_PAGES", "300"))
REPEAT = int(os.environ.get("LEAFSCRIBE_BENCH_REPEAT", "3"))

WORDS = ("the reading order of blocks and flows follows the columns of a page while "
         "words are built from characters whose boxes come from the font metrics and "
         "the text matrix of every glyph drawn by the content stream").split()


def find_leafscribe():
    build = os.environ.get("TARNIS_BUILD_DIR")
    if build and (Path(build) / "bin" / "leafscribe").exists():
        return str(Path(build) / "bin" / "leafscribe")
    found = shutil.which("leafscribe")
    if not found:
        sys.exit("bench_leafscribe: leafscribe is not on PATH")
    return found


def make_document(path, pages):
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas

    c = canvas.Canvas(str(path), pagesize=A4)
    width, height = A4
    colw = (width - 144 - 20) / 2
    k = 0
    for page in range(pages):
        c.setFont("Helvetica-Bold", 14)
        c.drawString(72, height - 60, f"Benchmark page {page + 1}")
        c.setFont("Helvetica", 9)
        for col in range(2):
            x = 72 + col * (colw + 20)
            y = height - 90
            while y > 60:
                line = []
                while c.stringWidth(" ".join(line + [WORDS[k % len(WORDS)]]), "Helvetica", 9) < colw:
                    line.append(WORDS[k % len(WORDS)])
                    k += 1
                c.drawString(x, y, " ".join(line))
                y -= 11
        c.showPage()
    c.save()


def run(cmd):
    """Wall time and peak resident memory (KiB) of one run of cmd."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench_leafscribe: {' '.join(cmd)} failed ({code}): {err}")
    return elapsed, usage.ru_maxrss


def best(cmd):
    runs = [run(cmd) for _ in range(REPEAT)]
    return min(t for t, _ in runs), max(m for _, m in runs)


def main():
    exe = find_leafscribe()
    mutool = shutil.which("mutool")
    with tempfile.TemporaryDirectory() as tmp:
        pdf = Path(tmp) / "bench.pdf"
        t0 = time.perf_counter()
        # Made in a child, so that this process stays small: a child's peak
        # memory starts from the size of the process it was forked from.
        subprocess.run([sys.executable, __file__, "--make", str(pdf), str(PAGES)], check=True)
        print(f"document: {PAGES} pages, {pdf.stat().st_size // 1024} KiB, made in "
              f"{time.perf_counter() - t0:.1f} s")
        base = None
        if mutool:
            t, mem = best([mutool, "draw", "-q", "-F", "txt", "-o", os.devnull, str(pdf)])
            base = PAGES / t
            print(f"{'mutool draw -F txt':<24} {base:9.1f} pages/s  peak {mem / 1024:7.1f} MiB")
        else:
            print("mutool not found: no baseline")
        modes = [("plain", []), ("-layout", ["-layout"]), ("-bbox-layout", ["-bbox-layout"]),
                 ("-tsv", ["-tsv"])]
        for name, flags in modes:
            t, mem = best([exe, *flags, str(pdf), os.devnull])
            rate = PAGES / t
            ratio = f"  {base / rate:5.2f}x mutool's time" if base else ""
            print(f"{'leafscribe ' + name:<24} {rate:9.1f} pages/s  peak {mem / 1024:7.1f} MiB{ratio}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--make":
        make_document(Path(sys.argv[2]), int(sys.argv[3]))
        sys.exit(0)
    sys.exit(main())
