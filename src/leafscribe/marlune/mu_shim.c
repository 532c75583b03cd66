/* mu_shim.c: every MuPDF call of leafscribe, each in a small leaf that owns
 * its fz_try and turns MuPDF's errors into a status code and a message.
 * Written in C so that no C++ destructor can be skipped by a longjmp. */
#include "mu_shim.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <math.h>
#include <stdlib.h>
#include <string.h>

/* Reads PDFs through MuPDF and hands the results over as plain C structs. A context is made first,
   documents are opened under it, and each must be dropped before its context. Page extraction runs
   the page through a text device whose callbacks append characters and fonts to the caller's
   ml_page_text. The device itself keeps only working state, such as the last filled text and the
   open ActualText spans. */
struct ml_ctx {
    fz_context *fz;
    ml_report_fn report;
    void *user;
};

struct ml_doc {
    pdf_document *pdf;
};

/* Truncates to fit and terminates the result: with errlen 8, "bad xref" becomes "bad xre". A null
   buffer or zero length means the caller wants no message. */
static void copy_message(char *errbuf, size_t errlen, const char *msg)
{
    if (!errbuf || errlen == 0)
        return;
    if (!msg)
        msg = "unknown error";
    strncpy(errbuf, msg, errlen - 1);
    errbuf[errlen - 1] = 0;
}

static void on_error(void *user, const char *message)
{
    ml_ctx *ctx = (ml_ctx *)user;
    if (ctx->report)
        ctx->report(ctx->user, ML_MSG_ERROR, message);
}

static void on_warning(void *user, const char *message)
{
    ml_ctx *ctx = (ml_ctx *)user;
    if (ctx->report)
        ctx->report(ctx->user, ML_MSG_WARNING, message);
}

ml_ctx *ml_ctx_new(ml_report_fn report, void *user)
{
    ml_ctx *ctx = (ml_ctx *)calloc(1, sizeof *ctx);
    if (!ctx)
        return NULL;
    ctx->fz = fz_new_context(NULL, NULL, FZ_STORE_DEFAULT);
    if (!ctx->fz) {
        free(ctx);
        return NULL;
    }
    ctx->report = report;
    ctx->user = user;
    fz_set_error_callback(ctx->fz, on_error, ctx);
    fz_set_warning_callback(ctx->fz, on_warning, ctx);
    return ctx;
}

void ml_ctx_drop(ml_ctx *ctx)
{
    if (!ctx)
        return;
    fz_drop_context(ctx->fz);
    free(ctx);
}

/* ---- documents ---------------------------------------------------------- */

int ml_open(ml_ctx *ctx, const char *path, const unsigned char *data, size_t len,
            const char *owner_pw, const char *user_pw, ml_doc **out,
            char *errbuf, size_t errlen)
{
    fz_context *fz = ctx->fz;
    pdf_document *pdf = NULL;
    fz_buffer *buf = NULL;
    fz_stream *stm = NULL;
    int status = ML_OK;
    *out = NULL;

    /* fz_try is built on setjmp, so a local changed inside it has a reliable value after a throw
       only if marked with fz_var. */
    fz_var(pdf);
    fz_var(buf);
    fz_var(stm);
    fz_var(status);
    fz_try(fz) {
        if (path) {
            pdf = pdf_open_document(fz, path);
        } else {
            buf = fz_new_buffer_from_copied_data(fz, data, len);
            stm = fz_open_buffer(fz, buf);
            pdf = pdf_open_document_with_stream(fz, stm);
        }
        /* Given passwords are tried only when MuPDF says one is needed, the owner password first.
           A misfit is no MuPDF error, so it is carried out of the block in status. */
        if (pdf_needs_password(fz, pdf)) {
            int ok = 0;
            if (owner_pw)
                ok = pdf_authenticate_password(fz, pdf, owner_pw);
            if (!ok && user_pw)
                ok = pdf_authenticate_password(fz, pdf, user_pw);
            if (!ok)
                status = ML_ERR_PASSWORD;
        }
    }
    /* The document holds its own reference to the stream, and the stream to the buffer, so ours
       are released on success as well; both drops accept null. */
    fz_always(fz) {
        fz_drop_stream(fz, stm);
        fz_drop_buffer(fz, buf);
    }
    fz_catch(fz) {
        copy_message(errbuf, errlen, fz_caught_message(fz));
        status = ML_ERR;
    }
    if (status != ML_OK) {
        pdf_drop_document(fz, pdf);
        if (status == ML_ERR_PASSWORD)
            copy_message(errbuf, errlen, "Incorrect password");
        return status;
    }
    ml_doc *doc = (ml_doc *)calloc(1, sizeof *doc);
    if (!doc) {
        pdf_drop_document(fz, pdf);
        copy_message(errbuf, errlen, "out of memory");
        return ML_ERR_NOMEM;
    }
    doc->pdf = pdf;
    *out = doc;
    return ML_OK;
}

