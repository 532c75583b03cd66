// text_layout.cpp: from the page's characters to words, lines, blocks and
// flows (reading order), and the three ways of writing a page's text.
//
// Every character is first turned into its own rotated frame, where text
// runs left to right and lines go down: rotation 0, 90, 180 or 270 degrees
// for text near an axis, else the baseline's angle in whole degrees
// (diagonal text, a group of its own).  Words are built in content order; reading
// order comes from a recursive XY cut of each rotation's words: a column
// cut where a vertical gap wider than the column spacing runs through the
// whole region and is wider than the widest row gap by half, else a row cut
// at the wide horizontal gaps, else the region is one block, whose words are grouped into
// lines by baseline.  Blocks that follow each other down a column form one
// flow.
#include "layout.h"

#include "bidi.h"
#include "mu_shim.h"
#include "unicode.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

struct LChar {
    uint32_t u;
    int rot;
    int group;          // rot, or 4 + whole degrees for diagonal text
    double angle;       // frame angle
    double x0, x1;      // extent along the baseline, rotated frame
    double base;        // baseline, rotated frame
    double yMin, yMax;  // extent across the baseline, rotated frame
    double size;
    bool cont;          // a further Unicode value of the previous glyph
    bool sameGlyph;     // after expansion: a further letter of the previous glyph
    double gx0, gx1;    // after expansion: the extent of the whole glyph
};

// The rotated frame of angle a (radians, y down): text runs towards +x,
// lines go towards +y.  The sine and cosine are exact for the four axis
// rotations, which also spares the trigonometry for nearly all text.
struct Frame {
    double c = 1, s = 0;
    explicit Frame(double a, int quarter = -1)
    {
        static const double axis[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        if (quarter >= 0 && quarter < 4) {
            c = axis[quarter][0];
            s = axis[quarter][1];
        } else {
            c = std::cos(a);
            s = std::sin(a);
        }
    }
    void to(double x, double y, double *fx, double *fy) const
    {
        *fx = x * c + y * s;
        *fy = -x * s + y * c;
    }
    void from(double fx, double fy, double *x, double *y) const
    {
        *x = fx * c - fy * s;
        *y = fx * s + fy * c;
    }
};

constexpr double kPi = 3.14159265358979323846;

inline bool isSeparator(uint32_t u)
{
    return u <= 0x20 || u == 0x7F || u == 0xA0 || (u >= 0x2000 && u <= 0x200B) || u == 0x3000 ||
           u == 0x202F || u == 0x205F || u == 0xFEFF;
}

// Ligatures that MuPDF passes through as one code point.
int expandLigature(uint32_t u, uint32_t out[3])
{
    switch (u) {
    case 0xFB00: out[0] = 'f'; out[1] = 'f'; return 2;
    case 0xFB01: out[0] = 'f'; out[1] = 'i'; return 2;
    case 0xFB02: out[0] = 'f'; out[1] = 'l'; return 2;
    case 0xFB03: out[0] = 'f'; out[1] = 'f'; out[2] = 'i'; return 3;
    case 0xFB04: out[0] = 'f'; out[1] = 'f'; out[2] = 'l'; return 3;
    case 0xFB05: out[0] = 's'; out[1] = 't'; return 2;
    case 0xFB06: out[0] = 's'; out[1] = 't'; return 2;
    default: return 0;
    }
}

double median(std::vector<double> v, double fallback)
{
    if (v.empty())
        return fallback;
    size_t mid = v.size() / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(mid), v.end());
    return v[mid];
}

inline bool isHardHyphen(uint32_t u)
{
    return u == '-' || u == 0x2010;
}

}  // namespace

// std::sort, skipped when the range is already in order (pieces of a cut
// region come sorted by the key of the cut, and lines mostly are).
template <class It, class Less>
void sortIfNeeded(It begin, It end, Less less)
{
    if (!std::is_sorted(begin, end, less))
        std::sort(begin, end, less);
}

// Sorts words by baseline, then left edge, and groups them into lines: a
// word joins the line when its baseline lies within half the line's font
// size.
template <class W>
std::vector<std::vector<W *>> groupByBaseline(std::vector<W *> &ws)
{
    sortIfNeeded(ws.begin(), ws.end(), [](const Word *a, const Word *b) {
        if (a->getBaseline() != b->getBaseline())
            return a->getBaseline() < b->getBaseline();
        return a->getBBoxFrame().first < b->getBBoxFrame().first;
    });
    std::vector<std::vector<W *>> lines;
    double lineBase = 0, lineSize = 0;
    for (W *w : ws) {
        if (!lines.empty() &&
            std::fabs(w->getBaseline() - lineBase) <= 0.5 * std::max(lineSize, w->getFontSize())) {
            lines.back().push_back(w);
            lineSize = std::max(lineSize, w->getFontSize());
        } else {
            lines.emplace_back(1, w);
            lineBase = w->getBaseline();
            lineSize = w->getFontSize();
        }
    }
    return lines;
}

// Builds a TextPage; a friend of the layout classes.
class LayoutBuilder {
public:
    LayoutBuilder(TextPage &page, const ml_page_text &text, const double *slice)
        : page_(page), text_(text), slice_(slice) {}

