/* The image probe: sizes from crafted headers of the four formats and from
 * real encoded images, refusals before any decoding (over a side or the
 * pixel count, damaged headers, other bytes), decoding by content rather
 * than by name, the GIF reader's first frame with its transparency, a FIFO
 * refused at once, and the shrink. Then the scaled decoding of a peer's
 * picture: every format at the size it is shown at with its colours, and
 * the budget (pixels, scans, memory, time, a stop) refusing hostile ones. */
#include "image_probe.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "gui_support.h"
#include "hostile_jpeg.h"
#include "image_decode.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_be32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back((uint8_t)(v >> s));
}

Bytes png_header(uint32_t w, uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    put_be32(b, w);
    put_be32(b, h);
    for (uint8_t x : {8, 6, 0, 0, 0, 0, 0, 0, 0})
        b.push_back(x);
    return b;
}

/* SOI, an APP0 segment, padding bytes, then a baseline frame header. */
Bytes jpeg_header(uint32_t w, uint32_t h, uint8_t frame = 0xC0) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F', 0xFF, 0xFF, frame, 0x00, 0x11, 8};
    b.push_back((uint8_t)(h >> 8));
    b.push_back((uint8_t)h);
    b.push_back((uint8_t)(w >> 8));
    b.push_back((uint8_t)w);
    b.push_back(3);
    return b;
}

Bytes gif_header(uint32_t w, uint32_t h) {
    Bytes b = {'G', 'I', 'F', '8', '9', 'a', (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h, (uint8_t)(h >> 8), 0, 0, 0};
    return b;
}

Bytes webp_header(const char *chunk, const Bytes &body) {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)chunk[i]);
    for (int i = 0; i < 4; i++)
        b.push_back(0);
    for (uint8_t x : body)
        b.push_back(x);
    return b;
}

Bytes webp_lossless(uint32_t w, uint32_t h) {
    const uint32_t bits = (w - 1) | (h - 1) << 14;
    return webp_header("VP8L",
                       {0x2F, (uint8_t)bits, (uint8_t)(bits >> 8), (uint8_t)(bits >> 16), (uint8_t)(bits >> 24)});
}

Bytes webp_extended(uint32_t w, uint32_t h) {
    --w;
    --h;
    return webp_header("VP8X", {0x10, 0, 0, 0, (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)(w >> 16), (uint8_t)h,
                                (uint8_t)(h >> 8), (uint8_t)(h >> 16)});
}

Bytes webp_lossy(uint32_t w, uint32_t h) {
    return webp_header("VP8 ",
                       {0, 0, 0, 0x9D, 0x01, 0x2A, (uint8_t)w, (uint8_t)(w >> 8), (uint8_t)h, (uint8_t)(h >> 8)});
}

using testsupport::progressive_jpeg;

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

class ImageProbeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(guitest::start_allegro());
        ASSERT_TRUE(al_init_image_addon());
        ASSERT_EQ(image_codecs_register(), 1);
    }

    /* A w x h memory bitmap, red on the left half, blue on the right,
     * encoded by ext through Allegro. */
    static Bytes encode(int w, int h, const char *ext) {
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *b = al_create_bitmap(w, h);
        EXPECT_NE(b, nullptr);
        if (!b) return {};
        al_set_target_bitmap(b);
        al_clear_to_color(al_map_rgb(255, 0, 0));
        ALLEGRO_LOCKED_REGION *lr = al_lock_bitmap(b, ALLEGRO_PIXEL_FORMAT_ABGR_8888_LE, ALLEGRO_LOCK_READWRITE);
        for (int y = 0; y < h; y++)
            for (int x = w / 2; x < w; x++) {
                uint8_t *p = (uint8_t *)lr->data + y * lr->pitch + x * 4;
                p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
            }
        al_unlock_bitmap(b);
        std::vector<uint8_t> buf((size_t)w * h * 4 + 65536);
        ALLEGRO_FILE *f = al_open_memfile(buf.data(), (int64_t)buf.size(), "w");
        const bool ok = al_save_bitmap_f(f, ext, b);
        const int64_t n = al_ftell(f);
        al_fclose(f);
        al_set_target_bitmap(nullptr);
        al_destroy_bitmap(b);
        EXPECT_TRUE(ok) << ext;
        buf.resize(ok && n > 0 ? (size_t)n : 0);
        return buf;
    }

    /* A GIF of two frames on a 4 x 3 screen: the first opaque green with
     * its top-left pixel transparent, the second all white. */
    Bytes two_frame_gif() {
        const std::string path = dir_.file("two.gif");
        int err = 0;
        GifFileType *gif = EGifOpenFileName(path.c_str(), false, &err);
        EXPECT_NE(gif, nullptr);
        if (!gif) return {};
        GifColorType colours[4] = {{0, 0, 0}, {0, 200, 0}, {255, 255, 255}, {9, 9, 9}};
        ColorMapObject *map = GifMakeMapObject(4, colours);
        EGifSetGifVersion(gif, true);
        EGifPutScreenDesc(gif, 4, 3, 2, 0, map);
        GraphicsControlBlock gcb = {0, false, 0, 0};
        gcb.TransparentColor = 0;
        GifByteType ext[4];
        const size_t n = EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, (int)n, ext);
        EGifPutImageDesc(gif, 0, 0, 4, 3, false, nullptr);
        for (int y = 0; y < 3; y++) {
            GifPixelType row[4] = {1, 1, 1, 1};
            if (y == 0) row[0] = 0;
            EGifPutLine(gif, row, 4);
        }
        EGifPutImageDesc(gif, 0, 0, 4, 3, false, nullptr);
        for (int y = 0; y < 3; y++) {
            GifPixelType row[4] = {2, 2, 2, 2};
            EGifPutLine(gif, row, 4);
        }
        EGifCloseFile(gif, &err);
        GifFreeMapObject(map);
        const std::string bytes = testsupport::read_file(path);
        return Bytes(bytes.begin(), bytes.end());
    }

    testsupport::TempDir dir_;
};

TEST_F(ImageProbeTest, HeadersGiveFormatAndSizeOrARefusal) {
    const struct {
        const char *what;
        Bytes bytes;
        int rc;
        int format;
        uint32_t w, h;
    } cases[] = {
        {"png", png_header(640, 480), IMAGE_OK, IMAGE_FORMAT_PNG, 640, 480},
        {"png at the pixel limit", png_header(16384, 3051), IMAGE_OK, IMAGE_FORMAT_PNG, 16384, 3051},
        {"png 20000 x 20000", png_header(20000, 20000), IMAGE_ERR_TOO_LARGE, IMAGE_FORMAT_PNG, 20000, 20000},
        {"png one side over", png_header(16385, 1), IMAGE_ERR_TOO_LARGE, IMAGE_FORMAT_PNG, 16385, 1},
        {"png over 50 megapixels", png_header(8000, 6251), IMAGE_ERR_TOO_LARGE, IMAGE_FORMAT_PNG, 8000, 6251},
        {"png 4G x 4G", png_header(0xFFFFFFFFu, 0xFFFFFFFFu), IMAGE_ERR_TOO_LARGE, IMAGE_FORMAT_PNG, 0xFFFFFFFFu,
         0xFFFFFFFFu},
        {"png zero width", png_header(0, 5), IMAGE_ERR_HEADER, 0, 0, 0},
        {"png cut", cut(png_header(5, 5), 23), IMAGE_ERR_HEADER, 0, 0, 0},
        {"jpeg", jpeg_header(1000, 500), IMAGE_OK, IMAGE_FORMAT_JPEG, 1000, 500},
        {"jpeg progressive", jpeg_header(7, 9, 0xC2), IMAGE_OK, IMAGE_FORMAT_JPEG, 7, 9},
        {"jpeg 65535 wide", jpeg_header(65535, 2), IMAGE_ERR_TOO_LARGE, IMAGE_FORMAT_JPEG, 65535, 2},
        {"jpeg height 0 (DNL)", jpeg_header(10, 0), IMAGE_ERR_HEADER, 0, 0, 0},
        {"jpeg scan before frame", {0xFF, 0xD8, 0xFF, 0xDA, 0, 2}, IMAGE_ERR_HEADER, 0, 0, 0},
        {"jpeg segment past the end", {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xF0, 1, 2}, IMAGE_ERR_HEADER, 0, 0, 0},
        {"jpeg segment length 1", {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF}, IMAGE_ERR_HEADER, 0, 0, 0},
        {"jpeg signature only", {0xFF, 0xD8, 0xFF}, IMAGE_ERR_HEADER, 0, 0, 0},
        {"gif", gif_header(320, 200), IMAGE_OK, IMAGE_FORMAT_GIF, 320, 200},
        {"gif 65535 x 1000", gif_header(65535, 1000), IMAGE_ERR_TOO_LARGE, IMAGE_FORMAT_GIF, 65535, 1000},
        {"webp lossy", webp_lossy(300, 200), IMAGE_OK, IMAGE_FORMAT_WEBP, 300, 200},
        {"webp lossless", webp_lossless(16384, 16), IMAGE_OK, IMAGE_FORMAT_WEBP, 16384, 16},
        {"webp extended", webp_extended(20000, 20000), IMAGE_ERR_TOO_LARGE, IMAGE_FORMAT_WEBP, 20000, 20000},
        {"webp unknown chunk", webp_header("ALPH", {1, 2, 3}), IMAGE_ERR_HEADER, 0, 0, 0},
        {"text", text("hello, world"), IMAGE_ERR_FORMAT, 0, 0, 0},
        {"empty", {}, IMAGE_ERR_FORMAT, 0, 0, 0},
    };
    for (const auto &c : cases) {
        image_info info;
        EXPECT_EQ(image_probe(c.bytes.data(), c.bytes.size(), &info), c.rc) << c.what;
        EXPECT_EQ(info.format, c.format) << c.what;
        EXPECT_EQ(info.width, c.w) << c.what;
        EXPECT_EQ(info.height, c.h) << c.what;
    }
    image_info info;
    EXPECT_EQ(image_probe(nullptr, 0, &info), IMAGE_ERR_FORMAT);
    EXPECT_EQ(image_probe(png_header(1, 1).data(), 24, nullptr), IMAGE_ERR_ARG);
    EXPECT_STREQ(image_probe_text(IMAGE_ERR_TOO_LARGE), "image too large");
    EXPECT_STREQ(image_probe_text(12345), "unknown image error");
}