void ml_doc_drop(ml_ctx *ctx, ml_doc *doc)
{
    if (!doc)
        return;
    pdf_drop_document(ctx->fz, doc->pdf);
    free(doc);
}

int ml_page_count(ml_ctx *ctx, ml_doc *doc, int *count, char *errbuf, size_t errlen)
{
    fz_context *fz = ctx->fz;
    int n = 0, status = ML_OK;
    fz_var(n);
    fz_try(fz)
        n = pdf_count_pages(fz, doc->pdf);
    fz_catch(fz) {
        copy_message(errbuf, errlen, fz_caught_message(fz));
        status = ML_ERR;
    }
    *count = n < 0 ? 0 : n;
    return status;
}

/* ---- information dictionary --------------------------------------------- */

void ml_free_info(ml_info *info)
{
    size_t i;
    /* Works on a partly filled struct too: count covers each entry whose key was stored, and data
       is null for non-strings. The reset makes a second call harmless. */
    for (i = 0; i < info->count; i++) {
        free(info->entries[i].key);
        free(info->entries[i].data);
    }
    free(info->entries);
    info->entries = NULL;
    info->count = 0;
    info->type = ML_OBJ_NONE;
}

/* Copies the trailer's Info dictionary so that nothing in out points into MuPDF. Call ml_free_info
   after a failure too, as entries read before the error stay in out. */
int ml_get_info(ml_ctx *ctx, ml_doc *doc, ml_info *out, char *errbuf, size_t errlen)
{
    fz_context *fz = ctx->fz;
    int status = ML_OK;
    memset(out, 0, sizeof *out);

    fz_var(status);
    fz_try(fz) {
        pdf_obj *info = pdf_dict_get(fz, pdf_trailer(fz, doc->pdf), PDF_NAME(Info));
        if (!info) {
            out->type = ML_OBJ_NONE;
        } else if (!pdf_is_dict(fz, info)) {
            out->type = ML_OBJ_OTHER;
        } else {
            int i, n = pdf_dict_len(fz, info);
            out->type = ML_OBJ_DICT;
            /* At least one element is requested, because calloc may return null for zero, which
               would look like running out of memory. Zeroed entries let ml_free_info run after a
               throw. */
            out->entries = (ml_info_entry *)calloc(n > 0 ? (size_t)n : 1, sizeof *out->entries);
            if (!out->entries)
                fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
            for (i = 0; i < n; i++) {
                pdf_obj *key = pdf_dict_get_key(fz, info, i);
                pdf_obj *val = pdf_dict_get_val(fz, info, i);
                ml_info_entry *e = &out->entries[out->count];
                const char *name = pdf_to_name(fz, key);
                if (!name || !*name)
                    continue;
                e->key = strdup(name);
                if (!e->key)
                    fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
                out->count++;
                if (pdf_is_string(fz, val)) {
                    size_t len = pdf_to_str_len(fz, val);
                    e->type = ML_OBJ_STRING;
                    e->data = (unsigned char *)malloc(len + 1);
                    if (!e->data)
                        fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
                    memcpy(e->data, pdf_to_str_buf(fz, val), len);
                    e->data[len] = 0;
                    e->len = len;
                } else {
                    e->type = ML_OBJ_OTHER;
                }
            }
        }
    }
    fz_catch(fz) {
        copy_message(errbuf, errlen, fz_caught_message(fz));
        status = ML_ERR;
    }
    return status;
}

/* ---- page boxes ---------------------------------------------------------- */

