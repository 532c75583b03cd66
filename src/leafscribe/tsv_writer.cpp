// tsv_writer.cpp: the 12-column layout table.
#include "bbox_writer.h"

#include "console.h"
#include "html_meta.h"
#include "marlune/document.h"
#include "marlune/text_device.h"

#include <algorithm>
#include <charconv>
#include <string>

std::string tsvField(const std::string &text)
{
    std::string field = text;
    for (char &ch : field) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            ch = ' ';
    }
    return field;
}

namespace {

// One page, block or line row: six indices, the box with six decimals (as
// "%f"), conf and the marker text.
void appendRow(std::string &out, const int (&indices)[6], const double (&box)[4], int conf, const char *text)
{
    char num[16];
    for (int i : indices) {
        auto r = std::to_chars(num, num + sizeof num, i);
        out.append(num, r.ptr);
        out += '\t';
    }
    for (double v : box) {
        appendFixed(out, v, 6);
        out += '\t';
    }
    auto r = std::to_chars(num, num + sizeof num, conf);
    out.append(num, r.ptr);
    out += '\t';
    out += text;
    out += '\n';
}

}  // namespace

void writeLayoutTable(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                      const BoxWriterSettings &settings)
{
    consolePrintf(out, "level\tpage_num\tpar_num\tblock_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n");
    std::string page;
    LibString rows;
    for (int pageNum = first; pageNum <= last; pageNum++) {
        double width, height;
        pageSizeForBoxes(doc, pageNum, settings.useCropBox, &width, &height);
        appendRow(page, {1, pageNum, 0, 0, 0, 0}, {0.0, 0.0, width, height}, -1, "###PAGE###");
        displayForBoxes(doc, dev, pageNum, settings);
        int flowNum = 0;
        for (const Flow *flow = dev->getFlows(); flow; flow = flow->getNext(), flowNum++) {
            int blockNum = 0;
            for (const Block *block = flow->getBlocks(); block; block = block->getNext(), blockNum++) {
                appendRow(page, {3, pageNum, flowNum, blockNum, 0, 0},
                          {block->xMin, block->yMin, block->xMax - block->xMin, block->yMax - block->yMin}, -1,
                          "###FLOW###");
                int lineNum = 0;
                for (const Line *line = block->getLines(); line; line = line->getNext(), lineNum++) {
                    rows.str().clear();
                    double left = 1e37, top = 1e37, right = 0, bottom = 0;
                    int wordNum = 0;
                    std::string text;
                    for (const Word *word = line->getWords(); word; word = word->getNext(), wordNum++) {
                        // Inside an XHTML <pre> the text is XML character data.
                        text.clear();
                        word->appendText(text, settings.xmlEscapeTable);
                        std::string field = tsvField(text);
                        if (settings.xmlEscapeTable)
                            field = escapeXml(field);
                        rows.appendFormat("{0:d}\t{1:d}\t{2:d}\t{3:d}\t{4:d}\t{5:d}\t{6:.2f}\t{7:.2f}\t{8:.2f}\t{9:.2f}\t{10:d}\t{11:s}\n",
                                          5, pageNum, flowNum, blockNum, lineNum, wordNum, word->xMin, word->yMin,
                                          word->xMax - word->xMin, word->yMax - word->yMin, 100, field);
                        left = std::min(left, word->xMin);
                        top = std::min(top, word->yMin);
                        right = std::max(right, word->xMax);
                        bottom = std::max(bottom, word->yMax);
                    }
                    appendRow(page, {4, pageNum, flowNum, blockNum, lineNum, 0},
                              {left, top, right - left, bottom - top}, -1, "###LINE###");
                    page += rows.str();
                }
            }
        }
        consoleWrite(page.data(), 1, page.size(), out);
        page.clear();
    }
}
