// layout.h: the layout model of one page: words, lines, blocks and flows.
//
// A TextPage is built from the page's characters (content order, from the
// MuPDF shim) in text_layout.cpp: words, then lines, blocks and flows in
// reading order.  It also writes the page's text in reading order, raw
// content order or physical layout.
//
// Ownership: the TextPage owns every Word, Line, Block and Flow; a WordList
// holds pointers to words of its page; LibString results of Word::getText
// belong to the caller.
#pragma once

#include "encoding_map.h"
#include "lib_string.h"

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

struct ml_page_text;
class TextPage;

enum class EndOfLineKind { Unix, DOS, Mac };
enum class HyphenMode { All, Soft, None };

// One character of a word, in the word's own (rotated) frame.
struct TextChar {
    uint32_t u;
    double xMin, xMax;
};

class Word {
public:
    // Axis-aligned box in device space (pixels at the resolution, y down).
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;

    Word *getNext() const { return next_; }
    void getBBox(double *x0, double *y0, double *x1, double *y1) const
    {
        *x0 = xMin; *y0 = yMin; *x1 = xMax; *y1 = yMax;
    }
    // The word's text in the device's output encoding; the caller deletes it.
    LibString *getText() const;
    // Appends the word's text in the output encoding; with xmlChars the
    // characters that XML forbids become U+FFFD.
    void appendText(std::string &out, bool xmlChars) const;
    // The word's characters as Unicode.
    const std::vector<TextChar> &getChars() const { return chars_; }
    int getRotation() const { return rot_; }
    double getFontSize() const { return fontSize_; }
    double getBaseline() const { return base_; }
    bool isRightToLeft() const { return rightToLeft_; }
    // The left and right edges in the word's own (rotated) frame.
    std::pair<double, double> getBBoxFrame() const { return {cxMin, cxMax}; }
    const char *getLinkURI() const;

private:
    friend class TextPage;
    friend class LayoutBuilder;
    Word *next_ = nullptr;
    const TextPage *page_ = nullptr;
    std::vector<TextChar> chars_;
    int rot_ = 0;                         // nearest multiple of 90 degrees
    int group_ = 0;                       // rot_, or 4 + angle for diagonal text
    double angle_ = 0;                    // the rotated frame's angle, radians
    double fontSize_ = 0;
    double base_ = 0;                     // baseline in the rotated frame
    double cxMin = 0, cxMax = 0, cyMin = 0, cyMax = 0;  // rotated-frame box
    bool spaceAfter_ = false;             // an explicit space followed it
    bool rightToLeft_ = false;            // it holds right-to-left letters
    int link_ = -1;                       // index into the page's links
    int seq_ = 0;                         // content order
};

class Line {
public:
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    Word *getWords() const { return words_; }
    Line *getNext() const { return next_; }

private:
    friend class TextPage;
    friend class LayoutBuilder;
    Word *words_ = nullptr;
    Line *next_ = nullptr;
    double base_ = 0;
    double fontSize_ = 0;
    int rot_ = 0;
};

class Block {
public:
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    Line *getLines() const { return lines_; }
    Block *getNext() const { return next_; }
    void getBBox(double *x0, double *y0, double *x1, double *y1) const
    {
        *x0 = xMin; *y0 = yMin; *x1 = xMax; *y1 = yMax;
    }

private:
    friend class TextPage;
    friend class LayoutBuilder;
    Line *lines_ = nullptr;
    Block *next_ = nullptr;
    double cxMin = 0, cxMax = 0, cyMin = 0, cyMax = 0;
    double fontSize_ = 0;
    int group_ = 0;
};

class Flow {
public:
    Block *getBlocks() const { return blocks_; }
    Flow *getNext() const { return next_; }

private:
    friend class TextPage;
    friend class LayoutBuilder;
    Block *blocks_ = nullptr;
    Flow *next_ = nullptr;
};

// The words of one page, in the device's order.
class WordList {
public:
    explicit WordList(std::vector<Word *> words) : words_(std::move(words)) {}
    int getLength() const { return static_cast<int>(words_.size()); }
    Word *get(int i) const { return (i >= 0 && i < getLength()) ? words_[static_cast<size_t>(i)] : nullptr; }

private:
    std::vector<Word *> words_;
};

// The minimum column spacing unless set otherwise, a fraction of the font size.
constexpr double defaultMinColSpacing = 0.7;

// Settings the layout reads.
struct LayoutSettings {
    bool physLayout = false;
    double fixedPitch = 0;       // in points; 0 means estimate
    bool rawOrder = false;
    bool discardDiag = false;
    double minColSpacing1 = defaultMinColSpacing; // fraction of the font size
    double hDPI = 72;
};

// How TextPage::writeText writes a page.
struct TextOutput {
    HyphenMode hyphens = HyphenMode::All;
    bool inlineLinks = false;
    const char *eol = "\n";
    bool xmlChars = false;  // the characters that XML forbids become U+FFFD
};

struct PageLink {
    double xMin, yMin, xMax, yMax;
    std::string uri;
};

// The layout of one page.
class TextPage {
public:
    TextPage(const ml_page_text &text, const LayoutSettings &settings, const EncodingMap *map,
             const double *slice);

    Flow *getFlows() const { return flows_; }
    // Words in reading order (flows, blocks, lines), or content order when
    // raw order is on.
    std::vector<Word *> orderedWords() const;
    // Writes the page's text (no page break) into out.
    void writeText(std::string &out, const TextOutput &how) const;

    const EncodingMap *encoding() const { return map_; }
    const std::vector<PageLink> &links() const { return links_; }
    double width() const { return width_; }
    double height() const { return height_; }

private:
    friend class LayoutBuilder;
    void writeReadingOrder(std::string &out, const TextOutput &how) const;
    void writeRaw(std::string &out, const TextOutput &how) const;
    void writePhysical(std::string &out, const TextOutput &how) const;

    LayoutSettings settings_;
    const EncodingMap *map_;
    double width_ = 0, height_ = 0;
    std::deque<Word> words_;   // content order
    std::deque<Line> lines_;
    std::deque<Block> blocks_;
    std::deque<Flow> flowStore_;
    Flow *flows_ = nullptr;
    std::vector<PageLink> links_;
};
