#include "image_probe.h"

#include <allegro5/allegro_memfile.h>
#include <errno.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>

/* jpeglib.h needs stdio.h before it. */
#include <jerror.h>
#include <jpeglib.h>

#include <mutex>

#include "q_log.h"

namespace {

uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t le16(const uint8_t *p) { return (uint32_t)p[1] << 8 | p[0]; }
uint32_t le24(const uint8_t *p) { return (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; }
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint32_t le32(const uint8_t *p) { return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; }

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

int probe_png(const uint8_t *d, size_t n, image_info *info) {
    /* The signature, then IHDR must come first: length 13, the width and
     * height as 32-bit big-endian numbers. */
    if (n < 24 || memcmp(d, kPngSignature, 8) != 0 || memcmp(d + 12, "IHDR", 4) != 0) return IMAGE_ERR_HEADER;
    info->width = be32(d + 16);
    info->height = be32(d + 20);
    return IMAGE_OK;
}

bool jpeg_is_frame_marker(uint8_t m) {
    /* Start-of-frame markers: C0 to CF except DHT (C4), JPG (C8), DAC (CC). */
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

int probe_jpeg(const uint8_t *d, size_t n, image_info *info) {
    size_t pos = 2;
    while (pos < n) {
        if (d[pos] != 0xFF) return IMAGE_ERR_HEADER;
        while (pos < n && d[pos] == 0xFF)
            pos++;
        if (pos >= n) return IMAGE_ERR_HEADER;
        const uint8_t marker = d[pos++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue; /* no length */
        if (marker == 0xD9 || marker == 0xDA) return IMAGE_ERR_HEADER;      /* no frame before the scan */
        if (n - pos < 2) return IMAGE_ERR_HEADER;
        const size_t length = be16(d + pos);
        if (length < 2) return IMAGE_ERR_HEADER;
        if (jpeg_is_frame_marker(marker)) {
            /* length, precision, height, width */
            if (length < 7 || n - pos < 7) return IMAGE_ERR_HEADER;
            info->height = be16(d + pos + 3);
            info->width = be16(d + pos + 5);
            return IMAGE_OK;
        }
        if (n - pos < length) return IMAGE_ERR_HEADER;
        pos += length;
    }
    return IMAGE_ERR_HEADER;
}

int probe_gif(const uint8_t *d, size_t n, image_info *info) {
    if (n < 10 || (memcmp(d, "GIF87a", 6) != 0 && memcmp(d, "GIF89a", 6) != 0)) return IMAGE_ERR_HEADER;
    info->width = le16(d + 6);
    info->height = le16(d + 8);
    return IMAGE_OK;
}

int probe_webp(const uint8_t *d, size_t n, image_info *info) {
    if (n < 20) return IMAGE_ERR_HEADER;
    const uint8_t *chunk = d + 12, *body = d + 20;
    const size_t left = n - 20;
    if (memcmp(chunk, "VP8 ", 4) == 0) {
        /* Lossy: a 3-byte frame tag, the start code, 14-bit sizes. */
        if (left < 10 || body[3] != 0x9D || body[4] != 0x01 || body[5] != 0x2A) return IMAGE_ERR_HEADER;
        info->width = le16(body + 6) & 0x3FFF;
        info->height = le16(body + 8) & 0x3FFF;
        return IMAGE_OK;
    }
    if (memcmp(chunk, "VP8L", 4) == 0) {
        /* Lossless: the signature byte, then width - 1 and height - 1 in
         * 14 bits each. */
        if (left < 5 || body[0] != 0x2F) return IMAGE_ERR_HEADER;
        const uint32_t bits = le32(body + 1);
        info->width = (bits & 0x3FFF) + 1;
        info->height = ((bits >> 14) & 0x3FFF) + 1;
        return IMAGE_OK;
    }
    if (memcmp(chunk, "VP8X", 4) == 0) {
        /* Extended: flags and reserved bytes, then the canvas size minus
         * one in 24 bits each. */
        if (left < 10) return IMAGE_ERR_HEADER;
        info->width = le24(body + 4) + 1;
        info->height = le24(body + 7) + 1;
        return IMAGE_OK;
    }
    return IMAGE_ERR_HEADER;
}

/* ---- the GIF reader ---- */

int gif_read(GifFileType *gif, GifByteType *buf, int n) {
    if (n <= 0) return 0;
    return (int)al_fread((ALLEGRO_FILE *)gif->UserData, buf, (size_t)n);
}

/* The graphics control block's transparent colour, or -1. */
int gif_extension(GifFileType *gif, int transparent) {
    int code = 0;
    GifByteType *ext = nullptr;
    if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return -2;
    if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
    }
    while (ext)
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return -2;
    return transparent;
}

/* Reads the current frame's rows into the canvas (RGBA, sw x sh), clipped. */
bool gif_frame(GifFileType *gif, uint8_t *canvas, uint32_t sw, uint32_t sh, int transparent) {
    const GifImageDesc &desc = gif->Image;
    if (desc.Width <= 0 || desc.Height <= 0 || !image_size_allowed((uint64_t)desc.Width, (uint64_t)desc.Height))
        return false;
    const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
    if (!map || !map->Colors) return false;
    GifPixelType *line = (GifPixelType *)malloc((size_t)desc.Width);
    if (!line) return false;
    static const int kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    bool ok = true;
    for (int pass = 0; pass < passes && ok; pass++) {
        const int start = desc.Interlace ? kStart[pass] : 0, step = desc.Interlace ? kStep[pass] : 1;
        for (int row = start; row < desc.Height; row += step) {
            if (DGifGetLine(gif, line, desc.Width) == GIF_ERROR) {
                ok = false;
                break;
            }
            const int64_t y = (int64_t)desc.Top + row;
            if (y < 0 || y >= (int64_t)sh) continue;
            for (int x = 0; x < desc.Width; x++) {
                const int64_t cx = (int64_t)desc.Left + x;
                const int index = line[x];
                if (cx < 0 || cx >= (int64_t)sw || index == transparent || index >= map->ColorCount) continue;
                uint8_t *p = canvas + ((size_t)y * sw + (size_t)cx) * 4;
                p[0] = map->Colors[index].Red;
                p[1] = map->Colors[index].Green;
                p[2] = map->Colors[index].Blue;
                p[3] = 255;
            }
        }
    }
    free(line);
    return ok;
}

/* A bitmap of the thread's default kind from RGBA rows of sw x sh. */
ALLEGRO_BITMAP *rgba_bitmap(const uint8_t *canvas, uint32_t sw, uint32_t sh) {
    ALLEGRO_BITMAP *bmp = al_create_bitmap((int)sw, (int)sh);
    if (!bmp) return nullptr;
    ALLEGRO_LOCKED_REGION *lr = al_lock_bitmap(bmp, ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_WRITEONLY);
    if (!lr) {
        al_destroy_bitmap(bmp);
        return nullptr;
    }
    for (uint32_t y = 0; y < sh; y++)
        memcpy((uint8_t *)lr->data + (ptrdiff_t)y * lr->pitch, canvas + (size_t)y * sw * 4, (size_t)sw * 4);
    al_unlock_bitmap(bmp);
    return bmp;
}

/* The first frame of a GIF on its logical screen (opaque pixels are the
 * same premultiplied or not; transparent ones are zero either way). */
ALLEGRO_BITMAP *gif_load_f(ALLEGRO_FILE *f, int flags) {
    (void)flags;
    int err = 0;
    GifFileType *gif = DGifOpen(f, gif_read, &err);
    if (!gif) return nullptr;
    ALLEGRO_BITMAP *bmp = nullptr;
    const uint32_t sw = gif->SWidth > 0 ? (uint32_t)gif->SWidth : 0, sh = gif->SHeight > 0 ? (uint32_t)gif->SHeight : 0;
    uint8_t *canvas = image_size_allowed(sw, sh) ? (uint8_t *)calloc((size_t)sw * sh, 4) : nullptr;
    int transparent = -1;
    bool done = false;
    while (canvas && !done) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
        if (type == EXTENSION_RECORD_TYPE) {
            transparent = gif_extension(gif, transparent);
            if (transparent == -2) break;
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR || !gif_frame(gif, canvas, sw, sh, transparent)) break;
            bmp = rgba_bitmap(canvas, sw, sh);
            done = true;
        } else {
            break; /* the end, or a record giflib does not know, before any frame */
        }
    }
    free(canvas);
    DGifCloseFile(gif, &err);
    return bmp;
}

/* The whole of an image file in memory (malloc'd, the caller frees it), for
 * the readers that decode from memory; NULL when it is empty, over
 * IMAGE_READER_FILE_MAX or cannot be read. */
uint8_t *read_whole(ALLEGRO_FILE *f, size_t *size) {
    const int64_t n = al_fsize(f);
    if (n <= 0 || (uint64_t)n > IMAGE_READER_FILE_MAX) return nullptr;
    uint8_t *data = (uint8_t *)malloc((size_t)n);
    if (data && al_fread(f, data, (size_t)n) != (size_t)n) {
        free(data);
        data = nullptr;
    }
    *size = (size_t)n;
    return data;
}

/* ---- the WebP reader ---- */

/* Allegro's own WebP reader leaves its whole-image lock buffer behind when
 * the data does not decode, so a damaged picture from a peer cost up to
 * the pixel limit in memory each time; this one decodes into a buffer of
 * its own first and makes the bitmap only from a complete image. */
ALLEGRO_BITMAP *webp_load_f(ALLEGRO_FILE *f, int flags) {
    size_t size = 0;
    uint8_t *data = read_whole(f, &size);
    if (!data) return nullptr;
    ALLEGRO_BITMAP *bmp = nullptr;
    int w = 0, h = 0;
    if (WebPGetInfo(data, size, &w, &h) && image_size_allowed((uint64_t)w, (uint64_t)h)) {
        uint8_t *rgba = WebPDecodeRGBA(data, size, &w, &h);
        if (rgba && image_size_allowed((uint64_t)w, (uint64_t)h)) {
            if (!(flags & ALLEGRO_NO_PREMULTIPLIED_ALPHA)) {
                for (size_t i = 0, n = (size_t)w * (size_t)h * 4; i < n; i += 4)
                    for (int c = 0; c < 3; c++)
                        rgba[i + c] = (uint8_t)((rgba[i + c] * rgba[i + 3] + 127) / 255);
            }
            bmp = rgba_bitmap(rgba, (uint32_t)w, (uint32_t)h);
        }
        WebPFree(rgba);
    }
    free(data);
    return bmp;
}

/* ---- the JPEG reader ---- */

/* Allegro's JPEG reader gives libjpeg an empty buffer at the end of the data
 * and libjpeg then reads on past it, so a JPEG cut short inside its headers
 * crashed the program. This one reads from memory through libjpeg's own
 * source, which ends short data with an end-of-image marker, and turns
 * libjpeg's errors into a failed load instead of an exit. */
struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    bool cut_short; /* the data ended before the image did */
};

