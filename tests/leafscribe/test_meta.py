"""XHTML with the document metadata: the frame, the head and its entries."""
import xml.etree.ElementTree as ET

import pytest

from leafscribe_util import utf16

XHTML = "{http://www.w3.org/1999/xhtml}"
DOCTYPE = (b'<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" '
           b'"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">'
           b'<html xmlns="http://www.w3.org/1999/xhtml">\n<head>\n')


def htmlmeta(leafscribe, pdf, *args):
    r = leafscribe("-htmlmeta", *args, pdf, "-")
    assert r.returncode == 0, r.stderr
    return r.stdout


def head_lines(out):
    text = out.decode("utf-8")
    return text[text.index("<head>\n") + 7:text.index("</head>")].splitlines()


class TestFrame:
    def test_frame_and_pre(self, leafscribe, groff_doc):
        out = htmlmeta(leafscribe, groff_doc)
        assert out.startswith(DOCTYPE)
        assert out.endswith(b"</pre>\n</body>\n</html>\n")
        assert b"</head>\n<body>\n<pre>\n" in out

    def test_text_inside_pre_is_escaped(self, leafscribe, groff_doc):
        out = htmlmeta(leafscribe, groff_doc)
        root = ET.fromstring(out)  # well-formed, whatever the text holds
        pre = root.find(f"{XHTML}body/{XHTML}pre").text
        assert "<angle> brackets & ampersands" in pre
        assert b"&lt;angle&gt; brackets &amp; ampersands" in out
        assert b"\f" not in out

    def test_file_output_and_append(self, leafscribe, groff_doc, tmp_path):
        out = tmp_path / "doc.html"
        assert leafscribe("-htmlmeta", groff_doc, out).returncode == 0
        root = ET.fromstring(out.read_bytes())
        assert "A Groff Test Document" in root.find(f"{XHTML}body/{XHTML}pre").text

    def test_bbox_modes_have_no_pre(self, leafscribe, groff_doc):
        for mode in ("-bbox", "-bbox-layout"):
            r = leafscribe(mode, groff_doc, "-")
            assert b"<pre>" not in r.stdout
            assert r.stdout.endswith(b"</doc>\n</body>\n</html>\n")
            ET.fromstring(r.stdout)

    def test_latin1_output_declares_its_encoding(self, leafscribe, cairo_pdf):
        r = leafscribe("-htmlmeta", "-enc", "Latin1", cairo_pdf[0], "-")
        assert r.stdout.startswith(b'<?xml version="1.0" encoding="ISO-8859-1"?>\n<!DOCTYPE')
        root = ET.fromstring(r.stdout)
        assert "café" in root.find(f"{XHTML}body/{XHTML}pre").text


