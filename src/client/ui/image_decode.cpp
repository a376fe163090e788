#include "image_decode.h"

#include <limits.h>
#include <png.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <webp/decode.h>

/* jpeglib.h needs stdio.h before it. */
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <chrono>

#include "q_log.h"

const image_budget image_peer_budget = {IMAGE_PEER_PIXELS_MAX, IMAGE_PEER_SCANS_MAX, IMAGE_PEER_MEMORY_MAX,
                                        IMAGE_PEER_MILLIS_MAX};

namespace {

using steady = std::chrono::steady_clock;

/* What a decode checks as it goes: the time left and the caller's stop. */
struct decode_limits {
    const image_budget *budget;
    const std::atomic<int> *cancel;
    steady::time_point deadline;
    bool timed;
};

/* IMAGE_OK while the decode may go on, else why not. */
int limits_check(const decode_limits &l) {
    if (l.cancel && l.cancel->load(std::memory_order_relaxed)) return IMAGE_ERR_CANCELLED;
    if (l.timed && steady::now() > l.deadline) return IMAGE_ERR_BUDGET;
    return IMAGE_OK;
}

/* ---- folding rows into the shown size ---- */

/* Source rows of sw x sh premultiplied RGBA pixels come in order and are
 * averaged into dw x dh (dw <= sw, dh <= sh): output pixel (i, j) is the
 * mean of the source pixels whose column maps to i and whose row maps to
 * j (x * dw / sw, y * dh / sh). Only one output row of sums is held.
 * Plain buffers, freed by shrink_free, so that a decoder's jump out of its
 * error handler leaves nothing half-made. */
struct shrinker {
    uint32_t sw, sh, dw, dh;
    uint32_t *column; /* sw: the output column of each source column */
    uint32_t *count;  /* dw: the source columns each output column covers */
    uint64_t *sums;   /* dw x 4 */
    uint32_t rows;    /* source rows summed into the current output row */
    uint32_t y;       /* the next source row */
    uint8_t *out;     /* dw x dh x 4: the result */
};

void shrink_free(shrinker *s) {
    free(s->column);
    free(s->count);
    free(s->sums);
    free(s->out);
    memset(s, 0, sizeof *s);
}

bool shrink_init(shrinker *s, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh) {
    memset(s, 0, sizeof *s);
    if (dw < 1 || dh < 1 || dw > sw || dh > sh) return false;
    s->sw = sw, s->sh = sh, s->dw = dw, s->dh = dh;
    s->column = (uint32_t *)malloc((size_t)sw * sizeof *s->column);
    s->count = (uint32_t *)calloc(dw, sizeof *s->count);
    s->sums = (uint64_t *)calloc((size_t)dw * 4, sizeof *s->sums);
    s->out = (uint8_t *)malloc((size_t)dw * dh * 4);
    if (!s->column || !s->count || !s->sums || !s->out) {
        shrink_free(s);
        return false;
    }
    for (uint32_t x = 0; x < sw; x++) {
        s->column[x] = (uint32_t)((uint64_t)x * dw / sw);
        s->count[s->column[x]]++;
    }
    return true;
}

/* Adds the next source row (sw x 4 bytes); extra rows are ignored. */
void shrink_row(shrinker *s, const uint8_t *row) {
    if (s->y >= s->sh) return;
    if (s->sw == s->dw) {
        for (uint32_t x = 0; x < s->sw * 4; x++)
            s->sums[x] += row[x];
    } else {
        for (uint32_t x = 0; x < s->sw; x++) {
            uint64_t *sum = s->sums + (size_t)s->column[x] * 4;
            const uint8_t *p = row + (size_t)x * 4;
            sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], sum[3] += p[3];
        }
    }
    s->rows++;
    const uint32_t j = (uint32_t)((uint64_t)s->y * s->dh / s->sh);
    s->y++;
    const bool last = s->y == s->sh || (uint32_t)((uint64_t)s->y * s->dh / s->sh) != j;
    if (!last) return;
    uint8_t *dst = s->out + (size_t)j * s->dw * 4;
    for (uint32_t i = 0; i < s->dw; i++) {
        const uint64_t n = (uint64_t)s->count[i] * s->rows;
        for (int c = 0; c < 4; c++) {
            uint64_t &sum = s->sums[(size_t)i * 4 + (size_t)c];
            dst[(size_t)i * 4 + (size_t)c] = (uint8_t)((sum + n / 2) / n);
            sum = 0;
        }
    }
    s->rows = 0;
}

