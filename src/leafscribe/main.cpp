// main.cpp: leafscribe's entry point and driver.
//
// One run converts one PDF document (or a page range of it) into plain
// text, XHTML with the metadata, XHTML with word or layout boxes, or a TSV
// layout table.  Exit codes: 0 success, 1 the document cannot be opened,
// 2 an output cannot be opened or written, 99 an option or argument error.
#include "bbox_writer.h"
#include "console.h"
#include "html_meta.h"
#include "options.h"

#include "marlune/document.h"
#include "marlune/error.h"
#include "marlune/lib_params.h"
#include "marlune/text_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#ifndef LEAFSCRIBE_VERSION
#define LEAFSCRIBE_VERSION "0.1.0"
#endif

namespace {

constexpr int exitOk = 0;
constexpr int exitOpenDoc = 1;
constexpr int exitOutput = 2;
constexpr int exitUsage = 99;

const char *const xhtmlDoctype =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">";

std::FILE *openOutput(const std::string &name, const char *mode)
{
    if (name == "-")
        return stdout;
    return std::fopen(name.c_str(), mode);
}

// Ends the use of an output stream: standard output is flushed, a file is
// closed.  Reports and returns false when anything written was lost.
bool finishOutput(std::FILE *f, const std::string &name)
{
    flushConsole(true);
    bool failed = false;
    int err = 0;
    if (std::fflush(f) != 0) {
        failed = true;
        err = errno;
    }
    if (std::ferror(f) && !failed) {
        failed = true;
        err = errno ? errno : EIO;
    }
    if (f != stdout && std::fclose(f) != 0 && !failed) {
        failed = true;
        err = errno;
    }
    if (failed)
        error(errIO, -1, "Couldn't write text file '{0:t}': {1:s}", LibString(name), std::strerror(err ? err : EIO));
    return !failed;
}

void reportOpenFailure(const std::string &name)
{
    error(errIO, -1, "Couldn't open text file '{0:t}'", LibString(name));
}

// True when writing `output` would overwrite the document `input`.
bool sameFile(const std::string &input, const std::string &output)
{
    if (input == "fd://0" || output == "-")
        return false;
    if (input == output)
        return true;
    struct stat a, b;
    if (::stat(input.c_str(), &a) != 0 || ::stat(output.c_str(), &b) != 0)
        return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void listEncodings()
{
    std::vector<std::string> names = libParams->getEncodingNames();
    std::sort(names.begin(), names.end());  // byte order; a prefix comes first
    std::printf("Available encodings are:\n");
    for (const std::string &n : names)
        std::printf("%s\n", n.c_str());
}

// The settings of one conversion, read from the option variables.
struct Conversion {
    std::string docName;
    std::string outName;
    const EncodingMap *map = nullptr;
    EndOfLineKind eol = EndOfLineKind::DOS;
    HyphenMode hyphens = HyphenMode::All;
    int firstPage = 1, lastPage = 0;
};

// Checks that do not need the document, then the version, help or usage
// for a command line that cannot run.  Returns the exit code when the run
// ends here.
std::optional<int> checkCommandLine(bool parsedOk, int argc, const std::string &problem)
{
    if (!(opt::colspacing > 0) || opt::colspacing > 10) {
        error(errCommandLine, -1, "Bogus value provided for -colspacing");
        return exitUsage;
    }
    if (opt::inlineURLs && (opt::htmlMeta || opt::tsvMode)) {
        error(errCommandLine, -1, "'-urls' is only supported in plain text mode");
        return exitUsage;
    }
    if (parsedOk && (argc >= 2 || opt::listEncodings) && argc <= 3 && !opt::printVersion && !opt::printHelp)
        return std::nullopt;
    if (!problem.empty())
        error(errCommandLine, -1, "{0:s}", problem);
    consolePrintf(stderr, "leafscribe version %s\n", LEAFSCRIBE_VERSION);
    if (opt::printVersion)
        return exitOk;
    flushConsole(true);
    printOptionUsage("leafscribe", "<PDF-file> [<text-file>]", optionTable);
    return opt::printHelp ? exitOk : exitUsage;
}

// Encoding, end of line and hyphen mode.  Returns the exit code when a
// value is refused.
std::optional<int> readTextSettings(Conversion *conv)
{
    if (opt::fixedPitch != 0)
        opt::physLayout = true;
    if (opt::textEncName[0])
        libParams->setTextEncoding(opt::textEncName);
    if (opt::textEOL[0]) {
        if (std::strcmp(opt::textEOL, "unix") == 0)
            conv->eol = EndOfLineKind::Unix;
        else if (std::strcmp(opt::textEOL, "dos") == 0)
            conv->eol = EndOfLineKind::DOS;
        else if (std::strcmp(opt::textEOL, "mac") == 0)
            conv->eol = EndOfLineKind::Mac;
        else
            consolePrintf(stderr, "Bad '-eol' value on command line\n");
    }
    if (opt::quiet)
        libParams->setErrQuiet(true);
    if (opt::removeHyphens[0]) {
        if (std::strcmp(opt::removeHyphens, "none") == 0)
            conv->hyphens = HyphenMode::None;
        else if (std::strcmp(opt::removeHyphens, "soft") == 0)
            conv->hyphens = HyphenMode::Soft;
        else if (std::strcmp(opt::removeHyphens, "all") == 0)
            conv->hyphens = HyphenMode::All;
        else {
            error(errCommandLine, -1, "Invalid '-remove-hyphens' value");
            return exitUsage;
        }
    }
    conv->map = libParams->getTextEncoding();
    if (!conv->map) {
        error(errCommandLine, -1, "Couldn't get text encoding");
        return exitUsage;
    }
    return std::nullopt;
}

// Opens the document with the passwords that were given.
std::unique_ptr<Document> openDocument(const std::string &name)
{
    std::unique_ptr<LibString> ownerPw, userPw;
    if (opt::ownerPassword[0] != '\001')
        ownerPw = std::make_unique<LibString>(opt::ownerPassword);
    if (opt::userPassword[0] != '\001')
        userPw = std::make_unique<LibString>(opt::userPassword);
    return DocOpener().openDocument(name.c_str(), ownerPw.get(), userPw.get());
}

// The output name: given, or the document's name with .txt or .html.
// Returns the exit code when there is none or it is the document itself.
std::optional<int> chooseOutputName(int argc, char *argv[], Conversion *conv)
{
    if (argc == 3) {
        conv->outName = argv[2];
    } else if (conv->docName == "fd://0") {
        error(errCommandLine, -1, "You have to provide an output filename when reading from stdin.");
        return exitUsage;
    } else {
        conv->outName = conv->docName;
        if (conv->outName.size() >= 4) {
            std::string tail = conv->outName.substr(conv->outName.size() - 4);
            if (tail == ".pdf" || tail == ".PDF")
                conv->outName.resize(conv->outName.size() - 4);
        }
        conv->outName += opt::htmlMeta ? ".html" : ".txt";
    }
    if (sameFile(conv->docName, conv->outName)) {
        error(errCommandLine, -1, "The output file '{0:t}' is the document itself", LibString(conv->outName));
        return exitUsage;
    }
    return std::nullopt;
}

// The page range, clamped to the document.  Returns the exit code when it
// is empty.
std::optional<int> choosePageRange(const Document &doc, Conversion *conv)
{
    conv->firstPage = opt::firstPage < 1 ? 1 : opt::firstPage;
    conv->lastPage = opt::lastPage;
    if (conv->lastPage < 1 || conv->lastPage > doc.getNumPages())
        conv->lastPage = doc.getNumPages();
    if (conv->firstPage > conv->lastPage) {
        error(errCommandLine, -1,
              "Wrong page range given: the first page ({0:d}) can not be after the last page ({1:d}).",
              conv->firstPage, conv->lastPage);
        return exitUsage;
    }
    return std::nullopt;
}

// The XHTML head with the metadata block.  In box mode the output stays
// open in *out for the body; otherwise "<pre>" opens and the output is
// closed, for the device to append its text.
int writeXhtmlHead(Document &doc, const Conversion &conv, std::FILE **out)
{
    std::FILE *f = openOutput(conv.outName, "wb");
    if (!f) {
        reportOpenFailure(conv.outName);
        return exitOutput;
    }
    if (conv.map->xmlName())
        consolePrintf(f, "<?xml version=\"1.0\" encoding=\"%s\"?>\n", conv.map->xmlName());
    consolePrintf(f, "%s", xhtmlDoctype);
    consolePrintf(f, "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n");
    consolePrintf(f, "<head>\n");
    Object info = doc.getXRef()->getDocInfo();
    writeMetadataBlock(f, info.isDict() ? info.getDict() : nullptr, conv.map);
    consolePrintf(f, "</head>\n");
    consolePrintf(f, "<body>\n");
    if (opt::bbox) {
        *out = f;
        return exitOk;
    }
    consolePrintf(f, "<pre>\n");
    return finishOutput(f, conv.outName) ? exitOk : exitOutput;
}

// The XHTML tail, appended after the body.
int writeXhtmlTail(const Conversion &conv)
{
    std::FILE *out = openOutput(conv.outName, "ab");
    if (!out) {
        reportOpenFailure(conv.outName);
        return exitOutput;
    }
    if (!opt::bbox)
        consolePrintf(out, "</pre>\n");
    consolePrintf(out, "</body>\n");
    consolePrintf(out, "</html>\n");
    return finishOutput(out, conv.outName) ? exitOk : exitOutput;
}

TextDeviceSettings deviceSettings(const Conversion &conv)
{
    TextDeviceSettings s;
    s.physLayout = opt::physLayout;
    s.fixedPitch = opt::fixedPitch;
    s.rawOrder = opt::rawOrder;
    s.discardDiag = opt::discardDiag;
    s.eol = conv.eol;
    s.hyphens = conv.hyphens;
    s.minColSpacing = opt::colspacing;
    s.pageBreaks = !opt::noPageBreaks;
    s.append = opt::htmlMeta;
    return s;
}

BoxWriterSettings boxWriterSettings()
{
    BoxWriterSettings s;
    s.resolution = opt::resolution;
    s.useCropBox = opt::useCropBox;
    s.xmlEscapeTable = opt::htmlMeta;
    return s;
}

// The word or layout boxes, into the output that the XHTML head left open.
int writeBoxes(Document &doc, const Conversion &conv, std::FILE *out)
{
    TextDevice dev(nullptr, deviceSettings(conv));
    if (!dev.isOk()) {
        error(errInternal, -1, "Couldn't create the text device");
        finishOutput(out, conv.outName);
        return exitOutput;
    }
    if (opt::bboxLayout)
        writeLayoutBoxes(out, &doc, &dev, conv.firstPage, conv.lastPage, boxWriterSettings());
    else
        writeWordBoxes(out, &doc, &dev, conv.firstPage, conv.lastPage, boxWriterSettings());
    return finishOutput(out, conv.outName) ? exitOk : exitOutput;
}

// The layout table; after an XHTML head it goes inside its <pre>, appended.
int writeTable(Document &doc, const Conversion &conv)
{
    TextDevice dev(nullptr, deviceSettings(conv));
    std::FILE *out = openOutput(conv.outName, opt::htmlMeta ? "ab" : "wb");
    if (!out) {
        reportOpenFailure(conv.outName);
        return exitOutput;
    }
    writeLayoutTable(out, &doc, &dev, conv.firstPage, conv.lastPage, boxWriterSettings());
    return finishOutput(out, conv.outName) ? exitOk : exitOutput;
}

// The device writes the plain text of the page range (or of the crop area
// of each page) itself.
int writePlainText(Document &doc, const Conversion &conv)
{
    TextDeviceSettings settings = deviceSettings(conv);
    settings.inlineLinks = opt::inlineURLs;
    settings.xmlEscape = opt::htmlMeta;
    TextDevice dev(conv.outName.c_str(), settings);
    if (!dev.isOk())
        return exitOutput;
    DisplaySettings display;
    display.hDPI = display.vDPI = opt::resolution;
    if (opt::x == 0 && opt::y == 0 && opt::w == 0 && opt::h == 0) {
        doc.displayPages(&dev, conv.firstPage, conv.lastPage, display);
    } else {
        for (int page = conv.firstPage; page <= conv.lastPage; page++)
            doc.displayPageSlice(&dev, page, display, opt::x, opt::y, opt::w, opt::h);
    }
    std::string why;
    if (!dev.close(&why)) {
        error(errIO, -1, "Couldn't write text file '{0:t}': {1:s}", LibString(conv.outName), why);
        return exitOutput;
    }
    return exitOk;
}

int run(int argc, char *argv[])
{
    // The console layer comes first: it owns the argument texts.
    ConsoleBridge consoleBridge(argc, argv);
    std::string problem;
    const bool parsedOk = parseOptions(optionTable, &argc, argv, &problem);
    if (opt::bboxLayout)
        opt::bbox = true;
    if (opt::bbox)
        opt::htmlMeta = true;
    if (std::optional<int> code = checkCommandLine(parsedOk, argc, problem))
        return *code;

    delete libParams;
    libParams = new LibParams("");
    if (opt::listEncodings) {
        listEncodings();
        return exitOk;
    }

    Conversion conv;
    conv.docName = argv[1];
    if (std::optional<int> code = readTextSettings(&conv))
        return *code;
    if (conv.docName == "-")
        conv.docName = "fd://0";
    std::unique_ptr<Document> doc = openDocument(conv.docName);
    if (!doc->isOk())
        return exitOpenDoc;
    if (std::optional<int> code = chooseOutputName(argc, argv, &conv))
        return *code;
    if (std::optional<int> code = choosePageRange(*doc, &conv))
        return *code;

    std::FILE *boxOutput = nullptr;
    if (opt::htmlMeta) {
        if (int code = writeXhtmlHead(*doc, conv, &boxOutput))
            return code;
    }
    int code = opt::bbox ? writeBoxes(*doc, conv, boxOutput)
               : opt::tsvMode ? writeTable(*doc, conv)
                              : writePlainText(*doc, conv);
    if (code != exitOk)
        return code;
    return opt::htmlMeta ? writeXhtmlTail(conv) : exitOk;
}

}  // namespace

int main(int argc, char *argv[])
{
    // Each page allocates and frees the same large buffers; by default glibc
    // hands such memory back to the system after every page and faults it in
    // again for the next, which costs more than the layout itself.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    int code = run(argc, argv);
    flushConsole(true);
    // Anything that went to standard output must have arrived.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        if (code == exitOk) {
            error(errIO, -1, "Couldn't write to standard output: {0:s}", std::strerror(errno ? errno : EIO));
            code = exitOutput;
        }
    }
    return code;
}