    void run()
    {
        collectChars();
        buildWords();
        finishWords();
        assignLinks();
        buildReadingOrder();
    }

private:
    void collectChars();
    void buildWords();
    void finishWords();
    void assignLinks();
    void buildReadingOrder();
    void cutRegion(std::vector<Word *> &ws, std::vector<std::vector<Word *>> &leaves, int depth);
    double columnCuts(std::vector<Word *> &ws, double med, std::vector<size_t> *out);
    double rowCuts(std::vector<Word *> &ws, double med, std::vector<size_t> *out);
    static bool hasMultiWordLine(const std::vector<Word *> &ws, size_t start, size_t end);
    void dropRowCutsThroughColumns(const std::vector<Word *> &byY, double med, std::vector<size_t> *rows);
    bool cutsThroughColumns(const std::vector<Word *> &byY, size_t start, size_t cut, size_t end, double med);
    void splitAt(std::vector<Word *> &ws, const std::vector<size_t> &cuts,
                 std::vector<std::vector<Word *>> &leaves, int depth);
    Block *makeBlock(std::vector<Word *> &ws);

    TextPage &page_;
    const ml_page_text &text_;
    const double *slice_;
    std::vector<LChar> chars_;
};

void LayoutBuilder::collectChars()
{
    bool needsExpansion = false;
    const LayoutSettings &s = page_.settings_;
    chars_.reserve(text_.nchars);
    const double w = page_.width_, h = page_.height_;
    for (size_t i = 0; i < text_.nchars; i++) {
        const ml_char &c = text_.chars[i];
        // Degenerate text matrices give infinities or NaNs: such characters
        // have no place on the page.
        if (!std::isfinite(c.ox) || !std::isfinite(c.oy) || !std::isfinite(c.ex) || !std::isfinite(c.ey) ||
            !std::isfinite(c.ux) || !std::isfinite(c.uy) || !std::isfinite(c.size) || !std::isfinite(c.asc) ||
            !std::isfinite(c.desc))
            continue;
        double size = c.size > 0 ? c.size : 1;
        double dx = c.ex - c.ox, dy = c.ey - c.oy;
        if (dx * dx + dy * dy < 1e-8 * size * size) {
            dx = -c.uy;
            dy = c.ux;
        }
        double adx = std::fabs(dx), ady = std::fabs(dy);
        if (adx == 0 && ady == 0) {
            adx = 1;
            dx = 1;
        }
        int rot = adx >= ady ? (dx > 0 ? 0 : 2) : (dy > 0 ? 1 : 3);
        bool diagonal = std::min(adx, ady) > 0.1 * std::max(adx, ady);
        if (diagonal && s.discardDiag)
            continue;
        // Centre in device space, for the page bounds and the slice.
        double cx = (c.ox + c.ex) / 2 + c.ux * (c.asc + c.desc) / 2;
        double cy = (c.oy + c.ey) / 2 + c.uy * (c.asc + c.desc) / 2;
        if (!(cx >= -1 && cy >= -1 && cx <= w + 1 && cy <= h + 1))
            continue;
        if (slice_ && !(cx >= slice_[0] && cy >= slice_[1] && cx <= slice_[0] + slice_[2] &&
                        cy <= slice_[1] + slice_[3]))
            continue;
        LChar lc;
        lc.rot = rot;
        lc.group = rot;
        lc.angle = rot * kPi / 2;
        if (diagonal) {
            int deg = static_cast<int>(std::lround(std::atan2(dy, dx) * 180 / kPi));
            deg = ((deg % 360) + 360) % 360;
            lc.group = 4 + deg;
            lc.angle = deg * kPi / 180;
        }
        double ox, oy, ex, ey;
        const Frame frame(lc.angle, diagonal ? -1 : rot);
        frame.to(c.ox, c.oy, &ox, &oy);
        frame.to(c.ex, c.ey, &ex, &ey);
        double em = std::sqrt(c.ux * c.ux + c.uy * c.uy);
        if (!(em > 0))
            em = size;
        lc.u = c.ucs;
        lc.x0 = std::min(ox, ex);
        lc.x1 = std::max(ox, ex);
        lc.base = oy;
        lc.yMin = oy - c.asc * em;
        lc.yMax = oy - c.desc * em;
        lc.size = size;
        lc.cont = (c.flags & ML_CHAR_CONT) != 0;
        // Overprinted duplicates (fake bold) are dropped.
        bool dup = false;
        if (!lc.cont) {
            size_t look = 0;
            for (size_t k = chars_.size(); k > 0 && look < 6; k--, look++) {
                const LChar &p = chars_[k - 1];
                if (p.u == lc.u && p.group == lc.group && std::fabs(p.x0 - lc.x0) < 0.1 * size &&
                    std::fabs(p.base - lc.base) < 0.1 * size && std::fabs(p.size - lc.size) < 0.1 * size) {
                    dup = true;
                    break;
                }
            }
        }
        if (dup)
            continue;
        lc.sameGlyph = false;
        lc.gx0 = lc.x0;
        lc.gx1 = lc.x1;
        needsExpansion = needsExpansion || lc.cont || (lc.u >= 0xFB00 && lc.u <= 0xFEFF);
        chars_.push_back(lc);
    }
    if (!needsExpansion)
        return;
    // Split the advance of a glyph among all its Unicode values, and expand
    // ligature code points.
    std::vector<LChar> out;
    out.reserve(chars_.size());
    std::vector<uint32_t> us;
    for (size_t i = 0; i < chars_.size();) {
        size_t j = i + 1;
        while (j < chars_.size() && chars_[j].cont)
            j++;
        if (j == i + 1 && (chars_[i].u < 0xFB00 || chars_[i].u > 0xFEFF)) {
            // One code point that needs no expansion: the common case.
            out.push_back(chars_[i]);
            i = j;
            continue;
        }
        us.clear();
        for (size_t k = i; k < j; k++) {
            uint32_t lig[3];
            int n = expandLigature(chars_[k].u, lig);
            if (n)
                us.insert(us.end(), lig, lig + n);
            else if (!decomposeArabicForm(chars_[k].u, us))
                us.push_back(chars_[k].u);
        }
        // The letters of a right-to-left glyph run from its right edge.
        const LChar &first = chars_[i];
        const bool rightToLeft = isRightToLeft(us[0]);
        double step = (first.x1 - first.x0) / static_cast<double>(us.size());
        for (size_t k = 0; k < us.size(); k++) {
            LChar c = first;
            c.u = us[k];
            c.cont = false;
            c.sameGlyph = k > 0;
            c.gx0 = first.x0;
            c.gx1 = first.x1;
            c.x0 = rightToLeft ? first.x1 - step * static_cast<double>(k + 1) : first.x0 + step * static_cast<double>(k);
            c.x1 = c.x0 + step;
            out.push_back(c);
        }
        i = j;
    }
    chars_.swap(out);
}

