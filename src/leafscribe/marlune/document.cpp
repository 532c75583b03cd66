// document.cpp: documents over the MuPDF shim.
#include "document.h"

#include "error.h"
#include "lib_params.h"
#include "text_device.h"
#include "mu_shim.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Opens PDF documents through the MuPDF shim and serves their page boxes, information dictionary
// and page text. A Document receives its shim handle only once both the open and the page count
// have succeeded, so a null doc_ marks a failed open. Boxes and the information dictionary are
// read on first request and cached; page text is extracted afresh for each display and handed to
// the TextDevice. The shim's context comes from libParams, and page numbers drop by one on their
// way to the shim.
constexpr size_t kErrLen = 512;

// Reads all of standard input; false on a read error.
bool readStdin(std::vector<unsigned char> *data)
{
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0)
        data->insert(data->end(), buf, buf + n);
    // fread returns 0 both at end of input and on error, so ferror tells them apart; empty input
    // counts as success.
    return !std::ferror(stdin);
}

}  // namespace

Document::Document() : xref_(this) {}

Document::~Document()
{
    // A document that failed to open has no handle. Dropping one needs the context in libParams,
    // so documents should go before it does.
    if (doc_ && libParams)
        ml_doc_drop(libParams->mupdf(), doc_);
}

Page *Document::getPage(int page)
{
    if (!doc_ || page < 1 || page > numPages_)
        return nullptr;
    // The array is allocated once and never resized, so returned Page pointers stay valid as long
    // as the Document.
    if (!pages_) {
        pages_ = std::make_unique<Page[]>(static_cast<size_t>(numPages_));
        // 0 is a real rotation, so -1 has to mark the unread pages.
        for (int i = 0; i < numPages_; i++)
            pages_[i].rotate_ = -1;  // not read yet
    }
    Page &p = pages_[page - 1];
    if (p.rotate_ == -1) {
        ml_page_boxes boxes;
        char err[kErrLen] = "";
        if (ml_get_page_boxes(libParams->mupdf(), doc_, page - 1, &boxes, err, sizeof err) != ML_OK)
            error(errSyntaxError, -1, "Couldn't read page {0:d}: {1:s}", page, err);
        p.media_ = {boxes.media[0], boxes.media[1], boxes.media[2], boxes.media[3]};
        p.crop_ = {boxes.crop[0], boxes.crop[1], boxes.crop[2], boxes.crop[3]};
        // C++ remainders keep the sign, hence the second step: -90 gives -90, then 270, and 270
        // stays. The result is 0 to 359, so it can't be mistaken for the unread mark.
        p.rotate_ = ((boxes.rotate % 360) + 360) % 360;
    }
    return &p;
}

Object XrefTable::getDocInfo()
{
    if (loaded_ || !doc_->doc_)
        return info_;
    // Set before the read, so a failure is reported once and later calls return the null object.
    loaded_ = true;
    ml_info info;
    char err[kErrLen] = "";
    if (ml_get_info(libParams->mupdf(), doc_->doc_, &info, err, sizeof err) != ML_OK) {
        error(errSyntaxError, -1, "Couldn't read the document information: {0:s}", err);
        ml_free_info(&info);
        return info_;
    }
    if (info.type == ML_OBJ_DICT) {
        auto dict = std::make_shared<Dict>();
        // Values that aren't strings keep their key with a placeholder object. Strings are built
        // from their length, so zero bytes inside them survive.
        for (size_t i = 0; i < info.count; i++) {
            const ml_info_entry &e = info.entries[i];
            if (e.type == ML_OBJ_STRING)
                dict->add(e.key, Object::makeString(std::string(reinterpret_cast<const char *>(e.data), e.len)));
            else
                dict->add(e.key, Object::makeOther());
        }
        info_ = Object::makeDict(std::move(dict));
    } else if (info.type == ML_OBJ_OTHER) {
        info_ = Object::makeOther();
    }
    ml_free_info(&info);
    return info_;
}

