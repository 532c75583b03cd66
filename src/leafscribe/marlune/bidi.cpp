// bidi.cpp: character directions, Arabic presentation forms and the
// visual-to-logical reordering of runs.
#include "bidi.h"

#include <algorithm>

namespace {

// One table entry: the presentation form, and the slice of arabicFormTexts (start and count) that
// holds its replacement.
struct ArabicForm {
    uint16_t form;
    uint8_t length;
    uint16_t offset;
};

#include "arabic_forms.inc"

// Both bounds of a range are inclusive. The scan is linear, so the ranges need no particular
// order.
bool inRanges(uint32_t u, const uint32_t (*ranges)[2], size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (u >= ranges[i][0] && u <= ranges[i][1])
            return true;
    return false;
}

}  // namespace

Direction directionOf(uint32_t u)
{
    if (u < 0x80) {
        // Setting bit 0x20 folds upper case onto lower case, so one comparison covers both: 'A'
        // (0x41) becomes 0x61. '[' becomes 0x7B, just past 'z', and stays neutral.
        if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z'))
            return Direction::L;
        return Direction::N;
    }
    static const uint32_t rtl[][2] = {
        {0x0590, 0x08FF},   // Hebrew, Arabic, Syriac, Thaana, NKo, Samaritan, Mandaic, Arabic supplements
        {0xFB1D, 0xFDFF},   // Hebrew and Arabic presentation forms
        {0xFE70, 0xFEFE},
        {0x10800, 0x10FFF}, // historic right-to-left scripts
        {0x1E800, 0x1EFFF},
    };
    static const uint32_t neutral[][2] = {
        {0x0000, 0x002F}, {0x003A, 0x0040}, {0x005B, 0x0060}, {0x007B, 0x00BF}, {0x00D7, 0x00D7},
        {0x00F7, 0x00F7}, {0x02B9, 0x036F}, {0x2000, 0x2BFF}, {0x3000, 0x303F}, {0xFE00, 0xFE6F},
        {0xFEFF, 0xFEFF}, {0xFF00, 0xFF0F}, {0xFF1A, 0xFF20}, {0xFFF0, 0xFFFF},
    };
    // The right-to-left blocks also contain digits, punctuation and marks, so these exceptions
    // must be tested before R is returned for the rest of the block.
    if (inRanges(u, rtl, sizeof rtl / sizeof rtl[0])) {
        // Arabic-Indic digits keep their left-to-right order.
        if ((u >= 0x0660 && u <= 0x0669) || (u >= 0x06F0 && u <= 0x06F9))
            return Direction::L;
        // Arabic punctuation and marks go with their surroundings.
        if (u == 0x060C || u == 0x061B || u == 0x061F || u == 0x066A || u == 0x066B || u == 0x066C ||
            u == 0x06D4 || isCombiningMark(u))
            return Direction::N;
        return Direction::R;
    }
    if (inRanges(u, neutral, sizeof neutral / sizeof neutral[0]))
        return Direction::N;
    // Whatever no table lists counts as left-to-right, so a new right-to-left or neutral block has
    // to be added above.
    return Direction::L;
}

bool isCombiningMark(uint32_t u)
{
    static const uint32_t marks[][2] = {
        {0x0300, 0x036F}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
        {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC},
        {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x08D3, 0x08FF}, {0xFB1E, 0xFB1E},
        {0xFE20, 0xFE2F},
    };
    return inRanges(u, marks, sizeof marks / sizeof marks[0]);
}

// Appends to out and keeps what it already holds; one form may add several code points. When the
// result is false, out is unchanged and the caller still has to deal with u itself.
bool decomposeArabicForm(uint32_t u, std::vector<uint32_t> &out)
{
    if (u < 0xFB50 || u > 0xFEFF || (u > 0xFDFF && u < 0xFE70))
        return false;
    const ArabicForm *end = arabicForms + sizeof arabicForms / sizeof arabicForms[0];
    // The binary search requires arabicForms to be sorted by ascending form. It finds the first
    // entry not below u, which may be a different form, hence the equality test after it.
    const ArabicForm *f = std::lower_bound(arabicForms, end, u,
                                           [](const ArabicForm &a, uint32_t v) { return a.form < v; });
    if (f == end || f->form != u)
        return false;
    out.insert(out.end(), arabicFormTexts + f->offset, arabicFormTexts + f->offset + f->length);
    return true;
}

// Works in three steps: resolve the neutrals, group equal directions into runs, then emit the
// indices run by run. For L N R R in a left-to-right base the neutral becomes L and the result is
// 0 1 3 2; in a right-to-left base it becomes R and the result is 3 2 1 0.
std::vector<size_t> logicalOrder(const std::vector<Direction> &visual, bool rightToLeftBase)
{
    const size_t n = visual.size();
    const Direction base = rightToLeftBase ? Direction::R : Direction::L;
    std::vector<Direction> resolved(visual);
    for (size_t i = 0; i < n; i++) {
        if (visual[i] != Direction::N)
            continue;
        // The edges of the line count as the base direction, so neutrals at either end resolve to
        // the base. Both searches read visual, not resolved, so all neutrals of one gap get the
        // same answer.
        Direction before = base, after = base;
        for (size_t k = i; k > 0; k--)
            if (visual[k - 1] != Direction::N) {
                before = visual[k - 1];
                break;
            }
        for (size_t k = i + 1; k < n; k++)
            if (visual[k] != Direction::N) {
                after = visual[k];
                break;
            }
        resolved[i] = before == after ? before : base;
    }
    // Runs of one direction, left to right.
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && resolved[j] == resolved[i])
            j++;
        runs.emplace_back(i, j);
        i = j;
    }
    // Reverses only the sequence of the runs. The inside of an L run keeps its order, so a number
    // still reads correctly in right-to-left text.
    if (rightToLeftBase)
        std::reverse(runs.begin(), runs.end());
    std::vector<size_t> order;
    order.reserve(n);
    for (const auto &[start, end] : runs) {
        if (resolved[start] == Direction::R)
            for (size_t k = end; k > start; k--)
                order.push_back(k - 1);
        else
            for (size_t k = start; k < end; k++)
                order.push_back(k);
    }
    return order;
}
