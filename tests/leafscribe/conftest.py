"""Shared fixtures of the leafscribe tests.

The PDFs are made here, in the test session, by real producers: reportlab
and pycairo (text at known coordinates, with the expected word boxes as
ground truth), groff through PostScript and Ghostscript's ps2pdf (prose,
ligatures, hyphenation, two columns, DOCINFO pdfmarks), qpdf (RC4 and
AES-256 encryption, object streams), plus hand-made files for metadata edge
cases, and truncated and garbage files.
"""
import json
import os
import re
import shutil
import sys
import subprocess
import zlib
from dataclasses import dataclass
from pathlib import Path

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from leafscribe_util import HELV_ASCENT, HELV_DESCENT, LONG_PASSWORD, RTL_LEFTWARDS, RTL_LINES  # noqa: E402



def _find_leafscribe():
    build = os.environ.get("TARNIS_BUILD_DIR")
    if build:
        candidate = Path(build) / "bin" / "leafscribe"
        if candidate.exists():
            return str(candidate)
    found = shutil.which("leafscribe")
    if found:
        return found
    pytest.skip("leafscribe is not built")


@dataclass
class Result:
    returncode: int
    stdout: bytes
    stderr: str

    @property
    def text(self):
        return self.stdout.decode("utf-8", "replace")


class Runner:
    def __init__(self, exe):
        self.exe = exe

    def __call__(self, *args, input=None, cwd=None, timeout=60):
        proc = subprocess.run([self.exe, *map(str, args)], input=input, capture_output=True,
                              cwd=cwd, timeout=timeout)
        stderr = proc.stderr.decode("utf-8", "replace")
        # A crash or a sanitizer report is never an acceptable outcome.
        assert proc.returncode >= 0, f"leafscribe died with signal {-proc.returncode}: {stderr}"
        assert "AddressSanitizer" not in stderr and "runtime error:" not in stderr, stderr
        return Result(proc.returncode, proc.stdout, stderr)


@pytest.fixture(scope="session")
def leafscribe():
    return Runner(_find_leafscribe())


# ---- reportlab ground truth ---------------------------------------------

GROUND_WORDS = [
    # (x, baseline from the bottom, size, text)
    (72, 720, 12, "Ground"), (130, 720, 12, "truth"), (200, 720, 12, "words"),
    (72, 690, 10, "second"), (150, 690, 10, "line"), (300, 690, 10, "here"),
    (0, 600, 11, "Edge"), (30, 600, 11, "margin"),
    (72, 500, 20, "Large"), (200, 500, 8, "small"),
]


@pytest.fixture(scope="session")
def ground_pdf(tmp_path_factory):
    """Words at known coordinates, Helvetica, on a Letter page; the expected
    boxes in points with y from the top, as JSON beside the PDF."""
    from reportlab.pdfbase.pdfmetrics import stringWidth
    from reportlab.pdfgen import canvas

    d = tmp_path_factory.mktemp("ground")
    path = d / "ground.pdf"
    width, height = 612, 792
    c = canvas.Canvas(str(path), pagesize=(width, height))
    c.setTitle("Ground & <truth> 100%")
    expected = []
    for x, base, size, text in GROUND_WORDS:
        c.setFont("Helvetica", size)
        c.drawString(x, base, text)
        w = stringWidth(text, "Helvetica", size)
        expected.append({"text": text, "xMin": x, "xMax": x + w,
                         "yMin": height - base - HELV_ASCENT * size,
                         "yMax": height - base - HELV_DESCENT * size})
    c.showPage()
    c.save()
    (d / "ground.json").write_text(json.dumps(expected))
    return path, expected


@pytest.fixture(scope="session")
def sample_pdf(tmp_path_factory):
    """The README's sample: a title, two columns of prose, a link, a table."""
    path = tmp_path_factory.mktemp("sample") / "sample.pdf"
    script = Path(__file__).resolve().parents[2] / "tools" / "samples" / "make_sample_pdf.py"
    subprocess.run([sys.executable, str(script), str(path)], check=True)
    return path


@pytest.fixture(scope="session")
def cropped_pdf(tmp_path_factory):
    """A page whose crop box is (50, 100, 400, 700) of a Letter media box."""
    from reportlab.pdfgen import canvas

    d = tmp_path_factory.mktemp("crop")
    path = d / "crop.pdf"
    c = canvas.Canvas(str(path), pagesize=(612, 792))
    c.setCropBox((50, 100, 400, 700))
    c.setFont("Helvetica", 12)
    c.drawString(100, 650, "Inside")
    c.drawString(500, 650, "Outside")
    c.showPage()
    c.save()
    return path


