// lib_string.h: the library's growable byte string.
//
// A thin owner of a std::string; objects returned by the library as
// `LibString *` belong to the caller, who deletes them.
#pragma once

#include "error.h"

#include <string>
#include <string_view>

class LibString {
public:
    LibString() = default;
    explicit LibString(std::string_view s) : text_(s) {}
    explicit LibString(const char *s) : text_(s ? s : "") {}

    const char *c_str() const { return text_.c_str(); }
    const std::string &str() const { return text_; }
    std::string &str() { return text_; }
    int getLength() const { return static_cast<int>(text_.size()); }
    size_t size() const { return text_.size(); }

    LibString *append(std::string_view s)
    {
        text_.append(s);
        return this;
    }
    LibString *append(char c)
    {
        text_.push_back(c);
        return this;
    }

    // Appends a positional format (see Error.h for the placeholders).
    template <class... Args>
    LibString *appendFormat(const char *format, const Args &...args)
    {
        const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
        formatPositional(text_, format, std::span<const FormatArg>(list, sizeof...(args)));
        return this;
    }

private:
    std::string text_;
};