class TestMetadata:
    def test_groff_docinfo(self, leafscribe, groff_doc):
        lines = head_lines(htmlmeta(leafscribe, groff_doc))
        assert lines[0] == "<title>Groff &amp; &lt;Friends&gt;</title>"
        assert '<meta name="Subject" content="Testing"/>' in lines
        assert '<meta name="Author" content="A. Writer"/>' in lines
        assert '<meta name="CreationDate" content="2024-01-02T03:04:05+05:30"/>' in lines
        assert '<meta name="ModDate" content="2024-01-02T03:04:05Z"/>' in lines

    def test_reportlab_title_with_percent(self, leafscribe, ground_pdf):
        lines = head_lines(htmlmeta(leafscribe, ground_pdf[0]))
        assert lines[0] == "<title>Ground &amp; &lt;truth&gt; 100%</title>"

    def test_order_of_entries(self, leafscribe, handmade):
        info = {k: k.lower().encode() for k in
                ("ModDate", "Producer", "Creator", "Author", "Keywords", "Subject", "Title")}
        info["CreationDate"] = b"D:19991231235959-08'00'"
        info["ModDate"] = b"D:20000101000000+05'00'"
        lines = head_lines(htmlmeta(leafscribe, handmade(info=info)))
        assert lines == [
            "<title>title</title>",
            '<meta name="Subject" content="subject"/>',
            '<meta name="Keywords" content="keywords"/>',
            '<meta name="Author" content="author"/>',
            '<meta name="Creator" content="creator"/>',
            '<meta name="Producer" content="producer"/>',
            '<meta name="CreationDate" content="1999-12-31T23:59:59-08"/>',
            '<meta name="ModDate" content="2000-01-01T00:00:00+05"/>',
        ]

    def test_utf16_and_pdfdoc_give_the_same_title(self, leafscribe, handmade):
        a = head_lines(htmlmeta(leafscribe, handmade("a.pdf", info={"Title": utf16("Plain Title")})))
        b = head_lines(htmlmeta(leafscribe, handmade("b.pdf", info={"Title": b"Plain Title"})))
        assert a == b == ["<title>Plain Title</title>"]

    def test_pdfdocencoding(self, leafscribe, handmade):
        # 0x80 is a bullet, 0x93 the "fi" ligature, 0xE9 e-acute in PDFDocEncoding.
        lines = head_lines(htmlmeta(leafscribe, handmade(info={"Title": b"\x80 \x93 caf\xe9"})))
        assert lines == ["<title>\u2022 \ufb01 café</title>"]

    def test_surrogate_pairs_are_joined(self, leafscribe, handmade):
        lines = head_lines(htmlmeta(leafscribe, handmade(info={"Title": utf16("smile \U0001F600 \U00010348")})))
        assert lines == ["<title>smile \U0001F600 \U00010348</title>"]

    def test_control_characters_and_lone_surrogates(self, leafscribe, handmade):
        title = (b"\xfe\xff" + "a\x01b\x1fc\x0cd".encode("utf-16-be") + b"\xd8\x00" + b"\x00e"
                 + "\uffff\ufffe\tf".encode("utf-16-be"))
        out = htmlmeta(leafscribe, handmade(info={"Title": title, "Author": b"x\x07y\x00z"}))
        root = ET.fromstring(out)
        assert root.find(f"{XHTML}head/{XHTML}title").text == "a\ufffdb\ufffdc\ufffdd\ufffde\ufffd\ufffd\tf"
        assert head_lines(out)[1] == '<meta name="Author" content="x\ufffdy\ufffdz"/>'

    def test_odd_length_utf16(self, leafscribe, handmade):
        lines = head_lines(htmlmeta(leafscribe, handmade(info={"Title": b"\xfe\xff\x00A\x00"})))
        assert lines == ["<title>A</title>"]

    def test_marker_alone(self, leafscribe, handmade):
        lines = head_lines(htmlmeta(leafscribe, handmade(info={"Title": b"\xfe\xff", "Subject": b"\xfe\xff"})))
        assert lines == ["<title></title>", '<meta name="Subject" content=""/>']

    def test_only_producer(self, leafscribe, handmade):
        lines = head_lines(htmlmeta(leafscribe, handmade(info={"Producer": b"maker"})))
        assert lines == ["<title></title>", '<meta name="Producer" content="maker"/>']

    @pytest.mark.parametrize("raw", [None, b"[1 2 3]"])
    def test_title_always_written(self, leafscribe, handmade, raw):
        pdf = handmade(info_raw=raw) if raw else handmade()
        out = htmlmeta(leafscribe, pdf)
        assert head_lines(out) == ["<title></title>"]
        ET.fromstring(out)

    def test_non_string_values_and_bad_dates(self, leafscribe, handmade, tmp_path):
        pdf = handmade(info_raw=b"<< /Title 42 /Author (ok) /CreationDate (yesterday) /ModDate (D:2020) >>")
        lines = head_lines(htmlmeta(leafscribe, pdf))
        assert lines == ["<title></title>", '<meta name="Author" content="ok"/>',
                         '<meta name="ModDate" content="2020-01-01T00:00:00Z"/>']


class TestForbiddenCharacters:
    """Word text that XML forbids (U+FFFF and U+FFFE from the font's own
    Unicode map, a lone surrogate) becomes U+FFFD in every XHTML output;
    plain text and the table keep what they can encode."""

    @pytest.fixture
    def forbidden_pdf(self, handmade):
        letters = {ord(c): "%04X" % ord(c) for c in "xyvuts "}
        letters.update({ord("A"): "FFFF", ord("C"): "D800", ord("D"): "FFFE"})
        return handmade(pages=(b"BT /F1 12 Tf 72 700 Td (xAy vCu tDs) Tj ET",), to_unicode=letters)

    WORDS = ["x\ufffdy", "v\ufffdu", "t\ufffds"]

    @pytest.mark.parametrize("flags", [["-htmlmeta"], ["-bbox"], ["-bbox-layout"], ["-htmlmeta", "-tsv"]])
    def test_xhtml_is_well_formed(self, leafscribe, forbidden_pdf, flags):
        r = leafscribe(*flags, forbidden_pdf, "-")
        assert r.returncode == 0, r.stderr
        root = ET.fromstring(r.stdout)
        if "-bbox" in flags or "-bbox-layout" in flags:
            words = [w.text for w in root.iter(f"{XHTML}word")]
        else:
            words = root.find(f"{XHTML}body/{XHTML}pre").text.split()
            if "-tsv" in flags:
                words = [w for w in words if "\ufffd" in w]
        assert words == self.WORDS

    def test_plain_text_and_table_keep_the_characters(self, leafscribe, forbidden_pdf):
        plain = leafscribe(forbidden_pdf, "-").stdout
        # UTF-8 cannot carry a lone surrogate; U+FFFF and U+FFFE stay.
        assert "x\uffffy v\ufffdu t\ufffes".encode() in plain
        table = leafscribe("-tsv", forbidden_pdf, "-").stdout.decode()
        assert [row.split("\t")[11] for row in table.splitlines() if row.startswith("5\t")] == \
            ["x\uffffy", "v\ufffdu", "t\ufffes"]
