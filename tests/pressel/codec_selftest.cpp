// Self-test of the Pressel codec; with --compress it filters stdin to stdout.
#include "pressel_codec.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <random>
#include <set>
#include <string>

using tarnis::pressel::compress;
using tarnis::pressel::decompress;
using tarnis::pressel::Stats;
using Bytes = std::vector<uint8_t>;

namespace {

int failures = 0;

// A failed check is counted and the run goes on, so one run reports all failures and main turns
// the count into the exit status.
void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
}

// A literal passed here ends at its first zero byte, so the vectors write zero bytes as brace
// lists and join them with cat.
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string hex(const Bytes& b) {
    std::string out;
    // Two digits, a space and the terminating zero fill the four bytes exactly.
    char buf[4];
    for (uint8_t c : b) {
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
    }
    return out;
}

// Bytes >= 0x80 in which no three-byte sequence occurs twice.
Bytes unique_triplet_filler(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    // Starting at 0x80 keeps the filler apart from the ASCII runs placed around it, so neither a
    // run nor its seam can recur inside the filler.
    std::uniform_int_distribution<int> dist(0x80, 0xFF);
    Bytes out{uint8_t(dist(rng)), uint8_t(dist(rng))};
    std::set<uint32_t> seen;
    while (out.size() < size + 2) {
        uint8_t b = uint8_t(dist(rng));
        uint32_t t = uint32_t(out[out.size() - 2]) << 16 | uint32_t(out.back()) << 8 | b;
        // A byte that would complete a known triplet is dropped and another drawn, so the filler
        // itself offers no three-byte match.
        if (seen.insert(t).second) out.push_back(b);
    }
    out.resize(size);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The stream does not carry its decoded length, so decompress must be told the size; back is
// compared only if the stream was accepted.
bool round_trips(const Bytes& data, const Bytes& stream) {
    Bytes back;
    return decompress(stream, data.size(), back) && back == data;
}

void test_exact_vectors() {
    // A control byte precedes each group of up to eight items and is read from the lowest bit: 1
    // is a literal byte, 0 a copy token. A near token holds the gap, then the length minus 3. The
    // gap counts the bytes between the end of the source and the output position, so the copy
    // distance is gap plus length.
    struct Case {
        Bytes data, stream;
        // Index 0 counts literals, 1 to 3 the tokens by rising gap form, and 4 three-byte matches
        // given up because they lie too far back.
        std::array<uint64_t, 5> stats;
    };
    const Bytes nine = bytes("012345678");
    // In the ten-byte 'a' case, three literals are followed by 00 00 (gap 0, length 3, output now
    // 6) and 02 01 (gap 2, length 4, copying offsets 0 to 3). The last two vectors pin match
    // choice: a three-byte match gives way to a seven-byte one starting a byte later, but not to a
    // four-byte one.
    const Case cases[] = {
        {{}, {}, {0, 0, 0, 0, 0}},
        {bytes("A"), {0x01, 0x41}, {1, 0, 0, 0, 0}},
        {bytes("abc"), {0x07, 'a', 'b', 'c'}, {3, 0, 0, 0, 0}},
        {bytes("01234567"), cat({{0xFF}, bytes("01234567")}), {8, 0, 0, 0, 0}},
        {nine, cat({{0xFF}, bytes("01234567"), {0x01, '8'}}), {9, 0, 0, 0, 0}},
        {bytes("aaaaaaaaaa"), {0x07, 'a', 'a', 'a', 0x00, 0x00, 0x02, 0x01}, {3, 2, 0, 0, 0}},
        {bytes("abcabcabcabc"), {0x07, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x03}, {3, 2, 0, 0, 0}},
        {bytes("abcdabcd"), {0x0F, 'a', 'b', 'c', 'd', 0x00, 0x01}, {4, 1, 0, 0, 0}},
        {bytes("abcQbcdefghZabcdefgh"), cat({bytes("\xff" "abcQbcde" "\x1f" "fghZa"), {0x02, 0x04}}), {13, 1, 0, 0, 0}},
        {bytes("abcQbcdeRZabcdefgh"), cat({bytes("\xff" "abcQbcde" "\xfb" "RZ"), {0x07, 0x00}, bytes("defgh")}), {15, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        Stats st;
        Bytes got = compress(c.data, &st);
        std::string name = "vector of " + std::to_string(c.data.size()) + " bytes";
        check(got == c.stream, name + ": got " + hex(got));
        for (int i = 0; i < 5; ++i) check(st.counters[i] == c.stats[i], name + ": counter " + std::to_string(i));
        check(round_trips(c.data, got), name + ": round trip");
    }
}

void test_gap_forms() {
    struct Case {
        const char* run;
        std::size_t gap;
        Bytes tail;
        int counter;
    };
    // Cases sit on both sides of each limit. From 128 on, 128 is subtracted and the low seven bits
    // go into the first byte with its top bit set. For 639 that leaves 511: FF, then the upper two
    // bits as 60 above a five-bit length field. For 640 it leaves 512: 80, 84, then a separate
    // length byte. 16511 leaves 16383, which fills all 14 bits.
    const Case cases[] = {
        {"xyz", 127, {127, 0}, 1},          {"xyz", 128, {0x80, 0x00}, 2},
        {"xyz", 639, {0xFF, 0x60}, 2},      {"xyz", 640, bytes("xyz"), 4},
        {"wxyz", 640, {0x80, 0x84, 0x01}, 3}, {"wxyz", 16511, {0xFF, 0xFF, 0x01}, 3},
        {"wxyz", 16512, bytes("wxyz"), 0},
    };
    for (const auto& c : cases) {
        Bytes run = bytes(c.run);
        Bytes data = cat({run, unique_triplet_filler(c.gap, 7), run});
        Stats st;
        Bytes got = compress(data, &st);
        std::string name = std::string(c.run) + " gap " + std::to_string(c.gap);
        // The size test must come first, or the subtraction could step before the start of got.
        // Literal tails also need their items in one control group: for gap 640 there are 646
        // items, and the last three, 643 to 645, share a group.
        check(got.size() >= c.tail.size() && std::equal(c.tail.begin(), c.tail.end(), got.end() - c.tail.size()), name + ": tail");
        check(st.counters[c.counter] >= 1, name + ": counter");
        if (c.counter == 0) check(st.counters[1] + st.counters[2] + st.counters[3] + st.counters[4] == 0, name + ": no tokens");
        check(round_trips(data, got), name + ": round trip");
    }
}

// Every proper prefix and a stream with a byte appended must be refused.
void check_truncations(const Bytes& data, const Bytes& stream) {
    Bytes out;
    // The full size is still demanded, so a shortened stream cannot fill the output. For empty
    // data the stream is empty and this loop does not run, leaving just the appended byte to test.
    for (std::size_t k = 0; k < stream.size(); ++k) {
        Bytes prefix(stream.begin(), stream.begin() + k);
        check(!decompress(prefix, data.size(), out), "prefix of " + std::to_string(k) + " bytes accepted");
    }
    Bytes longer = stream;
    longer.push_back(0);
    check(!decompress(longer, data.size(), out), "trailing byte accepted");
}

void test_random_round_trips() {
    std::mt19937 rng(1109);
    const std::string alphabets[] = {"a", "ab", "abcd", "the_quick_brown"};
    for (int iter = 0; iter < 400; ++iter) {
        std::size_t n = std::uniform_int_distribution<std::size_t>(0, iter < 300 ? 400 : 40000)(rng);
        Bytes data(n);
        int kind = iter % 5;
        for (auto& b : data) {
            // Kind 4 must be handled apart, as alphabets has entries for kinds 0 to 3 only.
            if (kind == 4) b = uint8_t(rng());
            else {
                const auto& a = alphabets[kind];
                b = uint8_t(a[rng() % a.size()]);
            }
        }
        Bytes stream = compress(data);
        check(round_trips(data, stream), "random round trip of " + std::to_string(n) + " bytes");
        // Each prefix is decoded from its start, so the cost grows with the square of the stream
        // length; the limit keeps this to short inputs.
        if (n < 300) check_truncations(data, stream);
    }
    // long runs, repeats right at and beyond the window edge, and far repeats
    Bytes block(900);
    for (auto& b : block) b = uint8_t(rng());
    // With 15000 bytes between, the blocks are 15900 apart, in reach at any match length. With
    // 16500 they are 17400 apart, and the gap falls to 16511 only for a match of at least 889
    // bytes.
    const Bytes inputs[] = {
        Bytes(100000, 'z'),
        cat({block, unique_triplet_filler(15000, 3), block}),
        cat({block, unique_triplet_filler(16500, 4), block}),
        cat({block, unique_triplet_filler(16700, 5), block, block}),
        cat({Bytes(300, 'q'), unique_triplet_filler(16300, 6), Bytes(600, 'q')}),
    };
    for (const auto& data : inputs) {
        Stats st;
        Bytes stream = compress(data, &st);
        check(round_trips(data, stream), "structured round trip of " + std::to_string(data.size()) + " bytes");
    }
}

void test_corrupt_streams() {
    struct Case {
        Bytes stream;
        std::size_t size;
    };
    // The last case decodes to gap 16511 and length 258; 3 + 258 fits in 300, so only its reach
    // before the output start can refuse it.
    const Case bad[] = {
        {{0x01}, 1},                              // literal missing
        {{0x01, 'A'}, 2},                         // output not filled
        {{0x01, 'A', 'B'}, 1},                    // byte left over
        {{0x00}, 0},                              // non-empty stream, empty output
        {{0x02, 'A', 0x00}, 5},                   // token cut after one byte
        {{0x02, 'A', 0x80, 0x80}, 5},             // far token without length
        {{0x02, 'A', 0x00, 0x00}, 4},             // copy before the start
        {{0x07, 'a', 'b', 'c', 0x00, 0x00}, 5},   // copy past the size
        {{0x07, 'a', 'b', 'c', 0x05, 0x00}, 6},   // gap beyond the output
        {{0x07, 'a', 'b', 'c', 0xFF, 0xFF, 0xFF}, 300},  // largest far gap
    };
    Bytes out;
    for (const auto& c : bad) check(!decompress(c.stream, c.size, out), "corrupt stream accepted: " + hex(c.stream));
    check(decompress({}, 0, out) && out.empty(), "empty stream for empty output");
    // The copy distance of 3 equals the bytes already written and the copy ends exactly at 6, so
    // both limits are met but not passed.
    check(decompress(Bytes{0x07, 'a', 'b', 'c', 0x00, 0x00}, 6, out) && out == bytes("abcabc"), "exact boundary");

    // Random mutations must never crash or touch memory out of bounds (run
    // under the sanitizers); when accepted, the output has the asked size.
    std::mt19937 rng(42);
    Bytes data = cat({bytes("abcabcabcabcdefdefdef"), unique_triplet_filler(800, 9), bytes("abcabcabcabcdefdefdef")});
    Bytes stream = compress(data);
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes m = stream;
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits; ++e) m[rng() % m.size()] = uint8_t(rng());
        // The data has 842 bytes and at most 63 are taken off, so the unsigned size cannot wrap.
        std::size_t size = data.size() + (rng() % 3 == 0 ? rng() % 64 : 0) - (rng() % 3 == 0 ? rng() % 64 : 0);
        // Only the size is compared, since a changed literal can still give a valid stream with
        // other content.
        if (decompress(m, size, out)) check(out.size() == size, "accepted stream with wrong output size");
    }
}

int filter_mode() {
    // Stream buffer iterators keep whitespace bytes, and the extra parentheses stop this from
    // being parsed as a function declaration.
    Bytes data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    Stats st;
    Bytes stream = compress(data, &st);
    std::fwrite(stream.data(), 1, stream.size(), stdout);
    // The counters go to stderr so that stdout holds nothing but the compressed stream.
    std::fprintf(stderr, "%llu %llu %llu %llu %llu\n", (unsigned long long)st.counters[0], (unsigned long long)st.counters[1],
                 (unsigned long long)st.counters[2], (unsigned long long)st.counters[3], (unsigned long long)st.counters[4]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--compress") == 0) return filter_mode();
    test_exact_vectors();
    test_gap_forms();
    test_random_round_trips();
    test_corrupt_streams();
    if (failures) {
        std::fprintf(stderr, "%d failure(s)\n", failures);
        return 1;
    }
    std::puts("pressel codec selftest: ok");
    return 0;
}