/* Hands the result over to out (the shrinker no longer holds it). */
void shrink_take(shrinker *s, image_pixels *out) {
    out->rgba = s->out;
    out->width = s->dw;
    out->height = s->dh;
    s->out = nullptr;
}

/* ---- JPEG ---- */

struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    bool cut_short; /* the data ended before the image did */
    int code;       /* why it stopped, when the budget or the caller stopped it */
};

struct jpeg_progress {
    jpeg_progress_mgr mgr;
    const decode_limits *limits;
};

void jpeg_stop(j_common_ptr cinfo) { longjmp(((jpeg_failure *)cinfo->err)->jump, 1); }
void jpeg_quiet(j_common_ptr) {}
void jpeg_warning(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) ((jpeg_failure *)cinfo->err)->cut_short = true;
}
void jpeg_error(j_common_ptr cinfo) {
    /* Over the memory the decoder was given, it asks for a backing store
     * it does not have: that is the budget, not damage. */
    jpeg_failure *f = (jpeg_failure *)cinfo->err;
    if (cinfo->err->msg_code == JERR_NO_BACKING_STORE || cinfo->err->msg_code == JERR_OUT_OF_MEMORY)
        f->code = IMAGE_ERR_BUDGET;
    jpeg_stop(cinfo);
}

/* Called as the decoder takes in the data and as it gives out rows. */
void jpeg_watch(j_common_ptr cinfo) {
    const jpeg_progress *p = (const jpeg_progress *)cinfo->progress;
    jpeg_failure *f = (jpeg_failure *)cinfo->err;
    if (cinfo->is_decompressor && ((j_decompress_ptr)cinfo)->input_scan_number > p->limits->budget->scans) {
        q_log(LOG_INFO, "images: a JPEG of more than %d scans not decoded", p->limits->budget->scans);
        f->code = IMAGE_ERR_BUDGET;
        jpeg_stop(cinfo);
    }
    const int rc = limits_check(*p->limits);
    if (rc != IMAGE_OK) {
        f->code = rc;
        jpeg_stop(cinfo);
    }
}

int decode_jpeg(const uint8_t *data, size_t size, uint32_t dw, uint32_t dh, const decode_limits &limits,
                image_pixels *out) {
    jpeg_decompress_struct cinfo;
    jpeg_failure failure;
    jpeg_progress progress;
    memset(&progress, 0, sizeof progress);
    progress.mgr.progress_monitor = jpeg_watch;
    progress.limits = &limits;
    shrinker shrink;
    memset(&shrink, 0, sizeof shrink);
    uint8_t *volatile row = nullptr;
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = jpeg_error;
    failure.mgr.output_message = jpeg_quiet;
    failure.mgr.emit_message = jpeg_warning;
    failure.cut_short = false;
    failure.code = IMAGE_ERR_DECODE;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(row);
        shrink_free(&shrink);
        return failure.code;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress.mgr;
    cinfo.mem->max_memory_to_use = (long)std::min<uint64_t>(limits.budget->memory, (uint64_t)LONG_MAX);
    jpeg_mem_src(&cinfo, data, (unsigned long)size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return IMAGE_ERR_DECODE;
    }
    cinfo.out_color_space = JCS_EXT_RGBA;
    /* The smallest eighth that still covers the shown size. */
    cinfo.scale_denom = 8;
    for (unsigned m = 1; m <= 8; m++) {
        cinfo.scale_num = m;
        jpeg_calc_output_dimensions(&cinfo);
        if (cinfo.output_width >= dw && cinfo.output_height >= dh) break;
    }
    jpeg_start_decompress(&cinfo);
    row = (uint8_t *)malloc((size_t)cinfo.output_width * 4);
    if (!row || !shrink_init(&shrink, cinfo.output_width, cinfo.output_height, dw, dh)) {
        failure.code = IMAGE_ERR_MEMORY;
        jpeg_stop((j_common_ptr)&cinfo);
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row;
        if (jpeg_read_scanlines(&cinfo, &r, 1) != 1) jpeg_stop((j_common_ptr)&cinfo);
        shrink_row(&shrink, row);
    }
    /* Rows past the end of the data come out grey: a picture cut short is
     * refused. Only its end marker missing is let pass. */
    if (failure.cut_short) jpeg_stop((j_common_ptr)&cinfo);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(row);
    shrink_take(&shrink, out);
    shrink_free(&shrink);
    return IMAGE_OK;
}

