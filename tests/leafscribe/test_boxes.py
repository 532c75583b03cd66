"""Bounding boxes and the TSV table against ground truth."""
import xml.etree.ElementTree as ET

import pytest

from leafscribe_util import words_of

XHTML = "{http://www.w3.org/1999/xhtml}"


def parse_xhtml(data):
    return ET.fromstring(data)


def word_boxes(leafscribe, *args):
    r = leafscribe("-bbox", *args, "-")
    assert r.returncode == 0, r.stderr
    root = parse_xhtml(r.stdout)
    pages = root.findall(f".//{XHTML}page")
    return root, pages


def boxes_by_text(page):
    return {w.text: {k: float(w.get(k)) for k in ("xMin", "yMin", "xMax", "yMax")}
            for w in page.findall(f"{XHTML}word")}


class TestWordBoxes:
    def test_ground_truth_within_one_point(self, leafscribe, ground_pdf):
        pdf, expected = ground_pdf
        _, pages = word_boxes(leafscribe, pdf)
        assert len(pages) == 1
        assert float(pages[0].get("width")) == pytest.approx(612)
        assert float(pages[0].get("height")) == pytest.approx(792)
        got = boxes_by_text(pages[0])
        assert set(got) == {e["text"] for e in expected}
        for e in expected:
            for k in ("xMin", "yMin", "xMax", "yMax"):
                assert got[e["text"]][k] == pytest.approx(e[k], abs=1.0), (e["text"], k)

    def test_resolution_scales_boxes_not_page_size(self, leafscribe, ground_pdf):
        pdf, expected = ground_pdf
        _, pages = word_boxes(leafscribe, "-r", "144", pdf)
        assert float(pages[0].get("width")) == pytest.approx(612)
        got = boxes_by_text(pages[0])
        for e in expected:
            for k in ("xMin", "yMin", "xMax", "yMax"):
                assert got[e["text"]][k] == pytest.approx(2 * e[k], abs=2.0)

    def test_cropbox_shifts_and_clips(self, leafscribe, cropped_pdf):
        _, media = word_boxes(leafscribe, cropped_pdf)
        _, crop = word_boxes(leafscribe, "-cropbox", cropped_pdf)
        assert float(media[0].get("width")) == pytest.approx(612)
        assert float(crop[0].get("width")) == pytest.approx(350)
        assert float(crop[0].get("height")) == pytest.approx(600)
        m, c = boxes_by_text(media[0]), boxes_by_text(crop[0])
        assert set(m) == {"Inside", "Outside"}
        assert set(c) == {"Inside"}
        assert c["Inside"]["xMin"] == pytest.approx(m["Inside"]["xMin"] - 50, abs=0.01)
        # The crop box top is 92 pt below the media box top.
        assert c["Inside"]["yMin"] == pytest.approx(m["Inside"]["yMin"] - 92, abs=0.01)

    def test_cairo_boxes(self, leafscribe, cairo_pdf):
        pdf, placed = cairo_pdf
        _, pages = word_boxes(leafscribe, pdf)
        got = boxes_by_text(pages[0])
        for x, y, text, advance in placed:
            assert got[text]["xMin"] == pytest.approx(x, abs=1.0)
            assert got[text]["xMax"] == pytest.approx(x + advance, abs=1.0)
            assert got[text]["yMin"] < y < got[text]["yMax"]

    def test_empty_page_reports_no_word_list(self, leafscribe, layout_pdf):
        r = leafscribe("-bbox", "-f", "2", layout_pdf, "-")
        assert r.returncode == 0
        assert "no word list" in r.stderr
        assert b"  <page width=" in r.stdout and b"  </page>\n</doc>\n" in r.stdout

    def test_escaped_words_and_format(self, leafscribe, groff_doc):
        r = leafscribe("-bbox", groff_doc, "-")
        assert b">&lt;angle&gt;</word>" in r.stdout
        assert b">&amp;</word>" in r.stdout
        line = next(l for l in r.stdout.splitlines() if l.startswith(b"    <word "))
        assert line.startswith(b'    <word xMin="') and b'.' in line.split(b'"')[1]
        assert len(line.split(b'"')[1].split(b".")[1]) == 6
        assert b"<pre>" not in r.stdout


