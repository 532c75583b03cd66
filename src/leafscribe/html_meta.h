// html_meta.h: XML escaping and the XHTML metadata block.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

class Dict;
class EncodingMap;

// Replaces every occurrence of `oldText` by `newText`, never searching
// inserted text again.  An empty `oldText` changes nothing.
std::string replaceEvery(const std::string &text, const std::string &oldText, const std::string &newText);

// Escapes &, ', ", < and > (the ampersand first) and drops the C0 control
// bytes that XML 1.0 forbids (all but tab, line feed and carriage return).
// The text's other characters must already be XML characters: callers
// replace the forbidden ones by U+FFFD before encoding (see xmlChar).
std::string escapeXml(const std::string &text);
// The same, appended to `out`.
void appendEscapedXml(std::string &out, std::string_view text);

// Writes prefix, the entry's text mapped through `map` and escaped, and
// suffix; nothing when the entry is not a string.  UTF-16 (FE FF) values
// have their surrogate pairs joined; an odd final byte is dropped; lone
// surrogates and every other character XML forbids become U+FFFD.
void writeInfoText(std::FILE *out, const Dict *info, const char *key, const char *prefix,
                   const char *suffix, const EncodingMap *map);

// Writes prefix, the date in ISO 8601 form and "\"/>\n"; nothing when the
// entry is not a string or not a date.
void writeInfoDate(std::FILE *out, const Dict *info, const char *key, const char *prefix);

// The driver's metadata block: title and seven meta entries.  With a null
// `info` (no dictionary) only the empty title, which XHTML requires.
void writeMetadataBlock(std::FILE *out, const Dict *info, const EncodingMap *map);

// Decodes a PDF text string (UTF-16BE with FE FF, else PDFDocEncoding) to
// code points, as writeInfoText does.
std::u32string decodePdfText(const std::string &bytes);
