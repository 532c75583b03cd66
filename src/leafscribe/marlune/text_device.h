// text_device.h: the text output device.
//
// Document::displayPage hands each page's characters to a TextDevice, which
// lays the page out into a TextPage (layout.h) and, when it has an output,
// writes the page's text at once.  The layout of the last page stays
// available through makeWordList and getFlows until the next page.
#pragma once

#include "layout.h"

#include <cstdio>
#include <memory>
#include <string>

class TextDevice {
public:
    // Default minimum column spacing, a fraction of the font size.
    static double minColSpacingDefault;

    // With a file name ("-" for standard output) the device writes each
    // page's text there, appending when `append` is set; with none it only
    // keeps the layout of the last page.
    TextDevice(const char *fileName, bool physLayout, double fixedPitch, bool rawOrder,
               bool append, bool discardDiag);
    ~TextDevice();
    TextDevice(const TextDevice &) = delete;
    TextDevice &operator=(const TextDevice &) = delete;

    bool isOk() const { return ok_; }

    void setTextEOL(EndOfLineKind eol) { eol_ = eol; }
    void setHyphenMode(HyphenMode mode) { hyphens_ = mode; }
    void setMinColSpacing1(double spacing) { settings_.minColSpacing1 = spacing; }
    void setTextPageBreaks(bool on) { pageBreaks_ = on; }
    void setInlineLinkURIs(bool on) { inlineLinks_ = on; }
    // Escape the written text for XML character data (for a <pre> element).
    void setXmlEscape(bool on) { xmlEscape_ = on; }
    void setEncoding(const EncodingMap *map) { map_ = map; }

    // The words of the last page; the caller deletes the list.
    WordList *makeWordList() const;
    // The first flow of the last page, or null.
    Flow *getFlows() const { return page_ ? page_->getFlows() : nullptr; }

    // Ends the output: flushes and closes it (standard output is flushed).
    // Returns false, with `*why` set, when a write or the close failed.
    bool close(std::string *why);

    // Called by Document.
    bool wantsLinks() const { return inlineLinks_; }
    void processPage(const ml_page_text &text, int pageNum, double hDPI, const double *slice);

private:
    void write(const std::string &bytes);

    LayoutSettings settings_;
    const EncodingMap *map_;
    std::unique_ptr<TextPage> page_;
    std::FILE *out_ = nullptr;
    bool ownsOut_ = false;
    bool ok_ = true;
    bool writeFailed_ = false;
    int writeErrno_ = 0;
    bool closed_ = false;
    EndOfLineKind eol_ = EndOfLineKind::DOS;
    HyphenMode hyphens_ = HyphenMode::All;
    bool pageBreaks_ = true;
    bool inlineLinks_ = false;
    bool xmlEscape_ = false;
};
