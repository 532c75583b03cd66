// options.cpp: the option table, the parser, the value syntax tests and
// the usage printer.
#include "options.h"

#include "marlune/lib_params.h"
#include "marlune/text_device.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace opt {
// Holds the command-line settings, the table that ties each option name to one of them, and the
// parser that fills them in. parseOptions looks up each argv entry in the table, checks numeric
// values with looksLikeInteger or looksLikeReal, stores the result through the row's untyped
// target pointer and cuts the used entries out of argv. Unrecognised entries stay there for the
// caller. The variables are plain globals whose initial values are the defaults, so they have
// their final values only after parsing. printOptionUsage walks the same table, so a new row
// appears in the usage text by itself.
int firstPage = 1;
int lastPage = 0;
double resolution = 72.0;
int x = 0, y = 0, w = 0, h = 0;
bool physLayout = false;
double fixedPitch = 0;
bool rawOrder = false;
char removeHyphens[16] = "";
bool discardDiag = false;
bool htmlMeta = false;
bool tsvMode = false;
char textEncName[128] = "";
bool listEncodings = false;
char textEOL[16] = "";
bool noPageBreaks = false;
bool inlineURLs = false;
bool bbox = false;
bool bboxLayout = false;
bool useCropBox = false;
// Copied from the library during static initialisation (constant-initialised
// there, so the order of initialisation does not matter).
double colspacing = TextDevice::minColSpacingDefault;
char ownerPassword[passwordSize] = "\001";
char userPassword[passwordSize] = "\001";
bool quiet = false;
bool printVersion = false;
bool printHelp = false;
}  // namespace opt

// The kind of a row decides which type the parser casts target to, so it must match the variable:
// Int writes an int, Real a double, Flag a bool. Character arrays also need their sizeof, which
// bounds the copy. Rows may share a target, as the help spellings do. The parser sets just the
// variable of the matched row, so a side effect named in a help text, such as -bbox setting
// -htmlmeta, is not applied here. The row with the null name must stay last, since the loops over
// the table stop there.
const OptionSpec optionTable[] = {
    {"-f", OptionKind::Int, &opt::firstPage, 0, "first page to convert"},
    {"-l", OptionKind::Int, &opt::lastPage, 0, "last page to convert"},
    {"-r", OptionKind::Real, &opt::resolution, 0, "resolution, in DPI (default is 72)"},
    {"-x", OptionKind::Int, &opt::x, 0, "x-coordinate of the crop area top left corner"},
    {"-y", OptionKind::Int, &opt::y, 0, "y-coordinate of the crop area top left corner"},
    {"-W", OptionKind::Int, &opt::w, 0, "width of crop area in pixels (default is 0)"},
    {"-H", OptionKind::Int, &opt::h, 0, "height of crop area in pixels (default is 0)"},
    {"-layout", OptionKind::Flag, &opt::physLayout, 0, "maintain original physical layout"},
    {"-fixed", OptionKind::Real, &opt::fixedPitch, 0, "assume fixed-pitch (or tabular) text"},
    {"-raw", OptionKind::Flag, &opt::rawOrder, 0, "keep strings in content stream order"},
    {"-remove-hyphens", OptionKind::CharArray, opt::removeHyphens, sizeof(opt::removeHyphens),
     "end-of-line hyphen handling: none, soft, or all (default: all)"},
    {"-nodiag", OptionKind::Flag, &opt::discardDiag, 0, "discard diagonal text"},
    {"-htmlmeta", OptionKind::Flag, &opt::htmlMeta, 0, "generate a simple HTML file, including the meta information"},
    {"-tsv", OptionKind::Flag, &opt::tsvMode, 0,
     "generate a simple TSV file, including the meta information for bounding boxes"},
    {"-enc", OptionKind::CharArray, opt::textEncName, sizeof(opt::textEncName), "output text encoding name"},
    {"-listenc", OptionKind::Flag, &opt::listEncodings, 0, "list available encodings"},
    {"-eol", OptionKind::CharArray, opt::textEOL, sizeof(opt::textEOL),
     "output end-of-line convention (unix, dos, or mac)"},
    {"-nopgbrk", OptionKind::Flag, &opt::noPageBreaks, 0, "don't insert page breaks between pages"},
    {"-urls", OptionKind::Flag, &opt::inlineURLs, 0, "print the URL of each link next to its link text"},
    {"-bbox", OptionKind::Flag, &opt::bbox, 0,
     "output bounding box for each word and page size to html. Sets -htmlmeta"},
    {"-bbox-layout", OptionKind::Flag, &opt::bboxLayout, 0,
     "like -bbox but with extra layout bounding box data.  Sets -htmlmeta"},
    {"-cropbox", OptionKind::Flag, &opt::useCropBox, 0, "use the crop box rather than media box"},
    {"-colspacing", OptionKind::Real, &opt::colspacing, 0,
     "how much spacing we allow after a word before considering adjacent text to be a new column, as a "
     "fraction of the font size (default is 0.7, old releases had a 0.3 default)"},
    {"-opw", OptionKind::CharArray, opt::ownerPassword, sizeof(opt::ownerPassword),
     "owner password (for encrypted files)", true},
    {"-upw", OptionKind::CharArray, opt::userPassword, sizeof(opt::userPassword),
     "user password (for encrypted files)", true},
    {"-q", OptionKind::Flag, &opt::quiet, 0, "don't print any messages or errors"},
    {"-v", OptionKind::Flag, &opt::printVersion, 0, "print copyright and version info"},
    {"-h", OptionKind::Flag, &opt::printHelp, 0, "print usage information"},
    {"-help", OptionKind::Flag, &opt::printHelp, 0, "print usage information"},
    {"--help", OptionKind::Flag, &opt::printHelp, 0, "print usage information"},
    {"-?", OptionKind::Flag, &opt::printHelp, 0, "print usage information"},
    {nullptr, OptionKind::Flag, nullptr, 0, nullptr},
};

