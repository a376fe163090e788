/* Images from outside (peers, picked files) reach a decoder only through
 * here. The probe reads the format and the size from the header of a PNG,
 * JPEG, GIF or WebP image and refuses anything over IMAGE_SIDE_MAX pixels a
 * side or IMAGE_PIXELS_MAX pixels in all, before any decoder allocates a
 * pixel; the loaders below decode only what the probe passed, by the
 * format the content shows (never by a name), and check that the decoder
 * made the size the header promised.
 *
 * Debian's Allegro reads PNG; JPEG, GIF (its first frame) and WebP come
 * from libjpeg, giflib and libwebp readers registered here, which ask the
 * same limits of the size (for a GIF, of the screen and of the frame)
 * before they allocate.
 *
 * The probe and the sniffer are pure and thread-safe. The loaders may run
 * on any thread (they set the new-bitmap flags of their own thread and
 * restore them); video bitmaps need the calling thread's display. */
#pragma once

#include <allegro5/allegro.h>
#include <stddef.h>
#include <stdint.h>

/* The largest side and the most pixels an image may have to be decoded. */
#define IMAGE_SIDE_MAX 16384u
#define IMAGE_PIXELS_MAX 50000000ull
/* The most scans a progressive JPEG may have: each scan walks the whole
 * image again, so a few bytes a scan bought minutes of decoding for a
 * picture within the size limits. Encoders write about ten. */
#define IMAGE_JPEG_SCANS_MAX 100
/* The largest JPEG or WebP file their readers take whole into memory. */
#define IMAGE_READER_FILE_MAX (256ull << 20)
/* How many leading bytes the content sniffing reads. */
#define IMAGE_SNIFF_BYTES 12

enum image_format {
    IMAGE_FORMAT_NONE = 0,
    IMAGE_FORMAT_PNG = 1,
    IMAGE_FORMAT_JPEG = 2,
    IMAGE_FORMAT_GIF = 3,
    IMAGE_FORMAT_WEBP = 4,
};

/* Results of the probe and the loaders. */
enum {
    IMAGE_OK = 0,
    IMAGE_ERR_ARG = -1,       /* NULL data or output */
    IMAGE_ERR_FORMAT = -2,    /* none of the four formats */
    IMAGE_ERR_HEADER = -3,    /* a known format whose size cannot be read */
    IMAGE_ERR_TOO_LARGE = -4, /* over the side or pixel limit */
    IMAGE_ERR_DECODE = -5,    /* the decoder failed or made another size */
    IMAGE_ERR_READ = -6,      /* the file cannot be opened or read */
    IMAGE_ERR_MEMORY = -7,
    IMAGE_ERR_BUDGET = -8,    /* more scans, memory or time than a decode's budget */
    IMAGE_ERR_CANCELLED = -9, /* the decode was stopped */
};

typedef struct image_info {
    int format; /* image_format */
    uint32_t width, height;
} image_info;

/* The format the first bytes show: PNG (89 "PNG"), JPEG (FF D8 FF), GIF
 * ("GIF8"), WebP ("RIFF" at 0 and "WEBP" at 8); IMAGE_FORMAT_NONE for
 * anything else, fewer bytes than a signature needs, or NULL. */
int image_sniff(const uint8_t *head, size_t length);

/* ".png", ".jpg", ".gif" or ".webp" for a format; NULL for none. */
const char *image_format_ext(int format);

/* 1 when a width x height image may be decoded (both 1 to IMAGE_SIDE_MAX,
 * at most IMAGE_PIXELS_MAX pixels), else 0. */
int image_size_allowed(uint64_t width, uint64_t height);

/* Reads format and size from the header of the image in data. IMAGE_OK
 * with info filled; IMAGE_ERR_TOO_LARGE with info filled too; otherwise a
 * negative code and info zeroed. NULL data with length 0 reads as an
 * unknown format; NULL info is IMAGE_ERR_ARG. Never reads past length. */
[[nodiscard]] int image_probe(const uint8_t *data, size_t length, image_info *info);

/* The message of a code of this module (never NULL). */
const char *image_probe_text(int code);

/* Registers the ".gif" reader and identifier, the ".webp" reader (in place
 * of Allegro's, which keeps a whole-image buffer when the data does not
 * decode) and the ".jpg"/".jpeg" reader (in place of Allegro's, which reads
 * past the end of data cut short) with Allegro once; later calls do
 * nothing. Call it from the user-interface thread after al_init_image_addon;
 * the loaders below call it too. 1 when registered. */
int image_codecs_register(void);

/* Probes and decodes an image held in memory, by the format its content
 * shows. memory_bitmap 1 makes a memory bitmap, 0 the thread's default
 * (a video bitmap when a display is current). The bitmap (the caller
 * destroys it), or NULL with *err set (err may be NULL). */
[[nodiscard]] ALLEGRO_BITMAP *image_load_memory(const uint8_t *data, size_t length, int memory_bitmap, int *err);

/* The same for a file: only a regular file of 1 to max_bytes bytes, opened
 * without blocking (a FIFO or device is refused at once, IMAGE_ERR_READ).
 * NULL path: NULL with IMAGE_ERR_ARG. */
[[nodiscard]] ALLEGRO_BITMAP *image_load_file(const char *path, size_t max_bytes, int memory_bitmap, int *err);

/* A copy of bitmap whose longer side is at most max_side (never enlarged,
 * each side at least 1), as a memory bitmap or the default kind. NULL
 * bitmap or max_side < 1, or a failed allocation: NULL. The source stays
 * the caller's. */
[[nodiscard]] ALLEGRO_BITMAP *image_shrink(ALLEGRO_BITMAP *bitmap, int max_side, int memory_bitmap);
