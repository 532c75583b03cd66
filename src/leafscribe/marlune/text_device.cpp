// text_device.cpp: the text device's output file and page handling.
#include "text_device.h"

#include "lib_params.h"
#include "mu_shim.h"

#include <cerrno>
#include <cstring>

// Lays out one page at a time and sends its text to a file, to standard output or nowhere. The
// constructor fixes the layout settings, the encoding map and the output; processPage then builds
// a TextPage, has it write into a byte string, optionally escapes that string and passes it to
// write. The first output error is remembered and reported by close, which the destructor also
// runs.
double TextDevice::minColSpacingDefault = defaultMinColSpacing;

namespace {

// XML character data: the five specials become entity references and the
// C0 controls that XML forbids are dropped (a form feed among them).
void appendXmlEscaped(std::string &out, const std::string &bytes)
{
    for (char ch : bytes) {
        // Where plain char is signed, bytes from 0x80 up are negative and would pass the `< 0x20`
        // test below, so non-ASCII text would be dropped.
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                break;
            out.push_back(ch);
        }
    }
}

}  // namespace

TextDevice::TextDevice(const char *fileName, const TextDeviceSettings &settings)
    : settings_(settings),
      map_(libParams && libParams->getTextEncoding() ? libParams->getTextEncoding() : defaultEncoding())
{
    layout_.physLayout = settings.physLayout;
    layout_.fixedPitch = settings.fixedPitch;
    layout_.rawOrder = settings.rawOrder;
    layout_.discardDiag = settings.discardDiag;
    layout_.minColSpacing1 = settings.minColSpacing;
    if (!fileName)
        return;
    if (std::strcmp(fileName, "-") == 0) {
        out_ = stdout;
        return;
    }
    out_ = std::fopen(fileName, settings.append ? "ab" : "wb");
    // On failure out_ stays null, so pages are still laid out but write does nothing; isOk is what
    // reports the failure.
    if (!out_) {
        error(errIO, -1, "Couldn't open text file '{0:s}': {1:s}", fileName, std::strerror(errno));
        ok_ = false;
        return;
    }
    ownsOut_ = true;
}

TextDevice::~TextDevice()
{
    std::string ignored;
    close(&ignored);
}

void TextDevice::write(const std::string &bytes)
{
    // After one failed write the rest are skipped, which keeps the errno of the first failure.
    if (!out_ || bytes.empty() || writeFailed_)
        return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
        writeFailed_ = true;
        writeErrno_ = errno;
    }
}

bool TextDevice::close(std::string *why)
{
    if (closed_)
        return !writeFailed_;
    closed_ = true;
    if (!out_)
        return true;
    if (std::fflush(out_) != 0 && !writeFailed_) {
        writeFailed_ = true;
        writeErrno_ = errno;
    }
    if (std::ferror(out_) && !writeFailed_) {
        writeFailed_ = true;
        writeErrno_ = errno ? errno : EIO;
    }
    // Standard output is flushed above but left open, since ownsOut_ is set only for a file opened
    // here.
    if (ownsOut_ && std::fclose(out_) != 0 && !writeFailed_) {
        writeFailed_ = true;
        writeErrno_ = errno;
    }
    out_ = nullptr;
    if (writeFailed_)
        *why = std::strerror(writeErrno_ ? writeErrno_ : EIO);
    return !writeFailed_;
}

void TextDevice::processPage(const ml_page_text &text, int, double hDPI, const double *slice)
{
    // Frees the previous layout before the next is built, so Word and Flow pointers taken from the
    // last page end here.
    page_.reset();
    layout_.hDPI = hDPI;
    page_ = std::make_unique<TextPage>(text, layout_, map_, slice);
    if (!out_)
        return;
    const EndOfLineKind kind = settings_.eol;
    const char *eol = kind == EndOfLineKind::Unix ? "\n" : kind == EndOfLineKind::Mac ? "\r" : "\r\n";
    std::string bytes;
    TextOutput how;
    how.hyphens = settings_.hyphens;
    how.inlineLinks = settings_.inlineLinks;
    how.eol = eol;
    how.xmlChars = settings_.xmlEscape;
    page_->writeText(bytes, how);
    if (settings_.pageBreaks)
        bytes += '\f';
    // Escaping runs over the finished page, so the brackets of an inline link are escaped too: `
    // <u>` becomes ` &lt;u&gt;`.
    if (settings_.xmlEscape) {
        std::string escaped;
        escaped.reserve(bytes.size() + bytes.size() / 8);
        appendXmlEscaped(escaped, bytes);
        write(escaped);
    } else {
        write(bytes);
    }
}

WordList *TextDevice::makeWordList() const
{
    // The words stay owned by page_; before the first page the list is empty.
    return new WordList(page_ ? page_->orderedWords() : std::vector<Word *>());
}