void LayoutBuilder::buildWords()
{
    Word *cur = nullptr;
    int seq = 0;
    for (const LChar &c : chars_) {
        if (isSeparator(c.u)) {
            if (cur)
                cur->spaceAfter_ = true;
            cur = nullptr;
            continue;
        }
        if (cur && !c.sameGlyph) {
            double size = std::max(cur->fontSize_, c.size);
            double gap = c.gx0 - cur->cxMax;
            // Within a line a gap below the word-spacing threshold joins
            // letters even when they are raised, lowered or smaller (the
            // TeX logo, primes, indices).
            // Right-to-left letters may also be drawn leftwards.
            double gapLeft = cur->cxMin - c.gx1;
            bool adjacent = (gap <= 0.15 * size && gap >= -0.6 * size) ||
                            (isRightToLeft(c.u) && c.gx0 < cur->cxMin && gapLeft <= 0.15 * size &&
                             gapLeft >= -0.6 * size);
            bool breakWord = c.group != cur->group_ || std::fabs(c.base - cur->base_) > 0.5 * size || !adjacent;
            if (breakWord)
                cur = nullptr;
        }
        if (!cur) {
            page_.words_.emplace_back();
            cur = &page_.words_.back();
            cur->page_ = &page_;
            cur->rot_ = c.rot;
            cur->group_ = c.group;
            cur->angle_ = c.angle;
            cur->base_ = c.base;
            cur->fontSize_ = c.size;
            cur->cxMin = c.x0;
            cur->cxMax = c.x1;
            cur->cyMin = c.yMin;
            cur->cyMax = c.yMax;
            cur->seq_ = seq++;
        }
        cur->chars_.push_back(TextChar{c.u, c.x0, c.x1});
        cur->rightToLeft_ = cur->rightToLeft_ || (c.u >= 0x0590 && isRightToLeft(c.u));
        cur->cxMin = std::min(cur->cxMin, c.x0);
        cur->cxMax = std::max(cur->cxMax, c.x1);
        cur->cyMin = std::min(cur->cyMin, c.yMin);
        cur->cyMax = std::max(cur->cyMax, c.yMax);
        cur->fontSize_ = std::max(cur->fontSize_, c.size);
    }
}