void jpeg_fail(j_common_ptr cinfo) { longjmp(((jpeg_failure *)cinfo->err)->jump, 1); }

/* Called as the reader takes in the data: a file of more scans than
 * IMAGE_JPEG_SCANS_MAX fails as a damaged one does. */
void jpeg_scan_guard(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && ((j_decompress_ptr)cinfo)->input_scan_number > IMAGE_JPEG_SCANS_MAX) {
        q_log(LOG_INFO, "images: a JPEG of more than %d scans not decoded", IMAGE_JPEG_SCANS_MAX);
        jpeg_fail(cinfo);
    }
}
void jpeg_no_message(j_common_ptr) {}
void jpeg_note_warning(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) ((jpeg_failure *)cinfo->err)->cut_short = true;
}

/* Decodes into RGBA (malloc'd, the caller frees it) of w x h, or NULL. Only
 * plain data lives across the jump, so nothing is left half-destroyed. */
uint8_t *jpeg_decode_rgba(const uint8_t *data, size_t size, uint32_t *w, uint32_t *h) {
    jpeg_decompress_struct cinfo;
    jpeg_failure failure;
    jpeg_progress_mgr progress;
    memset(&progress, 0, sizeof progress);
    progress.progress_monitor = jpeg_scan_guard;
    uint8_t *volatile rgba = nullptr;
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = jpeg_fail;
    failure.mgr.output_message = jpeg_no_message;
    failure.mgr.emit_message = jpeg_note_warning;
    failure.cut_short = false;
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(rgba);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, (unsigned long)size);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK ||
        !image_size_allowed(cinfo.image_width, cinfo.image_height)) {
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&cinfo);
    const size_t stride = (size_t)cinfo.output_width * 4;
    rgba = (uint8_t *)malloc(stride * cinfo.output_height);
    if (!rgba) {
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = rgba + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    /* Rows past the end of the data come out grey: a picture cut short is
     * refused, as the other readers refuse it. Only its end marker missing
     * is let pass. */
    if (failure.cut_short) {
        jpeg_destroy_decompress(&cinfo);
        free(rgba);
        return nullptr;
    }
    jpeg_finish_decompress(&cinfo);
    *w = cinfo.output_width;
    *h = cinfo.output_height;
    jpeg_destroy_decompress(&cinfo);
    return rgba;
}

