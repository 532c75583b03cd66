#!/usr/bin/env python3
"""Writes a small sample PDF for leafscribe's main job.

Usage: make_sample_pdf.py OUTPUT.pdf

Two pages made with reportlab: a title, a two-column page of prose with a
link, a small table, and document information (title with "&" and "<",
author, dates with a time zone).
"""
import sys

from reportlab.lib.pagesizes import A4
from reportlab.pdfgen import canvas

# The two columns, each with prose of its own, so that the output shows them
# read one after the other.
LEFT = (
    "Leafscribe turns a PDF into plain text, XHTML with the document "
    "metadata, XHTML with the bounding box of every word, or a table of "
    "layout boxes. It reads the page content through MuPDF and computes "
    "words, lines, blocks and flows in reading order itself. A page set in "
    "two columns, like this one, comes out column by column: first the "
    "whole left column, then the right one."
).split()
RIGHT = (
    "The other output modes serve other readers. The metadata mode writes "
    "the title, author, subject, keywords and dates into the head of an "
    "XHTML page, for a catalogue or a search index. The word mode lists "
    "every word with its box in points, for highlighting search hits on "
    "the page image. The layout mode nests the words in lines, blocks and "
    "flows, and the table mode writes the same boxes as tab-separated "
    "rows, one row a word, ready for a spreadsheet or a script."
).split()


def column(c, x, y, width, words, size=10, leading=13):
    line = []
    for word in words:
        trial = " ".join(line + [word])
        if c.stringWidth(trial, "Helvetica", size) > width and line:
            c.drawString(x, y, " ".join(line))
            y -= leading
            line = [word]
        else:
            line.append(word)
    if line:
        c.drawString(x, y, " ".join(line))
        y -= leading
    return y


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    c = canvas.Canvas(sys.argv[1], pagesize=A4)
    c.setTitle("Leafscribe sample: text & <layout>")
    c.setAuthor("Tarnis project")
    c.setSubject("A sample document for leafscribe")
    c.setKeywords("pdf, text, layout")
    c.setCreator("make_sample_pdf.py")
    width, height = A4
    c.setFont("Helvetica-Bold", 20)
    c.drawString(72, height - 90, "Leafscribe sample document")
    c.setFont("Helvetica", 10)
    colw = (width - 144 - 24) / 2
    column(c, 72, height - 130, colw, LEFT)
    column(c, 72 + colw + 24, height - 130, colw, RIGHT)
    c.drawString(72, 120, "Project page: example.org/leafscribe")
    c.linkURL("https://example.org/leafscribe", (140, 115, 260, 130), relative=0)
    c.showPage()
    c.setFont("Helvetica-Bold", 14)
    c.drawString(72, height - 90, "A small table")
    c.setFont("Helvetica", 10)
    rows = [("Mode", "Option", "Output"), ("plain", "(none)", "text"),
            ("metadata", "-htmlmeta", "XHTML"), ("words", "-bbox", "XHTML"),
            ("layout", "-bbox-layout", "XHTML"), ("table", "-tsv", "TSV")]
    y = height - 120
    for row in rows:
        for i, cell in enumerate(row):
            c.drawString(72 + i * 140, y, cell)
        y -= 16
    c.showPage()
    c.save()
    return 0


if __name__ == "__main__":
    sys.exit(main())