/* ---- PNG ---- */

struct png_source {
    const uint8_t *data;
    size_t size, pos;
    int code; /* why it stopped, when not damage */
    const decode_limits *limits;
};

void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
    png_source *src = (png_source *)png_get_io_ptr(png);
    if (n > src->size - src->pos) png_error(png, "cut short");
    memcpy(out, src->data + src->pos, n);
    src->pos += n;
}
void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

void premultiply(uint8_t *row, uint32_t width) {
    for (uint32_t x = 0; x < width; x++) {
        uint8_t *p = row + (size_t)x * 4;
        if (p[3] == 255) continue;
        for (int c = 0; c < 3; c++)
            p[c] = (uint8_t)((p[c] * p[3] + 127) / 255);
    }
}

int decode_png(const uint8_t *data, size_t size, uint32_t dw, uint32_t dh, const decode_limits &limits,
               image_pixels *out) {
    png_source src = {data, size, 0, IMAGE_ERR_DECODE, &limits};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
        return IMAGE_ERR_MEMORY;
    }
    shrinker shrink;
    memset(&shrink, 0, sizeof shrink);
    uint8_t *volatile rows = nullptr;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        free(rows);
        shrink_free(&shrink);
        return src.code;
    }
    png_set_user_limits(png, IMAGE_SIDE_MAX, IMAGE_SIDE_MAX);
    png_set_chunk_malloc_max(png, 8u << 20);
    png_set_read_fn(png, &src, png_read_bytes);
    png_read_info(png, info);
    const uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != (size_t)w * 4) png_error(png, "not RGBA");
    /* An interlaced picture comes in seven passes over the whole of it:
     * it is held whole, within the budget. */
    const size_t held = passes > 1 ? (size_t)h : 1;
    if (passes > 1 && (uint64_t)w * h * 4 > limits.budget->memory) {
        src.code = IMAGE_ERR_BUDGET;
        png_error(png, "interlaced over the budget");
    }
    rows = (uint8_t *)malloc((size_t)w * 4 * held);
    if (!rows || !shrink_init(&shrink, w, h, dw, dh)) {
        src.code = IMAGE_ERR_MEMORY;
        png_error(png, "out of memory");
    }
    for (int pass = 0; pass < passes; pass++)
        for (uint32_t y = 0; y < h; y++) {
            if ((src.code = limits_check(limits)) != IMAGE_OK) png_error(png, "stopped");
            src.code = IMAGE_ERR_DECODE;
            uint8_t *row = rows + (passes > 1 ? (size_t)y * w * 4 : 0);
            png_read_row(png, row, nullptr);
            if (passes == 1) {
                premultiply(row, w);
                shrink_row(&shrink, row);
            }
        }
    if (passes > 1)
        for (uint32_t y = 0; y < h; y++) {
            premultiply(rows + (size_t)y * w * 4, w);
            shrink_row(&shrink, rows + (size_t)y * w * 4);
        }
    png_destroy_read_struct(&png, &info, nullptr);
    free(rows);
    shrink_take(&shrink, out);
    shrink_free(&shrink);
    return IMAGE_OK;
}

/* ---- WebP ---- */

