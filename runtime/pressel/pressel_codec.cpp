// Pressel string-table codec: sliding-window compressor and bounds-checked reader.
#include "pressel_codec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarnis::pressel {
namespace {

// Position lists keyed by exact three-byte keys, packed into 24 bits.  The
// one- and two-byte keys of the last two positions are never entered: a
// lookup is only made where three or more bytes remain (the match search
// returns early otherwise, and the deferred check needs pos + 4 < size), so
// those keys could never be found and leaving them out changes no output.
class PositionTable {
public:
    explicit PositionTable(std::size_t input_size) {
        std::size_t want = std::min<std::size_t>(input_size, std::size_t{1} << 24) * 2;
        std::size_t cap = 64;
        while (cap < want) cap <<= 1;
        keys_.assign(cap, kEmpty);
        slots_.resize(cap);
        mask_ = cap - 1;
    }

    const std::vector<uint32_t>* find(uint32_t key) const {
        for (std::size_t i = hash(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) return &lists_[slots_[i]];
            if (keys_[i] == kEmpty) return nullptr;
        }
    }

    void append(uint32_t key, uint32_t pos) {
        for (std::size_t i = hash(key);; i = (i + 1) & mask_) {
            if (keys_[i] == key) {
                lists_[slots_[i]].push_back(pos);
                return;
            }
            if (keys_[i] == kEmpty) {
                keys_[i] = key;
                slots_[i] = static_cast<uint32_t>(lists_.size());
                lists_.emplace_back().push_back(pos);
                return;
            }
        }
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // no 24-bit key takes it
    std::size_t hash(uint32_t key) const { return (key * 0x9E3779B1u >> 7) & mask_; }

    std::vector<uint32_t> keys_;
    std::vector<uint32_t> slots_;
    std::vector<std::vector<uint32_t>> lists_;
    std::size_t mask_ = 0;
};

inline uint32_t key_at(const uint8_t* d, std::size_t pos) {
    return uint32_t{d[pos]} | uint32_t{d[pos + 1]} << 8 | uint32_t{d[pos + 2]} << 16;
}

struct Match {
    std::size_t distance = 0;  // pos minus the start of the earlier run
    std::size_t length = 0;
};

// First list entry at or after `bound` (lists are in increasing order).
inline const uint32_t* first_from(const std::vector<uint32_t>& list, std::size_t bound) {
    return std::lower_bound(list.data(), list.data() + list.size(), bound, [](uint32_t a, std::size_t b) { return a < b; });
}

Match find_longest_match(const uint8_t* data, std::size_t n, const PositionTable& table, std::size_t pos) {
    Match best;
    if (pos + 2 >= n) return best;
    const auto* list = table.find(key_at(data, pos));
    if (!list) return best;

    const std::size_t max_len = std::min(MAX_MATCH, n - pos);
    const std::size_t window_start = pos > WINDOW_SIZE + max_len ? pos - WINDOW_SIZE - max_len : 0;
    const uint32_t* end = list->data() + list->size();
    // Oldest first with strict replacement: among equally long runs the
    // farthest wins.  Once a run reaches max_len nothing later can replace it.
    for (const uint32_t* it = first_from(*list, window_start); it != end; ++it) {
        const std::size_t prev = *it;
        if (prev >= pos) break;
        const std::size_t distance = pos - prev;
        const std::size_t limit = std::min(max_len, distance);
        std::size_t len = 3;
        while (len < limit && data[prev + len] == data[pos + len]) ++len;
        if (len > best.length && static_cast<std::ptrdiff_t>(distance) - static_cast<std::ptrdiff_t>(len) < static_cast<std::ptrdiff_t>(WINDOW_SIZE)) {
            best.length = len;
            best.distance = distance;
            if (len == max_len) break;
        }
    }

    // Deferred match: give up the run at pos when pos + 1 starts one that is at
    // least two bytes longer.  Distances are measured from pos, and the gap
    // test uses the best length held before each candidate.
    if (best.length != 0 && best.length < max_len && pos + best.length + 1 < n) {
        const auto* next = table.find(key_at(data, pos + 1));
        if (next) {
            const std::size_t lower = pos > (WINDOW_SIZE - 1) + max_len ? pos - (WINDOW_SIZE - 1) - max_len : 0;
            const std::size_t limit_base = std::min(n - pos - 1, max_len);
            const std::size_t wanted = best.length + 1;
            std::size_t next_best = 0;
            const uint32_t* next_end = next->data() + next->size();
            for (const uint32_t* it = first_from(*next, lower); it != next_end; ++it) {
                const std::size_t prev = *it;
                const std::size_t distance = pos - prev;
                const std::size_t limit = std::min(limit_base, distance);
                std::size_t len = 3;
                while (len < limit && data[prev + len] == data[pos + 1 + len]) ++len;
                if (len > next_best && static_cast<std::ptrdiff_t>(distance) - static_cast<std::ptrdiff_t>(next_best) < static_cast<std::ptrdiff_t>(WINDOW_SIZE)) {
                    next_best = len;
                    if (next_best > wanted) break;  // the outcome is settled
                }
            }
            if (next_best > wanted) best = Match{};
        }
    }
    return best;
}

}  // namespace

std::vector<uint8_t> compress(std::span<const uint8_t> input, Stats* stats) {
    Stats local;
    Stats& st = stats ? *stats : local;
    st = Stats{};
    std::vector<uint8_t> output;
    const std::size_t n = input.size();
    if (n == 0) return output;

    if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("pressel: input of 4 GiB or more");
    const uint8_t* data = input.data();
    PositionTable table(n);
    output.reserve(n + n / 8 + 2);
    output.push_back(0);
    std::size_t flags_pos = 0;
    uint32_t flags = 0xFF0000;
    std::size_t pos = 0;

    while (pos < n) {
        const Match m = find_longest_match(data, n, table, pos);
        if (pos + 2 < n) table.append(key_at(data, pos), static_cast<uint32_t>(pos));

        uint32_t flag = 0;
        const std::ptrdiff_t gap = static_cast<std::ptrdiff_t>(m.distance) - static_cast<std::ptrdiff_t>(m.length);
        if (m.length < 3 || gap < 0) {
            flag = 1;
            ++st.counters[0];
        } else if (gap <= 127) {
            output.push_back(static_cast<uint8_t>(gap));
            output.push_back(static_cast<uint8_t>(m.length - 3));
            ++st.counters[1];
        } else {
            const std::size_t off = static_cast<std::size_t>(gap) - 128;
            const std::size_t length_bits = m.length - 3;
            if (length_bits < 32 && off < 512) {
                output.push_back(static_cast<uint8_t>(0x80 | (off & 0x7F)));
                output.push_back(static_cast<uint8_t>(((off & 0x180) >> 2) | length_bits));
                ++st.counters[2];
            } else if (m.length > 3 && off < 16384) {
                output.push_back(static_cast<uint8_t>(0x80 | (off & 0x7F)));
                output.push_back(static_cast<uint8_t>(0x80 | ((off >> 7) & 0x7F)));
                output.push_back(static_cast<uint8_t>(length_bits));
                ++st.counters[3];
            } else {
                flag = 1;
                ++st.counters[4];
            }
        }

        if (flag) {
            output.push_back(data[pos]);
            pos += 1;
        } else {
            pos += m.length;
        }

        flags = (flag << 7) | (flags >> 1);
        if (flags <= 0xFFFF) {
            output[flags_pos] = static_cast<uint8_t>(flags & 0xFF);
            flags_pos = output.size();
            output.push_back(0);
            flags = 0xFF0000;
        }
    }

    if (output.size() == flags_pos + 1) {
        output.pop_back();
    } else {
        while (flags > 0xFFFF) flags >>= 1;
        output[flags_pos] = static_cast<uint8_t>(flags & 0xFF);
    }
    return output;
}

bool decompress(std::span<const uint8_t> in, std::size_t out_size, std::vector<uint8_t>& out) {
    out.resize(out_size);
    const std::size_t c = in.size();
    if (out_size == 0) return c == 0;

    const uint8_t* src = in.data();
    uint8_t* dst = out.data();
    std::size_t i = 0;
    std::size_t p = 0;
    for (;;) {
        if (i >= c) return false;
        const unsigned group = src[i++];
        for (int bit = 0; bit < 8; ++bit) {
            if (group >> bit & 1) {
                if (i >= c) return false;
                dst[p++] = src[i++];
            } else {
                if (c - i < 2) return false;
                const unsigned b0 = src[i], b1 = src[i + 1];
                std::size_t gap, len;
                if (b0 < 0x80) {
                    gap = b0;
                    len = b1 + 3;
                    i += 2;
                } else if (b1 < 0x80) {
                    gap = 128 + (b0 & 0x7F) + ((b1 & 0x60) << 2);
                    len = (b1 & 0x1F) + 3;
                    i += 2;
                } else {
                    if (c - i < 3) return false;
                    gap = 128 + (b0 & 0x7F) + ((b1 & 0x7F) << 7);
                    len = std::size_t{src[i + 2]} + 3;
                    i += 3;
                }
                if (gap + len > p || len > out_size - p) return false;
                // The source run ends gap bytes before p, so it never overlaps
                // the bytes being written.
                std::memcpy(dst + p, dst + p - gap - len, len);
                p += len;
            }
            if (p >= out_size) return i == c;
        }
    }
}

}  // namespace tarnis::pressel
