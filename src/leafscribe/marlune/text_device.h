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

// How a device lays pages out and writes their text.
struct TextDeviceSettings {
    bool physLayout = false;
    double fixedPitch = 0;        // in points; 0 means estimate
    bool rawOrder = false;
    bool append = false;          // append to an existing output file
    bool discardDiag = false;
    EndOfLineKind eol = EndOfLineKind::DOS;
    HyphenMode hyphens = HyphenMode::All;
    double minColSpacing = defaultMinColSpacing;  // a fraction of the font size
    bool pageBreaks = true;       // a form feed after each page
    bool inlineLinks = false;     // each link's target after its text
    bool xmlEscape = false;       // escape the text for XML character data (a <pre>)
};

class TextDevice {
public:
    // Default minimum column spacing, a fraction of the font size.
    static double minColSpacingDefault;

    // With a file name ("-" for standard output) the device writes each
    // page's text there; with none it only keeps the layout of the last page.
    TextDevice(const char *fileName, const TextDeviceSettings &settings);
    ~TextDevice();
    TextDevice(const TextDevice &) = delete;
    TextDevice &operator=(const TextDevice &) = delete;

    bool isOk() const { return ok_; }

    // The words of the last page; the caller deletes the list.
    WordList *makeWordList() const;
    // The first flow of the last page, or null.
    Flow *getFlows() const { return page_ ? page_->getFlows() : nullptr; }

    // Ends the output: flushes and closes it (standard output is flushed).
    // Returns false, with `*why` set, when a write or the close failed.
    bool close(std::string *why);

    // Called by Document.
    bool wantsLinks() const { return settings_.inlineLinks; }
    void processPage(const ml_page_text &text, int pageNum, double hDPI, const double *slice);

private:
    void write(const std::string &bytes);

    TextDeviceSettings settings_;
    LayoutSettings layout_;
    const EncodingMap *map_;
    std::unique_ptr<TextPage> page_;
    std::FILE *out_ = nullptr;
    bool ownsOut_ = false;
    bool ok_ = true;
    bool writeFailed_ = false;
    int writeErrno_ = 0;
    bool closed_ = false;
};