@pytest.fixture(scope="session")
def layout_pdf(tmp_path_factory):
    """Odd placements: words drawn right to left, rotated and diagonal text,
    a table, a link, a page without text."""
    from reportlab.pdfgen import canvas

    d = tmp_path_factory.mktemp("layout")
    path = d / "layout.pdf"
    c = canvas.Canvas(str(path), pagesize=(612, 792))
    c.setFont("Helvetica", 12)
    # Drawn out of visual order: content order is "beta alpha".
    c.drawString(200, 700, "beta")
    c.drawString(72, 700, "alpha")
    c.saveState()
    c.translate(300, 400)
    c.rotate(45)
    c.drawString(0, 0, "diagonal")
    c.restoreState()
    c.saveState()
    c.translate(550, 300)
    c.rotate(90)
    c.drawString(0, 0, "vertical upwards")
    c.restoreState()
    rows = [("Name", "Count", "Price"), ("apple", "3", "1.20"), ("banana", "12", "0.25")]
    for i, row in enumerate(rows):
        for j, cell in enumerate(row):
            c.drawString(72 + j * 150, 600 - i * 16, cell)
    c.drawString(72, 200, "Visit the homepage now")
    c.linkURL("https://example.org/home", (118, 195, 173, 212), relative=0)
    c.showPage()
    c.showPage()  # an empty second page
    c.save()
    return path


@pytest.fixture(scope="session")
def cairo_pdf(tmp_path_factory):
    """Text through pycairo: embedded subset TrueType/CFF fonts with
    ToUnicode maps; non-ASCII letters."""
    import cairo

    d = tmp_path_factory.mktemp("cairo")
    path = d / "cairo.pdf"
    surface = cairo.PDFSurface(str(path), 400, 300)
    ctx = cairo.Context(surface)
    ctx.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    ctx.set_font_size(14)
    placed = []
    for x, y, text in [(20, 50, "Cairo"), (100, 50, "text"), (20, 100, "café"), (100, 100, "naïve")]:
        ctx.move_to(x, y)
        ctx.show_text(text)
        placed.append((x, y, text, ctx.text_extents(text).x_advance))
    surface.finish()
    return path, placed


@pytest.fixture(scope="session")
def shifted_pdf(tmp_path_factory):
    """Letters raised, lowered and made smaller inside words, drawn glyph by
    glyph as TeX does: the TeX logo, a prime, an index, and a superscript
    after a word space."""
    from reportlab.pdfbase.pdfmetrics import stringWidth
    from reportlab.pdfgen import canvas

    path = tmp_path_factory.mktemp("shifted") / "shifted.pdf"
    c = canvas.Canvas(str(path), pagesize=(612, 792))
    size = 12

    def draw(x, y, pieces):
        # pieces: (text, size factor, rise in em, kern before in em)
        for text, factor, rise, kern in pieces:
            x += kern * size
            c.setFont("Times-Roman", size * factor)
            c.drawString(x, y + rise * size, text)
            x += stringWidth(text, "Times-Roman", size * factor)
        return x

    x = draw(72, 700, [("The", 1, 0, 0)])
    x = draw(x, 700, [("L", 1, 0, 0.25), ("A", 0.7, 0.21, -0.36), ("T", 1, 0, -0.15),
                      ("E", 1, -0.22, -0.1667), ("X", 1, 0, -0.125)])
    draw(x, 700, [("logo", 1, 0, 0.25)])
    draw(72, 670, [("f", 1, 0, 0), ("\u2032", 0.7, 0.4, 0.05), ("(x)", 1, 0, 0.02), ("and", 1, 0, 0.3),
                   ("a", 1, 0, 0.3), ("i", 0.7, -0.2, 0.02), ("then", 1, 0, 0.3),
                   ("mc", 1, 0, 0.3), ("2", 0.7, 0.4, 0.3)])
    c.showPage()
    c.save()
    return path


FILLER = ("the layout of columns follows the reading order of blocks and lines while words "
          "are drawn one after another by the typesetter on every page of the news").split()