namespace {

// Puts the characters of a word with right-to-left letters into logical
// order: clusters (a letter and its marks, in content order) left to right
// by position, then read by direction.
void toLogicalOrder(std::vector<TextChar> &chars)
{
    std::vector<std::pair<size_t, size_t>> clusters;  // [start, end) in content order
    for (size_t i = 0; i < chars.size(); i++) {
        if (!clusters.empty() && isCombiningMark(chars[i].u))
            clusters.back().second = i + 1;
        else
            clusters.emplace_back(i, i + 1);
    }
    auto centre = [&](const std::pair<size_t, size_t> &c) { return chars[c.first].xMin + chars[c.first].xMax; };
    std::stable_sort(clusters.begin(), clusters.end(),
                     [&](const auto &a, const auto &b) { return centre(a) < centre(b); });
    std::vector<Direction> dirs;
    for (const auto &c : clusters)
        dirs.push_back(directionOf(chars[c.first].u));
    std::vector<TextChar> logical;
    logical.reserve(chars.size());
    for (size_t k : logicalOrder(dirs, true))
        logical.insert(logical.end(), chars.begin() + static_cast<long>(clusters[k].first),
                       chars.begin() + static_cast<long>(clusters[k].second));
    chars.swap(logical);
}

Direction wordDirection(const Word *w)
{
    if (w->isRightToLeft())
        return Direction::R;
    Direction d = Direction::N;
    for (const TextChar &c : w->getChars()) {
        Direction cd = directionOf(c.u);
        if (cd == Direction::R)
            return Direction::R;
        if (cd == Direction::L)
            d = Direction::L;
    }
    return d;
}

// One word placed on the character grid of the physical layout.
struct GridCell {
    long col, width;
    std::string text;
    Direction dir;
};

// Mirrors the cells of each right-to-left run (neutral cells between
// right-to-left ones included) within the columns the run spans, so that
// the run reads in logical order from its left end.
void mirrorRightToLeftRuns(std::vector<GridCell> &cells)
{
    for (size_t a = 0; a < cells.size();) {
        if (cells[a].dir != Direction::R) {
            a++;
            continue;
        }
        size_t b = a, k = a + 1;
        for (; k < cells.size() && cells[k].dir != Direction::L; k++)
            if (cells[k].dir == Direction::R)
                b = k;
        const long start = cells[a].col, end = cells[b].col + cells[b].width;
        for (size_t i = a; i <= b; i++)
            cells[i].col = start + end - (cells[i].col + cells[i].width);
        std::reverse(cells.begin() + static_cast<long>(a), cells.begin() + static_cast<long>(b) + 1);
        a = b + 1;
    }
}

// Puts a line's words, given left to right, into logical order.  The line
// reads right to left when it has more right-to-left letters than others.
void toLogicalOrder(std::vector<Word *> &line)
{
    if (std::none_of(line.begin(), line.end(), [](const Word *w) { return w->isRightToLeft(); }))
        return;
    std::vector<Direction> dirs;
    long balance = 0;
    for (const Word *w : line) {
        dirs.push_back(wordDirection(w));
        for (const TextChar &c : w->getChars()) {
            Direction cd = directionOf(c.u);
            balance += cd == Direction::R ? 1 : (cd == Direction::L && c.u > '9') ? -1 : 0;
        }
    }
    std::vector<Word *> logical;
    logical.reserve(line.size());
    for (size_t k : logicalOrder(dirs, balance > 0))
        logical.push_back(line[k]);
    line.swap(logical);
}

}  // namespace

void LayoutBuilder::finishWords()
{
    for (Word &w : page_.words_) {
        if (w.rightToLeft_)
            toLogicalOrder(w.chars_);
        double xs[4], ys[4];
        const Frame frame(w.angle_, w.group_ < 4 ? w.group_ : -1);
        frame.from(w.cxMin, w.cyMin, &xs[0], &ys[0]);
        frame.from(w.cxMax, w.cyMin, &xs[1], &ys[1]);
        frame.from(w.cxMin, w.cyMax, &xs[2], &ys[2]);
        frame.from(w.cxMax, w.cyMax, &xs[3], &ys[3]);
        w.xMin = *std::min_element(xs, xs + 4);
        w.xMax = *std::max_element(xs, xs + 4);
        w.yMin = *std::min_element(ys, ys + 4);
        w.yMax = *std::max_element(ys, ys + 4);
    }
}

void LayoutBuilder::assignLinks()
{
    for (size_t i = 0; i < text_.nlinks; i++) {
        const ml_link &l = text_.links[i];
        page_.links_.push_back(PageLink{std::min(l.x0, l.x1), std::min(l.y0, l.y1), std::max(l.x0, l.x1),
                                        std::max(l.y0, l.y1), l.uri ? l.uri : ""});
    }
    if (page_.links_.empty())
        return;
    for (Word &w : page_.words_) {
        double cx = (w.xMin + w.xMax) / 2, cy = (w.yMin + w.yMax) / 2;
        for (size_t i = 0; i < page_.links_.size(); i++) {
            const PageLink &l = page_.links_[i];
            if (cx >= l.xMin && cx <= l.xMax && cy >= l.yMin && cy <= l.yMax) {
                w.link_ = static_cast<int>(i);
                break;
            }
        }
    }
}

// The column cuts of a region (indices into ws sorted by xMin) and the
// widest of their gaps; pieces narrower than two font sizes (bullets, list
// numbers) are not split off.
double LayoutBuilder::columnCuts(std::vector<Word *> &ws, double med, std::vector<size_t> *out)
{
    sortIfNeeded(ws.begin(), ws.end(), [](const Word *a, const Word *b) { return a->cxMin < b->cxMin; });
    const double minGap = page_.settings_.minColSpacing1 * med;
    const double minWidth = 2.0 * med;
    struct Cut { size_t index; double gap; };
    std::vector<Cut> cuts;
    double maxX = ws[0]->cxMax;
    for (size_t i = 1; i < ws.size(); i++) {
        double gap = ws[i]->cxMin - maxX;
        if (gap > minGap)
            cuts.push_back(Cut{i, gap});
        maxX = std::max(maxX, ws[i]->cxMax);
    }
    // Drop cuts that would leave a narrow piece, the narrower gap next to
    // such a piece first.
    while (!cuts.empty()) {
        size_t worst = cuts.size() + 1;
        size_t start = 0;
        for (size_t k = 0; k <= cuts.size(); k++) {
            size_t end = k < cuts.size() ? cuts[k].index : ws.size();
            double lo = ws[start]->cxMin, hi = ws[start]->cxMax;
            for (size_t i = start; i < end; i++)
                hi = std::max(hi, ws[i]->cxMax);
            if (hi - lo < minWidth) {
                if (k == 0) worst = 0;
                else if (k == cuts.size()) worst = k - 1;
                else worst = cuts[k - 1].gap < cuts[k].gap ? k - 1 : k;
                break;
            }
            start = end;
        }
        if (worst > cuts.size())
            break;
        cuts.erase(cuts.begin() + static_cast<long>(worst));
    }
    // Columns hold lines of text: when some piece has no line of two or more
    // words (a table of single cells, scattered labels), rows come first.
    size_t start = 0;
    for (size_t k = 0; k <= cuts.size() && !cuts.empty(); k++) {
        size_t end = k < cuts.size() ? cuts[k].index : ws.size();
        if (!hasMultiWordLine(ws, start, end))
            return 0;
        start = end;
    }
    double widest = 0;
    for (const Cut &c : cuts) {
        out->push_back(c.index);
        widest = std::max(widest, c.gap);
    }
    return widest;
}

