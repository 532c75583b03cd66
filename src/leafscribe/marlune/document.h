// document.h: opening PDF documents and laying their pages out into a
// TextDevice.  Page numbers count from 1.
#pragma once

#include "lib_string.h"
#include "object.h"

#include <memory>
#include <optional>

struct ml_doc;
class TextDevice;

// A box in PDF user space, normalised so that x1 <= x2 and y1 <= y2.
struct PDFRectangle {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

class Page {
public:
    const PDFRectangle *getMediaBox() const { return &media_; }
    // The crop box, defaulting to the media box and clipped to it.
    const PDFRectangle *getCropBox() const { return &crop_; }
    int getRotate() const { return rotate_; }

private:
    friend class Document;
    PDFRectangle media_, crop_;
    int rotate_ = 0;
};

// The cross-reference table: here only the door to the information
// dictionary.
class XrefTable {
public:
    // The document-information object: a dictionary, null when the trailer
    // has none, or another type.
    Object getDocInfo();

private:
    friend class Document;
    explicit XrefTable(class Document *doc) : doc_(doc) {}
    class Document *doc_;
    bool loaded_ = false;
    Object info_;
};

// How pages are laid out into a device.
struct DisplaySettings {
    double hDPI = 72, vDPI = 72;
    int rotate = 0;            // an extra rotation, a multiple of 90
    bool useMediaBox = true;   // the media box for the page transform, else the crop box
    bool crop = false;         // drop text outside the crop box
    bool printing = false;     // the Print view of optional content and annotations
};

class Document {
public:
    ~Document();
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    bool isOk() const { return doc_ != nullptr; }
    int getNumPages() const { return numPages_; }
    XrefTable *getXRef() { return &xref_; }

    // The page (1-based) or null when there is no such page.
    Page *getPage(int page);

    // Lays pages first..last out into the device.
    void displayPages(TextDevice *dev, int firstPage, int lastPage, const DisplaySettings &settings);
    void displayPage(TextDevice *dev, int page, const DisplaySettings &settings);
    // As displayPage, keeping only text whose centre lies inside the pixel
    // rectangle (sliceX, sliceY, sliceW, sliceH) at the resolution.
    void displayPageSlice(TextDevice *dev, int page, const DisplaySettings &settings, int sliceX, int sliceY,
                          int sliceW, int sliceH);

private:
    friend class DocOpener;
    friend class XrefTable;
    Document();
    void display(TextDevice *dev, int page, const DisplaySettings &settings, const double *slice);

    ml_doc *doc_ = nullptr;
    int numPages_ = 0;
    XrefTable xref_;
    std::unique_ptr<Page[]> pages_;
};

// Makes Document objects.  It takes no list of document builders: every
// document is read by MuPDF's PDF reader.
class DocOpener {
public:
    DocOpener() = default;
    // Opens `fileName` ("fd://0" reads standard input).  Always returns a
    // document; when it is not ok the reason has been reported.
    std::unique_ptr<Document> openDocument(const char *fileName, const LibString *ownerPassword,
                                           const LibString *userPassword);
};
