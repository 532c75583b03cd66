// unicode.h: UTF-8 and UTF-16 conversion and the PDFDocEncoding table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// PDFDocEncoding to Unicode, 256 entries (0 where the code is undefined).
extern const std::array<uint16_t, 256> &docEncodingTable;

// Writes the UTF-8 form of `u` (U+FFFD for surrogates and values past
// U+10FFFF) into out[0..4) and returns the number of bytes.
int encodeUtf8(uint32_t u, char out[4]);

// Appends the UTF-8 form of `u` (as encodeUtf8) and returns the number of
// bytes appended.
int appendUtf8(std::string &out, uint32_t u);

// Decodes one UTF-8 sequence at s[*pos], advancing *pos; malformed or
// truncated sequences give U+FFFD and advance by one byte.
uint32_t decodeUtf8(std::string_view s, size_t *pos);

// Whole-text conversions.  Invalid input becomes U+FFFD; a lone surrogate
// in UTF-16 becomes U+FFFD; surrogate pairs are joined.
std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Length of the longest prefix of s[0..len) that ends on a UTF-8 sequence
// boundary (an incomplete final sequence is left out).
size_t utf8CompletePrefix(const char *s, size_t len);

// Whether XML 1.0 allows `u` in a document: tab, line feed, carriage
// return, and U+0020 up to U+10FFFF without the surrogates, U+FFFE and U+FFFF.
inline bool isXmlChar(uint32_t u)
{
    if (u < 0x20)
        return u == 0x09 || u == 0x0A || u == 0x0D;
    return (u < 0xD800 || (u > 0xDFFF && u < 0xFFFE) || (u >= 0x10000 && u <= 0x10FFFF));
}

// `u`, or U+FFFD where XML forbids it.
inline uint32_t xmlChar(uint32_t u)
{
    return isXmlChar(u) ? u : 0xFFFD;
}