// Whether two of ws[start..end) sit on one baseline.
bool LayoutBuilder::hasMultiWordLine(const std::vector<Word *> &ws, size_t start, size_t end)
{
    std::vector<const Word *> piece(ws.begin() + static_cast<long>(start), ws.begin() + static_cast<long>(end));
    std::sort(piece.begin(), piece.end(), [](const Word *a, const Word *b) { return a->base_ < b->base_; });
    for (size_t i = 1; i < piece.size(); i++)
        if (piece[i]->base_ - piece[i - 1]->base_ < 0.3 * std::max(piece[i]->fontSize_, piece[i - 1]->fontSize_))
            return true;
    return false;
}

// The row cuts of a region (indices into ws sorted by yMin) at gaps wider
// than half the font size and at least 0.6 of the widest such gap.
double LayoutBuilder::rowCuts(std::vector<Word *> &ws, double med, std::vector<size_t> *out)
{
    sortIfNeeded(ws.begin(), ws.end(), [](const Word *a, const Word *b) { return a->cyMin < b->cyMin; });
    std::vector<std::pair<size_t, double>> gaps;
    double maxY = ws[0]->cyMax;
    double widest = 0;
    for (size_t i = 1; i < ws.size(); i++) {
        double gap = ws[i]->cyMin - maxY;
        if (gap > 0.5 * med) {
            gaps.emplace_back(i, gap);
            widest = std::max(widest, gap);
        }
        maxY = std::max(maxY, ws[i]->cyMax);
    }
    for (const auto &g : gaps)
        if (g.second >= 0.6 * widest)
            out->push_back(g.first);
    return widest;
}

void LayoutBuilder::splitAt(std::vector<Word *> &ws, const std::vector<size_t> &cuts,
                            std::vector<std::vector<Word *>> &leaves, int depth)
{
    size_t start = 0;
    for (size_t k = 0; k <= cuts.size(); k++) {
        size_t end = k < cuts.size() ? cuts[k] : ws.size();
        std::vector<Word *> piece(ws.begin() + static_cast<long>(start), ws.begin() + static_cast<long>(end));
        cutRegion(piece, leaves, depth + 1);
        start = end;
    }
}

namespace {

// The number of text lines among ws[start..end) (distinct baselines).
size_t lineCount(const std::vector<Word *> &ws, size_t start, size_t end, double med)
{
    std::vector<double> bases;
    for (size_t i = start; i < end; i++)
        bases.push_back(ws[i]->getBaseline());
    std::sort(bases.begin(), bases.end());
    size_t lines = bases.empty() ? 0 : 1;
    for (size_t i = 1; i < bases.size(); i++)
        if (bases[i] - bases[i - 1] > 0.5 * med)
            lines++;
    return lines;
}

}  // namespace

// A full-width row gap may lie where one column is blank beside another's
// heading space or below a shorter column; such a gap does not end the
// columns.  A row cut between two pieces of three or more lines is kept only
// when the two pieces together have no column gutter, or when every column
// ends above the gap at about the same height and starts again below it at
// about the same height (a section break); otherwise the pieces stay one
// region and its columns are cut first.  Strips of one or two lines (page
// headers and footers, titles) are always set off.  `byY` is sorted by top
// edge and `rows` are cuts into it.
void LayoutBuilder::dropRowCutsThroughColumns(const std::vector<Word *> &byY, double med, std::vector<size_t> *rows)
{
    std::vector<size_t> kept;
    size_t pieceStart = 0;
    for (size_t k = 0; k < rows->size(); k++) {
        const size_t cut = (*rows)[k];
        const size_t bEnd = k + 1 < rows->size() ? (*rows)[k + 1] : byY.size();
        if (lineCount(byY, pieceStart, cut, med) <= 2 || lineCount(byY, cut, bEnd, med) <= 2 ||
            !cutsThroughColumns(byY, pieceStart, cut, bEnd, med)) {
            kept.push_back(cut);
            pieceStart = cut;
        }
    }
    rows->swap(kept);
}

