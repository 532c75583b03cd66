// Test driver of the location-table encoder: encodes the cases it reads from stdin
// (the tests hold the table of known encodings, tests/reference/line_table.py).
//
// Input: cases of "firstlineno count check" followed by count lines of
// "lineno end_lineno column end_column"; output: one line per case, the table
// in hex or "ORDER <text>".
#include "line_table.h"

#include <cstdio>
#include <iostream>
#include <string>

using tarnis::tallyboard::build;
using tarnis::tallyboard::OrderError;
using tarnis::tallyboard::Position;

namespace {

std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

}  // namespace

int main() {
    long long first, count;
    int check;
    while (std::cin >> first >> count >> check) {
        std::vector<Position> ps(static_cast<std::size_t>(count));
        for (auto& p : ps) {
            long long a, b, c, d;
            std::cin >> a >> b >> c >> d;
            p = {int32_t(a), int32_t(b), int32_t(c), int32_t(d)};
        }
        try {
            std::cout << hex(build(ps, int32_t(first), check != 0)) << '\n';
        } catch (const OrderError& e) {
            std::cout << "ORDER " << e.what() << '\n';
        }
    }
    return 0;
}