namespace {

// Converts text accepted by looksLikeInteger; false when out of range.
bool toInt32(const char *text, int32_t *value)
{
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulates in 64 bits so that a value just past the 32-bit range can be held and tested.
    int64_t v = 0;
    for (; *p; p++) {
        v = v * 10 + (*p - '0');
        // Testing after each digit stops a very long number before v itself can overflow. The
        // limit is one above INT32_MAX because the sign is applied later: 2147483648 must get
        // through here so that -2147483648 is accepted.
        if (v > static_cast<int64_t>(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        v = -v;
    // Catches the one value the loop lets through too generously, 2147483648 without a minus sign.
    if (v > INT32_MAX || v < INT32_MIN)
        return false;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

// Needs no digit: an empty string or a lone sign passes, and toInt32 turns it into 0. Range is not
// looked at here.
bool looksLikeInteger(const char *text)
{
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    while (*p >= '0' && *p <= '9')
        p++;
    return *p == '\0';
}

bool looksLikeReal(const char *text)
{
    const char *p = text;
    if (*p == '+' || *p == '-')
        p++;
    // An empty string, a lone sign and, below, a single dot (with or without a sign) are accepted
    // although they have no digits.
    if (*p == '\0')
        return true;
    if (p[0] == '.' && p[1] == '\0')
        return true;
    bool digitsBefore = false, digitsAfter = false;
    while (*p >= '0' && *p <= '9') {
        p++;
        digitsBefore = true;
    }
    if (*p == '.') {
        p++;
        while (*p >= '0' && *p <= '9') {
            p++;
            digitsAfter = true;
        }
    }
    // One side of the dot is enough, so "5." and ".5" pass while ".e3" fails.
    if (!digitsBefore && !digitsAfter)
        return false;
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-')
            p++;
        // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused, "1e5"
        // passes.
        if (!(*p >= '0' && *p <= '9'))
            return false;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    return *p == '\0';
}

// Entries are matched by their whole text, so a value has to be the next argument and cannot be
// joined to the option name. A failure does not stop the loop; the remaining options are still
// applied and removed, and variables set earlier keep their new values.
bool parseOptions(const OptionSpec *table, int *argc, char *argv[], std::string *problem)
{
    bool ok = true;
    int i = 1;
    // Closes the gap and keeps argv null-terminated. With {prog, -f, 3, a, b} and argc 5, removing
    // two entries at 1 gives {prog, a, b}, argc 3 and argv[3] null.
    auto removeEntries = [&](int at, int count) {
        for (int k = at; k + count < *argc; k++)
            argv[k] = argv[k + count];
        *argc -= count;
        argv[*argc] = nullptr;
    };
    // Keeps the first message only, so the caller's string must be empty on entry to receive one.
    auto note = [&](const std::string &text) {
        if (problem && problem->empty())
            *problem = text;
    };
    while (i < *argc) {
        // The marker itself is removed, and everything after it stays in argv even if it looks
        // like an option.
        if (std::strcmp(argv[i], "--") == 0) {
            removeEntries(i, 1);
            break;
        }
        const OptionSpec *spec = table;
        while (spec->name && std::strcmp(spec->name, argv[i]) != 0)
            spec++;
        // Not in the table: a positional argument or an unknown option, both left in place without
        // an error.
        if (!spec->name) {
            i++;
            continue;
        }
        const bool hasNext = i + 1 < *argc;
        const char *next = hasNext ? argv[i + 1] : nullptr;
        // Stays 1 when a value is missing or malformed, so only the option is removed; in "-f abc"
        // the text abc remains and is examined next as an entry of its own.
        int consumed = 1;
        switch (spec->kind) {
        case OptionKind::Flag:
            *static_cast<bool *>(spec->target) = true;
            break;
        case OptionKind::Int: {
            int32_t v = 0;
            if (hasNext && looksLikeInteger(next) && toInt32(next, &v)) {
                *static_cast<int *>(spec->target) = v;
                consumed = 2;
            } else {
                // Tells a well-formed number that is too large from a plain usage error, which
                // gets no message.
                if (hasNext && looksLikeInteger(next))
                    note(std::string("Value of ") + spec->name + " is out of range");
                ok = false;
            }
            break;
        }
        case OptionKind::Real:
            if (hasNext && looksLikeReal(next)) {
                *static_cast<double *>(spec->target) = libAtof(next);
                consumed = 2;
            } else {
                ok = false;
            }
            break;
        case OptionKind::CharArray:
            if (hasNext) {
                char *dst = static_cast<char *>(spec->target);
                size_t room = static_cast<size_t>(spec->size) - 1;
                size_t len = std::strlen(next);
                // Refuses before copying, so the variable keeps its previous content. Both entries
                // are consumed all the same; otherwise the refused value would be left behind as a
                // positional argument.
                if (spec->refuseLonger && len > room) {
                    note(std::string("Value of ") + spec->name + " is longer than " + std::to_string(room) +
                         " bytes");
                    ok = false;
                    consumed = 2;
                    break;
                }
                // strncpy writes no terminator when the value fills the room, hence the explicit
                // one after it. An array of 16 bytes keeps the first 15 of a longer value, and
                // parsing still counts as successful.
                std::strncpy(dst, next, room);
                dst[room] = '\0';
                consumed = 2;
            } else {
                ok = false;
            }
            break;
        case OptionKind::String:
            if (hasNext) {
                *static_cast<std::string *>(spec->target) = next;
                consumed = 2;
            } else {
                ok = false;
            }
            break;
        default:
            std::fprintf(stderr, "Internal error in arg table\n");
            break;
        }
        // i is not advanced, because the entry after the removed ones has just moved into this
        // position.
        removeEntries(i, consumed);
    }
    return ok;
}

void printOptionUsage(const char *program, const char *otherArgs, const OptionSpec *table)
{
    // The longest name sets the column at which the help texts start.
    int longest = 0;
    for (const OptionSpec *spec = table; spec->name; spec++)
        longest = std::max(longest, static_cast<int>(std::strlen(spec->name)));
    std::fprintf(stderr, "Usage: %s [options]", program);
    if (otherArgs)
        std::fprintf(stderr, " %s", otherArgs);
    std::fprintf(stderr, "\n");
    for (const OptionSpec *spec = table; spec->name; spec++) {
        const char *kind = "";
        switch (spec->kind) {
        case OptionKind::Int: kind = " <int>"; break;
        case OptionKind::Real: kind = " <fp>"; break;
        case OptionKind::CharArray:
        case OptionKind::String: kind = " <string>"; break;
        case OptionKind::Flag: break;
        }
        std::fprintf(stderr, "  %s", spec->name);
        // The 9 is the length of " <string>", the widest kind label. In optionTable the longest
        // name has 15 characters, so "-f" gets a field of 15 + 9 - 2 = 22 and its colon lines up
        // with the others.
        std::fprintf(stderr, "%-*s", longest + 9 - static_cast<int>(std::strlen(spec->name)), kind);
        if (spec->help)
            std::fprintf(stderr, ": %s", spec->help);
        std::fprintf(stderr, "\n");
    }
}