// Whether byY[start..end) has column gutters that the row cut at `cut` runs
// across without being a section break of all the columns.
bool LayoutBuilder::cutsThroughColumns(const std::vector<Word *> &byY, size_t start, size_t cut, size_t end,
                                       double med)
{
    std::vector<Word *> region(byY.begin() + static_cast<long>(start), byY.begin() + static_cast<long>(end));
    std::vector<size_t> cols;
    columnCuts(region, med, &cols);
    if (cols.empty())
        return false;
    std::vector<double> gutters;  // left edge of each column after the first
    for (size_t c : cols)
        gutters.push_back(region[c]->cxMin);
    const size_t ncols = gutters.size() + 1;
    std::vector<double> aBottom(ncols, -1e300), bTop(ncols, 1e300);
    for (size_t i = start; i < end; i++) {
        const Word *w = byY[i];
        size_t c = static_cast<size_t>(std::upper_bound(gutters.begin(), gutters.end(), w->cxMin) - gutters.begin());
        if (i < cut)
            aBottom[c] = std::max(aBottom[c], w->cyMax);
        else
            bTop[c] = std::min(bTop[c], w->cyMin);
    }
    for (size_t c = 0; c < ncols; c++)
        if (aBottom[c] == -1e300 || bTop[c] == 1e300)
            return true;
    auto spread = [](const std::vector<double> &v) {
        return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    };
    return spread(aBottom) > 1.5 * med || spread(bTop) > 1.5 * med;
}

void LayoutBuilder::cutRegion(std::vector<Word *> &ws, std::vector<std::vector<Word *>> &leaves, int depth)
{
    if (ws.empty())
        return;
    if (ws.size() > 1 && depth < 64) {
        std::vector<double> sizes;
        sizes.reserve(ws.size());
        for (const Word *w : ws)
            sizes.push_back(w->fontSize_);
        double med = median(sizes, 10);
        std::vector<Word *> byY = ws;
        std::vector<size_t> cols, rows;
        double colGap = columnCuts(ws, med, &cols);
        double rowGap = rowCuts(byY, med, &rows);
        if (!cols.empty() && colGap >= 1.5 * rowGap) {
            splitAt(ws, cols, leaves, depth);
            return;
        }
        dropRowCutsThroughColumns(byY, med, &rows);
        if (!rows.empty()) {
            splitAt(byY, rows, leaves, depth);
            return;
        }
        if (!cols.empty()) {
            splitAt(ws, cols, leaves, depth);
            return;
        }
    }
    leaves.push_back(ws);
}

Block *LayoutBuilder::makeBlock(std::vector<Word *> &ws)
{
    std::vector<std::vector<Word *>> groups = groupByBaseline(ws);
    page_.blocks_.emplace_back();
    Block *block = &page_.blocks_.back();
    block->group_ = ws[0]->group_;
    Line *prevLine = nullptr;
    bool firstLine = true;
    for (auto &g : groups) {
        sortIfNeeded(g.begin(), g.end(), [](const Word *a, const Word *b) { return a->cxMin < b->cxMin; });
        toLogicalOrder(g);
        page_.lines_.emplace_back();
        Line *line = &page_.lines_.back();
        line->base_ = g[0]->base_;
        Word *prev = nullptr;
        double cx0 = g[0]->cxMin, cx1 = g[0]->cxMax, cy0 = g[0]->cyMin, cy1 = g[0]->cyMax;
        line->xMin = g[0]->xMin; line->yMin = g[0]->yMin; line->xMax = g[0]->xMax; line->yMax = g[0]->yMax;
        for (Word *w : g) {
            w->next_ = nullptr;
            if (prev)
                prev->next_ = w;
            else
                line->words_ = w;
            prev = w;
            line->fontSize_ = std::max(line->fontSize_, w->fontSize_);
            line->xMin = std::min(line->xMin, w->xMin);
            line->yMin = std::min(line->yMin, w->yMin);
            line->xMax = std::max(line->xMax, w->xMax);
            line->yMax = std::max(line->yMax, w->yMax);
            cx0 = std::min(cx0, w->cxMin); cx1 = std::max(cx1, w->cxMax);
            cy0 = std::min(cy0, w->cyMin); cy1 = std::max(cy1, w->cyMax);
        }
        if (prevLine)
            prevLine->next_ = line;
        else
            block->lines_ = line;
        prevLine = line;
        if (firstLine) {
            block->xMin = line->xMin; block->yMin = line->yMin; block->xMax = line->xMax; block->yMax = line->yMax;
            block->cxMin = cx0; block->cxMax = cx1; block->cyMin = cy0; block->cyMax = cy1;
            firstLine = false;
        } else {
            block->xMin = std::min(block->xMin, line->xMin);
            block->yMin = std::min(block->yMin, line->yMin);
            block->xMax = std::max(block->xMax, line->xMax);
            block->yMax = std::max(block->yMax, line->yMax);
            block->cxMin = std::min(block->cxMin, cx0); block->cxMax = std::max(block->cxMax, cx1);
            block->cyMin = std::min(block->cyMin, cy0); block->cyMax = std::max(block->cyMax, cy1);
        }
        block->fontSize_ = std::max(block->fontSize_, line->fontSize_);
    }
    return block;
}