class TestLayoutBoxes:
    def test_structure_and_words(self, leafscribe, groff_2col):
        r = leafscribe("-bbox-layout", groff_2col, "-")
        assert r.returncode == 0
        root = parse_xhtml(r.stdout)
        page = root.find(f".//{XHTML}page")
        flows = page.findall(f"{XHTML}flow")
        assert len(flows) >= 2  # at least the two columns
        words = [w.text for w in page.iter(f"{XHTML}word")]
        plain = leafscribe("-eol", "unix", "-remove-hyphens", "none", groff_2col, "-").text
        assert words == words_of(plain.replace("\f", ""))
        # Every line box encloses its words; every block encloses its lines.
        for block in page.iter(f"{XHTML}block"):
            b = {k: float(block.get(k)) for k in ("xMin", "yMin", "xMax", "yMax")}
            for line in block.findall(f"{XHTML}line"):
                l = {k: float(line.get(k)) for k in ("xMin", "yMin", "xMax", "yMax")}
                assert b["xMin"] <= l["xMin"] + 1e-3 and l["xMax"] <= b["xMax"] + 1e-3
                ws = line.findall(f"{XHTML}word")
                assert l["xMin"] == pytest.approx(min(float(w.get("xMin")) for w in ws), abs=1e-4)
                assert l["yMax"] == pytest.approx(max(float(w.get("yMax")) for w in ws), abs=1e-4)

    def test_indentation(self, leafscribe, ground_pdf):
        lines = leafscribe("-bbox-layout", ground_pdf[0], "-").stdout.decode().splitlines()
        body = lines[lines.index("<body>") + 1:]
        assert body[0] == "<doc>"
        assert body[1].startswith("  <page ")
        assert body[2] == "    <flow>"
        assert body[3].startswith("      <block ")
        assert body[4].startswith("        <line ")
        assert body[5].startswith("          <word ")

    def test_line_at_x_zero_keeps_zero(self, leafscribe, ground_pdf):
        """writeLineBox must not take a 0 coordinate for "unset"."""
        r = leafscribe("-bbox-layout", ground_pdf[0], "-")
        root = parse_xhtml(r.stdout)
        for line in root.iter(f"{XHTML}line"):
            texts = [w.text for w in line.findall(f"{XHTML}word")]
            if texts[:1] == ["Edge"]:
                assert float(line.get("xMin")) == 0.0
                assert "margin" in texts
                break
        else:
            pytest.fail("no line starting with Edge")


class TestTable:
    HEADER = "level\tpage_num\tpar_num\tblock_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext"

    def table(self, leafscribe, *args):
        r = leafscribe("-tsv", *args, "-")
        assert r.returncode == 0, r.stderr
        return r.text.split("\n")

    def test_rows(self, leafscribe, groff_2col):
        rows = self.table(leafscribe, groff_2col)
        assert rows[0] == self.HEADER
        assert rows[-1] == ""
        cells = [r.split("\t") for r in rows[1:-1]]
        assert all(len(c) == 12 for c in cells)
        assert cells[0][0] == "1" and cells[0][11] == "###PAGE###" and cells[0][10] == "-1"
        levels = [c[0] for c in cells]
        assert set(levels) == {"1", "3", "4", "5"}
        # Word rows follow their line row; indices restart in their parent.
        last_line = None
        for c in cells:
            if c[0] == "4":
                last_line = c
                assert c[11] == "###LINE###"
            elif c[0] == "5":
                assert last_line is not None and c[1:5] == last_line[1:5]
                assert c[10] == "100"
                assert len(c[6].split(".")[1]) == 2
        words = [c[11] for c in cells if c[0] == "5"]
        plain = leafscribe("-eol", "unix", "-remove-hyphens", "none", groff_2col, "-").text
        assert words == words_of(plain.replace("\f", ""))

    def test_same_words_as_bbox(self, leafscribe, ground_pdf):
        cells = [r.split("\t") for r in self.table(leafscribe, ground_pdf[0])[1:-1]]
        words = sorted(c[11] for c in cells if c[0] == "5")
        _, pages = word_boxes(leafscribe, ground_pdf[0])
        assert words == sorted(boxes_by_text(pages[0]))
        for c in cells:
            if c[0] == "5" and c[11] == "Ground":
                assert float(c[6]) == pytest.approx(72, abs=0.01)

    def test_cropbox_page_size(self, leafscribe, cropped_pdf):
        page = self.table(leafscribe, "-cropbox", cropped_pdf)[1].split("\t")
        assert float(page[8]) == pytest.approx(350) and float(page[9]) == pytest.approx(600)

    def test_words_with_markup_characters_unchanged(self, leafscribe, groff_doc):
        words = [r.split("\t")[11] for r in self.table(leafscribe, groff_doc)[1:-1]
                 if r.startswith("5\t")]
        assert "<angle>" in words and "&" in words

    def test_htmlmeta_keeps_the_head(self, leafscribe, groff_doc):
        r = leafscribe("-htmlmeta", "-tsv", groff_doc, "-")
        assert r.returncode == 0
        root = parse_xhtml(r.stdout)
        assert root.find(f"{XHTML}head/{XHTML}title").text == "Groff & <Friends>"
        pre = root.find(f"{XHTML}body/{XHTML}pre").text
        assert pre.splitlines()[1] == self.HEADER
        assert "\t<angle>" in pre

    def test_htmlmeta_tsv_into_a_file(self, leafscribe, groff_doc, tmp_path):
        out = tmp_path / "t.html"
        assert leafscribe("-htmlmeta", "-tsv", groff_doc, out).returncode == 0
        root = parse_xhtml(out.read_bytes())
        assert root.find(f"{XHTML}head/{XHTML}title") is not None
        assert self.HEADER in root.find(f"{XHTML}body/{XHTML}pre").text
