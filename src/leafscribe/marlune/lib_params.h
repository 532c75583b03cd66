// lib_params.h: the library's global parameters.
//
// One LibParams object is installed in `libParams` for the whole run; it
// owns the MuPDF context through which every document is read.  Installing
// a new one destroys the old one (the program never frees the last).
#pragma once

#include "encoding_map.h"

#include <string>
#include <vector>

struct ml_ctx;

class LibParams {
public:
    explicit LibParams(const char *cfgFileName);
    ~LibParams();
    LibParams(const LibParams &) = delete;
    LibParams &operator=(const LibParams &) = delete;

    // Names of the output encodings (order not fixed).
    std::vector<std::string> getEncodingNames() const;

    // Selects the output encoding by name; an unknown name makes
    // getTextEncoding return null.
    void setTextEncoding(const char *name);
    const EncodingMap *getTextEncoding() const { return textEncoding_; }

    void setErrQuiet(bool quiet) { errQuiet_ = quiet; }
    bool getErrQuiet() const { return errQuiet_; }

    // The MuPDF context (created on first use; null when MuPDF failed).
    ml_ctx *mupdf();

private:
    const EncodingMap *textEncoding_;
    bool errQuiet_ = false;
    ml_ctx *ctx_ = nullptr;
};

extern LibParams *libParams;

// Locale-independent conversion of a real number; "" and "." give 0.
double libAtof(const char *text);
