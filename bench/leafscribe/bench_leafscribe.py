#!/usr/bin/env python3
"""leafscribe throughput against `mutool draw -F txt`, on documents made
here by real producers: a long two-column ReportLab document, a groff
document in two and three columns (through ps2pdf), and a CJK document
through cairo with WenQuanYi Micro Hei.

For each document every command runs REPEAT times, interleaved, and the
least CPU time (user + system) counts; printed are pages per second, peak
memory (maximum resident set size), plain text's time against mutool's
(goal: at most 1.0) and the time of -bbox-layout and -tsv against plain
text's, measured side by side (goal: at most 1.3).

Beside the times, callgrind counts the instructions of each leafscribe
command over the first LEAFSCRIBE_BENCH_CALLGRIND_PAGES pages of each document
(default 20; 0 skips the counts), with -bbox-layout's and -tsv's against
plain text's: wall times on a loaded machine swing, instruction counts do not.

Standalone: finds leafscribe on PATH (or in $TARNIS_BUILD_DIR/bin).
Environment: LEAFSCRIBE_BENCH_PAGES (default 300), LEAFSCRIBE_BENCH_REPEAT
(default 5).
"""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

PAGES = int(os.environ.get("LEAFSCRIBE_BENCH_PAGES", "300"))
REPEAT = int(os.environ.get("LEAFSCRIBE_BENCH_REPEAT", "5"))
CALLGRIND_PAGES = int(os.environ.get("LEAFSCRIBE_BENCH_CALLGRIND_PAGES", "20"))

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # bench/instructions.py
import instructions  # noqa: E402

WORDS = ("the reading order of blocks and flows follows the columns of a page while "
         "words are built from characters whose boxes come from the font metrics and "
         "the text matrix of every glyph drawn by the content stream").split()

CJK = ("文字の抽出は読み順に従い段落と行を組み立てる。漢字と仮名が混ざる文章では語の境界がない。"
       "排版引擎按列输出文字，每个字形都有自己的位置和大小。한국어 문장은 띄어쓰기로 단어를 나눈다。")


def find_leafscribe():
    build = os.environ.get("TARNIS_BUILD_DIR")
    if build and (Path(build) / "bin" / "leafscribe").exists():
        return str(Path(build) / "bin" / "leafscribe")
    found = shutil.which("leafscribe")
    if not found:
        sys.exit("bench_leafscribe: leafscribe is not on PATH")
    return found


def make_reportlab(path, pages):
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


def make_groff(path, pages, columns):
    """Prose in `columns` columns (ms macros), about `pages` pages."""
    body = [".TL", f"Columns of {columns}", f".MC {6.5 / columns - 0.2:.2f}i 0.2i"]
    for i in range(pages * 9 // columns * 2):
        if i % 6 == 0:
            body += [".NH", f"Section {i // 6}"]
        body += [".PP", " ".join(WORDS[(i + k) % len(WORDS)] for k in range(70)) + f" ({i})."]
    ps = subprocess.run(["groff", "-ms", "-Tps"], input="\n".join(body).encode(), capture_output=True,
                        check=True).stdout
    psfile = path.with_suffix(".ps")
    psfile.write_bytes(ps)
    subprocess.run(["ps2pdf", str(psfile), str(path)], check=True, capture_output=True)


def make_cjk(path, pages):
    import cairo

    surface = cairo.PDFSurface(str(path), 595, 842)
    ctx = cairo.Context(surface)
    ctx.select_font_face("WenQuanYi Micro Hei", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    ctx.set_font_size(11)
    k = 0
    for _ in range(pages):
        y = 60
        while y < 800:
            ctx.move_to(60, y)
            ctx.show_text("".join(CJK[(k + i) % len(CJK)] for i in range(40)))
            k += 40
            y += 16
        ctx.show_page()
    surface.finish()


DOCUMENTS = [
    ("reportlab, 2 columns", lambda p: make_reportlab(p, PAGES)),
    ("groff, 2 columns", lambda p: make_groff(p, PAGES, 2)),
    ("groff, 3 columns", lambda p: make_groff(p, PAGES, 3)),
    ("cairo, CJK", lambda p: make_cjk(p, PAGES)),
]


def run(cmd):
    """CPU time (user + system) and peak resident memory (KiB) of one run."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench_leafscribe: {' '.join(cmd)} failed ({code}): {err}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def page_count(pdf):
    """The document's page count, read in a child (see main)."""
    out = subprocess.run([sys.executable, __file__, "--pages", str(pdf)], capture_output=True, text=True,
                         check=True).stdout
    return int(out)


def leafscribe_commands(exe, pdf, *pages):
    return {mode: [exe, *([mode] if mode != "plain" else []), *pages, str(pdf), os.devnull]
            for mode in ("plain", "-bbox-layout", "-tsv")}


def instruction_counts(exe, pdf, pages):
    """Callgrind's count for each leafscribe command over the first pages."""
    last = str(min(pages, CALLGRIND_PAGES))
    return {mode: instructions.count(cmd) for mode, cmd in leafscribe_commands(exe, pdf, "-f", "1", "-l", last).items()}


def bench_document(exe, mutool, pdf):
    commands = leafscribe_commands(exe, pdf)
    if mutool:
        commands = {"mutool draw -F txt": [mutool, "draw", "-q", "-F", "txt", "-o", os.devnull, str(pdf)],
                    **commands}
    best = {name: (float("inf"), 0) for name in commands}
    for _ in range(REPEAT):
        for name, cmd in commands.items():
            t, mem = run(cmd)
            best[name] = (min(best[name][0], t), max(best[name][1], mem))
    return best


def main():
    exe = find_leafscribe()
    mutool = shutil.which("mutool")
    if not mutool:
        print("mutool not found: no baseline")
    with tempfile.TemporaryDirectory() as tmp:
        for title, make in DOCUMENTS:
            pdf = Path(tmp) / "doc.pdf"
            # Made in a child, so that this process stays small: a child's peak
            # memory starts from the size of the process it was forked from.
            subprocess.run([sys.executable, __file__, "--make", title, str(pdf)], check=True)
            pages = page_count(pdf)
            best = bench_document(exe, mutool, pdf)
            print(f"{title}: {pages} pages, {pdf.stat().st_size // 1024} KiB")
            plain = best["plain"][0]
            for name, (t, mem) in best.items():
                note = ""
                if name == "plain" and mutool:
                    note = f"  {t / best['mutool draw -F txt'][0]:5.2f}x mutool's time"
                elif name.startswith("-"):
                    note = f"  {t / plain:5.2f}x plain text's time"
                print(f"  {name:<20} {pages / t:9.1f} pages/s  peak {mem / 1024:7.1f} MiB{note}")
            if CALLGRIND_PAGES > 0 and instructions.available():
                counts = instruction_counts(exe, pdf, pages)
                parts = [f"{mode} {n / 1e6:.1f} M" + (f" ({n / counts['plain']:.2f}x plain text's)" if mode != "plain" else "")
                         for mode, n in counts.items()]
                print(f"  callgrind instructions, pages 1-{min(pages, CALLGRIND_PAGES)}: " + ", ".join(parts))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--pages":
        exe = find_leafscribe()
        with subprocess.Popen([exe, "-tsv", sys.argv[2], "-"], stdout=subprocess.PIPE) as proc:
            print(sum(1 for row in proc.stdout if row.startswith(b"1\t")))
        sys.exit(proc.returncode)
    if len(sys.argv) == 4 and sys.argv[1] == "--make":
        dict(DOCUMENTS)[sys.argv[2]](Path(sys.argv[3]))
        sys.exit(0)
    sys.exit(main())