TEST_F(ImageProbeTest, ContentSniffing) {
    const struct {
        Bytes head;
        int format;
    } cases[] = {
        {{0x89, 'P', 'N', 'G'}, IMAGE_FORMAT_PNG},
        {{0xFF, 0xD8, 0xFF}, IMAGE_FORMAT_JPEG},
        {text("GIF87a"), IMAGE_FORMAT_GIF},
        {text("RIFF\1\2\3\4WEBP"), IMAGE_FORMAT_WEBP},
        {text("RIFF\1\2\3\4WAVE"), IMAGE_FORMAT_NONE},
        {{0x89, 'P', 'N'}, IMAGE_FORMAT_NONE},
        {{0xFF, 0xD8}, IMAGE_FORMAT_NONE},
        {text("%PDF-1.7"), IMAGE_FORMAT_NONE},
    };
    for (const auto &c : cases)
        EXPECT_EQ(image_sniff(c.head.data(), c.head.size()), c.format);
    EXPECT_EQ(image_sniff(nullptr, 12), IMAGE_FORMAT_NONE);
    EXPECT_STREQ(image_format_ext(IMAGE_FORMAT_WEBP), ".webp");
    EXPECT_EQ(image_format_ext(IMAGE_FORMAT_NONE), nullptr);
}

