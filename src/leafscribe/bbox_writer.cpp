// bbox_writer.cpp: word and layout bounding boxes in XHTML.
#include "bbox_writer.h"

#include "console.h"
#include "html_meta.h"
#include "marlune/document.h"
#include "marlune/text_device.h"

#include <algorithm>
#include <memory>
#include <string>

void pageSizeForBoxes(Document *doc, int pageNum, bool useCropBox, double *width, double *height)
{
    *width = *height = 0;
    Page *page = doc->getPage(pageNum);
    if (!page)
        return;
    const PDFRectangle *box = useCropBox ? page->getCropBox() : page->getMediaBox();
    *width = box->x2 - box->x1;
    *height = box->y2 - box->y1;
}

void displayForBoxes(Document *doc, TextDevice *dev, int pageNum, const BoxWriterSettings &s)
{
    DisplaySettings display;
    display.hDPI = display.vDPI = s.resolution;
    display.useMediaBox = !s.useCropBox;
    display.crop = s.useCropBox;
    doc->displayPage(dev, pageNum, display);
}

namespace {

// The word's text, escaped; `scratch` holds the unescaped text on the way.
void appendEscapedText(std::string &out, std::string &scratch, const Word *word)
{
    scratch.clear();
    word->appendText(scratch, true);
    appendEscapedXml(out, scratch);
}

// ` xMin="…" yMin="…" xMax="…" yMax="…"` with six decimals, as "%f".
template <class Box>
void appendBox(std::string &out, const Box *box)
{
    out += " xMin=\"";
    appendFixed(out, box->xMin, 6);
    out += "\" yMin=\"";
    appendFixed(out, box->yMin, 6);
    out += "\" xMax=\"";
    appendFixed(out, box->xMax, 6);
    out += "\" yMax=\"";
    appendFixed(out, box->yMax, 6);
    out += '"';
}

// One word element: `start` (indentation and tag), the box, the text.
void appendWord(std::string &out, std::string &scratch, const char *start, const Word *word)
{
    out += start;
    appendBox(out, word);
    out += '>';
    appendEscapedText(out, scratch, word);
    out += "</word>\n";
}

void appendLineBox(std::string &out, std::string &scratch, const Line *line)
{
    struct { double xMin = 0, yMin = 0, xMax = 0, yMax = 0; } box;
    bool first = true;  // a coordinate of 0 is a real coordinate, not "unset"
    for (const Word *word = line->getWords(); word; word = word->getNext()) {
        if (first) {
            box = {word->xMin, word->yMin, word->xMax, word->yMax};
            first = false;
        } else {
            box.xMin = std::min(box.xMin, word->xMin);
            box.yMin = std::min(box.yMin, word->yMin);
            box.xMax = std::max(box.xMax, word->xMax);
            box.yMax = std::max(box.yMax, word->yMax);
        }
    }
    out += "        <line";
    appendBox(out, &box);
    out += ">\n";
    for (const Word *word = line->getWords(); word; word = word->getNext())
        appendWord(out, scratch, "          <word", word);
    out += "        </line>\n";
}

// "  <page width=… height=…>" and the display of the page.
void startPage(std::string &out, Document *doc, TextDevice *dev, int pageNum, const BoxWriterSettings &settings)
{
    double width, height;
    pageSizeForBoxes(doc, pageNum, settings.useCropBox, &width, &height);
    out += "  <page width=\"";
    appendFixed(out, width, 6);
    out += "\" height=\"";
    appendFixed(out, height, 6);
    out += "\">\n";
    displayForBoxes(doc, dev, pageNum, settings);
}

// Writes one page's text, built in memory, at once.
void writePage(std::FILE *out, std::string &page)
{
    consoleWrite(page.data(), 1, page.size(), out);
    page.clear();
}

}  // namespace

void writeWordBoxes(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                    const BoxWriterSettings &settings)
{
    consolePrintf(out, "<doc>\n");
    std::string page, scratch;
    for (int pageNum = first; pageNum <= last; pageNum++) {
        startPage(page, doc, dev, pageNum, settings);
        std::unique_ptr<WordList> words(dev->makeWordList());
        if (words->getLength() == 0) {
            writePage(out, page);
            consolePrintf(stderr, "no word list\n");
        } else {
            for (int i = 0; i < words->getLength(); i++) {
                appendWord(page, scratch, "    <word", words->get(i));
            }
        }
        page += "  </page>\n";
        writePage(out, page);
    }
    consolePrintf(out, "</doc>\n");
}

void writeLineBox(std::FILE *out, const Line *line)
{
    std::string text, scratch;
    appendLineBox(text, scratch, line);
    writePage(out, text);
}

void writeLayoutBoxes(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                      const BoxWriterSettings &settings)
{
    consolePrintf(out, "<doc>\n");
    std::string page, scratch;
    for (int pageNum = first; pageNum <= last; pageNum++) {
        startPage(page, doc, dev, pageNum, settings);
        for (const Flow *flow = dev->getFlows(); flow; flow = flow->getNext()) {
            page += "    <flow>\n";
            for (const Block *block = flow->getBlocks(); block; block = block->getNext()) {
                page += "      <block";
                appendBox(page, block);
                page += ">\n";
                for (const Line *line = block->getLines(); line; line = line->getNext())
                    appendLineBox(page, scratch, line);
                page += "      </block>\n";
            }
            page += "    </flow>\n";
        }
        page += "  </page>\n";
        writePage(out, page);
    }
    consolePrintf(out, "</doc>\n");
}