/* Opaque pixels, so premultiplied or not they are the same. */
ALLEGRO_BITMAP *jpeg_load_f(ALLEGRO_FILE *f, int flags) {
    (void)flags;
    size_t size = 0;
    uint8_t *data = read_whole(f, &size);
    if (!data) return nullptr;
    uint32_t w = 0, h = 0;
    uint8_t *rgba = jpeg_decode_rgba(data, size, &w, &h);
    ALLEGRO_BITMAP *bmp = rgba ? rgba_bitmap(rgba, w, h) : nullptr;
    free(rgba);
    free(data);
    return bmp;
}

/* Allegro's loading by file name asks for a loader of its own. */
template <ALLEGRO_BITMAP *(*load_f)(ALLEGRO_FILE *, int)>
ALLEGRO_BITMAP *load_path(const char *path, int flags) {
    ALLEGRO_FILE *f = al_fopen(path, "rb");
    if (!f) return nullptr;
    ALLEGRO_BITMAP *bmp = load_f(f, flags);
    al_fclose(f);
    return bmp;
}

bool gif_identify(ALLEGRO_FILE *f) {
    uint8_t head[6];
    return al_fread(f, head, sizeof head) == sizeof head &&
           (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0);
}

/* Loads with the calling thread's new-bitmap parameters set for it and put
 * back after. The format is the one Allegro's readers write in: a reader
 * that fails half-way leaves its bitmap locked, and a lock in another
 * format holds a conversion buffer as large as the image that is then never
 * freed. */