void Document::displayPages(TextDevice *dev, int firstPage, int lastPage, const DisplaySettings &settings)
{
    for (int page = firstPage; page <= lastPage; page++)
        display(dev, page, settings, nullptr);
}

void Document::displayPage(TextDevice *dev, int page, const DisplaySettings &settings)
{
    display(dev, page, settings, nullptr);
}

void Document::displayPageSlice(TextDevice *dev, int page, const DisplaySettings &settings, int sliceX, int sliceY,
                                int sliceW, int sliceH)
{
    const double slice[4] = {static_cast<double>(sliceX), static_cast<double>(sliceY),
                             static_cast<double>(sliceW), static_cast<double>(sliceH)};
    display(dev, page, settings, slice);
}

void Document::display(TextDevice *dev, int page, const DisplaySettings &s, const double *slice)
{
    ml_page_text text;
    // Zeroed so that a page number outside the document still reaches the device, as an empty
    // page.
    std::memset(&text, 0, sizeof text);
    if (doc_ && page >= 1 && page <= numPages_) {
        char err[kErrLen] = "";
        // A crop-box display (crop without the media box) is already clipped
        // by the device's page bounds; see TextDevice::processPage.
        if (ml_extract_page(libParams->mupdf(), doc_, page - 1, s.useMediaBox ? 1 : 0, s.hDPI, s.vDPI, s.rotate,
                            s.printing ? 1 : 0, dev->wantsLinks() ? 1 : 0, &text, err, sizeof err) != ML_OK)
            error(errSyntaxError, -1, "Couldn't read page {0:d}: {1:s}", page, err);
    }
    dev->processPage(text, page, s.hDPI, slice);
    // The extracted text ends here, so the device must not keep pointers into it after
    // processPage.
    ml_free_page_text(&text);
}

std::unique_ptr<Document> DocOpener::openDocument(const char *fileName, const LibString *ownerPassword,
                                                  const LibString *userPassword)
{
    // Created first so that each failure below can return it with a null handle. The constructor
    // is private, which rules out make_unique.
    std::unique_ptr<Document> doc(new Document());
    ml_ctx *ctx = libParams ? libParams->mupdf() : nullptr;
    if (!ctx) {
        error(errInternal, -1, "Couldn't initialise the PDF reader");
        return doc;
    }
    const char *owner = ownerPassword ? ownerPassword->c_str() : nullptr;
    const char *user = userPassword ? userPassword->c_str() : nullptr;
    char err[kErrLen] = "";
    ml_doc *handle = nullptr;
    int status;
    if (std::strcmp(fileName, "fd://0") == 0) {
        std::vector<unsigned char> data;
        if (!readStdin(&data)) {
            error(errIO, -1, "Couldn't read the document from standard input");
            return doc;
        }
        status = ml_open(ctx, nullptr, data.data(), data.size(), owner, user, &handle, err, sizeof err);
    } else {
        // Opened only to get the system's reason for a failure into the message; the shim then
        // opens the file by name itself.
        std::FILE *probe = std::fopen(fileName, "rb");
        if (!probe) {
            error(errIO, -1, "Couldn't open file '{0:s}': {1:s}.", fileName, std::strerror(errno));
            return doc;
        }
        std::fclose(probe);
        status = ml_open(ctx, fileName, nullptr, 0, owner, user, &handle, err, sizeof err);
    }
    // Tested before the general failure, which would also match this status.
    if (status == ML_ERR_PASSWORD) {
        error(errCommandLine, -1, "Incorrect password");
        return doc;
    }
    if (status != ML_OK) {
        error(errSyntaxError, -1, "Couldn't read the document '{0:s}': {1:s}", fileName, err);
        return doc;
    }
    int count = 0;
    if (ml_page_count(ctx, handle, &count, err, sizeof err) != ML_OK) {
        error(errSyntaxError, -1, "Couldn't read the page tree of '{0:s}': {1:s}", fileName, err);
        // The Document doesn't own the handle yet, so its destructor wouldn't release it.
        ml_doc_drop(ctx, handle);
        return doc;
    }
    doc->doc_ = handle;
    doc->numPages_ = count;
    return doc;
}
