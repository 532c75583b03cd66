// encoding_map.cpp: UTF-8, Latin1 and ASCII7 output encodings.
#include "encoding_map.h"

#include "unicode.h"

#include <cstring>
#include <strings.h>

namespace {

// Plain-ASCII stand-ins for common typographic characters, used by the
// 8-bit encodings for what they cannot represent.
const char *asciiFallback(uint32_t u)
{
    switch (u) {
    case 0x00A0: case 0x2002: case 0x2003: case 0x2009: case 0x202F: return " ";
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2212: return "-";
    case 0x2014: case 0x2015: return "--";
    case 0x2018: case 0x2019: case 0x201A: case 0x2032: return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x2033: return "\"";
    case 0x2022: case 0x2219: return "*";
    case 0x2026: return "...";
    case 0xFB00: return "ff";
    case 0xFB01: return "fi";
    case 0xFB02: return "fl";
    case 0xFB03: return "ffi";
    case 0xFB04: return "ffl";
    case 0xFB05: case 0xFB06: return "st";
    default: return nullptr;
    }
}

int copyFallback(uint32_t u, char *buf, int bufSize)
{
    const char *f = asciiFallback(u);
    if (!f)
        return 0;
    int n = static_cast<int>(std::strlen(f));
    if (n > bufSize)
        return 0;
    std::memcpy(buf, f, static_cast<size_t>(n));
    return n;
}

class Utf8Map final : public EncodingMap {
public:
    int mapUnicode(uint32_t u, char *buf, int bufSize) const override
    {
        // Encoded here first so that buf stays untouched when the sequence doesn't fit; U+20AC,
        // for example, needs three bytes.
        char bytes[4];
        int n = encodeUtf8(u, bytes);
        if (n > bufSize)
            return 0;
        std::memcpy(buf, bytes, static_cast<size_t>(n));
        return n;
    }
    const char *getName() const override { return "UTF-8"; }
    const char *xmlName() const override { return nullptr; }
};

class Latin1Map final : public EncodingMap {
public:
    int mapUnicode(uint32_t u, char *buf, int bufSize) const override
    {
        // Latin1 bytes equal the first 256 code points, so U+00E9 becomes the byte 0xE9.
        if (u < 0x100 && u != 0xA0 && bufSize >= 1) {
            buf[0] = static_cast<char>(u);
            return 1;
        }
        // The no-break space has its own Latin1 byte and must be caught before the fallback, which
        // would turn it into a plain space.
        if (u == 0xA0 && bufSize >= 1) {
            buf[0] = static_cast<char>(0xA0);
            return 1;
        }
        return copyFallback(u, buf, bufSize);
    }
    const char *getName() const override { return "Latin1"; }
    const char *xmlName() const override { return "ISO-8859-1"; }
};

class Ascii7Map final : public EncodingMap {
public:
    int mapUnicode(uint32_t u, char *buf, int bufSize) const override
    {
        if (u < 0x80 && bufSize >= 1) {
            buf[0] = static_cast<char>(u);
            return 1;
        }
        return copyFallback(u, buf, bufSize);
    }
    const char *getName() const override { return "ASCII7"; }
    const char *xmlName() const override { return "US-ASCII"; }
};

}  // namespace

const std::vector<const EncodingMap *> &builtinEncodings()
{
    // Built on the first call and kept until the program exits, so callers may hold the returned
    // pointers without owning them.
    static const Utf8Map utf8;
    static const Latin1Map latin1;
    static const Ascii7Map ascii7;
    // UTF-8 must stay first, because defaultEncoding() takes element 0.
    static const std::vector<const EncodingMap *> all = {&utf8, &latin1, &ascii7};
    return all;
}

const EncodingMap *defaultEncoding()
{
    return builtinEncodings()[0];
}

const EncodingMap *findEncoding(const std::string &name)
{
    static const struct { const char *alias; const char *name; } aliases[] = {
        {"UTF8", "UTF-8"}, {"ISO-8859-1", "Latin1"}, {"ISO8859-1", "Latin1"},
        {"Latin-1", "Latin1"}, {"ASCII", "ASCII7"}, {"US-ASCII", "ASCII7"},
    };
    // A name that is no alias passes through unchanged. "iso-8859-1" first becomes "Latin1", which
    // the second loop then matches against getName().
    std::string canonical = name;
    for (const auto &a : aliases)
        if (strcasecmp(name.c_str(), a.alias) == 0)
            canonical = a.name;
    for (const EncodingMap *m : builtinEncodings())
        if (strcasecmp(canonical.c_str(), m->getName()) == 0)
            return m;
    // Unknown names give null, which callers must check for.
    return nullptr;
}
