// Location-table encoder for code objects (the interpreter's co_linetable format).
#include "line_table.h"

namespace tarnis::tallyboard {
namespace {

constexpr unsigned kOneLine0 = 10;  // codes 10..12: line step 0..2, columns < 128
constexpr unsigned kLong = 14;

void put(std::string& out, unsigned byte) { out.push_back(static_cast<char>(static_cast<uint8_t>(byte))); }

void put_head(std::string& out, unsigned code) { put(out, 0x80 | (code << 3)); }  // one unit per entry

void put_varint(std::string& out, uint32_t value) {
    while (value >= 64) {
        put(out, (value & 63) | 0x40);
        value >>= 6;
    }
    put(out, value);
}

// The decoder adds the line step to a C int, so modular 32-bit steps are exact;
// the signed varint holds the magnitude shifted left with the sign in bit 0.
void put_signed_varint(std::string& out, int32_t value) {
    if (value >= 0) put_varint(out, static_cast<uint32_t>(value) << 1);
    else put_varint(out, (static_cast<uint32_t>(-static_cast<int64_t>(value)) << 1) | 1);
}

// Returns the new running line: the position's start line.
int32_t encode_position(std::string& out, const Position& p, int32_t last_lineno, bool check_order) {
    if (check_order && p.lineno < last_lineno) throw OrderError(std::to_string(p.lineno) + " >= " + std::to_string(last_lineno));
    const int64_t wide_delta = int64_t{p.lineno} - last_lineno;
    const int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(p.lineno) - static_cast<uint32_t>(last_lineno));
    if (delta == INT32_MIN) throw std::overflow_error("line step out of range for a location table");

    // Columns of -1 (unknown) only fit the long form, which stores column + 1.
    if (p.lineno == p.end_lineno && p.column >= 0 && p.end_column >= 0) {
        const int64_t width = int64_t{p.end_column} - p.column;
        if (wide_delta == 0 && p.column < 80 && width >= 0 && width < 16) {
            put_head(out, static_cast<unsigned>(p.column) >> 3);
            put(out, (static_cast<unsigned>(p.column) & 7) << 4 | static_cast<unsigned>(width));
            return p.lineno;
        }
        if (wide_delta >= 0 && wide_delta < 3 && p.column < 128 && p.end_column < 128) {
            put_head(out, kOneLine0 + static_cast<unsigned>(wide_delta));
            put(out, static_cast<unsigned>(p.column));
            put(out, static_cast<unsigned>(p.end_column));
            return p.lineno;
        }
    }
    put_head(out, kLong);
    put_signed_varint(out, delta);
    put_varint(out, static_cast<uint32_t>(p.end_lineno) - static_cast<uint32_t>(p.lineno));
    put_varint(out, static_cast<uint32_t>(p.column) + 1u);
    put_varint(out, static_cast<uint32_t>(p.end_column) + 1u);
    return p.lineno;
}

}  // namespace

std::string build(const std::vector<Position>& positions, int32_t firstlineno, bool check_order) {
    std::string out;
    out.reserve(positions.size() * 3);
    int32_t last = firstlineno;
    for (const Position& p : positions) last = encode_position(out, p, last, check_order);
    return out;
}

}  // namespace tarnis::tallyboard
