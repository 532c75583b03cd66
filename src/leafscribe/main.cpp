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
#include <memory>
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

int run(int argc, char *argv[])
{
    // The console layer comes first: it owns the argument texts.
    ConsoleBridge consoleBridge(argc, argv);
    std::string problem;
    const bool parsedOk = parseOptions(optionTable, &argc, argv, &problem);

    // Either box mode writes XHTML.
    if (opt::bboxLayout)
        opt::bbox = true;
    if (opt::bbox)
        opt::htmlMeta = true;

    // Settings that are wrong whatever the rest of the command line says.
    if (!(opt::colspacing > 0) || opt::colspacing > 10) {
        error(errCommandLine, -1, "Bogus value provided for -colspacing");
        return exitUsage;
    }
    if (opt::inlineURLs && (opt::htmlMeta || opt::tsvMode)) {
        error(errCommandLine, -1, "'-urls' is only supported in plain text mode");
        return exitUsage;
    }

    // Version, help, or usage for a command line that cannot run.
    if (!parsedOk || (argc < 2 && !opt::listEncodings) || argc > 3 || opt::printVersion || opt::printHelp) {
        if (!problem.empty())
            error(errCommandLine, -1, "{0:s}", problem);
        consolePrintf(stderr, "leafscribe version %s\n", LEAFSCRIBE_VERSION);
        if (opt::printVersion)
            return exitOk;
        flushConsole(true);
        printOptionUsage("leafscribe", "<PDF-file> [<text-file>]", optionTable);
        return opt::printHelp ? exitOk : exitUsage;
    }

    // The library's global parameters; they are needed to list the encodings.
    delete libParams;
    libParams = new LibParams("");
    if (opt::listEncodings) {
        listEncodings();
        return exitOk;
    }

    // The run's settings: layout, encoding, end of line, hyphens, passwords.
    std::string fileName = argv[1];
    if (opt::fixedPitch != 0)
        opt::physLayout = true;
    if (opt::textEncName[0])
        libParams->setTextEncoding(opt::textEncName);
    EndOfLineKind eol = EndOfLineKind::DOS;
    if (opt::textEOL[0]) {
        if (std::strcmp(opt::textEOL, "unix") == 0)
            eol = EndOfLineKind::Unix;
        else if (std::strcmp(opt::textEOL, "dos") == 0)
            eol = EndOfLineKind::DOS;
        else if (std::strcmp(opt::textEOL, "mac") == 0)
            eol = EndOfLineKind::Mac;
        else
            consolePrintf(stderr, "Bad '-eol' value on command line\n");
    }
    if (opt::quiet)
        libParams->setErrQuiet(true);
    HyphenMode hyphens = HyphenMode::All;
    if (opt::removeHyphens[0]) {
        if (std::strcmp(opt::removeHyphens, "none") == 0)
            hyphens = HyphenMode::None;
        else if (std::strcmp(opt::removeHyphens, "soft") == 0)
            hyphens = HyphenMode::Soft;
        else if (std::strcmp(opt::removeHyphens, "all") == 0)
            hyphens = HyphenMode::All;
        else {
            error(errCommandLine, -1, "Invalid '-remove-hyphens' value");
            return exitUsage;
        }
    }
    const EncodingMap *map = libParams->getTextEncoding();
    if (!map) {
        error(errCommandLine, -1, "Couldn't get text encoding");
        return exitUsage;
    }
    std::unique_ptr<LibString> ownerPw, userPw;
    if (opt::ownerPassword[0] != '\001')
        ownerPw = std::make_unique<LibString>(opt::ownerPassword);
    if (opt::userPassword[0] != '\001')
        userPw = std::make_unique<LibString>(opt::userPassword);
    if (fileName == "-")
        fileName = "fd://0";

    // Open the document; the library has reported why when it cannot.
    std::unique_ptr<Document> doc =
        DocOpener().openDocument(fileName.c_str(), ownerPw.get(), userPw.get());
    if (!doc->isOk())
        return exitOpenDoc;

    // The output name: given, or the document's name with .txt or .html.
    std::string outName;
    if (argc == 3) {
        outName = argv[2];
    } else if (fileName == "fd://0") {
        error(errCommandLine, -1, "You have to provide an output filename when reading from stdin.");
        return exitUsage;
    } else {
        outName = fileName;
        if (outName.size() >= 4) {
            std::string tail = outName.substr(outName.size() - 4);
            if (tail == ".pdf" || tail == ".PDF")
                outName.resize(outName.size() - 4);
        }
        outName += opt::htmlMeta ? ".html" : ".txt";
    }
    if (sameFile(fileName, outName)) {
        error(errCommandLine, -1, "The output file '{0:t}' is the document itself", LibString(outName));
        return exitUsage;
    }

    // The page range, clamped to the document.
    int firstPage = opt::firstPage < 1 ? 1 : opt::firstPage;
    int lastPage = opt::lastPage;
    if (lastPage < 1 || lastPage > doc->getNumPages())
        lastPage = doc->getNumPages();
    if (firstPage > lastPage) {
        error(errCommandLine, -1,
              "Wrong page range given: the first page ({0:d}) can not be after the last page ({1:d}).",
              firstPage, lastPage);
        return exitUsage;
    }

    // The XHTML head with the metadata; plain text then follows inside <pre>.
    std::FILE *out = nullptr;
    if (opt::htmlMeta) {
        out = openOutput(outName, "wb");
        if (!out) {
            reportOpenFailure(outName);
            return exitOutput;
        }
        if (map->xmlName())
            consolePrintf(out, "<?xml version=\"1.0\" encoding=\"%s\"?>\n", map->xmlName());
        consolePrintf(out, "%s", xhtmlDoctype);
        consolePrintf(out, "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n");
        consolePrintf(out, "<head>\n");
        Object info = doc->getXRef()->getDocInfo();
        writeMetadataBlock(out, info.isDict() ? info.getDict() : nullptr, map);
        consolePrintf(out, "</head>\n");
        consolePrintf(out, "<body>\n");
        if (!opt::bbox) {
            consolePrintf(out, "<pre>\n");
            bool written = finishOutput(out, outName);
            out = nullptr;
            if (!written)
                return exitOutput;
        }
    }

    BoxWriterSettings boxSettings;
    boxSettings.resolution = opt::resolution;
    boxSettings.useCropBox = opt::useCropBox;
    boxSettings.xmlEscapeTable = opt::htmlMeta;

    TextDeviceSettings devSettings;
    devSettings.physLayout = opt::physLayout;
    devSettings.fixedPitch = opt::fixedPitch;
    devSettings.rawOrder = opt::rawOrder;
    devSettings.discardDiag = opt::discardDiag;
    devSettings.eol = eol;
    devSettings.hyphens = hyphens;
    devSettings.minColSpacing = opt::colspacing;
    devSettings.pageBreaks = !opt::noPageBreaks;

    // The body: word or layout boxes, the table, or the device's plain text.
    if (opt::bbox) {
        devSettings.append = true;
        auto dev = std::make_unique<TextDevice>(nullptr, devSettings);
        if (!dev->isOk()) {
            error(errInternal, -1, "Couldn't create the text device");
            finishOutput(out, outName);
            return exitOutput;
        }
        if (opt::bboxLayout)
            writeLayoutBoxes(out, doc.get(), dev.get(), firstPage, lastPage, boxSettings);
        else
            writeWordBoxes(out, doc.get(), dev.get(), firstPage, lastPage, boxSettings);
        bool written = finishOutput(out, outName);
        out = nullptr;
        if (!written)
            return exitOutput;
    } else if (opt::tsvMode) {
        devSettings.append = opt::htmlMeta;
        auto dev = std::make_unique<TextDevice>(nullptr, devSettings);
        // After an XHTML head the table goes inside its <pre>, appended.
        out = openOutput(outName, opt::htmlMeta ? "ab" : "wb");
        if (!out) {
            reportOpenFailure(outName);
            return exitOutput;
        }
        writeLayoutTable(out, doc.get(), dev.get(), firstPage, lastPage, boxSettings);
        bool written = finishOutput(out, outName);
        out = nullptr;
        if (!written)
            return exitOutput;
    } else {
        devSettings.append = opt::htmlMeta;
        devSettings.inlineLinks = opt::inlineURLs;
        devSettings.xmlEscape = opt::htmlMeta;
        auto dev = std::make_unique<TextDevice>(outName.c_str(), devSettings);
        if (!dev->isOk())
            return exitOutput;
        DisplaySettings display;
        display.hDPI = display.vDPI = opt::resolution;
        if (opt::x == 0 && opt::y == 0 && opt::w == 0 && opt::h == 0) {
            doc->displayPages(dev.get(), firstPage, lastPage, display);
        } else {
            for (int page = firstPage; page <= lastPage; page++)
                doc->displayPageSlice(dev.get(), page, display, opt::x, opt::y, opt::w, opt::h);
        }
        std::string why;
        if (!dev->close(&why)) {
            error(errIO, -1, "Couldn't write text file '{0:t}': {1:s}", LibString(outName), why);
            return exitOutput;
        }
    }

    // The XHTML tail, appended after the body.
    if (opt::htmlMeta) {
        out = openOutput(outName, "ab");
        if (!out) {
            reportOpenFailure(outName);
            return exitOutput;
        }
        if (!opt::bbox)
            consolePrintf(out, "</pre>\n");
        consolePrintf(out, "</body>\n");
        consolePrintf(out, "</html>\n");
        if (!finishOutput(out, outName))
            return exitOutput;
    }
    return exitOk;
}

}  // namespace

int main(int argc, char *argv[])
{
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
