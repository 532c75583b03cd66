// options.h: leafscribe's option table, its variables and the parser.
#pragma once

#include <string>

enum class OptionKind { Flag, Int, Real, CharArray, String };

struct OptionSpec {
    const char *name;   // with its dash(es); null ends the table
    OptionKind kind;
    void *target;       // bool, int32_t, double, char[size] or std::string
    int size;           // CharArray: bytes including the terminator
    const char *help;
    // CharArray: a longer value is refused instead of cut (passwords).
    bool refuseLonger = false;
};

// Parses and removes the recognised options from argv (argv[0] stays),
// leaving the positional arguments in order.  Returns false when an option
// that needs a value did not get a well-formed one; `problem`, when given,
// then receives a description of the first such failure that is not plain
// usage (an integer out of range, a value too long).
bool parseOptions(const OptionSpec *table, int *argc, char *argv[], std::string *problem = nullptr);

bool looksLikeInteger(const char *text);
bool looksLikeReal(const char *text);

// Writes the usage to standard error.
void printOptionUsage(const char *program, const char *otherArgs, const OptionSpec *table);

// The option variables of leafscribe, with their documented defaults.
namespace opt {
constexpr int passwordSize = 128;  // 127 bytes, the AES-256 limit
extern int firstPage;
extern int lastPage;
extern double resolution;
extern int x, y, w, h;
extern bool physLayout;
extern double fixedPitch;
extern bool rawOrder;
extern char removeHyphens[16];
extern bool discardDiag;
extern bool htmlMeta;
extern bool tsvMode;
extern char textEncName[128];
extern bool listEncodings;
extern char textEOL[16];
extern bool noPageBreaks;
extern bool inlineURLs;
extern bool bbox;
extern bool bboxLayout;
extern bool useCropBox;
extern double colspacing;
extern char ownerPassword[passwordSize];
extern char userPassword[passwordSize];
extern bool quiet;
extern bool printVersion;
extern bool printHelp;
}  // namespace opt

extern const OptionSpec optionTable[];
