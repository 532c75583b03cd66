// encoding_map.h: output text encodings (Unicode code point -> bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class EncodingMap {
public:
    virtual ~EncodingMap() = default;

    // Writes the bytes of `u` into buf (room for bufSize bytes) and returns
    // their count; 0 when the encoding cannot represent `u`.
    virtual int mapUnicode(uint32_t u, char *buf, int bufSize) const = 0;

    // The encoding's name as the -enc option gives it.
    virtual const char *getName() const = 0;

    // The name for an XML encoding declaration; null for UTF-8.
    virtual const char *xmlName() const = 0;

    // Whether the encoding is a superset of ASCII, byte for byte.
    virtual bool asciiCompatible() const { return true; }

    // Appends the bytes of `u` to out.
    void append(std::string &out, uint32_t u) const
    {
        char buf[8];
        int n = mapUnicode(u, buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
    }
};

// The built-in encodings, in no particular order; lookup is by name,
// ignoring case, with a few aliases ("UTF8", "ISO-8859-1", "ASCII").
const std::vector<const EncodingMap *> &builtinEncodings();
const EncodingMap *findEncoding(const std::string &name);
const EncodingMap *defaultEncoding();