def two_column_page(path, left_top_lines, right_lines, stacked=False):
    """One page in two 10 pt Times columns with a running header and a
    centred page number, drawn column by column.  The left column holds
    `left_top_lines` lines, then a section heading whose text runs to the
    bottom; the right column starts with a heading and holds `right_lines`
    lines.  With `stacked`, the page holds two sections of balanced columns
    one above the other instead.  Every line starts with a marker word
    (L1, L2, ... and R1, R2, ...; A and B for the stacked sections)."""
    from reportlab.pdfbase.pdfmetrics import stringWidth
    from reportlab.pdfgen import canvas

    width, height, left, right, gutter = 612, 792, 72, 540, 12
    colw = (right - left - gutter) / 2
    c = canvas.Canvas(str(path), pagesize=(width, height))
    c.setFont("Times-Italic", 9)
    c.drawString(left, height - 60, "News, Issue 41")
    c.drawRightString(right, height - 60, "June")
    c.setFont("Times-Roman", 10)
    c.drawCentredString(width / 2, 50, "9")
    k = 0

    def line(x, y, marker):
        nonlocal k
        words = [marker]
        while stringWidth(" ".join(words + [FILLER[k % len(FILLER)]]), "Times-Roman", 10) < colw:
            words.append(FILLER[k % len(FILLER)])
            k += 1
        c.setFont("Times-Roman", 10)
        c.drawString(x, y, " ".join(words))

    def heading(x, y, text):
        c.setFont("Times-Bold", 12)
        c.drawString(x, y, text)

    top, bottom = height - 90, 80
    xs = (left, left + colw + gutter)
    if stacked:
        for section, start, lines in (("A", top, 12), ("B", top - 12 * 12 - 40, 12)):
            for col, x in enumerate(xs):
                for i in range(lines):
                    line(x, start - 12 * i, f"{section}{col + 1}.{i}")
    else:
        y, n = top, 0
        for _ in range(left_top_lines):
            n += 1
            line(xs[0], y, f"L{n}")
            y -= 12
        heading(xs[0], y - 14, "Left section heading")
        y -= 32
        while y > bottom:
            n += 1
            line(xs[0], y, f"L{n}")
            y -= 12
        heading(xs[1], top, "Right section heading")
        for i in range(right_lines):
            line(xs[1], top - 18 - 12 * i, f"R{i + 1}")
    c.showPage()
    c.save()
    return path


@pytest.fixture
def two_column(tmp_path):
    """Makes pages of two_column_page in the test's folder."""
    return lambda name, *args, **kw: two_column_page(tmp_path / name, *args, **kw)


@pytest.fixture(scope="session")
def rtl_pdf(tmp_path_factory):
    """Arabic, Persian and Hebrew lines through pycairo with DejaVu Sans;
    returns the path and, per line, the logical words and the drawn extent
    (x from, x to) of each visual word."""
    import cairo

    path = tmp_path_factory.mktemp("rtl") / "rtl.pdf"
    surface = cairo.PDFSurface(str(path), 500, 400)
    ctx = cairo.Context(surface)
    ctx.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    ctx.set_font_size(16)
    lines = []
    y = 50
    for logical, visual in RTL_LINES:
        x = 40
        extents = {}
        for word in visual.split(" "):
            ctx.move_to(x, y)
            ctx.show_text(word)
            advance = ctx.text_extents(word).x_advance
            extents[word] = (x, x + advance)
            x += advance + ctx.text_extents(" ").x_advance
        lines.append((logical, extents))
        y += 40
    logical, visual = RTL_LEFTWARDS
    glyphs = ctx.get_scaled_font().text_to_glyphs(40, y, visual, False)
    ctx.show_glyphs(list(reversed(glyphs)))
    surface.finish()
    return path, lines


# ---- groff through PostScript and ps2pdf ---------------------------------

GROFF_ONE_COLUMN = r""".\" A one-column document with a title and DOCINFO pdfmarks.
.TL
A Groff Test Document
.AU
Tester
.PP
.device ps: exec [ /Title (Groff & <Friends>) /Author (A. Writer) /Subject (Testing) /CreationDate (D:20240102030405+05'30') /ModDate (D:20240102030405Z) /DOCINFO pdfmark
This paragraph contains ligatures like office, difficult, and affluent flows.
It also has a reasonably long sentence so that the formatter must hyphenate
some extraordinarily incomprehensible multisyllabic terminology somewhere,
and then it goes on with plain words until the paragraph is long enough.
.PP
Second paragraph with <angle> brackets & ampersands, and a final word.
"""


def _groff_paragraphs(n):
    text = []
    for i in range(n):
        text.append(".PP")
        text.append(f"Paragraph {i} of the column text discusses the layout of columns and flows, "
                    "the reading order of blocks, and the extraction of words from pages "
                    f"produced by a typesetter; number {i} ends here.")
    return "\n".join(text)


GROFF_TWO_COLUMN = ".TL\nTwo Columns\n.2C\n" + _groff_paragraphs(14) + "\n"


def groff_pdf(source, path):
    ps = subprocess.run(["groff", "-ms", "-Tps"], input=source.encode(), capture_output=True, check=True).stdout
    psfile = path.with_suffix(".ps")
    psfile.write_bytes(ps)
    subprocess.run(["ps2pdf", str(psfile), str(path)], check=True, capture_output=True)
    return path


@pytest.fixture(scope="session")
def groff_doc(tmp_path_factory):
    return groff_pdf(GROFF_ONE_COLUMN, tmp_path_factory.mktemp("groff") / "doc.pdf")


@pytest.fixture(scope="session")
def groff_2col(tmp_path_factory):
    return groff_pdf(GROFF_TWO_COLUMN, tmp_path_factory.mktemp("groff2") / "twocol.pdf")