static int read_box(fz_context *fz, pdf_obj *obj, float box[4])
{
    float t;
    /* On failure box is left untouched, which is how the caller's US Letter default survives a
       missing or short MediaBox. */
    if (!pdf_is_array(fz, obj) || pdf_array_len(fz, obj) < 4)
        return 0;
    box[0] = pdf_array_get_real(fz, obj, 0);
    box[1] = pdf_array_get_real(fz, obj, 1);
    box[2] = pdf_array_get_real(fz, obj, 2);
    box[3] = pdf_array_get_real(fz, obj, 3);
    /* Corners may be stored in either order: [612 792 0 0] becomes [0 0 612 792]. */
    if (box[0] > box[2]) { t = box[0]; box[0] = box[2]; box[2] = t; }
    if (box[1] > box[3]) { t = box[1]; box[1] = box[3]; box[3] = t; }
    return 1;
}

/* Fills out with defaults before reading the page, so that an early error still leaves usable
   values. Boxes stay in unrotated PDF units; rotate and userunit are reported, not applied. */
int ml_get_page_boxes(ml_ctx *ctx, ml_doc *doc, int page, ml_page_boxes *out,
                      char *errbuf, size_t errlen)
{
    fz_context *fz = ctx->fz;
    int status = ML_OK;
    out->media[0] = 0; out->media[1] = 0; out->media[2] = 612; out->media[3] = 792;
    memcpy(out->crop, out->media, sizeof out->crop);
    out->rotate = 0;
    out->userunit = 1;

    fz_var(status);
    fz_try(fz) {
        pdf_obj *pageobj = pdf_lookup_page_obj(fz, doc->pdf, page);
        float crop[4];
        /* MediaBox, CropBox and Rotate can be inherited from parent page-tree nodes; UserUnit
           cannot, and is read from the page itself. */
        read_box(fz, pdf_dict_get_inheritable(fz, pageobj, PDF_NAME(MediaBox)), out->media);
        if (read_box(fz, pdf_dict_get_inheritable(fz, pageobj, PDF_NAME(CropBox)), crop)) {
            /* The crop box is clipped to the media box. */
            out->crop[0] = fmaxf(crop[0], out->media[0]);
            out->crop[1] = fmaxf(crop[1], out->media[1]);
            out->crop[2] = fminf(crop[2], out->media[2]);
            out->crop[3] = fminf(crop[3], out->media[3]);
            /* With media [0 0 612 792], a crop of [-10 0 300 900] has become [0 0 300 792]. One
               lying wholly outside ends up with no area and is replaced by the media box. */
            if (out->crop[0] >= out->crop[2] || out->crop[1] >= out->crop[3])
                memcpy(out->crop, out->media, sizeof out->crop);
        } else {
            memcpy(out->crop, out->media, sizeof out->crop);
        }
        out->rotate = pdf_dict_get_inheritable_int(fz, pageobj, PDF_NAME(Rotate));
        out->userunit = pdf_dict_get_real(fz, pageobj, PDF_NAME(UserUnit));
        if (out->userunit <= 0)
            out->userunit = 1;
    }
    fz_catch(fz) {
        copy_message(errbuf, errlen, fz_caught_message(fz));
        status = ML_ERR;
    }
    return status;
}

/* ---- the collecting device ---------------------------------------------- */

#define ML_META_DEPTH 32

/* super must stay first, because MuPDF sees only an fz_device pointer and the callbacks cast it
   back. fontptrs runs parallel to out->fonts, and meta_start holds indices, not pointers, because
   out->chars can move when it grows. */
typedef struct {
    fz_device super;
    ml_page_text *out;
    fz_font **fontptrs;
    /* Fill-then-stroke of one text object (render mode 2) is one text. */
    const fz_text *last_filled;
    float last_x, last_y;
    int meta_top;
    size_t meta_start[ML_META_DEPTH];
    char *meta_text[ML_META_DEPTH];
} ml_text_device;

/* Doubles from 256 until need fits: a full 256 grows to 512. A throw leaves *cap and the old block
   unchanged, and the caller's pointer still valid, because its assignment is never reached. */
