// Pressel string-table codec: sliding-window compressor and bounds-checked reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnis::pressel {

// Largest distance a back-reference may reach back (16384 + 128).
inline constexpr std::size_t WINDOW_SIZE = 16512;
// Longest run a near or far token can carry.
inline constexpr std::size_t MAX_MATCH = 258;

// Per-call counters, in this order:
//   [0] literals taken because no usable back-reference exists
//   [1] near tokens   [2] medium tokens   [3] far tokens
//   [4] length-3 runs sent as a literal because their gap needs the far form
struct Stats {
    uint64_t counters[5] = {0, 0, 0, 0, 0};
};

// Compresses `data` into a headerless stream; the same input always gives the
// same bytes.  When `stats` is given, its counters are overwritten.  Throws
// std::length_error for inputs of 4 GiB or more.
std::vector<uint8_t> compress(std::span<const uint8_t> data, Stats* stats = nullptr);

// Decodes `in` into exactly `out_size` bytes.  Returns false (leaving `out` in an
// unspecified state) when the stream is truncated, has bytes left over after the
// item that completes the output, or holds a back-reference that would copy from
// before the start of the output or past `out_size`.  Never reads or writes out
// of bounds.
bool decompress(std::span<const uint8_t> in, std::size_t out_size, std::vector<uint8_t>& out);

}  // namespace tarnis::pressel
