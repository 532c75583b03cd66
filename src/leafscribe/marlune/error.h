// error.h: the library's error reports and its positional formatter.
//
// error(category, pos, format, args...) writes one line to standard error
// unless the global parameters are quiet.  Formats use positional
// placeholders: "{0:d}" an integer, "{1:s}" a C string, "{2:t}" a LibString,
// "{3:.2f}" a fixed-point number; "{{" and "}}" stand for the braces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <span>
#include <vector>

class LibString;

enum ErrorCategory {
    errSyntaxWarning = 0,  // a recoverable problem in the document
    errSyntaxError = 1,    // an unrecoverable problem in the document
    errConfig = 2,         // bad configuration
    errCommandLine = 3,    // bad command-line argument
    errIO = 4,             // file input or output failed
    errNotAllowed = 5,     // the document forbids the operation
    errUnimplemented = 6,  // a feature we do not handle
    errInternal = 7        // a fault of the program
};

// One argument of a positional format.
struct FormatArg {
    enum Kind { Int, Real, Text } kind;
    long long i = 0;
    double d = 0;
    std::string_view s;

    FormatArg(int v) : kind(Int), i(v) {}
    FormatArg(long v) : kind(Int), i(v) {}
    FormatArg(long long v) : kind(Int), i(v) {}
    FormatArg(unsigned v) : kind(Int), i(v) {}
    FormatArg(double v) : kind(Real), d(v) {}
    FormatArg(const char *v) : kind(Text), s(v ? v : "") {}
    FormatArg(std::string_view v) : kind(Text), s(v) {}
    FormatArg(const std::string &v) : kind(Text), s(v) {}
    FormatArg(const LibString *v);
    FormatArg(const LibString &v);
};

// Appends `format` with its placeholders replaced to `out`.  A placeholder
// that names a missing argument or has an unknown type is copied as it is.
void formatPositional(std::string &out, std::string_view format, std::span<const FormatArg> args);

// Appends v in fixed notation with `precision` decimals, as printf's "%.*f"
// (fixed_number.cpp).
void appendFixed(std::string &out, double v, int precision);

void errorV(ErrorCategory category, long long pos, std::string_view format, std::span<const FormatArg> args);

template <class... Args>
void error(ErrorCategory category, long long pos, const char *format, const Args &...args)
{
    const FormatArg list[] = {FormatArg(args)..., FormatArg(0)};
    errorV(category, pos, format, std::span<const FormatArg>(list, sizeof...(args)));
}
