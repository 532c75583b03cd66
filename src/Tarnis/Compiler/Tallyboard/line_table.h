// Location-table encoder for code objects (the interpreter's co_linetable format).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnis::tallyboard {

// One instruction unit's source range; lines count from 1, columns from 0 and
// a column of -1 means "unknown" (read back as None).
struct Position {
    int32_t lineno;
    int32_t end_lineno;
    int32_t column;
    int32_t end_column;
};

// Raised when a position's line lies before the running line; what() is the
// assertion text, "<lineno> >= <running line>", for example "3 >= 5".
class OrderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes one table entry per position, each covering one instruction unit.
// The running line starts at firstlineno and becomes each entry's start line,
// as the interpreter's decoder keeps it.  Every byte of the table is one char
// of the result (head bytes 0x80 to 0xF0, all others below 0x80).  With
// check_order, a line before the running line throws OrderError; without it,
// the step back is written as a negative line delta.  Throws
// std::overflow_error for a line step of exactly -2^31 (modulo 2^32), which
// the format cannot carry.
std::string build(const std::vector<Position>& positions, int32_t firstlineno, bool check_order);

}  // namespace tarnis::tallyboard