ALLEGRO_BITMAP *load_with_format(ALLEGRO_FILE *f, const char *ext, int memory_bitmap) {
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
    if (memory_bitmap)
        al_set_new_bitmap_flags((al_get_new_bitmap_flags() & ~ALLEGRO_VIDEO_BITMAP) | ALLEGRO_MEMORY_BITMAP);
    al_set_new_bitmap_format(ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE);
    ALLEGRO_BITMAP *bmp = al_load_bitmap_f(f, ext);
    al_restore_state(&state);
    return bmp;
}

void set_err(int *err, int code) {
    if (err) *err = code;
}

}  // namespace

int image_sniff(const uint8_t *head, size_t length) {
    if (!head) return IMAGE_FORMAT_NONE;
    if (length >= 4 && memcmp(head, kPngSignature, 4) == 0) return IMAGE_FORMAT_PNG;
    if (length >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return IMAGE_FORMAT_JPEG;
    if (length >= 4 && memcmp(head, "GIF8", 4) == 0) return IMAGE_FORMAT_GIF;
    if (length >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WEBP", 4) == 0) return IMAGE_FORMAT_WEBP;
    return IMAGE_FORMAT_NONE;
}

const char *image_format_ext(int format) {
    switch (format) {
        case IMAGE_FORMAT_PNG:
            return ".png";
        case IMAGE_FORMAT_JPEG:
            return ".jpg";
        case IMAGE_FORMAT_GIF:
            return ".gif";
        case IMAGE_FORMAT_WEBP:
            return ".webp";
        default:
            return nullptr;
    }
}

int image_size_allowed(uint64_t width, uint64_t height) {
    if (width < 1 || height < 1 || width > IMAGE_SIDE_MAX || height > IMAGE_SIDE_MAX) return 0;
    return width * height <= IMAGE_PIXELS_MAX;
}

int image_probe(const uint8_t *data, size_t length, image_info *info) {
    if (!info) return IMAGE_ERR_ARG;
    memset(info, 0, sizeof *info);
    const int format = image_sniff(data, length);
    int rc = IMAGE_ERR_FORMAT;
    switch (format) {
        case IMAGE_FORMAT_PNG:
            rc = probe_png(data, length, info);
            break;
        case IMAGE_FORMAT_JPEG:
            rc = probe_jpeg(data, length, info);
            break;
        case IMAGE_FORMAT_GIF:
            rc = probe_gif(data, length, info);
            break;
        case IMAGE_FORMAT_WEBP:
            rc = probe_webp(data, length, info);
            break;
        default:
            break;
    }
    if (rc == IMAGE_OK && (info->width == 0 || info->height == 0)) rc = IMAGE_ERR_HEADER;
    if (rc != IMAGE_OK) {
        memset(info, 0, sizeof *info);
        return rc;
    }
    info->format = format;
    return image_size_allowed(info->width, info->height) ? IMAGE_OK : IMAGE_ERR_TOO_LARGE;
}

const char *image_probe_text(int code) {
    switch (code) {
        case IMAGE_OK:
            return "ok";
        case IMAGE_ERR_ARG:
            return "missing argument";
        case IMAGE_ERR_FORMAT:
            return "not a PNG, JPEG, GIF or WebP image";
        case IMAGE_ERR_HEADER:
            return "damaged image header";
        case IMAGE_ERR_TOO_LARGE:
            return "image too large";
        case IMAGE_ERR_DECODE:
            return "image does not decode";
        case IMAGE_ERR_READ:
            return "cannot read the file";
        case IMAGE_ERR_MEMORY:
            return "out of memory";
        case IMAGE_ERR_BUDGET:
            return "over the decoding budget";
        case IMAGE_ERR_CANCELLED:
            return "decoding stopped";
        default:
            return "unknown image error";
    }
}

int image_codecs_register(void) {
    static std::once_flag once;
    static bool registered = false;
    std::call_once(once, [] {
        registered = al_register_bitmap_loader_f(".gif", gif_load_f) &&
                     al_register_bitmap_loader(".gif", load_path<gif_load_f>) &&
                     al_register_bitmap_identifier(".gif", gif_identify) &&
                     al_register_bitmap_loader_f(".webp", webp_load_f) &&
                     al_register_bitmap_loader(".webp", load_path<webp_load_f>) &&
                     al_register_bitmap_loader_f(".jpg", jpeg_load_f) &&
                     al_register_bitmap_loader(".jpg", load_path<jpeg_load_f>) &&
                     al_register_bitmap_loader_f(".jpeg", jpeg_load_f) &&
                     al_register_bitmap_loader(".jpeg", load_path<jpeg_load_f>);
    });
    return registered ? 1 : 0;
}

ALLEGRO_BITMAP *image_load_memory(const uint8_t *data, size_t length, int memory_bitmap, int *err) {
    set_err(err, IMAGE_OK);
    if (!data) {
        set_err(err, IMAGE_ERR_ARG);
        return nullptr;
    }
    image_info info;
    const int rc = image_probe(data, length, &info);
    if (rc != IMAGE_OK) {
        set_err(err, rc);
        return nullptr;
    }
    image_codecs_register();
    ALLEGRO_FILE *f = al_open_memfile(const_cast<uint8_t *>(data), (int64_t)length, "r");
    if (!f) {
        set_err(err, IMAGE_ERR_MEMORY);
        return nullptr;
    }
    ALLEGRO_BITMAP *bmp = load_with_format(f, image_format_ext(info.format), memory_bitmap);
    al_fclose(f);
    if (bmp &&
        ((uint32_t)al_get_bitmap_width(bmp) != info.width || (uint32_t)al_get_bitmap_height(bmp) != info.height)) {
        al_destroy_bitmap(bmp);
        bmp = nullptr;
    }
    if (!bmp) set_err(err, IMAGE_ERR_DECODE);
    return bmp;
}

ALLEGRO_BITMAP *image_load_file(const char *path, size_t max_bytes, int memory_bitmap, int *err) {
    set_err(err, IMAGE_ERR_READ);
    if (!path) {
        set_err(err, IMAGE_ERR_ARG);
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    uint8_t *buf = nullptr;
    size_t got = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (uint64_t)st.st_size <= max_bytes) {
        const size_t size = (size_t)st.st_size;
        buf = (uint8_t *)malloc(size);
        while (buf && got < size) {
            const ssize_t n = read(fd, buf + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += (size_t)n;
        }
        if (buf && got != size) got = 0;
        if (!buf) set_err(err, IMAGE_ERR_MEMORY);
    }
    close(fd);
    ALLEGRO_BITMAP *bmp = buf && got ? image_load_memory(buf, got, memory_bitmap, err) : nullptr;
    free(buf);
    return bmp;
}

ALLEGRO_BITMAP *image_shrink(ALLEGRO_BITMAP *bitmap, int max_side, int memory_bitmap) {
    if (!bitmap || max_side < 1) return nullptr;
    const int w = al_get_bitmap_width(bitmap), h = al_get_bitmap_height(bitmap);
    if (w < 1 || h < 1) return nullptr;
    int nw = w, nh = h;
    const int longer = w > h ? w : h;
    if (longer > max_side) {
        const double scale = (double)max_side / longer;
        nw = (int)(w * scale + 0.5);
        nh = (int)(h * scale + 0.5);
        if (nw < 1) nw = 1;
        if (nh < 1) nh = 1;
        if (nw > max_side) nw = max_side;
        if (nh > max_side) nh = max_side;
    }
    ALLEGRO_STATE state;
    al_store_state(&state, ALLEGRO_STATE_TARGET_BITMAP | ALLEGRO_STATE_BLENDER | ALLEGRO_STATE_NEW_BITMAP_PARAMETERS);
    al_set_new_bitmap_flags((al_get_new_bitmap_flags() & ~ALLEGRO_VIDEO_BITMAP) | ALLEGRO_MEMORY_BITMAP);
    ALLEGRO_BITMAP *out = al_create_bitmap(nw, nh);
    if (out) {
        al_set_target_bitmap(out);
        al_set_blender(ALLEGRO_ADD, ALLEGRO_ONE, ALLEGRO_ZERO);
        al_clear_to_color(al_map_rgba(0, 0, 0, 0));
        al_draw_scaled_bitmap(bitmap, 0, 0, (float)w, (float)h, 0, 0, (float)nw, (float)nh, 0);
    }
    al_restore_state(&state);
    if (out && !memory_bitmap) al_convert_bitmap(out);
    return out;
}
