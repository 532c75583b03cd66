// tsv_writer.cpp: the 12-column layout table.
#include "bbox_writer.h"

#include "console.h"
#include "html_meta.h"
#include "marlune/document.h"
#include "marlune/text_device.h"

#include <memory>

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

void writeLayoutTable(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                      const BoxWriterSettings &settings)
{
    consolePrintf(out, "level\tpage_num\tpar_num\tblock_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n");
    for (int pageNum = first; pageNum <= last; pageNum++) {
        double width, height;
        pageSizeForBoxes(doc, pageNum, settings.useCropBox, &width, &height);
        consolePrintf(out, "%d\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%f\t%d\t###PAGE###\n", 1, pageNum, 0, 0, 0, 0,
                      0.0, 0.0, width, height, -1);
        displayForBoxes(doc, dev, pageNum, settings);
        int flowNum = 0;
        for (const Flow *flow = dev->getFlows(); flow; flow = flow->getNext(), flowNum++) {
            int blockNum = 0;
            for (const Block *block = flow->getBlocks(); block; block = block->getNext(), blockNum++) {
                consolePrintf(out, "%d\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%f\t%d\t###FLOW###\n", 3, pageNum, flowNum,
                              blockNum, 0, 0, block->xMin, block->yMin, block->xMax - block->xMin,
                              block->yMax - block->yMin, -1);
                int lineNum = 0;
                for (const Line *line = block->getLines(); line; line = line->getNext(), lineNum++) {
                    LibString rows;
                    double left = 1e37, top = 1e37, right = 0, bottom = 0;
                    int wordNum = 0;
                    for (const Word *word = line->getWords(); word; word = word->getNext(), wordNum++) {
                        // Inside an XHTML <pre> the text is XML character data.
                        std::string text;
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
                    consolePrintf(out, "%d\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%f\t%d\t###LINE###\n", 4, pageNum,
                                  flowNum, blockNum, lineNum, 0, left, top, right - left, bottom - top, -1);
                    consolePrintf(out, "%s", rows.c_str());
                }
            }
        }
    }
}
