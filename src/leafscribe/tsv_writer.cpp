// tsv_writer.cpp: the 12-column layout table.
#include "bbox_writer.h"

#include "console.h"
#include "html_meta.h"
#include "marlune/document.h"
#include "marlune/text_device.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace {

// A TSV field's byte: tabs, line breaks and the other C0 controls become spaces.
char fieldByte(char ch)
{
    // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
    // negative, hence below 0x20, and turn each non-ASCII letter into spaces.
    unsigned char c = static_cast<unsigned char>(ch);
    return (c < 0x20 || c == 0x7F) ? ' ' : ch;
}

}  // namespace

std::string tsvField(const std::string &text)
{
    // Bytes are replaced one for one, so the length stays the same and multi-byte characters stay
    // whole: "a\tb" becomes "a b".
    std::string field = text;
    for (char &ch : field)
        ch = fieldByte(ch);
    return field;
}

namespace {

void appendInt(std::string &out, int v)
{
    // The longest 32-bit value, "-2147483648", takes 11 characters, so to_chars has room to spare.
    // It writes no terminating null, which is why the end pointer sets the appended range.
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, v);
    out.append(num, r.ptr);
}

// One page, block or line row: six indices, the box with six decimals (as
// "%f"), conf and the marker text.
void appendRow(std::string &out, const int (&indices)[6], const double (&box)[4], int conf, const char *text)
{
    // Each number brings its own tab, so the text lands right after the last one: 6 indices, 4 box
    // values, conf and text make the 12 columns. The text is not filtered here, so it must hold no
    // tab or line break.
    for (int i : indices) {
        appendInt(out, i);
        out += '\t';
    }
    for (double v : box) {
        appendFixed(out, v, 6);
        out += '\t';
    }
    appendInt(out, conf);
    out += '\t';
    out += text;
    out += '\n';
}

// One word row: level 5, the indices, the box with two decimals, conf 100 and
// the word's text as one field (XML character data inside an XHTML <pre>).
void appendWordRow(std::string &out, std::string &scratch, const int (&indices)[5], const Word *word, bool xml)
{
    // The level is a literal here, so the array holds five indices where appendRow takes six.
    out += "5\t";
    for (int i : indices) {
        appendInt(out, i);
        out += '\t';
    }
    // The box goes out as left, top, width and height: xMin 10 and xMax 25.5 give a left of 10.00
    // and a width of 15.50.
    for (double v : {word->xMin, word->yMin, word->xMax - word->xMin, word->yMax - word->yMin}) {
        appendFixed(out, v, 2);
        out += '\t';
    }
    out += "100\t";
    scratch.clear();
    word->appendText(scratch, xml);
    // Control bytes are replaced before escaping, so the escaper gets the field's final text and
    // its output goes into the row unchanged.
    for (char &ch : scratch)
        ch = fieldByte(ch);
    if (xml)
        appendEscapedXml(out, scratch);
    else
        out += scratch;
    out += '\n';
}

}  // namespace

void writeLayoutTable(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                      const BoxWriterSettings &settings)
{
    consolePrintf(out, "level\tpage_num\tpar_num\tblock_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n");
    std::string page, scratch;
    for (int pageNum = first; pageNum <= last; pageNum++) {
        double width, height;
        pageSizeForBoxes(doc, pageNum, settings.useCropBox, &width, &height);
        appendRow(page, {1, pageNum, 0, 0, 0, 0}, {0.0, 0.0, width, height}, -1, "###PAGE###");
        // The layout is read from the device below, so the page has to be displayed before
        // getFlows is called.
        displayForBoxes(doc, dev, pageNum, settings);
        // Each counter restarts at 0 inside its parent, while the page number is used as given:
        // the first word on page 3 starts its row with 5, 3, 0, 0, 0, 0.
        int flowNum = 0;
        for (const Flow *flow = dev->getFlows(); flow; flow = flow->getNext(), flowNum++) {
            int blockNum = 0;
            for (const Block *block = flow->getBlocks(); block; block = block->getNext(), blockNum++) {
                // This marker row is written per block, not per flow: a flow with two blocks gets
                // two rows, with block_num 0 and 1. The flow's index fills the par_num column.
                appendRow(page, {3, pageNum, flowNum, blockNum, 0, 0},
                          {block->xMin, block->yMin, block->xMax - block->xMin, block->yMax - block->yMin}, -1,
                          "###FLOW###");
                int lineNum = 0;
                for (const Line *line = block->getLines(); line; line = line->getNext(), lineNum++) {
                    // The line's box is the union of its word boxes: words spanning 10 to 30 and
                    // 35 to 60 give a left of 10 and a width of 50. This takes a pass of its own
                    // because the line row comes before its word rows.
                    double left = 1e37, top = 1e37, right = 0, bottom = 0;
                    for (const Word *word = line->getWords(); word; word = word->getNext()) {
                        left = std::min(left, word->xMin);
                        top = std::min(top, word->yMin);
                        right = std::max(right, word->xMax);
                        bottom = std::max(bottom, word->yMax);
                    }
                    appendRow(page, {4, pageNum, flowNum, blockNum, lineNum, 0},
                              {left, top, right - left, bottom - top}, -1, "###LINE###");
                    int wordNum = 0;
                    for (const Word *word = line->getWords(); word; word = word->getNext(), wordNum++)
                        appendWordRow(page, scratch, {pageNum, flowNum, blockNum, lineNum, wordNum}, word,
                                      settings.xmlEscapeTable);
                }
            }
        }
        // Output goes out a page at a time, so the buffer holds one page's rows at most. Without
        // the clear, the next write would repeat them.
        consoleWrite(page.data(), 1, page.size(), out);
        page.clear();
    }
}