static void *grow(fz_context *fz, void *ptr, size_t *cap, size_t need, size_t elem)
{
    size_t ncap;
    void *p;
    if (need <= *cap)
        return ptr;
    ncap = *cap ? *cap * 2 : 256;
    while (ncap < need)
        ncap *= 2;
    p = realloc(ptr, ncap * elem);
    if (!p)
        fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
    *cap = ncap;
    return p;
}

/* Returns the font's index in out->fonts, adding it on first sight. Fonts are matched by pointer,
   so two fonts sharing a name get separate entries. Searching backwards finds a recently added
   font soonest. */
static int intern_font(fz_context *fz, ml_text_device *dev, fz_font *font)
{
    ml_page_text *out = dev->out;
    size_t i, cap;
    const char *name;
    for (i = out->nfonts; i > 0; i--)
        if (dev->fontptrs[i - 1] == font)
            return (int)(i - 1);
    cap = out->fontcap;
    out->fonts = (char **)grow(fz, out->fonts, &out->fontcap, out->nfonts + 1, sizeof(char *));
    /* A changed capacity means that the parallel array must follow to the same size; the first
       font takes this path too, as capacity goes from 0 to 256. */
    if (out->fontcap != cap) {
        fz_font **p = (fz_font **)realloc(dev->fontptrs, out->fontcap * sizeof(fz_font *));
        if (!p)
            fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
        dev->fontptrs = p;
    }
    name = fz_font_name(fz, font);
    out->fonts[out->nfonts] = strdup(name ? name : "");
    if (!out->fonts[out->nfonts])
        fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
    dev->fontptrs[out->nfonts] = font;
    return (int)out->nfonts++;
}

/* The new element is uninitialised and the caller must set each field. The pointer holds only
   until the next push, which may move the array. */
static ml_char *push_char(fz_context *fz, ml_page_text *out)
{
    out->chars = (ml_char *)grow(fz, out->chars, &out->cap, out->nchars + 1, sizeof(ml_char));
    return &out->chars[out->nchars++];
}

/* Ascender and descender of a font, in em.  The standard 14 fonts, which
 * MuPDF draws with its own look-alikes whose metrics are taller, get the
 * ascender and descender of their AFM files. */
