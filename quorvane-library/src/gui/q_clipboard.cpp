/* The clipboard module on X11: writes through Allegro on the main display,
 * reads through a short-lived libX11 connection of its own (Allegro's own
 * read returns the previous answer of another program). */
#include "q_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "q_gui_internal.h"
#include "q_log.h"

namespace {

// Moves text between callers and the X11 clipboard, and separately wraps a bitmap block as a BMP
// file. A write runs from q_clipboard_set_data through q_clipboard_set and clean_text to Allegro,
// and fails until _q_clipboard_use_display has supplied a display. A read runs from
// q_clipboard_get_data through q_clipboard_get to x11_read, then clean_text. Only q_clipboard_set
// and q_clipboard_get take clip_mutex; it is not recursive, so the data functions must call them
// without holding it. Temporary text copies are wiped before they are freed.
std::mutex clip_mutex;
std::atomic<int> initialised{0};
std::atomic<ALLEGRO_DISPLAY *> main_display{nullptr};

const char *const kTextTypes[] = {"UTF8_STRING", "STRING", "TEXT", "text/plain", "text/plain;charset=utf-8"};

bool is_text_type(const char *t) {
    for (const char *k : kTextTypes)
        if (strcmp(t, k) == 0) return true;
    return false;
}

void ensure_init() {
    if (!initialised.load()) q_clipboard_init();
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Valid UTF-8 up to the first NUL of len bytes, with malloc. */
char *clean_text(const char *bytes, size_t len) {
    const void *nul = memchr(bytes, 0, len);
    if (nul) len = (size_t)((const char *)nul - bytes);
    char *a = _utf8_sanitise(bytes, len);
    if (!a) return NULL;
    size_t n = strlen(a);
    // The sanitised buffer belongs to Allegro's allocator, so it is copied to malloc memory that
    // callers can release with free.
    char *out = (char *)malloc(n + 1);
    if (out) memcpy(out, a, n + 1);
    OPENSSL_cleanse(a, n);
    al_free(a);
    return out;
}

/* Asks the X server for CLIPBOARD as UTF8_STRING; the raw bytes (malloc)
 * and their count, or NULL. */
char *x11_read(size_t *out_len) {
    Display *dpy = XOpenDisplay(NULL);
    if (!dpy) return NULL;
    char *result = NULL;
    // This window is never mapped; it exists to receive the converted property and the
    // SelectionNotify event.
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    Atom clip = XInternAtom(dpy, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom prop = XInternAtom(dpy, "Q_CLIPBOARD_TRANSFER", False);
    Atom incr = XInternAtom(dpy, "INCR", False);
    XConvertSelection(dpy, clip, utf8, prop, w, CurrentTime);
    XFlush(dpy);
    double deadline = now_seconds() + 0.5;
    bool done = false, has_data = false;
    while (!done) {
        // Xlib may already have queued events that poll on the socket would not report, so the
        // queue is drained before each wait.
        while (XPending(dpy) && !done) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == SelectionNotify && ev.xselection.requestor == w) {
                done = true;
                has_data = ev.xselection.property != None;
            }
        }
        if (done) break;
        double left = deadline - now_seconds();
        if (left <= 0) break;
        struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
        // Rounding up avoids a busy loop: with 0.4 ms left the cast gives 0 and the wait becomes 1
        // ms.
        poll(&pfd, 1, (int)(left * 1000) + 1);
    }
    if (has_data) {
        Atom type;
        int format;
        unsigned long nitems, after;
        unsigned char *data = NULL;
        // Property lengths count 4-byte units. 64 MiB gives 16777216 + 1, one unit more than
        // allowed, so oversized data shows up in nitems or after and is refused.
        long words = (long)(Q_CLIPBOARD_MAX_BYTES / 4) + 1;
        if (XGetWindowProperty(dpy, w, prop, 0, words, True, AnyPropertyType, &type, &format, &nitems, &after, &data) ==
                Success &&
            data) {
            // An INCR reply announces a transfer in pieces and carries no text itself, and a
            // non-zero after means that only part was read.
            if (type != incr && format == 8 && after == 0 && nitems <= Q_CLIPBOARD_MAX_BYTES) {
                result = (char *)malloc(nitems + 1);
                if (result) {
                    memcpy(result, data, nitems);
                    result[nitems] = 0;
                    *out_len = nitems;
                }
            }
            OPENSSL_cleanse(data, nitems * (size_t)(format / 8));
            XFree(data);
        }
    }
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    return result;
}

}  // namespace

int q_clipboard_init(void) {
    initialised.store(1);
    q_log(LOG_INFO, "q_clipboard: X11 clipboard backend ready");
    return 0;
}

int q_clipboard_available(void) {
    ensure_init();
    return main_display.load() ? 1 : 0;
}

void _q_clipboard_use_display(ALLEGRO_DISPLAY *display) { main_display.store(display); }