/* Fed a few kilobytes at a time, so that the time and the stop are looked
 * at while it decodes. */
constexpr size_t kWebpFeed = 4096;

int decode_webp(const uint8_t *data, size_t size, uint32_t dw, uint32_t dh, const decode_limits &limits,
                image_pixels *out) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) || WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK ||
        config.input.has_animation)
        return IMAGE_ERR_DECODE;
    const uint32_t w = (uint32_t)config.input.width, h = (uint32_t)config.input.height;
    /* A lossless picture is decoded whole before it is scaled. */
    if (config.input.format == 2 && (uint64_t)w * h * 4 > limits.budget->memory) return IMAGE_ERR_BUDGET;
    uint8_t *rgba = (uint8_t *)malloc((size_t)dw * dh * 4);
    if (!rgba) return IMAGE_ERR_MEMORY;
    config.options.use_scaling = dw != w || dh != h;
    config.options.scaled_width = (int)dw;
    config.options.scaled_height = (int)dh;
    config.output.colorspace = MODE_rgbA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgba;
    config.output.u.RGBA.stride = (int)dw * 4;
    config.output.u.RGBA.size = (size_t)dw * dh * 4;
    WebPIDecoder *dec = WebPIDecode(nullptr, 0, &config);
    int rc = dec ? IMAGE_ERR_DECODE : IMAGE_ERR_MEMORY;
    for (size_t pos = 0; dec && pos < size;) {
        if ((rc = limits_check(limits)) != IMAGE_OK) break;
        const size_t n = std::min(kWebpFeed, size - pos);
        const VP8StatusCode status = WebPIAppend(dec, data + pos, n);
        pos += n;
        if (status == VP8_STATUS_OK) {
            rc = IMAGE_OK;
            break;
        }
        rc = status == VP8_STATUS_OUT_OF_MEMORY ? IMAGE_ERR_MEMORY : IMAGE_ERR_DECODE;
        if (status != VP8_STATUS_SUSPENDED) break;
    }
    if (dec) WebPIDelete(dec);
    WebPFreeDecBuffer(&config.output);
    if (rc != IMAGE_OK) {
        free(rgba);
        return rc;
    }
    out->rgba = rgba;
    out->width = dw;
    out->height = dh;
    return IMAGE_OK;
}

/* ---- GIF ---- */

/* The first frame through the GIF reader of the image probe, whose canvas
 * is the whole logical screen: within the budget's memory only. */
int decode_gif(const uint8_t *data, size_t size, const image_info &info, uint32_t dw, uint32_t dh,
               const decode_limits &limits, image_pixels *out) {
    if ((uint64_t)info.width * info.height * 8 > limits.budget->memory) return IMAGE_ERR_BUDGET;
    int err = IMAGE_OK;
    ALLEGRO_BITMAP *bmp = image_load_memory(data, size, 1, &err);
    if (!bmp) return err;
    int rc = limits_check(limits);
    ALLEGRO_LOCKED_REGION *lr =
        rc == IMAGE_OK ? al_lock_bitmap(bmp, ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_READONLY) : nullptr;
    shrinker shrink;
    if (lr && shrink_init(&shrink, info.width, info.height, dw, dh)) {
        for (uint32_t y = 0; y < info.height; y++)
            shrink_row(&shrink, (const uint8_t *)lr->data + (ptrdiff_t)y * lr->pitch);
        shrink_take(&shrink, out);
        shrink_free(&shrink);
    } else if (rc == IMAGE_OK) {
        rc = IMAGE_ERR_MEMORY;
    }
    if (lr) al_unlock_bitmap(bmp);
    al_destroy_bitmap(bmp);
    return rc;
}

}  // namespace

