// bbox_writer.cpp: word and layout bounding boxes in XHTML.
#include "bbox_writer.h"

#include "console.h"
#include "html_meta.h"
#include "marlune/document.h"
#include "marlune/text_device.h"

#include <memory>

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

std::string escapedText(const Word *word)
{
    std::string text;
    word->appendText(text, true);
    return escapeXml(text);
}

}  // namespace

void writeWordBoxes(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                    const BoxWriterSettings &settings)
{
    consolePrintf(out, "<doc>\n");
    for (int pageNum = first; pageNum <= last; pageNum++) {
        double width, height;
        pageSizeForBoxes(doc, pageNum, settings.useCropBox, &width, &height);
        consolePrintf(out, "  <page width=\"%f\" height=\"%f\">\n", width, height);
        displayForBoxes(doc, dev, pageNum, settings);
        std::unique_ptr<WordList> words(dev->makeWordList());
        if (words->getLength() == 0) {
            consolePrintf(stderr, "no word list\n");
        } else {
            for (int i = 0; i < words->getLength(); i++) {
                const Word *word = words->get(i);
                consolePrintf(out, "    <word xMin=\"%f\" yMin=\"%f\" xMax=\"%f\" yMax=\"%f\">%s</word>\n",
                              word->xMin, word->yMin, word->xMax, word->yMax, escapedText(word).c_str());
            }
        }
        consolePrintf(out, "  </page>\n");
    }
    consolePrintf(out, "</doc>\n");
}

void writeLineBox(std::FILE *out, const Line *line)
{
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    bool first = true;  // a coordinate of 0 is a real coordinate, not "unset"
    std::string words;
    char num[64];
    auto appendNumber = [&](double v) {
        std::snprintf(num, sizeof num, "%f", v);
        words += num;
    };
    for (const Word *word = line->getWords(); word; word = word->getNext()) {
        if (first) {
            xMin = word->xMin;
            yMin = word->yMin;
            xMax = word->xMax;
            yMax = word->yMax;
            first = false;
        } else {
            xMin = std::min(xMin, word->xMin);
            yMin = std::min(yMin, word->yMin);
            xMax = std::max(xMax, word->xMax);
            yMax = std::max(yMax, word->yMax);
        }
        words += "          <word xMin=\"";
        appendNumber(word->xMin);
        words += "\" yMin=\"";
        appendNumber(word->yMin);
        words += "\" xMax=\"";
        appendNumber(word->xMax);
        words += "\" yMax=\"";
        appendNumber(word->yMax);
        words += "\">";
        words += escapedText(word);
        words += "</word>\n";
    }
    consolePrintf(out, "        <line xMin=\"%f\" yMin=\"%f\" xMax=\"%f\" yMax=\"%f\">\n", xMin, yMin, xMax, yMax);
    consolePrintf(out, "%s", words.c_str());
    consolePrintf(out, "        </line>\n");
}

void writeLayoutBoxes(std::FILE *out, Document *doc, TextDevice *dev, int first, int last,
                      const BoxWriterSettings &settings)
{
    consolePrintf(out, "<doc>\n");
    for (int pageNum = first; pageNum <= last; pageNum++) {
        double width, height;
        pageSizeForBoxes(doc, pageNum, settings.useCropBox, &width, &height);
        consolePrintf(out, "  <page width=\"%f\" height=\"%f\">\n", width, height);
        displayForBoxes(doc, dev, pageNum, settings);
        for (const Flow *flow = dev->getFlows(); flow; flow = flow->getNext()) {
            consolePrintf(out, "    <flow>\n");
            for (const Block *block = flow->getBlocks(); block; block = block->getNext()) {
                consolePrintf(out, "      <block xMin=\"%f\" yMin=\"%f\" xMax=\"%f\" yMax=\"%f\">\n",
                              block->xMin, block->yMin, block->xMax, block->yMax);
                for (const Line *line = block->getLines(); line; line = line->getNext())
                    writeLineBox(out, line);
                consolePrintf(out, "      </block>\n");
            }
            consolePrintf(out, "    </flow>\n");
        }
        consolePrintf(out, "  </page>\n");
    }
    consolePrintf(out, "</doc>\n");
}