void LayoutBuilder::buildReadingOrder()
{
    // Groups (rotations, diagonal angles) with the most characters first.
    std::vector<std::pair<int, std::vector<Word *>>> groups;
    std::vector<size_t> counts;
    for (Word &w : page_.words_) {
        size_t g = 0;
        while (g < groups.size() && groups[g].first != w.group_)
            g++;
        if (g == groups.size()) {
            groups.emplace_back(w.group_, std::vector<Word *>());
            counts.push_back(0);
        }
        groups[g].second.push_back(&w);
        counts[g] += w.chars_.size();
    }
    std::vector<size_t> order(groups.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (counts[a] != counts[b])
            return counts[a] > counts[b];
        return groups[a].first < groups[b].first;
    });
    Flow *lastFlow = nullptr;
    Block *lastBlock = nullptr;
    for (size_t g : order) {
        std::vector<std::vector<Word *>> leaves;
        cutRegion(groups[g].second, leaves, 0);
        for (auto &leaf : leaves) {
            Block *b = makeBlock(leaf);
            bool continues = false;
            if (lastBlock && lastBlock->group_ == b->group_) {
                double size = std::max(lastBlock->fontSize_, b->fontSize_);
                continues = b->cyMin >= lastBlock->cyMin && b->cxMin < lastBlock->cxMax &&
                            b->cxMax > lastBlock->cxMin && b->cyMin - lastBlock->cyMax < 2.5 * size;
            }
            if (continues) {
                lastBlock->next_ = b;
            } else {
                page_.flowStore_.emplace_back();
                Flow *f = &page_.flowStore_.back();
                f->blocks_ = b;
                if (lastFlow)
                    lastFlow->next_ = f;
                else
                    page_.flows_ = f;
                lastFlow = f;
            }
            lastBlock = b;
        }
    }
}

// ---- TextPage ---------------------------------------------------------------

TextPage::TextPage(const ml_page_text &text, const LayoutSettings &settings, const EncodingMap *map,
                   const double *slice)
    : settings_(settings), map_(map), width_(text.width), height_(text.height)
{
    LayoutBuilder(*this, text, slice).run();
}

std::vector<Word *> TextPage::orderedWords() const
{
    std::vector<Word *> out;
    out.reserve(words_.size());
    if (settings_.rawOrder) {
        for (const Word &w : words_)
            out.push_back(const_cast<Word *>(&w));
        return out;
    }
    for (Flow *f = flows_; f; f = f->getNext())
        for (Block *b = f->getBlocks(); b; b = b->getNext())
            for (Line *l = b->getLines(); l; l = l->getNext())
                for (Word *w = l->getWords(); w; w = w->getNext())
                    out.push_back(w);
    return out;
}

LibString *Word::getText() const
{
    auto *s = new LibString();
    appendText(s->str(), false);
    return s;
}

void Word::appendText(std::string &out, bool xmlChars) const
{
    const EncodingMap *map = page_ && page_->encoding() ? page_->encoding() : defaultEncoding();
    for (const TextChar &c : chars_)
        map->append(out, xmlChars ? xmlChar(c.u) : c.u);
}

const char *Word::getLinkURI() const
{
    if (!page_ || link_ < 0 || static_cast<size_t>(link_) >= page_->links().size())
        return nullptr;
    return page_->links()[static_cast<size_t>(link_)].uri.c_str();
}

namespace {

// Appends one word's characters, from `from` up to `to`, dropping soft
// hyphens when asked.
void appendChars(std::string &out, const EncodingMap *map, const Word *w, size_t from, size_t to,
                 bool dropSoft, bool xmlChars)
{
    const auto &cs = w->getChars();
    for (size_t i = from; i < to && i < cs.size(); i++) {
        if (dropSoft && cs[i].u == 0x00AD)
            continue;
        map->append(out, xmlChars ? xmlChar(cs[i].u) : cs[i].u);
    }
}

void appendLink(std::string &out, const EncodingMap *map, const Word *w, const Word *next)
{
    const char *uri = w->getLinkURI();
    if (!uri || (next && next->getLinkURI() == uri))
        return;
    out += " <";
    for (const char *p = uri; *p; p++)
        map->append(out, static_cast<unsigned char>(*p));
    out += ">";
}

}  // namespace

void TextPage::writeText(std::string &out, const TextOutput &how) const
{
    if (settings_.rawOrder)
        writeRaw(out, how);
    else if (settings_.physLayout)
        writePhysical(out, how);
    else
        writeReadingOrder(out, how);
}

void TextPage::writeReadingOrder(std::string &out, const TextOutput &how) const
{
    const HyphenMode hyphens = how.hyphens;
    const bool inlineLinks = how.inlineLinks;
    const char *const eol = how.eol;
    const bool dropSoft = hyphens != HyphenMode::None;
    for (Flow *f = flows_; f; f = f->getNext()) {
        for (Block *b = f->getBlocks(); b; b = b->getNext()) {
            bool skipFirst = false;
            for (Line *l = b->getLines(); l; l = l->getNext()) {
                Word *w = l->getWords();
                if (skipFirst && w)
                    w = w->getNext();
                skipFirst = false;
                if (!w)
                    continue;
                for (; w; w = w->getNext()) {
                    const auto &cs = w->getChars();
                    Word *nextWord = w->getNext();
                    bool joined = false;
                    if (!nextWord && l->getNext() && l->getNext()->getWords() && !cs.empty() &&
                        hyphens != HyphenMode::None) {
                        uint32_t last = cs.back().u;
                        if (last == 0x00AD || (hyphens == HyphenMode::All && isHardHyphen(last) && cs.size() > 1))
                            joined = true;
                    }
                    if (joined) {
                        Word *cont = l->getNext()->getWords();
                        appendChars(out, map_, w, 0, cs.size() - 1, dropSoft, how.xmlChars);
                        appendChars(out, map_, cont, 0, cont->getChars().size(), dropSoft, how.xmlChars);
                        if (inlineLinks)
                            appendLink(out, map_, cont, cont->getNext());
                        skipFirst = true;
                    } else {
                        appendChars(out, map_, w, 0, cs.size(), dropSoft, how.xmlChars);
                        if (inlineLinks) {
                            Word *after = nextWord ? nextWord : (l->getNext() ? l->getNext()->getWords() : nullptr);
                            appendLink(out, map_, w, after);
                        }
                    }
                    if (w->getNext())
                        out += ' ';
                }
                out += eol;
            }
            out += eol;
        }
    }
}

