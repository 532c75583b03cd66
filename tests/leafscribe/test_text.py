"""Plain-text output: reading order, physical layout, raw order, hyphens,
end-of-line kinds, encodings, links and slices, compared with mutool's text
output by word-sequence similarity where a peer exists."""
import importlib.util
import re
from pathlib import Path

import pytest

from leafscribe_util import LONG_PASSWORD, RTL_LEFTWARDS, mutool_text, similarity, words_of


def _load_sample_script():
    path = Path(__file__).resolve().parents[2] / "tools" / "samples" / "make_sample_pdf.py"
    spec = importlib.util.spec_from_file_location("make_sample_pdf", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SAMPLE = _load_sample_script()


def plain(leafscribe, *args):
    r = leafscribe("-eol", "unix", *args, "-")
    assert r.returncode == 0, r.stderr
    return r.text


class TestAgainstMutool:
    def test_groff_prose(self, leafscribe, groff_doc):
        ours = plain(leafscribe, groff_doc)
        assert similarity(ours, mutool_text(groff_doc)) > 0.9

    def test_two_columns_read_column_by_column(self, leafscribe, groff_2col):
        ours = plain(leafscribe, groff_2col)
        assert similarity(ours, mutool_text(groff_2col)) > 0.9
        # Paragraph numbers come in order although the columns sit side by side.
        numbers = [int(n) for n in re.findall(r"number (\d+) ends", ours)]
        assert numbers == sorted(numbers) and len(numbers) == 14

    @pytest.mark.parametrize("left_top,right", [(30, 5), (30, 20), (18, 40)])
    def test_column_ends_before_the_next_column_starts(self, leafscribe, two_column, left_top, right):
        """The right column starts with a heading and is shorter than the
        left one, whose last section runs to the bottom: the row gap beside
        the left heading does not end the columns."""
        pdf = two_column("columns.pdf", left_top, right)
        ours = re.findall(r"^([LR]\d+) ", plain(leafscribe, pdf), re.M)
        left = [m for m in ours if m[0] == "L"]
        assert ours == left + [f"R{i}" for i in range(1, right + 1)]
        assert left == [f"L{i}" for i in range(1, len(left) + 1)]
        assert re.findall(r"^([LR]\d+) ", mutool_text(pdf), re.M) == ours

    def test_stacked_sections_keep_their_row_order(self, leafscribe, two_column):
        pdf = two_column("stacked.pdf", 0, 0, stacked=True)
        sections = [m[:2] for m in re.findall(r"^([AB][12])\.\d+ ", plain(leafscribe, pdf), re.M)]
        assert [s for i, s in enumerate(sections) if i == 0 or s != sections[i - 1]] == ["A1", "A2", "B1", "B2"]

    def test_column_spacing(self, leafscribe, groff_2col):
        # Wider than the gutter: the two columns become one, lines side by side.
        merged = plain(leafscribe, "-colspacing", "9", groff_2col)
        assert any("number 0 ends" in l and "Paragraph" in l.split("number 0 ends")[1]
                   for l in merged.splitlines()) or \
            [int(n) for n in re.findall(r"number (\d+) ends", merged)] != list(range(14))

    def test_reportlab_sample(self, leafscribe, sample_pdf):
        ours = plain(leafscribe, sample_pdf)
        assert similarity(ours, mutool_text(sample_pdf)) > 0.9
        # The README's sample: the whole left column, then the whole right one.
        words = words_of(ours)
        assert words[:3] == ["Leafscribe", "sample", "document"]
        column_words = SAMPLE.LEFT + SAMPLE.RIGHT
        assert words[3:3 + len(column_words)] == column_words

    def test_sparse_words_all_present(self, leafscribe, ground_pdf):
        ours = words_of(plain(leafscribe, ground_pdf[0]))
        assert sorted(ours) == sorted(words_of(mutool_text(ground_pdf[0])))
        assert ours[:3] == ["Ground", "truth", "words"]

    def test_cairo_fonts(self, leafscribe, cairo_pdf):
        ours = plain(leafscribe, cairo_pdf[0])
        assert words_of(ours) == ["Cairo", "text", "café", "naïve"]
        assert similarity(ours, mutool_text(cairo_pdf[0])) == 1.0


class TestGroffFeatures:
    def test_ligatures_are_expanded(self, leafscribe, groff_doc):
        words = words_of(plain(leafscribe, groff_doc))
        assert "office," in words and "difficult," in words and "affluent" in words

    def test_hyphens_all_joins_broken_words(self, leafscribe, groff_doc):
        joined = plain(leafscribe, groff_doc)
        kept = plain(leafscribe, "-remove-hyphens", "none", groff_doc)
        broken = [w for w in words_of(kept) if w.endswith("-")]
        assert broken, "the document should have a hyphenated line end"
        for w in broken:
            assert w not in words_of(joined)
        assert not [w for w in words_of(joined) if w.endswith("-")]
        # Joining loses no letters.
        assert len("".join(words_of(joined))) == len("".join(words_of(kept))) - len(broken)

    def test_soft_mode_keeps_hard_hyphens(self, leafscribe, groff_doc):
        soft = plain(leafscribe, "-remove-hyphens", "soft", groff_doc)
        none = plain(leafscribe, "-remove-hyphens", "none", groff_doc)
        assert words_of(soft) == words_of(none)

    def test_page_break_and_eol(self, leafscribe, groff_2col, tmp_path):
        out = tmp_path / "o.txt"
        assert leafscribe(groff_2col, out).returncode == 0
        dos = out.read_bytes()
        assert dos.count(b"\f") == 1 and b"\r\n" in dos
        assert leafscribe("-eol", "mac", "-nopgbrk", groff_2col, out).returncode == 0
        mac = out.read_bytes()
        assert b"\f" not in mac and b"\n" not in mac and b"\r" in mac
        assert leafscribe("-eol", "unix", groff_2col, out).returncode == 0
        assert b"\r" not in out.read_bytes()


class TestWords:
    def test_shifted_letters_stay_in_their_word(self, leafscribe, shifted_pdf):
        words = words_of(plain(leafscribe, shifted_pdf))
        # A superscript after a word space is a word of its own.
        assert words == ["The", "LATEX", "logo", "f\u2032(x)", "and", "ai", "then", "mc", "2"]
        assert words_of(mutool_text(shifted_pdf))[:3] == ["The", "LATEX", "logo"]

    def test_box_holds_the_shifted_glyphs(self, leafscribe, shifted_pdf):
        r = leafscribe("-tsv", shifted_pdf, "-")
        rows = {c[11]: c for c in (row.split("\t") for row in r.text.splitlines()) if c[0] == "5"}
        the, latex = rows["The"], rows["LATEX"]
        # The lowered E reaches below the baseline's descent, the raised A not above a capital.
        assert float(latex[7]) + float(latex[9]) > float(the[7]) + float(the[9])
        assert float(rows["f\u2032(x)"][9]) > float(the[9])


class TestRightToLeft:
    """Right-to-left runs come out in logical order with base letters in
    plain text, the XHTML word lists and the table; boxes stay the glyphs'."""

    def expected(self, rtl_pdf):
        return [w for logical, _ in rtl_pdf[1] for w in logical] + [RTL_LEFTWARDS[0]]

    def test_plain_text(self, leafscribe, rtl_pdf):
        text = plain(leafscribe, rtl_pdf[0])
        assert words_of(text) == self.expected(rtl_pdf)
        assert not any(0xFB50 <= ord(ch) <= 0xFEFF for ch in text)

    def test_physical_layout(self, leafscribe, rtl_pdf):
        lines = [words_of(l) for l in plain(leafscribe, "-layout", rtl_pdf[0]).splitlines() if l.strip()]
        assert lines[:3] == [logical for logical, _ in rtl_pdf[1][:3]]

    @pytest.mark.parametrize("mode", ["-bbox", "-bbox-layout", "-tsv"])
    def test_word_lists(self, leafscribe, rtl_pdf, mode):
        out = leafscribe(mode, rtl_pdf[0], "-").text
        if mode == "-tsv":
            words = [r.split("\t")[11] for r in out.splitlines() if r.startswith("5\t")]
        else:
            words = re.findall(r">([^<]+)</word>", out)
        assert words == self.expected(rtl_pdf)

    def test_boxes_are_the_glyphs(self, leafscribe, rtl_pdf):
        out = leafscribe("-bbox", rtl_pdf[0], "-").text
        boxes = {}
        for m in re.findall(r'<word xMin="([^"]+)" yMin="[^"]+" xMax="([^"]+)" yMax="[^"]+">([^<]+)<', out):
            boxes.setdefault(m[2], (float(m[0]), float(m[1])))
        logical, extents = rtl_pdf[1][0]
        # The first logical word is drawn at the right.
        drawn = sorted(extents.values())
        assert boxes[logical[0]] == pytest.approx(drawn[1], abs=1.0)
        assert boxes[logical[1]] == pytest.approx(drawn[0], abs=1.0)

    def test_every_presentation_form_decomposes(self, leafscribe, handmade):
        """Each Arabic presentation form, mapped by a font's own Unicode map,
        comes out as its compatibility decomposition in Unicode's database."""
        import unicodedata
        forms = [cp for cp in list(range(0xFB50, 0xFE00)) + list(range(0xFE70, 0xFF00))
                 if unicodedata.decomposition(chr(cp)).startswith("<")]
        pages, expected = [], []
        for start in range(0, len(forms), 150):
            chunk = forms[start:start + 150]
            codes = list(range(0x21, 0x21 + len(chunk)))
            mapping = {code: "%04X" % cp for code, cp in zip(codes, chunk)}
            # One form per line, so that no two forms join into one word.
            stream = b"BT /F1 4 Tf 4 TL 20 780 Td " + b" ".join(
                b"(\\%03o) '" % code for code in codes) + b" ET"
            pages.append((stream, mapping))
            # A space in a decomposition separates words; the table has no spaces.
            expected += ["".join(u for u in unicodedata.decomposition(chr(cp)).split()[1:] if u != "0020")
                         for cp in chunk]
        got = []
        for i, (stream, mapping) in enumerate(pages):
            pdf = handmade(f"forms{i}.pdf", pages=(stream,), to_unicode=mapping)
            table = leafscribe("-tsv", pdf, "-").text
            got += ["".join("%04X" % ord(ch) for ch in "".join(
                r.split("\t")[11] for r in line.split("\n") if r.startswith("5\t")))
                for line in table.split("###LINE###")[1:]]
        assert got == expected


class TestModes:
    def test_reading_order_versus_raw(self, leafscribe, layout_pdf):
        reading = words_of(plain(leafscribe, "-l", "1", layout_pdf))
        raw = words_of(plain(leafscribe, "-raw", "-l", "1", layout_pdf))
        assert reading.index("alpha") < reading.index("beta")
        assert raw.index("beta") < raw.index("alpha")
        assert sorted(reading) == sorted(raw)

    def test_diagonal_text(self, leafscribe, layout_pdf):
        assert "diagonal" in words_of(plain(leafscribe, layout_pdf))
        nodiag = words_of(plain(leafscribe, "-nodiag", layout_pdf))
        assert "diagonal" not in nodiag
        assert "vertical" in nodiag and "upwards" in nodiag  # 90 degrees is not diagonal

    def test_physical_layout_keeps_columns(self, leafscribe, layout_pdf):
        text = plain(leafscribe, "-layout", "-l", "1", layout_pdf)
        rows = [l for l in text.splitlines() if l.strip().startswith(("Name", "apple", "banana"))]
        assert len(rows) == 3
        assert len({r.index(c) for r, c in zip(rows, ["Count", "3", "12"])}) == 1
        assert len({r.index(c) for r, c in zip(rows, ["Price", "1.20", "0.25"])}) == 1
        assert "alpha" in text.split("beta")[0]  # same row, left to right

    def test_fixed_pitch_turns_layout_on(self, leafscribe, layout_pdf):
        text = plain(leafscribe, "-fixed", "6", "-l", "1", layout_pdf)
        row = next(l for l in text.splitlines() if "Name" in l)
        # Columns 150 pt apart at 6 pt per character: 25 characters apart.
        assert row.index("Count") - row.index("Name") == 25

    def test_empty_page(self, leafscribe, layout_pdf):
        text = plain(leafscribe, "-f", "2", layout_pdf)
        assert text.strip() == ""

    def test_inline_link_targets(self, leafscribe, layout_pdf):
        text = plain(leafscribe, "-urls", "-l", "1", layout_pdf)
        assert "homepage <https://example.org/home>" in text
        assert "example.org" not in plain(leafscribe, "-l", "1", layout_pdf)

    def test_slice(self, leafscribe, ground_pdf):
        # The rectangle holds the first line only (y from the top, pixels).
        text = plain(leafscribe, "-x", "60", "-y", "60", "-W", "200", "-H", "20", ground_pdf[0])
        assert words_of(text) == ["Ground", "truth", "words"]
        doubled = plain(leafscribe, "-r", "144", "-x", "120", "-y", "120", "-W", "400", "-H", "40",
                        ground_pdf[0])
        assert words_of(doubled) == ["Ground", "truth", "words"]


class TestEncodings:
    def test_latin1_and_ascii(self, leafscribe, cairo_pdf):
        latin1 = leafscribe("-enc", "Latin1", cairo_pdf[0], "-").stdout
        assert "café naïve".encode("latin-1") in latin1
        ascii7 = leafscribe("-enc", "ASCII7", cairo_pdf[0], "-").stdout
        assert all(b < 128 for b in ascii7)
        assert b"caf" in ascii7

    def test_unknown_encoding(self, leafscribe, cairo_pdf):
        r = leafscribe("-enc", "EBCDIC", cairo_pdf[0], "-")
        assert r.returncode == 99
        assert "Couldn't get text encoding" in r.stderr


class TestInputs:
    def test_object_streams(self, leafscribe, encrypted, groff_doc):
        assert plain(leafscribe, encrypted["objstm"]) == plain(leafscribe, groff_doc)

    def test_aes256_long_password(self, leafscribe, encrypted, groff_doc):
        expected = plain(leafscribe, groff_doc)
        assert plain(leafscribe, "-upw", LONG_PASSWORD, encrypted["aes256"]) == expected
        assert plain(leafscribe, "-opw", "owner-" + LONG_PASSWORD, encrypted["aes256"]) == expected
        # The first 32 bytes alone are not the password.
        r = leafscribe("-upw", LONG_PASSWORD[:32], encrypted["aes256"], "-")
        assert r.returncode == 1
        assert "Incorrect password" in r.stderr

    def test_rc4(self, leafscribe, encrypted, groff_doc):
        expected = plain(leafscribe, groff_doc)
        assert plain(leafscribe, "-upw", "user", encrypted["rc4"]) == expected
        assert plain(leafscribe, "-opw", "owner", encrypted["rc4"]) == expected
        # The owner password is tried first, then the user password.
        assert plain(leafscribe, "-opw", "wrong", "-upw", "user", encrypted["rc4"]) == expected
        r = leafscribe(encrypted["rc4"], "-")
        assert r.returncode == 1 and "Incorrect password" in r.stderr

    def test_damaged_files_never_crash(self, leafscribe, damaged, tmp_path):
        for pdf in damaged:
            for flags in ([], ["-bbox-layout"], ["-tsv"], ["-htmlmeta"], ["-layout"], ["-raw"]):
                r = leafscribe(*flags, pdf, tmp_path / "out")
                assert r.returncode in (0, 1, 99), (pdf, flags, r.stderr)
            if pdf.name in ("garbage.pdf", "empty.pdf", "header_only.pdf"):
                assert leafscribe(pdf, tmp_path / "out").returncode == 1


class TestContentStreams:
    """Hand-made content streams: render modes and degenerate matrices."""

    def test_render_modes(self, leafscribe, handmade):
        pdf = handmade(pages=(b"BT /F1 12 Tf 3 Tr 72 700 Td (Invisible) Tj ET "
                              b"BT /F1 12 Tf 2 Tr 72 650 Td (Twice) Tj ET "
                              b"BT /F1 12 Tf 0 Tr 72 600 Td (Plain) Tj ET",))
        assert words_of(plain(leafscribe, pdf)) == ["Invisible", "Twice", "Plain"]

    def test_degenerate_matrices(self, leafscribe, handmade):
        pdf = handmade(pages=(b"BT /F1 12 Tf 0 0 0 0 0 0 Tm (Zero) Tj ET "
                              b"BT /F1 1e30 Tf 1e30 0 0 1e30 1e30 1e30 Tm (Huge) Tj ET "
                              b"BT /F1 12 Tf 1 0 0 1 -1e38 5 Tm (Far) Tj ET "
                              b"BT /F1 12 Tf 72 700 Td (Kept) Tj ET",))
        for flags in ([], ["-layout"], ["-raw"], ["-bbox-layout"], ["-tsv"]):
            r = leafscribe(*flags, pdf, "-")
            assert r.returncode == 0, r.stderr
            assert b"Kept" in r.stdout

    def test_many_pages_of_overprinted_text(self, leafscribe, handmade):
        stream = b" ".join(b"BT /F1 12 Tf %d %d Td (X) Tj ET" % (72 + (i % 5) * 0.01, 700) for i in range(500))
        pdf = handmade(pages=(stream,) * 3)
        # Overprinted copies (fake bold) count once.
        assert words_of(plain(leafscribe, "-nopgbrk", pdf)) == ["X", "X", "X"]
