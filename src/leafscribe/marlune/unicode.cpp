// unicode.cpp: UTF-8/UTF-16 conversion and the PDFDocEncoding table.
#include "unicode.h"

#include "mu_shim.h"

namespace {

// Converts between UTF-8 and UTF-16 one code point at a time, and fills a 256-entry table by
// asking ml_pdf_doc_encoding about each byte value. utf8ToUtf16 loops over decodeUtf8, while
// utf16ToUtf8 joins surrogate pairs and hands the code points to appendUtf8, which gets its bytes
// from encodeUtf8. Bad input becomes U+FFFD inside decodeUtf8 and encodeUtf8, so the whole-text
// loops need no error path.
std::array<uint16_t, 256> makeDocEncoding()
{
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; i++)
        t[i] = ml_pdf_doc_encoding(static_cast<unsigned char>(i));
    return t;
}

const std::array<uint16_t, 256> &docEncoding()
{
    static const std::array<uint16_t, 256> table = makeDocEncoding();
    return table;
}

}  // namespace

// Initialising this reference calls docEncoding and so builds the table; a static initialiser in
// another file cannot count on that having happened yet.
const std::array<uint16_t, 256> &docEncodingTable = docEncoding();

int encodeUtf8(uint32_t u, char out[4])
{
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF)
        u = 0xFFFD;
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | (u >> 6));
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        return 2;
    }
    // Splits the value into 4 + 6 + 6 bits: U+20AC gives E2 82 AC.
    if (u < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (u >> 12));
        out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (u >> 18));
    out[1] = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (u & 0x3F));
    return 4;
}

int appendUtf8(std::string &out, uint32_t u)
{
    char bytes[4];
    int n = encodeUtf8(u, bytes);
    out.append(bytes, static_cast<size_t>(n));
    return n;
}

// *pos must be below s.size() on entry, because the first byte is read without a check.
uint32_t decodeUtf8(std::string_view s, size_t *pos)
{
    size_t i = *pos;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        *pos = i + 1;
        return c;
    }
    int n;
    uint32_t u, min;
    if ((c & 0xE0) == 0xC0) { n = 1; u = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 2; u = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 3; u = c & 0x07; min = 0x10000; }
    else { *pos = i + 1; return 0xFFFD; }
    for (int k = 1; k <= n; k++) {
        if (i + k >= s.size()) { *pos = i + 1; return 0xFFFD; }
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        // Moving on by one byte keeps the offending byte for the next call: E2 41 gives U+FFFD,
        // then 'A'.
        if ((cc & 0xC0) != 0x80) { *pos = i + 1; return 0xFFFD; }
        u = (u << 6) | (cc & 0x3F);
    }
    *pos = i + n + 1;
    // Rejects overlong forms and encoded surrogates: C0 AF decodes to 0x2F, below the two-byte
    // minimum 0x80. *pos is already past the whole sequence here, so it yields a single U+FFFD.
    if (u < min || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
        return 0xFFFD;
    return u;
}

std::u16string utf8ToUtf16(std::string_view utf8)
{
    std::u16string out;
    // Enough for any input, since a sequence never yields more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    size_t pos = 0;
    while (pos < utf8.size()) {
        uint32_t u = decodeUtf8(utf8, &pos);
        if (u >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            u -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (u >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (u & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(u));
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); i++) {
        uint32_t u = utf16[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            i++;
        }
        // An unpaired surrogate arrives here unchanged and is replaced by encodeUtf8.
        appendUtf8(out, u);
    }
    return out;
}

// For the bytes 61 E2 82 the scan stops at E2 with back = 1; E2 needs two continuation bytes, so
// the result is 1 and only 61 is kept.
size_t utf8CompletePrefix(const char *s, size_t len)
{
    // Step back over at most three continuation bytes to the last lead byte.
    size_t i = len;
    int back = 0;
    while (i > 0 && back < 4 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) {
        i--;
        back++;
    }
    // The input is empty or holds nothing but continuation bytes, so there is no lead byte to cut
    // at.
    if (i == 0)
        return len;
    unsigned char lead = static_cast<unsigned char>(s[i - 1]);
    int need;
    if (lead < 0x80) need = 0;
    else if ((lead & 0xE0) == 0xC0) need = 1;
    else if ((lead & 0xF0) == 0xE0) need = 2;
    else if ((lead & 0xF8) == 0xF0) need = 3;
    else return len;  // not a lead byte: nothing to protect
    if (back < need)
        return i - 1;  // the final sequence is incomplete
    return len;
}
