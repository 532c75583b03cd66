// html_meta.cpp: XML escaping and the XHTML metadata writers.
#include "html_meta.h"

#include "console.h"
#include "marlune/date_parse.h"
#include "marlune/encoding_map.h"
#include "marlune/object.h"
#include "marlune/unicode.h"

// The search resumes after each inserted text, so the loop ends even when newText contains
// oldText: replacing "a" by "aa" in "aba" gives "aaba", then "aabaa", and stops.
std::string replaceEvery(const std::string &text, const std::string &oldText, const std::string &newText)
{
    std::string result = text;
    // An empty pattern is found at every position, so without this return the loop below would not
    // end.
    if (oldText.empty())
        return result;
    size_t pos = 0;
    while ((pos = result.find(oldText, pos)) != std::string::npos) {
        result.replace(pos, oldText.size(), newText);
        pos += newText.size();
    }
    return result;
}

// Works in a single pass over the input. The ampersand of an entity just written goes to out, is
// never read back, and so is not escaped twice.
void appendEscapedXml(std::string &out, std::string_view text)
{
    for (char ch : text) {
        // The range test needs the unsigned value: where char is signed, the bytes of a multi-byte
        // UTF-8 sequence are negative and would be dropped as control characters.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out.push_back(ch);
        }
    }
}

std::string escapeXml(const std::string &text)
{
    std::string s;
    s.reserve(text.size());
    appendEscapedXml(s, text);
    return s;
}

// The first two bytes choose the decoding. Without FE FF each byte is looked up on its own in
// docEncodingTable, so the result then has one code point per input byte. Empty input gives an
// empty result.
std::u32string decodePdfText(const std::string &bytes)
{
    std::u32string out;
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t n = bytes.size();
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        for (size_t i = 2; i + 1 < n; i += 2) {
            uint32_t u = (static_cast<uint32_t>(b[i]) << 8) | b[i + 1];
            // A high surrogate needs two more bytes after its own two. When they are not there, or
            // hold no low surrogate, control falls through to the replacement below and the
            // following unit is decoded by itself.
            if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
                uint32_t lo = (static_cast<uint32_t>(b[i + 2]) << 8) | b[i + 3];
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                    // Each half carries ten bits above the base 0x10000. For D83D DE00: 0x3D << 10
                    // is 0xF400, plus 0x200 and 0x10000 gives U+1F600.
                    out.push_back(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                    // Skips the low half; the loop's own step skips the high one.
                    i += 2;
                    continue;
                }
            }
            if (u >= 0xD800 && u <= 0xDFFF)
                u = 0xFFFD;
            out.push_back(u);
        }
    } else {
        for (size_t i = 0; i < n; i++)
            out.push_back(docEncodingTable[b[i]]);
    }
    return out;
}

void writeInfoText(std::FILE *out, const Dict *info, const char *key, const char *prefix,
                   const char *suffix, const EncodingMap *map)
{
    Object value = info->lookup(key, 0);
    if (!value.isString())
        return;
    consolePrintf(out, "%s", prefix);
    std::string bytes;
    // Forbidden characters are replaced before the mapping, while they are still code points. One
    // for which the map returns no bytes is left out.
    for (uint32_t u : decodePdfText(value.getString()->str())) {
        char buf[8];
        int len = map->mapUnicode(xmlChar(u), buf, sizeof buf);
        if (len > 0)
            bytes.append(buf, static_cast<size_t>(len));
    }
    // The text goes through "%s" because it may contain percent signs. escapeXml has removed NUL
    // bytes, so c_str() does not cut it short.
    consolePrintf(out, "%s", escapeXml(bytes).c_str());
    consolePrintf(out, "%s", suffix);
}

void writeInfoDate(std::FILE *out, const Dict *info, const char *key, const char *prefix)
{
    Object value = info->lookup(key, 0);
    if (!value.isString())
        return;
    int year, month, day, hour, minute, second, tzHour, tzMinute;
    char tzSign;
    if (!parseDateString(value.getString()->str(), &year, &month, &day, &hour, &minute, &second,
                         &tzSign, &tzHour, &tzMinute))
        return;
    consolePrintf(out, "%s", prefix);
    consolePrintf(out, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    // parseDateString leaves the sign at zero when the date has no zone, and this branch then
    // prints "Z" without using it. A nonzero offset comes with '+' or '-', so "%c" below prints a
    // real sign. With +05'30' the output ends in "+05:30", with +02'00' in "+02".
    if (tzHour == 0 && tzMinute == 0) {
        consolePrintf(out, "Z");
    } else {
        consolePrintf(out, "%c%02d", tzSign, tzHour);
        if (tzMinute != 0)
            consolePrintf(out, ":%02d", tzMinute);
    }
    consolePrintf(out, "\"/>\n");
}

void writeMetadataBlock(std::FILE *out, const Dict *info, const EncodingMap *map)
{
    // Covers a missing or non-string title, exactly the cases in which writeInfoText prints
    // nothing for it, so one title element is written either way.
    if (!info || !info->lookup("Title", 0).isString())
        consolePrintf(out, "<title></title>\n");
    if (!info)
        return;
    writeInfoText(out, info, "Title", "<title>", "</title>\n", map);
    writeInfoText(out, info, "Subject", "<meta name=\"Subject\" content=\"", "\"/>\n", map);
    writeInfoText(out, info, "Keywords", "<meta name=\"Keywords\" content=\"", "\"/>\n", map);
    writeInfoText(out, info, "Author", "<meta name=\"Author\" content=\"", "\"/>\n", map);
    writeInfoText(out, info, "Creator", "<meta name=\"Creator\" content=\"", "\"/>\n", map);
    writeInfoText(out, info, "Producer", "<meta name=\"Producer\" content=\"", "\"/>\n", map);
    writeInfoDate(out, info, "CreationDate", "<meta name=\"CreationDate\" content=\"");
    writeInfoDate(out, info, "ModDate", "<meta name=\"ModDate\" content=\"");
}