int q_clipboard_set(int selection, const char *text) {
    ensure_init();
    if (selection < 0 || selection >= 2) return -1;
    if (selection == 1) return 0;
    if (text && strlen(text) > Q_CLIPBOARD_MAX_BYTES) return -1;
    std::lock_guard<std::mutex> lock(clip_mutex);
    ALLEGRO_DISPLAY *d = main_display.load();
    if (!d) return -1;
    // NULL becomes an empty string and takes the same path, which is how the clipboard gets
    // emptied.
    char *clean = clean_text(text ? text : "", text ? strlen(text) : 0);
    if (!clean) return -1;
    bool ok = al_set_clipboard_text(d, clean);
    OPENSSL_cleanse(clean, strlen(clean));
    free(clean);
    if (!ok) {
        q_log(LOG_ERR, "q_clipboard: failed to set the X11 clipboard");
        return -1;
    }
    return 0;
}

char *q_clipboard_get(int selection) {
    ensure_init();
    if (selection != 0) return NULL;
    std::lock_guard<std::mutex> lock(clip_mutex);
    size_t len = 0;
    char *raw = x11_read(&len);
    if (!raw) return NULL;
    char *text = clean_text(raw, len);
    OPENSSL_cleanse(raw, len);
    free(raw);
    return text;
}

int q_clipboard_set_data(int selection, const char *mime_type, const void *bytes, size_t length) {
    ensure_init();
    if (length > Q_CLIPBOARD_MAX_BYTES) return -1;
    if (bytes && length && (!mime_type || !mime_type[0])) return -1;
    if (selection < 0 || selection >= 2) return -1;
    if (selection == 1) return 0;
    if (!bytes || !length) return q_clipboard_set(0, "");
    if (!is_text_type(mime_type)) return -1;
    // bytes need not end in NUL, so a terminated copy is made; a NUL inside the data cuts the text
    // there.
    char *copy = (char *)malloc(length + 1);
    if (!copy) return -1;
    memcpy(copy, bytes, length);
    copy[length] = 0;
    int r = q_clipboard_set(0, copy);
    OPENSSL_cleanse(copy, length);
    free(copy);
    return r;
}

void *q_clipboard_get_data(int selection, const char *const *mime_types, int count, size_t *out_size, int *out_index) {
    ensure_init();
    if (out_index) *out_index = -1;
    if (!out_size) return NULL;
    *out_size = 0;
    if (!mime_types || count <= 0 || selection != 0) return NULL;
    for (int i = 0; i < count; i++) {
        const char *t = mime_types[i];
        if (!t || !t[0] || !is_text_type(t)) continue;
        // Each text type triggers the same UTF8_STRING read, so the index names the first
        // requested type that worked, not what the owner offered. A failed read moves on to the
        // next text type, which can wait up to 0.5 s again.
        char *text = q_clipboard_get(0);
        if (!text) continue;
        *out_size = strlen(text);
        if (out_index) *out_index = i;
        return text;
    }
    return NULL;
}

// A later call marks the module ready again, but writes return -1 until _q_clipboard_use_display
// supplies a display.
void q_clipboard_cleanup(void) {
    initialised.store(0);
    main_display.store(nullptr);
}

int q_clipboard_dib_to_bmp(const unsigned char *dib, size_t length, unsigned char **out, size_t *out_len) {
    if (!dib || !out || !out_len) return -1;
    *out = NULL;
    *out_len = 0;
    // 40 bytes cover the fixed fields read below, the last of which ends at byte 35.
    if (length < 40 || length > Q_CLIPBOARD_MAX_BYTES) return -1;
    auto u32 = [&](size_t at) {
        return (uint64_t)dib[at] | (uint64_t)dib[at + 1] << 8 | (uint64_t)dib[at + 2] << 16 |
               (uint64_t)dib[at + 3] << 24;
    };
    uint64_t header = u32(0), colours = u32(32), compression = u32(16);
    unsigned bits = (unsigned)dib[14] | (unsigned)dib[15] << 8;
    if (header < 40 || (header > 40 && header > length)) return -1;
    /* Sizes in 64 bits: a huge colour count cannot wrap into a small
     * offset. */
    uint64_t palette = colours ? colours * 4 : (bits <= 8 ? (uint64_t)4 << bits : 0);
    // The offset counts from the start of the file: an 8-bit block with a 40-byte header and no
    // colour count gets 4 << 8 = 1024 palette bytes, so 40 + 1024 + 14 = 1078; a 24-bit one gets
    // 54.
    uint64_t offset = header + palette + 14;
    if (header == 40 && compression == 3) offset += 12;
    uint64_t total = 14 + (uint64_t)length;
    if (total < offset) return -1;
    unsigned char *bmp = (unsigned char *)malloc((size_t)total);
    if (!bmp) return -1;
    bmp[0] = 'B';
    bmp[1] = 'M';
    // Both values are stored low byte first: 1078 is 0x436 and becomes 36 04 00 00.
    for (int i = 0; i < 4; i++) {
        bmp[2 + i] = (unsigned char)(total >> (8 * i));
        bmp[10 + i] = (unsigned char)(offset >> (8 * i));
    }
    memset(bmp + 6, 0, 4);
    memcpy(bmp + 14, dib, length);
    *out = bmp;
    *out_len = (size_t)total;
    return 0;
}
