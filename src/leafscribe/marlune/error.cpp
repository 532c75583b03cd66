// error.cpp: positional formatting and the error reports.
#include "error.h"

#include "lib_params.h"
#include "lib_string.h"

#include <charconv>
#include <cstdio>

// Expands positional formats and writes error reports to standard error as single lines. errorV
// puts the category and optional position before the message; formatPositional scans the format
// and passes each placeholder body to formatOne, which picks the argument and checks its kind.
// Text arguments are held as views, so their strings must outlive the call.
FormatArg::FormatArg(const LibString *v) : kind(Text), s(v ? std::string_view(v->str()) : std::string_view()) {}
FormatArg::FormatArg(const LibString &v) : kind(Text), s(v.str()) {}

namespace {

void appendInt(std::string &out, long long v)
{
    // The longest long long takes 20 characters with its sign, so the conversion can't run out of
    // room.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Formats one placeholder body ("0:d"); returns false when it is not one.
bool formatOne(std::string &out, std::string_view body, std::span<const FormatArg> args)
{
    size_t colon = body.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    size_t index = 0;
    auto r = std::from_chars(body.data(), body.data() + colon, index);
    // The index must fill everything before the colon: "1x:d" is refused, as is "1:d" with a
    // single argument.
    if (r.ec != std::errc() || r.ptr != body.data() + colon || index >= args.size())
        return false;
    std::string_view spec = body.substr(colon + 1);
    const FormatArg &a = args[index];
    if (spec == "d") {
        // Real values are cut towards zero, so 2.9 prints as 2.
        if (a.kind == FormatArg::Int)
            appendInt(out, a.i);
        else if (a.kind == FormatArg::Real)
            appendInt(out, static_cast<long long>(a.d));
        else
            return false;
        return true;
    }
    if (spec == "s" || spec == "t") {
        if (a.kind != FormatArg::Text)
            return false;
        out.append(a.s);
        return true;
    }
    // A bare "f" means six decimals; ".2f" leaves ".2" and gives two. Digits without the dot, as
    // in "5f", are refused.
    if (!spec.empty() && spec.back() == 'f') {
        int precision = 6;
        std::string_view p = spec.substr(0, spec.size() - 1);
        if (!p.empty()) {
            if (p[0] != '.')
                return false;
            auto pr = std::from_chars(p.data() + 1, p.data() + p.size(), precision);
            if (pr.ec != std::errc() || pr.ptr != p.data() + p.size() || precision > 30)
                return false;
        }
        double v = a.kind == FormatArg::Real ? a.d : a.kind == FormatArg::Int ? static_cast<double>(a.i) : 0.0;
        if (a.kind == FormatArg::Text)
            return false;
        appendFixed(out, v, precision);
        return true;
    }
    return false;
}

// Indexed by the ErrorCategory value, so the order must match the enum: errIO is 4 and gives "I/O
// Error".
const char *const categoryNames[] = {
    "Syntax Warning", "Syntax Error", "Config Error", "Command Line Error",
    "I/O Error", "Permission Error", "Unimplemented Feature", "Internal Error",
};

}  // namespace

void formatPositional(std::string &out, std::string_view format, std::span<const FormatArg> args)
{
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        // Doubled braces are tested before placeholders: with 7 as argument, "{{{0:d}}}" gives
        // "{7}".
        if (c == '{' && i + 1 < format.size() && format[i + 1] == '{') {
            out.push_back('{');
            i += 2;
        } else if (c == '}' && i + 1 < format.size() && format[i + 1] == '}') {
            out.push_back('}');
            i += 2;
        } else if (c == '{') {
            size_t close = format.find('}', i + 1);
            if (close == std::string_view::npos) {
                out.append(format.substr(i));
                return;
            }
            std::string_view body = format.substr(i + 1, close - i - 1);
            // formatOne appends nothing when it returns false, so the placeholder is copied whole
            // with no partial output before it.
            if (!formatOne(out, body, args))
                out.append(format.substr(i, close - i + 1));
            i = close + 1;
        } else {
            out.push_back(c);
            i++;
        }
    }
}

void errorV(ErrorCategory category, long long pos, std::string_view format, std::span<const FormatArg> args)
{
    // Reports made while libParams is null are still printed.
    if (libParams && libParams->getErrQuiet())
        return;
    std::string line;
    int cat = static_cast<int>(category);
    line += (cat >= 0 && cat < 8) ? categoryNames[cat] : "Error";
    // A negative position means none is known; 120 adds " (120)" after the category.
    if (pos >= 0) {
        line += " (";
        appendInt(line, pos);
        line += ")";
    }
    line += ": ";
    formatPositional(line, format, args);
    line += '\n';
    // Flushed first so that, on a shared terminal, the report follows the output written before
    // it.
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}