TEST_F(ImageProbeTest, EncodedImagesProbeAndDecodeByContent) {
    for (const char *ext : {".png", ".jpg", ".webp"}) {
        const Bytes bytes = encode(37, 21, ext);
        ASSERT_FALSE(bytes.empty()) << ext;
        image_info info;
        ASSERT_EQ(image_probe(bytes.data(), bytes.size(), &info), IMAGE_OK) << ext;
        EXPECT_EQ(info.width, 37u) << ext;
        EXPECT_EQ(info.height, 21u) << ext;
        int err = 1;
        ALLEGRO_BITMAP *b = image_load_memory(bytes.data(), bytes.size(), 1, &err);
        ASSERT_NE(b, nullptr) << ext;
        EXPECT_EQ(err, IMAGE_OK);
        EXPECT_EQ(al_get_bitmap_width(b), 37);
        EXPECT_TRUE(al_get_bitmap_flags(b) & ALLEGRO_MEMORY_BITMAP);
        const guitest::Rgba left = guitest::pixel(b, 2, 10), right = guitest::pixel(b, 34, 10);
        EXPECT_GT(left.r, 200) << ext;
        EXPECT_GT(right.b, 200) << ext;
        al_destroy_bitmap(b);
    }
    /* A name says PNG, the bytes are JPEG: read by what the bytes are. */
    const Bytes jpeg = encode(12, 8, ".jpg");
    const std::string path = dir_.file("x.png");
    ASSERT_TRUE(testsupport::write_file(path, std::string(jpeg.begin(), jpeg.end())));
    int err = 1;
    ALLEGRO_BITMAP *b = image_load_file(path.c_str(), 1 << 20, 1, &err);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(al_get_bitmap_width(b), 12);
    al_destroy_bitmap(b);
    /* Over the caller's size cap, missing, or not an image. */
    EXPECT_EQ(image_load_file(path.c_str(), jpeg.size() - 1, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_READ);
    EXPECT_EQ(image_load_file(dir_.file("none").c_str(), 1 << 20, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_READ);
    ASSERT_TRUE(testsupport::write_file(path, "not an image at all"));
    EXPECT_EQ(image_load_file(path.c_str(), 1 << 20, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_FORMAT);
    EXPECT_EQ(image_load_file(nullptr, 1, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_ARG);
}

TEST_F(ImageProbeTest, HugeOrDamagedImagesAreRefusedBeforeDecoding) {
    /* A real PNG whose header claims 20000 x 20000: refused by the probe,
     * the decoder never asked for 1.6 GB. */
    Bytes png = encode(4, 4, ".png");
    ASSERT_GE(png.size(), 24u);
    const Bytes big = png_header(20000, 20000);
    std::copy(big.begin() + 16, big.begin() + 24, png.begin() + 16);
    int err = 0;
    EXPECT_EQ(image_load_memory(png.data(), png.size(), 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_TOO_LARGE);
    /* A header that promises another size than the data holds. */
    png = encode(4, 4, ".png");
    png[19] = 5; /* width 5, the rest says otherwise: the CRC fails */
    EXPECT_EQ(image_load_memory(png.data(), png.size(), 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_DECODE);
    /* A WebP whose header passes and whose data is cut: refused, and
     * (under the leak check) nothing of it stays behind. */
    const Bytes webp = encode(300, 200, ".webp");
    ASSERT_GT(webp.size(), 40u);
    EXPECT_EQ(image_load_memory(webp.data(), webp.size() - 12, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_DECODE);
    /* A JPEG cut anywhere after its frame header, down to a frame header
     * cut inside its components: refused, never read past its end. Each
     * cut is a copy of exactly that many bytes, so that the sanitizer sees
     * a read past it. */
    const Bytes jpeg = encode(30, 30, ".jpg");
    for (size_t cut = 12; cut < jpeg.size() - 2; cut++) {
        const Bytes part(jpeg.begin(), jpeg.begin() + (ptrdiff_t)cut);
        image_info info;
        if (image_probe(part.data(), part.size(), &info) != IMAGE_OK) continue;
        EXPECT_EQ(image_load_memory(part.data(), part.size(), 1, &err), nullptr) << cut;
        EXPECT_EQ(err, IMAGE_ERR_DECODE) << cut;
    }
    const Bytes frame_cut_short = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x05, 0x00, 0x07, 0x03};
    EXPECT_EQ(image_load_memory(frame_cut_short.data(), frame_cut_short.size(), 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_DECODE);
    EXPECT_EQ(image_load_memory(nullptr, 10, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_ARG);
}

/* A progressive JPEG decodes up to the scan limit; one scan more is
 * refused, as a few bytes a scan would otherwise keep the decoder walking
 * a picture within the size limits for minutes. */
TEST_F(ImageProbeTest, ProgressiveJpegScansAreLimited) {
    const struct {
        int scans;
        bool decodes;
    } cases[] = {{1, true}, {10, true}, {IMAGE_JPEG_SCANS_MAX, true}, {IMAGE_JPEG_SCANS_MAX + 1, false}, {5000, false}};
    for (const auto &c : cases) {
        const Bytes jpeg = progressive_jpeg(24, 16, c.scans);
        image_info info;
        ASSERT_EQ(image_probe(jpeg.data(), jpeg.size(), &info), IMAGE_OK) << c.scans;
        int err = 0;
        ALLEGRO_BITMAP *b = image_load_memory(jpeg.data(), jpeg.size(), 1, &err);
        EXPECT_EQ(b != nullptr, c.decodes) << c.scans;
        if (b) {
            EXPECT_EQ(al_get_bitmap_width(b), 24) << c.scans;
            EXPECT_EQ(al_get_bitmap_height(b), 16) << c.scans;
            al_destroy_bitmap(b);
        } else {
            EXPECT_EQ(err, IMAGE_ERR_DECODE) << c.scans;
        }
    }
}

TEST_F(ImageProbeTest, GifFirstFrameWithTransparency) {
    const Bytes gif = two_frame_gif();
    ASSERT_FALSE(gif.empty());
    image_info info;
    ASSERT_EQ(image_probe(gif.data(), gif.size(), &info), IMAGE_OK);
    EXPECT_EQ(info.format, IMAGE_FORMAT_GIF);
    int err = 1;
    ALLEGRO_BITMAP *b = image_load_memory(gif.data(), gif.size(), 1, &err);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(al_get_bitmap_width(b), 4);
    EXPECT_EQ(al_get_bitmap_height(b), 3);
    const guitest::Rgba clear = guitest::pixel(b, 0, 0), green = guitest::pixel(b, 3, 2);
    EXPECT_EQ(clear.a, 0);
    EXPECT_EQ(green.g, 200);
    EXPECT_EQ(green.r, 0);
    EXPECT_EQ(green.a, 255);
    al_destroy_bitmap(b);
    /* Allegro's own loader finds the reader by name and by content. */
    const std::string path = dir_.file("two.gif");
    b = al_load_bitmap(path.c_str());
    ASSERT_NE(b, nullptr);
    al_destroy_bitmap(b);
    EXPECT_STREQ(al_identify_bitmap(path.c_str()), ".gif");
    /* Cut inside the first frame: no bitmap. */
    EXPECT_EQ(image_load_memory(gif.data(), gif.size() / 2 + 10, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_DECODE);
    /* A screen within the limits whose frame is far over them. */
    Bytes wide = gif_header(10, 10);
    wide[10] = 0x80; /* a global map of two colours */
    for (int i = 0; i < 6; i++)
        wide.push_back(0);
    for (uint8_t x : {0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x02})
        wide.push_back(x);
    EXPECT_EQ(image_load_memory(wide.data(), wide.size(), 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_DECODE);
}

TEST_F(ImageProbeTest, FifoIsRefusedAtOnce) {
    /* Nobody ever writes to it: a load that opened it for reading would
     * wait for good. */
    const std::string fifo = dir_.file("pipe.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int err = 0;
    EXPECT_EQ(image_load_file(fifo.c_str(), 1 << 20, 1, &err), nullptr);
    EXPECT_EQ(err, IMAGE_ERR_READ);
}

TEST_F(ImageProbeTest, ShrinkKeepsTheAspectAndNeverEnlarges) {
    const struct {
        int w, h, max, want_w, want_h;
    } cases[] = {
        {1000, 500, 256, 256, 128}, {100, 80, 256, 100, 80},        {500, 1000, 256, 128, 256},
        {3000, 1, 256, 256, 1},     {4000, 3000, 2048, 2048, 1536},
    };
    for (const auto &c : cases) {
        al_set_new_bitmap_flags(ALLEGRO_MEMORY_BITMAP);
        ALLEGRO_BITMAP *src = al_create_bitmap(c.w, c.h);
        ASSERT_NE(src, nullptr);
        ALLEGRO_BITMAP *out = image_shrink(src, c.max, 1);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(al_get_bitmap_width(out), c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(al_get_bitmap_height(out), c.want_h) << c.w << "x" << c.h;
        al_destroy_bitmap(out);
        al_destroy_bitmap(src);
    }
    EXPECT_EQ(image_shrink(nullptr, 256, 1), nullptr);
}

}  // namespace

namespace {

/* A w x h PNG written by libpng: red on the left half, blue on the right,
 * with an alpha of a (RGBA) and interlaced or not. */
Bytes png_rgba(uint32_t w, uint32_t h, uint8_t a, bool interlaced) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            Bytes *o = (Bytes *)png_get_io_ptr(p);
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    Bytes row((size_t)w * 4);
    for (uint32_t x = 0; x < w; x++) {
        const bool left = x < w / 2;
        row[x * 4] = left ? 255 : 0, row[x * 4 + 1] = 0, row[x * 4 + 2] = left ? 0 : 255, row[x * 4 + 3] = a;
    }
    for (int pass = 0; pass < passes; pass++)
        for (uint32_t y = 0; y < h; y++)
            png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

/* A w x h GIF written by giflib, red on the left half, blue on the right
 * (Allegro writes no GIF). */
Bytes gif_halves(int w, int h) {
    Bytes out;
    int err = 0;
    GifFileType *gif = EGifOpen(
        &out,
        [](GifFileType *g, const GifByteType *data, int n) {
            Bytes *o = (Bytes *)g->UserData;
            o->insert(o->end(), data, data + n);
            return n;
        },
        &err);
    if (!gif) return {};
    GifColorType colours[2] = {{255, 0, 0}, {0, 0, 255}};
    ColorMapObject *map = GifMakeMapObject(2, colours);
    EGifPutScreenDesc(gif, w, h, 1, 0, map);
    EGifPutImageDesc(gif, 0, 0, w, h, false, nullptr);
    std::vector<GifPixelType> row((size_t)w);
    for (int x = 0; x < w; x++)
        row[(size_t)x] = x < w / 2 ? 0 : 1;
    for (int y = 0; y < h; y++)
        EGifPutLine(gif, row.data(), w);
    EGifCloseFile(gif, &err);
    GifFreeMapObject(map);
    return out;
}

/* The pixel (x, y) of decoded pixels as 0xRRGGBBAA. */
uint32_t pixel_at(const image_pixels &p, uint32_t x, uint32_t y) {
    const uint8_t *q = p.rgba + ((size_t)y * p.width + x) * 4;
    return (uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3];
}

bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int s = 0; s < 32; s += 8)
        if (std::abs((int)((a >> s) & 255) - (int)((b >> s) & 255)) > tolerance) return false;
    return true;
}

}  // namespace

/* Every format is decoded straight to the size it is shown at: the longer
 * side at most the one asked for, the aspect kept, never enlarged, with
 * its colours (premultiplied where it is not opaque). */
TEST_F(ImageProbeTest, PeerPicturesDecodeScaledToTheirShownSize) {
    const struct {
        const char *what;
        Bytes bytes;
        int max_side;
        uint32_t w, h;
        uint32_t left, right; /* 0xRRGGBBAA */
        int tolerance;
    } cases[] = {
        {"png", encode(1000, 500, ".png"), 256, 256, 128, 0xFF0000FF, 0x0000FFFF, 0},
        {"png, odd sizes", encode(999, 333, ".png"), 100, 100, 33, 0xFF0000FF, 0x0000FFFF, 0},
        {"png, half transparent", png_rgba(600, 300, 128, false), 300, 300, 150, 0x80000080, 0x00008080, 1},
        {"png, interlaced", png_rgba(640, 480, 255, true), 320, 320, 240, 0xFF0000FF, 0x0000FFFF, 0},
        {"jpeg at an eighth", encode(4096, 2048, ".jpg"), 512, 512, 256, 0xFF0000FF, 0x0000FFFF, 12},
        {"jpeg between eighths", encode(1000, 600, ".jpg"), 300, 300, 180, 0xFF0000FF, 0x0000FFFF, 12},
        {"jpeg smaller than asked", encode(80, 40, ".jpg"), 512, 80, 40, 0xFF0000FF, 0x0000FFFF, 12},
        {"webp", encode(800, 400, ".webp"), 200, 200, 100, 0xFF0000FF, 0x0000FFFF, 12},
        {"gif", gif_halves(400, 200), 100, 100, 50, 0xFF0000FF, 0x0000FFFF, 0},
    };
    for (const auto &c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        image_pixels p;
        ASSERT_EQ(image_decode_scaled(c.bytes.data(), c.bytes.size(), c.max_side, nullptr, nullptr, &p), IMAGE_OK)
            << c.what;
        EXPECT_EQ(p.width, c.w) << c.what;
        EXPECT_EQ(p.height, c.h) << c.what;
        EXPECT_TRUE(near(pixel_at(p, 2, p.height / 2), c.left, c.tolerance))
            << c.what << std::hex << " " << pixel_at(p, 2, p.height / 2);
        EXPECT_TRUE(near(pixel_at(p, p.width - 3, p.height / 2), c.right, c.tolerance))
            << c.what << std::hex << " " << pixel_at(p, p.width - 3, p.height / 2);
        image_pixels_free(&p);
        EXPECT_EQ(p.rgba, nullptr);
    }
    uint32_t w = 0, h = 0;
    image_fit_size(1000, 1, 256, &w, &h);
    EXPECT_EQ(w, 256u);
    EXPECT_EQ(h, 1u) << "a side is never rounded to nothing";
    image_pixels p;
    const Bytes png = encode(4, 4, ".png");
    EXPECT_EQ(image_decode_scaled(png.data(), png.size(), 0, nullptr, nullptr, &p), IMAGE_ERR_ARG);
    EXPECT_EQ(image_decode_scaled(nullptr, 4, 16, nullptr, nullptr, &p), IMAGE_ERR_ARG);
}

/* A hostile picture is refused by its budget: more pixels, more scans,
 * more of the decoder's memory or more time than the budget gives, or a
 * stop asked for while it decodes; so is a picture cut short or damaged.
 * Nothing of a refused one is left behind (the leak check sees it). */
TEST_F(ImageProbeTest, PeerPicturesKeepToTheirBudget) {
    const image_budget peer = image_peer_budget;
    image_budget few_pixels = peer, small_memory = peer, no_time = peer;
    few_pixels.pixels = 24 * 16 - 1;
    small_memory.memory = 4u << 20;
    no_time.millis = 1;
    /* Each scan walks every block of the picture again: at 4000 x 4000 and
     * 30 scans that is far more than a millisecond on any machine. */
    const Bytes slow = progressive_jpeg(4000, 4000, IMAGE_PEER_SCANS_MAX - 2);
    const Bytes png = encode(600, 400, ".png"), webp = encode(600, 400, ".webp"), gif = gif_halves(600, 400);
    std::atomic<int> stop{1};
    const struct {
        const char *what;
        Bytes bytes;
        const image_budget *budget;
        const std::atomic<int> *cancel;
        int rc;
    } cases[] = {
        {"a peer's scans", progressive_jpeg(24, 16, IMAGE_PEER_SCANS_MAX), &peer, nullptr, IMAGE_OK},
        {"one scan over", progressive_jpeg(24, 16, IMAGE_PEER_SCANS_MAX + 1), &peer, nullptr, IMAGE_ERR_BUDGET},
        {"one pixel over", progressive_jpeg(24, 16, 1), &few_pixels, nullptr, IMAGE_ERR_TOO_LARGE},
        /* A progressive JPEG keeps every coefficient: 2048 x 2048 of one
         * component is 8 MiB of them. */
        {"coefficients within the memory", progressive_jpeg(2048, 2048, 2), &peer, nullptr, IMAGE_OK},
        {"coefficients over the memory", progressive_jpeg(2048, 2048, 2), &small_memory, nullptr, IMAGE_ERR_BUDGET},
        {"an interlaced PNG over the memory", png_rgba(1200, 1000, 255, true), &small_memory, nullptr,
         IMAGE_ERR_BUDGET},
        {"a GIF's canvas over the memory", gif_halves(1000, 1000), &small_memory, nullptr, IMAGE_ERR_BUDGET},
        {"a plain PNG row by row", png_rgba(1200, 1000, 255, false), &small_memory, nullptr, IMAGE_OK},
        {"over the time", slow, &no_time, nullptr, IMAGE_ERR_BUDGET},
        {"a JPEG stopped", slow, &peer, &stop, IMAGE_ERR_CANCELLED},
        {"a PNG stopped", png, &peer, &stop, IMAGE_ERR_CANCELLED},
        {"a WebP stopped", webp, &peer, &stop, IMAGE_ERR_CANCELLED},
        {"a GIF stopped", gif, &peer, &stop, IMAGE_ERR_CANCELLED},
        {"a PNG cut short", cut(png, png.size() - 40), &peer, nullptr, IMAGE_ERR_DECODE},
        {"a WebP cut short", cut(webp, webp.size() - 12), &peer, nullptr, IMAGE_ERR_DECODE},
        {"a JPEG cut short", cut(encode(300, 200, ".jpg"), 400), &peer, nullptr, IMAGE_ERR_DECODE},
        {"no picture", text("these bytes are no picture"), &peer, nullptr, IMAGE_ERR_FORMAT},
    };
    for (const auto &c : cases) {
        image_pixels p;
        EXPECT_EQ(image_decode_scaled(c.bytes.data(), c.bytes.size(), 512, c.budget, c.cancel, &p), c.rc) << c.what;
        EXPECT_EQ(p.rgba == nullptr, c.rc != IMAGE_OK) << c.what;
        image_pixels_free(&p);
    }
    EXPECT_STREQ(image_probe_text(IMAGE_ERR_BUDGET), "over the decoding budget");
}
