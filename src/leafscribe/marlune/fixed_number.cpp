// fixed_number.cpp: numbers in fixed notation, as printf's "%.*f" writes them.
//
// The box and table writers print four coordinates a word; std::to_chars with
// a precision goes through a general arbitrary-precision path for each.  For
// the precisions and magnitudes of page coordinates the exact result fits in
// 128-bit integers: v = m * 2^e exactly, so v * 10^p rounded half to even (the
// rounding of "%f" and of to_chars, on the exact binary value) is one multiply
// and one shift.  Everything else goes to to_chars.
#include "error.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint64_t powersOf10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// The digits of v (|v| below 2^63) scaled by 10^precision and rounded; false
// when the integers cannot hold it.
bool scaledDigits(double v, int precision, unsigned __int128 *scaled)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    int biased = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    if (biased == 0)
        biased = 1;  // subnormal: no implicit leading bit
    else
        mantissa |= uint64_t{1} << 52;
    int exponent = biased - 1075;  // |v| = mantissa * 2^exponent
    uint64_t scale = powersOf10[precision];
    if (exponent >= 0) {
        if (exponent > 10)
            return false;
        *scaled = static_cast<unsigned __int128>(mantissa << exponent) * scale;
        return true;
    }
    int shift = -exponent;
    if (shift >= 128) {
        *scaled = 0;  // below 2^-75: less than half a unit of the last place
        return true;
    }
    unsigned __int128 exact = static_cast<unsigned __int128>(mantissa) * scale;  // below 2^83
    unsigned __int128 q = exact >> shift;
    unsigned __int128 rest = exact - (q << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    if (rest > half || (rest == half && (q & 1)))
        q++;
    *scaled = q;
    return true;
}

}  // namespace

void appendFixed(std::string &out, double v, int precision)
{
    unsigned __int128 scaled;
    if (precision >= 0 && precision <= 9 && std::isfinite(v) && scaledDigits(v, precision, &scaled)) {
        uint64_t scale = powersOf10[precision];
        uint64_t whole, fraction;
        if (scaled >> 64 == 0) {  // page coordinates: 64-bit division is enough
            auto narrow = static_cast<uint64_t>(scaled);
            whole = narrow / scale;
            fraction = narrow % scale;
        } else {
            whole = static_cast<uint64_t>(scaled / scale);
            fraction = static_cast<uint64_t>(scaled % scale);
        }
        char buf[40];
        char *p = buf;
        if (std::signbit(v))
            *p++ = '-';
        p = std::to_chars(p, buf + sizeof buf, whole).ptr;
        if (precision > 0) {
            *p++ = '.';
            for (int i = precision - 1; i >= 0; i--) {
                p[i] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            p += precision;
        }
        out.append(buf, p);
        return;
    }
    char buf[512];  // room for the longest double in fixed notation
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (r.ec == std::errc())
        out.append(buf, r.ptr);
}
