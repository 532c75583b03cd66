// bidi.h: right-to-left text.  Pages draw right-to-left scripts (Hebrew,
// Arabic, Syriac, ...) in visual order, often with the Arabic presentation
// forms of the shaped glyphs; text is written in logical order with the
// base letters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// R: a right-to-left letter; L: a left-to-right letter or a digit (digits
// keep their left-to-right order inside right-to-left text); N: the rest
// (spaces, punctuation, symbols, marks), which takes the direction of its
// surroundings.
enum class Direction { L, R, N };

Direction directionOf(uint32_t u);
inline bool isRightToLeft(uint32_t u) { return directionOf(u) == Direction::R; }

// A mark that belongs to the letter before it (Hebrew points, Arabic
// vowel signs, combining diacritics).
bool isCombiningMark(uint32_t u);

// The compatibility decomposition of an Arabic presentation form
// (U+FB50..U+FDFF, U+FE70..U+FEFF) appended to out; false for other code
// points.
bool decomposeArabicForm(uint32_t u, std::vector<uint32_t> &out);

// The logical order of items given in visual order (left to right) with
// their directions: the indices of `visual`, in reading order.  Neutrals
// between two items of one direction take it, the others take the base
// direction; runs of R items are read right to left, and in a
// right-to-left base the runs themselves too.
std::vector<size_t> logicalOrder(const std::vector<Direction> &visual, bool rightToLeftBase);