void TextPage::writeRaw(std::string &out, const TextOutput &how) const
{
    const bool inlineLinks = how.inlineLinks;
    const char *const eol = how.eol;
    const Word *prev = nullptr;
    for (size_t i = 0; i < words_.size(); i++) {
        const Word &w = words_[i];
        if (prev) {
            double size = std::max(prev->fontSize_, w.fontSize_);
            bool newLine = w.group_ != prev->group_ || std::fabs(w.base_ - prev->base_) > 0.5 * size ||
                           w.cxMin < prev->cxMin;
            out += newLine ? eol : " ";
        }
        appendChars(out, map_, &w, 0, w.chars_.size(), false, how.xmlChars);
        if (inlineLinks)
            appendLink(out, map_, &w, i + 1 < words_.size() ? &words_[i + 1] : nullptr);
        prev = &w;
    }
    if (prev)
        out += eol;
}

void TextPage::writePhysical(std::string &out, const TextOutput &how) const
{
    const bool inlineLinks = how.inlineLinks;
    const char *const eol = how.eol;
    if (words_.empty())
        return;
    // The main rotation is laid out on a character grid; words of other
    // rotations follow in reading order.
    size_t counts[4] = {0, 0, 0, 0};
    for (const Word &w : words_)
        if (w.group_ < 4)
            counts[w.group_] += w.chars_.size();
    int mainRot = static_cast<int>(std::max_element(counts, counts + 4) - counts);
    std::vector<const Word *> ws;
    std::vector<double> widths, sizes;
    for (const Word &w : words_) {
        if (w.group_ != mainRot)
            continue;
        ws.push_back(&w);
        if (!w.chars_.empty())
            widths.push_back((w.cxMax - w.cxMin) / static_cast<double>(w.chars_.size()));
        sizes.push_back(w.fontSize_);
    }
    double medSize = median(sizes, 10);
    double pitch = settings_.fixedPitch > 0 ? settings_.fixedPitch * settings_.hDPI / 72.0
                                            : median(widths, 0.5 * medSize);
    if (!(pitch > 0.01))
        pitch = std::max(0.5 * medSize, 0.01);
    std::vector<std::vector<const Word *>> rows = groupByBaseline(ws);
    double xOrigin = ws.front()->cxMin;
    for (const Word *w : ws)
        xOrigin = std::min(xOrigin, w->cxMin);
    std::vector<double> skips;
    for (size_t i = 1; i < rows.size(); i++)
        skips.push_back(rows[i][0]->base_ - rows[i - 1][0]->base_);
    double lineSkip = std::max(median(skips, 1.2 * medSize), medSize);
    for (size_t r = 0; r < rows.size(); r++) {
        auto &row = rows[r];
        if (r > 0) {
            double gap = row[0]->base_ - rows[r - 1][0]->base_;
            long blank = std::lround(gap / lineSkip) - 1;
            for (long k = 0; k < std::min(blank, 4L); k++)
                out += eol;
        }
        sortIfNeeded(row.begin(), row.end(), [](const Word *a, const Word *b) { return a->cxMin < b->cxMin; });
        std::vector<GridCell> cells;
        long col = 0;
        for (size_t i = 0; i < row.size(); i++) {
            const Word *w = row[i];
            long target = std::lround((w->cxMin - xOrigin) / pitch);
            long minCol = i == 0 ? 0 : col + 1;
            if (target < minCol)
                target = minCol;
            if (target > 100000)
                target = minCol;
            GridCell cell{target, static_cast<long>(w->chars_.size()), std::string(), wordDirection(w)};
            appendChars(cell.text, map_, w, 0, w->chars_.size(), false, how.xmlChars);
            if (inlineLinks) {
                const char *uri = w->getLinkURI();
                const Word *next = i + 1 < row.size() ? row[i + 1] : nullptr;
                if (uri && !(next && next->getLinkURI() == uri)) {
                    std::string piece;
                    appendLink(piece, map_, w, nullptr);
                    cell.text += piece;
                    cell.width += static_cast<long>(piece.size());
                }
            }
            col = target + cell.width;
            cells.push_back(std::move(cell));
        }
        mirrorRightToLeftRuns(cells);
        col = 0;
        for (const GridCell &cell : cells) {
            out.append(static_cast<size_t>(std::max(0L, cell.col - col)), ' ');
            out += cell.text;
            col = std::max(col, cell.col) + cell.width;
        }
        out += eol;
    }
    // Other rotations, in reading order.
    for (Flow *f = flows_; f; f = f->getNext())
        for (Block *b = f->getBlocks(); b; b = b->getNext()) {
            if (b->group_ == mainRot)
                continue;
            for (Line *l = b->getLines(); l; l = l->getNext()) {
                for (Word *w = l->getWords(); w; w = w->getNext()) {
                    appendChars(out, map_, w, 0, w->getChars().size(), false, how.xmlChars);
                    if (w->getNext())
                        out += ' ';
                }
                out += eol;
            }
        }
}
