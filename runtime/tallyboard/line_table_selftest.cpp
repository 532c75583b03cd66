// Self-test of the location-table encoder; with --encode it encodes cases from stdin.
#include "line_table.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

using tarnis::tallyboard::build;
using tarnis::tallyboard::OrderError;
using tarnis::tallyboard::Position;

namespace {

int failures = 0;

std::string hex(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02X" : " %02X", c);
        out += buf;
    }
    return out;
}

void expect(const std::vector<Position>& ps, int32_t first, bool check_order, const std::string& want, const char* what) {
    std::string got;
    try {
        got = hex(build(ps, first, check_order));
    } catch (const std::exception& e) {
        got = std::string("exception: ") + e.what();
    }
    if (got != want) {
        ++failures;
        std::fprintf(stderr, "FAIL %s: got [%s] want [%s]\n", what, got.c_str(), want.c_str());
    }
}

void expect_order_error(const std::vector<Position>& ps, int32_t first, const std::string& text, const char* what) {
    std::string got = "no exception";
    try {
        build(ps, first, true);
    } catch (const OrderError& e) {
        got = e.what();
    }
    if (got != text) {
        ++failures;
        std::fprintf(stderr, "FAIL %s: got [%s] want [%s]\n", what, got.c_str(), text.c_str());
    }
}

void test_vectors() {
    expect({}, 5, true, "", "empty list");
    expect({{5, 5, 4, 10}}, 5, true, "80 46", "short, code 0");
    expect({{5, 5, 4, 10}}, 3, true, "E0 04 0A", "one line, step 2");
    expect({{5, 5, 4, 10}}, 2, true, "F0 06 00 05 0B", "long, step 3");
    expect({{5, 5, 79, 94}}, 5, true, "C8 7F", "short, code 9, width 15");
    expect({{5, 5, 80, 85}}, 5, true, "D0 50 55", "column 80 is not short");
    expect({{5, 5, 0, 16}}, 5, true, "D0 00 10", "width 16 is not short");
    expect({{5, 5, 10, 4}}, 5, true, "D0 0A 04", "end before column is not short");
    expect({{5, 5, 0, 127}}, 5, true, "D0 00 7F", "end column 127 fits one line");
    expect({{5, 5, 0, 128}}, 5, true, "F0 00 00 01 41 02", "end column 128 is long");
    expect({{100, 100, 0, 1}}, 1, true, "F0 46 03 00 01 02", "step 99, two-chunk varint");
    // The running line is the previous entry's start line, not its end line.
    expect({{5, 7, 4, 2}, {8, 8, 0, 3}}, 5, true, "F0 00 02 05 03 F0 06 00 01 04", "after multi-line: step from 5");
    expect({{5, 7, 4, 2}, {6, 6, 0, 3}}, 5, true, "F0 00 02 05 03 D8 00 03", "line inside previous range");
    // Unknown columns take the long form: column + 1 = 0.
    expect({{5, 5, -1, -1}}, 5, true, "F0 00 00 00 00", "no columns");
    expect({{5, 5, 3, -1}}, 5, true, "F0 00 00 04 00", "no end column");
    expect({{5, 5, -1, 4}}, 5, true, "F0 00 00 00 05", "no start column");
    expect({{6, 6, -1, -1}}, 5, true, "F0 02 00 00 00", "no columns, step 1");
    // Without the order check a step back is a signed varint (sign in bit 0).
    expect({{5, 5, 0, 1}, {3, 3, 0, 1}}, 5, false, "80 01 F0 05 00 01 02", "step back of 2");
    expect({{2, 2, 0, 1}}, 40, false, "F0 4D 01 00 01 02", "step back of 38");
    expect({{5, 3, 0, 1}}, 5, true, "F0 00 7E 7F 7F 7F 7F 03 01 02", "end line before line wraps mod 2^32");
    expect({{5, 5, 2147483647, 0}}, 5, true, "F0 00 00 40 40 40 40 40 02 01", "largest column");
}

void test_order() {
    expect_order_error({{3, 3, 0, 1}}, 5, "3 >= 5", "before first line");
    expect_order_error({{5, 5, 0, 1}, {3, 3, 0, 1}}, 1, "3 >= 5", "before previous line");
    expect_order_error({{5, 9, 0, 1}, {4, 4, 0, 1}}, 1, "4 >= 5", "checked against the start line");
    expect_order_error({{-3, -3, 0, 1}}, -2, "-3 >= -2", "negative lines");
}

// Input: cases of "firstlineno count check" followed by count lines of
// "lineno end_lineno column end_column"; output: one line per case, the table
// in hex or "ORDER <text>".
int encode_mode() {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--encode") == 0) return encode_mode();
    test_vectors();
    test_order();
    if (failures) {
        std::fprintf(stderr, "%d failure(s)\n", failures);
        return 1;
    }
    std::puts("line table selftest: ok");
    return 0;
}
