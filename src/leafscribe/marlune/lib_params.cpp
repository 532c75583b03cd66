// lib_params.cpp: global parameters, the MuPDF context and libAtof.
#include "lib_params.h"

#include "error.h"
#include "mu_shim.h"

#include <cstdlib>
#include <cstring>
#include <locale.h>

// Holds the global settings object and routes MuPDF's messages to error(), creating the context on
// first use and dropping it with the object, beside a number parser that prefers the C locale.
LibParams *libParams = nullptr;

namespace {

void reportFromMupdf(void *, int kind, const char *message)
{
    error(kind == ML_MSG_ERROR ? errSyntaxError : errSyntaxWarning, -1, "{0:s}", message);
}

}  // namespace

LibParams::LibParams(const char *) : textEncoding_(defaultEncoding()) {}

LibParams::~LibParams()
{
    // ml_ctx_drop accepts null, so an object whose context was never made can be destroyed.
    ml_ctx_drop(ctx_);
    if (libParams == this)
        libParams = nullptr;
}

std::vector<std::string> LibParams::getEncodingNames() const
{
    std::vector<std::string> names;
    for (const EncodingMap *m : builtinEncodings())
        names.emplace_back(m->getName());
    return names;
}

void LibParams::setTextEncoding(const char *name)
{
    textEncoding_ = findEncoding(name ? name : "");
}

ml_ctx *LibParams::mupdf()
{
    if (!ctx_)
        ctx_ = ml_ctx_new(reportFromMupdf, nullptr);
    return ctx_;
}

double libAtof(const char *text)
{
    // Made once and kept; without it, a comma-decimal locale would read "1.5" as 1.
    static locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    if (!text)
        return 0;
    if (cLocale)
        return strtod_l(text, nullptr, cLocale);
    return std::strtod(text, nullptr);
}