void image_fit_size(uint32_t width, uint32_t height, int max_side, uint32_t *out_width, uint32_t *out_height) {
    uint32_t w = 0, h = 0;
    if (width && height && max_side >= 1) {
        w = width, h = height;
        const uint32_t longer = w > h ? w : h;
        if (longer > (uint32_t)max_side) {
            const double scale = (double)max_side / longer;
            w = (uint32_t)(width * scale + 0.5);
            h = (uint32_t)(height * scale + 0.5);
            w = std::clamp<uint32_t>(w, 1, (uint32_t)max_side);
            h = std::clamp<uint32_t>(h, 1, (uint32_t)max_side);
        }
    }
    if (out_width) *out_width = w;
    if (out_height) *out_height = h;
}

int image_decode_scaled(const uint8_t *data, size_t length, int max_side, const image_budget *budget,
                        const std::atomic<int> *cancel, image_pixels *out) {
    if (!out) return IMAGE_ERR_ARG;
    memset(out, 0, sizeof *out);
    if (!data || max_side < 1) return IMAGE_ERR_ARG;
    if (!budget) budget = &image_peer_budget;
    image_info info;
    const int probed = image_probe(data, length, &info);
    if (probed != IMAGE_OK) return probed;
    if ((uint64_t)info.width * info.height > budget->pixels) return IMAGE_ERR_TOO_LARGE;
    decode_limits limits = {budget, cancel, steady::now() + std::chrono::milliseconds(budget->millis),
                            budget->millis != 0};
    uint32_t dw = 0, dh = 0;
    image_fit_size(info.width, info.height, max_side, &dw, &dh);
    int rc = IMAGE_ERR_FORMAT;
    switch (info.format) {
        case IMAGE_FORMAT_JPEG:
            rc = decode_jpeg(data, length, dw, dh, limits, out);
            break;
        case IMAGE_FORMAT_PNG:
            rc = decode_png(data, length, dw, dh, limits, out);
            break;
        case IMAGE_FORMAT_WEBP:
            rc = decode_webp(data, length, dw, dh, limits, out);
            break;
        case IMAGE_FORMAT_GIF:
            rc = decode_gif(data, length, info, dw, dh, limits, out);
            break;
        default:
            break;
    }
    /* A decoder that made another size than the header promised made
     * another picture than the one probed. */
    if (rc == IMAGE_OK && (out->width != dw || out->height != dh)) rc = IMAGE_ERR_DECODE;
    if (rc != IMAGE_OK) image_pixels_free(out);
    return rc;
}

void image_pixels_free(image_pixels *pixels) {
    if (!pixels) return;
    free(pixels->rgba);
    memset(pixels, 0, sizeof *pixels);
}

ALLEGRO_BITMAP *image_pixels_memory_bitmap(const image_pixels *pixels) {
    if (!pixels || !pixels->rgba || !pixels->width || !pixels->height) return nullptr;
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
    al_set_new_bitmap_flags((al_get_new_bitmap_flags() & ~ALLEGRO_VIDEO_BITMAP) | ALLEGRO_MEMORY_BITMAP);
    al_set_new_bitmap_format(ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE);
    ALLEGRO_BITMAP *bmp = al_create_bitmap((int)pixels->width, (int)pixels->height);
    al_restore_state(&state);
    if (!bmp) return nullptr;
    ALLEGRO_LOCKED_REGION *lr = al_lock_bitmap(bmp, ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_WRITEONLY);
    if (!lr) {
        al_destroy_bitmap(bmp);
        return nullptr;
    }
    const size_t stride = (size_t)pixels->width * 4;
    for (uint32_t y = 0; y < pixels->height; y++)
        memcpy((uint8_t *)lr->data + (ptrdiff_t)y * lr->pitch, pixels->rgba + (size_t)y * stride, stride);
    al_unlock_bitmap(bmp);
    return bmp;
}

int image_bitmap_make_drawable(ALLEGRO_BITMAP *bitmap) {
    if (!bitmap) return 0;
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
    al_set_new_bitmap_flags(al_get_new_bitmap_flags() & ~ALLEGRO_MEMORY_BITMAP);
    al_set_new_bitmap_format(ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE);
    al_convert_bitmap(bitmap);
    al_restore_state(&state);
    return (al_get_bitmap_flags(bitmap) & ALLEGRO_MEMORY_BITMAP) ? 0 : 1;
}
