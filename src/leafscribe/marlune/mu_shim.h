/* mu_shim.h: the only door to MuPDF.  Plain C, no C++ object ever lives
 * across a fz_try: every function catches MuPDF's errors itself and returns
 * a status code with the message copied into the caller's buffer.
 *
 * Ownership: objects returned by ml_*_new / ml_open_* are owned by the caller
 * and released with the matching ml_*_drop / ml_free_* call.  Nothing here
 * throws; nothing here calls back into C++ while MuPDF code is on the stack
 * except the message callback, which must not throw. */
#ifndef MARLUNE_MU_SHIM_H
#define MARLUNE_MU_SHIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ml_ctx ml_ctx;
typedef struct ml_doc ml_doc;

/* Status codes of the calls below. */
enum {
    ML_OK = 0,
    ML_ERR = 1,          /* MuPDF reported an error; message in errbuf */
    ML_ERR_PASSWORD = 2, /* the document is encrypted and no password fits */
    ML_ERR_NOMEM = 3
};

/* Message kinds passed to the report callback. */
enum { ML_MSG_WARNING = 0, ML_MSG_ERROR = 1 };

typedef void (*ml_report_fn)(void *user, int kind, const char *message);

/* A context; reports MuPDF's warnings and errors through `report` (may be
 * null).  Returns null when MuPDF cannot create its context. */
ml_ctx *ml_ctx_new(ml_report_fn report, void *user);
void ml_ctx_drop(ml_ctx *ctx);

/* Opens a PDF from a file name, or (path null) from `len` bytes at `data`,
 * which are copied.  Passwords may be null.  The owner password is tried
 * first, then the user password, then the empty password. */
int ml_open(ml_ctx *ctx, const char *path, const unsigned char *data, size_t len,
            const char *owner_pw, const char *user_pw, ml_doc **out,
            char *errbuf, size_t errlen);
void ml_doc_drop(ml_ctx *ctx, ml_doc *doc);

int ml_page_count(ml_ctx *ctx, ml_doc *doc, int *count, char *errbuf, size_t errlen);

/* One entry of the document-information dictionary. */
enum { ML_OBJ_NONE = 0, ML_OBJ_STRING = 1, ML_OBJ_OTHER = 2, ML_OBJ_DICT = 3 };
typedef struct ml_info_entry {
    char *key;           /* the name, NUL-terminated */
    int type;            /* ML_OBJ_STRING or ML_OBJ_OTHER */
    unsigned char *data; /* the raw (decrypted) string bytes, for strings */
    size_t len;
} ml_info_entry;
typedef struct ml_info {
    int type;            /* ML_OBJ_NONE (absent), ML_OBJ_DICT or ML_OBJ_OTHER */
    ml_info_entry *entries;
    size_t count;
} ml_info;
int ml_get_info(ml_ctx *ctx, ml_doc *doc, ml_info *out, char *errbuf, size_t errlen);
void ml_free_info(ml_info *info);

/* Raw page boxes (x1, y1, x2, y2 as stored), /Rotate and UserUnit.  A
 * missing media box is US Letter; a missing crop box is the media box. */
typedef struct ml_page_boxes {
    float media[4];
    float crop[4];
    int rotate;
    float userunit;
} ml_page_boxes;
int ml_get_page_boxes(ml_ctx *ctx, ml_doc *doc, int page, ml_page_boxes *out,
                      char *errbuf, size_t errlen);

/* One glyph or Unicode value of the page, in content order.  Coordinates
 * are device space (pixels at the requested resolution, y down, origin at
 * the top left of the chosen box after /Rotate). */
enum {
    ML_CHAR_CONT = 1,      /* another Unicode value of the previous glyph */
    ML_CHAR_INVISIBLE = 2, /* render mode 3 (text drawn invisibly) */
    ML_CHAR_BOLD = 4,
    ML_CHAR_ITALIC = 8,
    ML_CHAR_MONO = 16,
    ML_CHAR_METATEXT = 32  /* from an /ActualText replacement */
};
typedef struct ml_char {
    unsigned int ucs;  /* Unicode code point; 0xFFFD when unknown */
    float ox, oy;      /* origin on the baseline */
    float ex, ey;      /* origin after the advance */
    float ux, uy;      /* one em upwards (perpendicular to the baseline) */
    float asc, desc;   /* font ascender and descender in em (desc < 0) */
    float size;        /* font size in device units */
    int font;          /* index into ml_page_text.fonts */
    unsigned flags;
} ml_char;

typedef struct ml_link {
    float x0, y0, x1, y1; /* device space */
    char *uri;
} ml_link;

typedef struct ml_page_text {
    ml_char *chars;
    size_t nchars, cap;
    ml_link *links;
    size_t nlinks;
    char **fonts;
    size_t nfonts, fontcap;
    float width, height;  /* size of the chosen box in device space */
} ml_page_text;

/* Lays out page `page` (0-based) into `out`: media box (use_media_box 1) or
 * crop box, at hdpi x vdpi, extra rotation `rotate` (multiple of 90).
 * `printing` selects the Print usage of optional content and annotations
 * rather than View.  `want_links` also collects the external links. */
int ml_extract_page(ml_ctx *ctx, ml_doc *doc, int page, int use_media_box,
                    double hdpi, double vdpi, int rotate, int printing,
                    int want_links, ml_page_text *out, char *errbuf, size_t errlen);
void ml_free_page_text(ml_page_text *text);

/* PDFDocEncoding to Unicode (MuPDF's table). */
unsigned short ml_pdf_doc_encoding(unsigned char code);

#ifdef __cplusplus
}
#endif

#endif