static int starts_with(const char *s, const char *prefix)
{
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

static void font_metrics(fz_context *fz, fz_font *font, float *asc, float *desc)
{
    const char *name = fz_font_name(fz, font);
    *asc = fz_font_ascender(fz, font);
    *desc = fz_font_descender(fz, font);
    /* A plus sign marks an embedded subset, as in ABCDEF+Helvetica, which keeps the metrics of its
       own font. */
    if (name && !strchr(name, '+')) {
        if (starts_with(name, "Helvetica") || starts_with(name, "Arial")) {
            *asc = 0.718f; *desc = -0.207f;
        } else if (starts_with(name, "Times")) {
            *asc = 0.683f; *desc = -0.217f;
        } else if (starts_with(name, "Courier")) {
            *asc = 0.629f; *desc = -0.157f;
        }
    }
    /* The negated tests also catch NaN. Implausible values get a default while merely large ones
       are capped: an ascender of 3.5 becomes 0.8, but 2.0 becomes 1.2. */
    if (!(*asc > 0.05f && *asc < 3.0f))
        *asc = 0.8f;
    if (!(*desc < 0.0f && *desc > -3.0f))
        *desc = -0.2f;
    if (*asc > 1.2f)
        *asc = 1.2f;
    if (*desc < -0.5f)
        *desc = -0.5f;
}

/* Turns text items into ml_chars in device space. MuPDF does not pair glyphs and Unicode values
   one to one: a negative gid marks a further value of the previous glyph, a negative ucs a further
   glyph of the previous value. */
static void collect(fz_context *fz, ml_text_device *dev, const fz_text *text,
                    fz_matrix ctm, unsigned extra)
{
    const fz_text_span *span;
    for (span = text->head; span; span = span->next) {
        fz_font *font = span->font;
        float asc, desc;
        unsigned flags = extra;
        int fidx = intern_font(fz, dev, font);
        int i;
        font_metrics(fz, font, &asc, &desc);
        if (fz_font_is_bold(fz, font))
            flags |= ML_CHAR_BOLD;
        if (fz_font_is_italic(fz, font))
            flags |= ML_CHAR_ITALIC;
        if (fz_font_is_monospaced(fz, font))
            flags |= ML_CHAR_MONO;
        for (i = 0; i < span->len; i++) {
            const fz_text_item *item = &span->items[i];
            fz_matrix trm = span->trm;
            fz_matrix m;
            fz_point end, up;
            ml_char *c;
            float adv = 0;
            /* The span matrix holds size and slant; the item supplies the position. The product
               with ctm maps em units straight to device space, so an advance of 0.5 at size 12
               moves 6 units. */
            trm.e = item->x;
            trm.f = item->y;
            m = fz_concat(trm, ctm);
            if (item->gid >= 0)
                adv = fz_advance_glyph(fz, font, item->gid, span->wmode);
            if (item->ucs < 0) {
                /* A further glyph of the previous Unicode value. */
                if (item->gid >= 0 && dev->out->nchars > 0) {
                    ml_char *prev = &dev->out->chars[dev->out->nchars - 1];
                    end = fz_transform_point(fz_make_point(span->wmode ? 0 : adv, span->wmode ? -adv : 0), m);
                    prev->ex = end.x;
                    prev->ey = end.y;
                }
                continue;
            }
            if (span->wmode) {
                end = fz_transform_point(fz_make_point(0, -adv), m);
                up = fz_transform_vector(fz_make_point(1, 0), m);
            } else {
                end = fz_transform_point(fz_make_point(adv, 0), m);
                up = fz_transform_vector(fz_make_point(0, 1), m);
            }
            c = push_char(fz, dev->out);
            c->ucs = item->ucs > 0 ? (unsigned)item->ucs : 0xFFFDu;
            c->ox = m.e;
            c->oy = m.f;
            c->ex = end.x;
            c->ey = end.y;
            c->ux = up.x;
            c->uy = up.y;
            c->asc = asc;
            c->desc = desc;
            /* The square root of the matrix's area scale, so unequal resolutions give a mean:
               12-point text at 72 by 288 dpi gives 24. */
            c->size = fz_matrix_expansion(m);
            c->font = fidx;
            c->flags = flags | (item->gid < 0 ? ML_CHAR_CONT : 0);
        }
    }
}

/* The position is kept beside the pointer because a later text object could be allocated at the
   same address. */
static void remember_fill(ml_text_device *dev, const fz_text *text)
{
    dev->last_filled = text;
    if (text->head && text->head->len > 0) {
        dev->last_x = text->head->items[0].x;
        dev->last_y = text->head->items[0].y;
    }
}

static int same_as_filled(ml_text_device *dev, const fz_text *text)
{
    return text == dev->last_filled && text->head && text->head->len > 0 &&
           text->head->items[0].x == dev->last_x && text->head->items[0].y == dev->last_y;
}

static void dev_fill_text(fz_context *fz, fz_device *d, const fz_text *text, fz_matrix ctm,
                          fz_colorspace *cs, const float *color, float alpha, fz_color_params cp)
{
    ml_text_device *dev = (ml_text_device *)d;
    collect(fz, dev, text, ctm, 0);
    remember_fill(dev, text);
}

/* Stroke-only text is collected here; text that was just filled is skipped, or outlined letters
   would appear twice. */
static void dev_stroke_text(fz_context *fz, fz_device *d, const fz_text *text,
                            const fz_stroke_state *st, fz_matrix ctm, fz_colorspace *cs,
                            const float *color, float alpha, fz_color_params cp)
{
    ml_text_device *dev = (ml_text_device *)d;
    if (same_as_filled(dev, text))
        return;
    collect(fz, dev, text, ctm, 0);
    remember_fill(dev, text);
}

static void dev_ignore_text(fz_context *fz, fz_device *d, const fz_text *text, fz_matrix ctm)
{
    ml_text_device *dev = (ml_text_device *)d;
    collect(fz, dev, text, ctm, ML_CHAR_INVISIBLE);
}

/* Each begin pushes one level even when it carries no ActualText, so that the ends pair up. Beyond
   32 levels only the counter moves: the 33rd begin raises it to 33, and its end just returns it to
   32. */
static void dev_begin_metatext(fz_context *fz, fz_device *d, fz_metatext meta, const char *text)
{
    ml_text_device *dev = (ml_text_device *)d;
    if (dev->meta_top >= ML_META_DEPTH) {
        dev->meta_top++;
        return;
    }
    dev->meta_start[dev->meta_top] = dev->out->nchars;
    dev->meta_text[dev->meta_top] = NULL;
    if (meta == FZ_METATEXT_ACTUALTEXT && text) {
        dev->meta_text[dev->meta_top] = strdup(text);
        if (!dev->meta_text[dev->meta_top])
            fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
    }
    dev->meta_top++;
}

/* Replaces the glyphs drawn inside an /ActualText span by its text, spread
 * evenly along the baseline from the first glyph's origin to the last
 * glyph's end. */
static void dev_end_metatext(fz_context *fz, fz_device *d)
{
    ml_text_device *dev = (ml_text_device *)d;
    ml_page_text *out = dev->out;
    size_t start, n, k;
    char *text;
    ml_char first, last;
    const char *p;
    int ucs;
    if (dev->meta_top == 0)
        return;
    dev->meta_top--;
    if (dev->meta_top >= ML_META_DEPTH)
        return;
    start = dev->meta_start[dev->meta_top];
    text = dev->meta_text[dev->meta_top];
    dev->meta_text[dev->meta_top] = NULL;
    if (!text)
        return;
    /* Nothing was drawn inside the span, so there is no position to give the text and it is
       dropped. */
    if (start >= out->nchars) {
        free(text);
        return;
    }
    /* Copied by value before truncation, because the pushes below overwrite these slots and may
       move the array. */
    first = out->chars[start];
    last = out->chars[out->nchars - 1];
    out->nchars = start;
    /* Counts code points, not bytes, for the even spacing. Empty replacement text leaves n at 0,
       skips both loops and simply removes the glyphs. */
    n = 0;
    for (p = text; *p; ) {
        p += fz_chartorune(&ucs, p);
        n++;
    }
    k = 0;
    for (p = text; *p; k++) {
        ml_char *c;
        /* With "abc" from x 100 to 160, k = 1 gives t0 = 1/3 and t1 = 2/3, so b spans 120 to 140. */
        float t0 = (float)k / (float)n, t1 = (float)(k + 1) / (float)n;
        p += fz_chartorune(&ucs, p);
        c = push_char(fz, out);
        *c = first;
        c->ucs = ucs > 0 ? (unsigned)ucs : 0xFFFDu;
        c->ox = first.ox + (last.ex - first.ox) * t0;
        c->oy = first.oy + (last.ey - first.oy) * t0;
        c->ex = first.ox + (last.ex - first.ox) * t1;
        c->ey = first.oy + (last.ey - first.oy) * t1;
        c->flags = (first.flags & ~ML_CHAR_CONT) | ML_CHAR_METATEXT;
    }
    free(text);
}

/* MuPDF calls this from fz_drop_device. Spans still open, as when the page run threw midway, have
   their text freed here; the gathered output belongs to the caller and is left alone. */
static void dev_drop(fz_context *fz, fz_device *d)
{
    ml_text_device *dev = (ml_text_device *)d;
    int i;
    for (i = 0; i < dev->meta_top && i < ML_META_DEPTH; i++)
        free(dev->meta_text[i]);
    dev->meta_top = 0;
    free(dev->fontptrs);
    dev->fontptrs = NULL;
}

void ml_free_page_text(ml_page_text *text)
{
    size_t i;
    for (i = 0; i < text->nlinks; i++)
        free(text->links[i].uri);
    for (i = 0; i < text->nfonts; i++)
        free(text->fonts[i]);
    free(text->chars);
    free(text->links);
    free(text->fonts);
    memset(text, 0, sizeof *text);
}

/* m must map from MuPDF's page space, the space of the link rectangles, hence the caller passes
   the same matrix it runs the page with. */
static void collect_links(fz_context *fz, pdf_page *page, fz_matrix m, ml_page_text *out)
{
    fz_link *links = fz_load_links(fz, &page->super);
    fz_link *l;
    size_t n = 0, cap = 0;
    fz_try(fz) {
        for (l = links; l; l = l->next) {
            fz_rect r;
            ml_link *dst;
            if (!l->uri || !fz_is_external_link(fz, l->uri))
                continue;
            out->links = (ml_link *)grow(fz, out->links, &cap, n + 1, sizeof(ml_link));
            r = fz_transform_rect(l->rect, m);
            dst = &out->links[n];
            dst->x0 = r.x0; dst->y0 = r.y0; dst->x1 = r.x1; dst->y1 = r.y1;
            dst->uri = strdup(l->uri);
            if (!dst->uri)
                fz_throw(fz, FZ_ERROR_SYSTEM, "out of memory");
            /* Raised only after uri is set, so cleanup after a throw sees complete links only. */
            out->nlinks = ++n;
        }
    }
    fz_always(fz)
        fz_drop_link(fz, links);
    fz_catch(fz)
        fz_rethrow(fz);
}

/* out is cleared without freeing, so release any earlier result first. After a failure it may hold
   part of the page and still needs ml_free_page_text. */
int ml_extract_page(ml_ctx *ctx, ml_doc *doc, int pageno, int use_media_box,
                    double hdpi, double vdpi, int rotate, int printing,
                    int want_links, ml_page_text *out, char *errbuf, size_t errlen)
{
    fz_context *fz = ctx->fz;
    pdf_page *page = NULL;
    ml_text_device *dev = NULL;
    int status = ML_OK;
    memset(out, 0, sizeof *out);

    fz_var(page);
    fz_var(dev);
    fz_var(status);
    fz_try(fz) {
        fz_rect box, used;
        fz_matrix page_ctm, used_ctm, m, run;
        page = pdf_load_page(fz, doc->pdf, pageno);
        /* MuPDF runs the page in its crop-box space; we undo that and apply
         * the transform of the box that was asked for, at the resolution. */
        pdf_page_transform(fz, page, &box, &page_ctm);
        pdf_page_transform_box(fz, page, &used, &used_ctm,
                               use_media_box ? FZ_MEDIA_BOX : FZ_CROP_BOX);
        /* PDF units are 1/72 inch: at 144 dpi a 612 by 792 page becomes 1224 by 1584, and a rotate
           of 90 then swaps the two. */
        m = fz_concat(used_ctm, fz_scale((float)(hdpi / 72.0), (float)(vdpi / 72.0)));
        if (rotate % 360 != 0)
            m = fz_concat(m, fz_rotate((float)rotate));
        /* Rotation can push the box to negative coordinates; shifting by its corner puts the top
           left at 0, 0. */
        box = fz_transform_rect(used, m);
        m = fz_concat(m, fz_translate(-box.x0, -box.y0));
        out->width = box.x1 - box.x0;
        out->height = box.y1 - box.y0;
        /* MuPDF applies page_ctm itself, ahead of the matrix given; starting with its inverse
           cancels it and leaves just m. */
        run = fz_concat(fz_invert_matrix(page_ctm), m);

        /* MuPDF zeroes the whole allocation, so meta_top, fontptrs and last_filled start empty.
           Device calls left unset, such as paths and images, are ignored. */
        dev = (ml_text_device *)fz_new_device_of_size(fz, (int)sizeof(ml_text_device));
        dev->super.fill_text = dev_fill_text;
        dev->super.stroke_text = dev_stroke_text;
        dev->super.ignore_text = dev_ignore_text;
        dev->super.begin_metatext = dev_begin_metatext;
        dev->super.end_metatext = dev_end_metatext;
        dev->super.drop_device = dev_drop;
        dev->out = out;
        pdf_run_page_with_usage(fz, page, &dev->super, run, printing ? "Print" : "View", NULL);
        fz_close_device(fz, &dev->super);
        if (want_links)
            collect_links(fz, page, run, out);
    }
    fz_always(fz) {
        fz_drop_device(fz, (fz_device *)dev);
        fz_drop_page(fz, (fz_page *)page);
    }
    fz_catch(fz) {
        copy_message(errbuf, errlen, fz_caught_message(fz));
        status = ML_ERR;
    }
    return status;
}

/* The table has 256 entries, so no code can index outside it. */
unsigned short ml_pdf_doc_encoding(unsigned char code)
{
    return fz_unicode_from_pdf_doc_encoding[code];
}