# ---- qpdf ------------------------------------------------------------------



@pytest.fixture(scope="session")
def encrypted(tmp_path_factory, groff_doc):
    d = tmp_path_factory.mktemp("crypt")
    out = {}
    out["aes256"] = d / "aes256.pdf"
    subprocess.run(["qpdf", "--encrypt", LONG_PASSWORD, "owner-" + LONG_PASSWORD, "256", "--",
                    str(groff_doc), str(out["aes256"])], check=True)
    out["rc4"] = d / "rc4.pdf"
    subprocess.run(["qpdf", "--allow-weak-crypto", "--encrypt", "user", "owner", "128",
                    "--use-aes=n", "--", str(groff_doc), str(out["rc4"])], check=True)
    out["objstm"] = d / "objstm.pdf"
    subprocess.run(["qpdf", "--object-streams=generate", "--compress-streams=y", str(groff_doc),
                    str(out["objstm"])], check=True)
    return out


# ---- hand-made PDFs ---------------------------------------------------------

def to_unicode_cmap(mapping):
    """A ToUnicode CMap for one-byte codes; `mapping` maps a code to the
    UTF-16 code units (hex text) it stands for."""
    ranges = b"".join(b"<%02X> <%s>\n" % (code, units.encode()) for code, units in sorted(mapping.items()))
    return (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            b"/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            b"/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
            b"1 begincodespacerange <00> <FF> endcodespacerange\n"
            b"%d beginbfchar\n" % len(mapping) + ranges +
            b"endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n")


def make_pdf(path, info=None, pages=(b"BT /F1 12 Tf 72 700 Td (Hello world) Tj ET",), info_raw=None,
             to_unicode=None):
    """Writes a small PDF by hand.  `info` maps keys to raw string bytes;
    `info_raw` is the Info object's PDF text as given (for non-dictionaries);
    `to_unicode` gives the font a ToUnicode map (see to_unicode_cmap)."""
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    extra = b""
    if to_unicode:
        cmap = to_unicode_cmap(to_unicode)
        extra = b" /ToUnicode %d 0 R" % add(b"<< /Length %d >>\nstream\n" % len(cmap) + cmap + b"\nendstream")
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding" + extra + b" >>")
    pages_id = len(objects) + 1 + 0
    page_ids = []
    contents = []
    for stream in pages:
        data = zlib.compress(stream)
        contents.append(add(b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream"))
    pages_id = len(objects) + len(pages) + 1
    for cid in contents:
        page_ids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] "
                            b"/Resources << /Font << /F1 %d 0 R >> >> /Contents %d 0 R >>" % (pages_id, font, cid)))
    kids = b" ".join(b"%d 0 R" % p for p in page_ids)
    assert add(b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, len(page_ids))) == pages_id
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)
    info_id = None
    if info is not None:
        entries = b"".join(b"/" + k.encode() + b" <" + v.hex().encode() + b"> " for k, v in info.items())
        info_id = add(b"<< " + entries + b">>")
    elif info_raw is not None:
        info_id = add(info_raw)
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    trailer = b"<< /Size %d /Root %d 0 R" % (len(objects) + 1, catalog)
    if info_id:
        trailer += b" /Info %d 0 R" % info_id
    out += b"trailer\n" + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    Path(path).write_bytes(bytes(out))
    return Path(path)


@pytest.fixture
def handmade(tmp_path):
    def make(name="hand.pdf", **kw):
        return make_pdf(tmp_path / name, **kw)
    return make


@pytest.fixture(scope="session")
def damaged(tmp_path_factory, groff_doc):
    """Truncated copies of a real PDF at several points, and garbage."""
    d = tmp_path_factory.mktemp("damaged")
    data = groff_doc.read_bytes()
    files = []
    for frac in (0.1, 0.3, 0.5, 0.7, 0.9, 0.99):
        p = d / f"trunc{int(frac * 100)}.pdf"
        p.write_bytes(data[: int(len(data) * frac)])
        files.append(p)
    import random
    rng = random.Random(1234)
    g = d / "garbage.pdf"
    g.write_bytes(bytes(rng.randrange(256) for _ in range(20000)))
    files.append(g)
    h = d / "header_only.pdf"
    h.write_bytes(b"%PDF-1.4\n" + bytes(rng.randrange(256) for _ in range(5000)))
    files.append(h)
    e = d / "empty.pdf"
    e.write_bytes(b"")
    files.append(e)
    # A real file with bytes flipped in the middle.
    flipped = bytearray(data)
    for i in range(len(flipped) // 3, len(flipped) // 3 + 400):
        flipped[i] ^= 0x5A
    f = d / "flipped.pdf"
    f.write_bytes(bytes(flipped))
    files.append(f)
    return files
