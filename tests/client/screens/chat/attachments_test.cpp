/* Attachments and images: the name and MIME rules of a sent file, the
 * avatar PNG, which downloads may be opened; and against the protocol test
 * server, the window (A) with a headless peer (B): files refused or sent
 * (up to 64 MiB, read and sealed off the frame loop), saves and opens of
 * downloads through a recording stand-in for xdg-open, the names a peer
 * gives its files saved without removing earlier files or hiding their
 * type, a request queued behind an inline image, failures waiting 30 s,
 * the viewer's cache, and each transfer's end going to the request it
 * answers. */
#include "attachments.h"

#include <allegro5/allegro_image.h>
#include <allegro5/allegro_memfile.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "chat_view.h"
#include "content_codec.h"
#include "home_screen.h"
#include "image_probe.h"
#include "msg_files.h"
#include "screen_table.h"
#include "signin_support.h"
#include "theme.h"
#include "wire_frames.h"
#include "wire_tags.h"

namespace screenstest {
namespace {

constexpr char kPassword[] = "correct horse";

TEST(AttachmentRules, NamesAndTypesOfSentFiles) {
    const std::string long_name = std::string(300, 'n') + ".txt";
    const struct {
        std::string path;
        std::string name;
        const char *mime;
    } cases[] = {
        {"content://media/external%2Fimages%2Fpic%20one.png", "pic one.png", "image/png"},
        {"content://x/..", "attachment", "application/octet-stream"},
        {"content://x/%2e", "attachment", "application/octet-stream"},
        {"content://com.app:doc%2fa%41%zz%4.pdf", "aA%zz%4.pdf", "application/pdf"},
        {"content://x/a%00b.png", "a", "application/octet-stream"},
        {"C:\\Users\\me\\Pictures\\cat.png", "cat.png", "image/png"},
        {"/home/me/photo.JPG", "photo.JPG", "image/jpeg"},
        {"/home/me/photo.Jpeg", "photo.Jpeg", "image/jpeg"},
        {"/tmp/archive.tar.gz", "archive.tar.gz", "application/octet-stream"},
        {"/tmp/README", "README", "application/octet-stream"},
        {"/tmp/dir/", "attachment", "application/octet-stream"},
        {"clip.M4V", "clip.M4V", "video/mp4"},
        {"a.webm", "a.webm", "video/webm"},
        {"a.mov", "a.mov", "video/quicktime"},
        {"a.3gp", "a.3gp", "video/3gpp"},
        {"a.mkv", "a.mkv", "video/x-matroska"},
        {"a.mp3", "a.mp3", "audio/mpeg"},
        {"notes.txt", "notes.txt", "text/plain"},
        {"anim.gif", "anim.gif", "image/gif"},
        {"x.webp", "x.webp", "image/webp"},
        {"/d/" + long_name, std::string(255, 'n'), "application/octet-stream"},
    };
    for (const auto &c : cases) {
        char name[ATTACHMENT_NAME_MAX + 1];
        attachment_name_from_path(c.path.c_str(), name);
        EXPECT_EQ(std::string(name), c.name) << c.path;
        EXPECT_STREQ(attachment_mime_for_name(name), c.mime) << c.path;
    }
    /* A cut never splits a character. */
    std::string euros;
    while (euros.size() < 300)
        euros += "\xE2\x82\xAC";
    char name[ATTACHMENT_NAME_MAX + 1];
    attachment_name_from_path(("/x/" + euros).c_str(), name);
    EXPECT_EQ(strlen(name), 255u);
    attachment_name_from_path(("/x/a" + euros).c_str(), name);
    EXPECT_EQ(strlen(name), 253u);
    attachment_name_from_path(nullptr, name);
    EXPECT_STREQ(name, "attachment");

    const struct {
        const char *mime;
        const char *ext;
    } exts[] = {{"image/png", ".png"},  {"image/jpeg", ".jpg"},     {"image/gif", ".gif"},   {"image/webp", ".webp"},
                {"image/PNG", nullptr}, {"image/svg+xml", nullptr}, {"text/plain", nullptr}, {nullptr, nullptr}};
    for (const auto &e : exts) {
        const char *got = mime_image_ext(e.mime);
        if (e.ext)
            EXPECT_STREQ(got, e.ext) << e.mime;
        else
            EXPECT_EQ(got, nullptr) << (e.mime ? e.mime : "NULL");
    }
}

class AvatarPng : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(guitest::start_allegro());
        ASSERT_TRUE(al_init_image_addon());
    }
    testsupport::TempDir dir_;
};

TEST_F(AvatarPng, ShrinksToTheAvatarSideAndReadsByContent) {
    const struct {
        int w, h;
        const char *ext, *file;
        uint32_t want_w, want_h;
    } cases[] = {
        {1000, 500, ".png", "wide.png", 256, 128},
        {100, 80, ".png", "small.png", 100, 80},
        {300, 600, ".jpg", "x.png", 128, 256}, /* JPEG bytes under a PNG name */
        {64, 64, ".webp", "noext", 64, 64},
    };
    for (const auto &c : cases) {
        const std::string path = dir_.file(c.file);
        ASSERT_TRUE(testsupport::write_file(path, encode_image(c.w, c.h, c.ext)));
        uint8_t *png = nullptr;
        size_t len = 0;
        uint32_t w = 0, h = 0;
        ASSERT_EQ(image_to_avatar_png(path.c_str(), &png, &len, &w, &h), 0) << c.file;
        EXPECT_EQ(w, c.want_w) << c.file;
        EXPECT_EQ(h, c.want_h) << c.file;
        image_info info;
        ASSERT_EQ(image_probe(png, len, &info), IMAGE_OK);
        EXPECT_EQ(info.format, IMAGE_FORMAT_PNG);
        EXPECT_EQ(info.width, c.want_w);
        EXPECT_LE(len, (size_t)AVATAR_PNG_MAX);
        free(png);
    }
    /* Refused: a 20000 x 20000 header, text, a FIFO (at once), no file. */
    std::string huge = encode_image(4, 4, ".png");
    const unsigned char side[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
    huge.replace(16, 8, (const char *)side, 8);
    ASSERT_TRUE(testsupport::write_file(dir_.file("huge.png"), huge));
    ASSERT_TRUE(testsupport::write_file(dir_.file("text.png"), "hello"));
    ASSERT_EQ(mkfifo(dir_.file("pipe.png").c_str(), 0600), 0);
    for (const char *bad : {"huge.png", "text.png", "pipe.png", "missing.png"}) {
        uint8_t *png = (uint8_t *)1;
        size_t len = 1;
        uint32_t w = 0, h = 0;
        EXPECT_EQ(image_to_avatar_png(dir_.file(bad).c_str(), &png, &len, &w, &h), -1) << bad;
        EXPECT_EQ(png, nullptr) << bad;
    }
}

TEST_F(AvatarPng, OnlyRegularFilesInTheFolderWhoseNameMatchesTheTypeOpen) {
    const std::string dir = dir_.file("downloads");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(testsupport::write_file(dir + "/x.pdf", "%PDF"));
    ASSERT_TRUE(testsupport::write_file(dir + "/x.desktop", "[Desktop Entry]"));
    ASSERT_TRUE(testsupport::write_file(dir + "/blob.bin", "?"));
    ASSERT_TRUE(testsupport::write_file(dir_.file("outside.pdf"), "%PDF"));
    ASSERT_EQ(symlink((dir_.path() + "/outside.pdf").c_str(), (dir + "/link.pdf").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/sub.pdf").c_str(), 0700), 0);
    const struct {
        std::string path;
        const char *mime;
        int want;
    } cases[] = {
        {dir + "/x.pdf", "application/pdf", 1},
        {dir + "/x.desktop", "video/mp4", 0},
        {dir + "/blob.bin", "application/octet-stream", 0},
        {dir + "/x.pdf", "image/png", 0},
        {dir + "/link.pdf", "application/pdf", 0},
        {dir + "/sub.pdf", "application/pdf", 0},
        {dir + "/../outside.pdf", "application/pdf", 0},
        {dir + "/missing.pdf", "application/pdf", 0},
    };
    for (const auto &c : cases) {
        char resolved[4096];
        EXPECT_EQ(download_openable(dir.c_str(), c.path.c_str(), c.mime, resolved, sizeof resolved), c.want) << c.path;
        if (c.want) {
            char real[4096];
            ASSERT_NE(realpath(dir.c_str(), real), nullptr);
            EXPECT_EQ(std::string(resolved), std::string(real) + "/x.pdf");
        }
    }
}

class AttachmentsTest : public SigninTest {
protected:
    void TearDown() override {
        attachments_release(&app_);
        setenv("PATH", old_path_.c_str(), 1);
        SigninTest::TearDown();
    }

    /* A signs up, B exists, A opens a direct chat with B and B knows it. */
    void chat_with_b() {
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        start_on_server();
        submit("usera", kPassword, true);
        ASSERT_TRUE(pump_to_screen(SCREEN_ROSTER));
        make_account("userb");
        b_ = others_.back();
        q_gui_textarea_set_text(app_.gui, roster_of(&app_)->roster_name_field, "userb");
        roster_new_chat(&app_);
        ASSERT_TRUE(pump_to_screen(SCREEN_CHAT));
        app_.open_conv.to(conv_);
        ASSERT_TRUE(pump_until([&] {
            return kestrune_client_conv_kind(b_, conv_) >= 0 && kestrune_client_conv_can_send(b_, conv_) == 1 &&
                   kestrune_client_conv_member_count(app_.client, conv_) == 2;
        }));
        /* The chat fetches the pictures it shows and the header's avatar:
         * here every transfer is started by the test itself. */
        app_.screen = SCREEN_SETTINGS;
    }

    /* B sends a file; A's decoded descriptor of it once it arrived. */
    media_desc b_sends(const std::string &name, const char *mime, const std::string &bytes) {
        media_desc found;
        memset(&found, 0, sizeof found);
        EXPECT_TRUE(pump_until([&] {
            int busy = 0, done = 0;
            kestrune_client_transfer_status(b_, &busy, &done, nullptr);
            return !busy || done;
        }));
        EXPECT_EQ(
            kestrune_client_send_attachment(b_, conv_, (const uint8_t *)bytes.data(), bytes.size(), name.c_str(), mime),
            0);
        EXPECT_TRUE(pump_until([&] { return find_file(app_.client, name, &found); }, 30000)) << name;
        return found;
    }

    bool find_file(kestrune_client *c, const std::string &name, media_desc *out, ms_msg_view *view = nullptr) {
        const uint32_t n = kestrune_client_message_count(c, conv_);
        for (uint32_t i = 0; i < n; i++) {
            ms_msg_view m;
            if (kestrune_client_message_at(c, conv_, i, &m) != 0 || m.type != CONTENT_FILE) continue;
            media_desc d;
            if (content_decode_file((const uint8_t *)m.text, m.text_len, &d) != 0) continue;
            if (name == d.file_name) {
                *out = d;
                if (view) *view = m;
                return true;
            }
        }
        return false;
    }

    bool pump_to_status(const std::string &text, int timeout_ms = 30000) {
        return pump_until([&] { return text == app_.status_text; }, timeout_ms);
    }

    void install_opener() {
        log_ = bin_.file("calls");
        ASSERT_TRUE(install_recording_opener(bin_.path(), log_));
    }
    bool key_is(const media_key &k, uint64_t msg_id) { return k.msg_id == msg_id && k.conv.is(conv_); }
    std::string calls() { return testsupport::file_exists(log_) ? testsupport::read_file(log_) : ""; }

    kestrune_client *b_ = nullptr;
    uint8_t conv_[16] = {};
    std::string old_path_, log_;
    testsupport::TempDir bin_, files_;
};

TEST_F(AttachmentsTest, FilesRefusedAtOnceOrSentWithThumbnail) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const uint32_t before = kestrune_client_message_count(b_, conv_);
    const std::string empty = files_.file("empty.txt"), over = files_.file("over.bin");
    ASSERT_TRUE(testsupport::write_file(empty, ""));
    {
        const int fd = open(over.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)ATTACHMENT_SIZE_MAX + 1), 0);
        close(fd);
    }
    const std::string fifo = files_.file("pipe.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char *want;
    } refused[] = {
        {empty, "Empty, unreadable, or over the 64 MiB limit."},
        {over, "Empty, unreadable, or over the 64 MiB limit."},
        {fifo, "Cannot open that file."},
        {files_.path(), "Cannot open that file."},
        {files_.file("missing.pdf"), "Cannot open that file."},
    };
    /* Nobody writes to the FIFO: a send that opened it would wait for good. */
    for (const auto &r : refused) {
        attachment_send_file(&app_, r.path.c_str());
        EXPECT_STREQ(app_.status_text, r.want) << r.path;
        EXPECT_EQ(app_.status_kind, STATUS_ERROR);
        EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
        EXPECT_EQ(attachments_of(&app_)->media_job, nullptr);
        /* The error stays a while, then goes as the notices do: nothing
         * else would replace it after later sends that went well. */
        app_frame(&app_);
        EXPECT_STREQ(app_.status_text, r.want) << r.path;
        q_gui_clock_pin(kTestNow + STATUS_NOTICE_SECONDS + 1);
        app_frame(&app_);
        EXPECT_STREQ(app_.status_text, "") << r.path;
        q_gui_clock_pin(kTestNow);
    }

    /* An image under a name in capitals: image/jpeg with a 256 x 128
     * thumbnail. */
    const std::string photo = files_.file("photo.JPG");
    ASSERT_TRUE(testsupport::write_file(photo, encode_image(1000, 500, ".jpg")));
    attachment_send_file(&app_, photo.c_str());
    EXPECT_STREQ(app_.status_text, "Sending file…");
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_SEND);
    /* Every other poster waits for the slot meanwhile. */
    media_desc other;
    memset(&other, 0, sizeof other);
    snprintf(other.file_name, sizeof other.file_name, "x.pdf");
    other.ref.plaintext_size = 10;
    other.ref.chunk_count = 1;
    attachment_save(&app_, &other);
    EXPECT_STREQ(app_.status_text, "A transfer is already in progress.");
    EXPECT_EQ(avatar_get(&app_, conv_), nullptr);
    EXPECT_NE(attachments_of(&app_)->transfer_for, MEDIA_FOR_AVATAR);
    attachment_send_file(&app_, photo.c_str());
    EXPECT_STREQ(app_.status_text, "A transfer is already in progress.");
    ASSERT_TRUE(pump_to_status("Attachment sent."));
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    /* A notice: it goes a few seconds later, as the other notices do. */
    q_gui_clock_pin(kTestNow + STATUS_NOTICE_SECONDS + 1);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "");
    /* A file the server never held: the download fails, and says so only
     * for a while. */
    attachment_save(&app_, &other);
    ASSERT_TRUE(pump_to_status("Download failed."));
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    expect_notice_fades("Download failed.");
    media_desc got;
    ASSERT_TRUE(pump_until([&] { return find_file(b_, "photo.JPG", &got); }, 30000));
    EXPECT_STREQ(got.mime_type, "image/jpeg");
    EXPECT_EQ(got.has_thumbnail, 1);
    EXPECT_EQ(got.thumbnail_width, 256u);
    EXPECT_EQ(got.thumbnail_height, 128u);
    EXPECT_GT(kestrune_client_message_count(b_, conv_), before);
}

/* A file whose upload fails stays in the chat as a "Not sent" bubble at
 * the list's end; its Retry (a click) sends it, once, and the bubble goes.
 * Ctrl+R retries the newest such upload from the keyboard. */
TEST_F(AttachmentsTest, AFailedUploadShowsANotSentBubbleWhoseRetrySendsIt) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    app_.screen = SCREEN_CHAT;
    /* the server turns every upload down at its begin (a size of 0) */
    srv_.set_reply(WIRE_FRAME_UPLOAD_BEGIN, WIRE_FRAME_DOWNLOAD_READY,
                   ts::Writer().u64(WIRE_TAG_TOTAL_SIZE, 0).bytes());
    for (const char *name : {"report.pdf", "notes.txt"}) {
        const std::string path = files_.file(name);
        ASSERT_TRUE(testsupport::write_file(path, std::string(5000, 'r')));
        attachment_send_file(&app_, path.c_str());
        ASSERT_TRUE(pump_to_status("Could not send the file.")) << app_.status_text;
        ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->transfer_for == MEDIA_FOR_NONE; }));
    }
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->failed_upload_count == 2; }));
    EXPECT_STREQ(chat_of(&app_)->failed_uploads[0].name, "report.pdf");
    EXPECT_EQ(chat_of(&app_)->failed_uploads[0].size, 5000u);
    app_frame(&app_);
    const hitrects &drawn = chat_of(&app_)->overlay_rects;
    ASSERT_GE(drawn.count, 2) << "no bubble drawn";
    srv_.set_reply(WIRE_FRAME_UPLOAD_BEGIN, 0, ts::Bytes());
    /* the older bubble is drawn above the newer: its Retry at its right */
    const hitrect older = drawn.rects[1];
    click_at(older.x + older.w - 24 * app_.ui_scale, older.y + older.h / 2);
    EXPECT_STREQ(app_.status_text, "Sending the file again…");
    ASSERT_TRUE(pump_to_status("Attachment sent."));
    media_desc got;
    ASSERT_TRUE(pump_until([&] { return find_file(b_, "report.pdf", &got); }, 30000));
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->failed_upload_count == 1; }));
    EXPECT_STREQ(chat_of(&app_)->failed_uploads[0].name, "notes.txt");
    key(ALLEGRO_KEY_R, 'r' & 0x1f, ALLEGRO_KEYMOD_CTRL);
    ASSERT_TRUE(pump_to_status("Attachment sent."));
    ASSERT_TRUE(pump_until([&] { return find_file(b_, "notes.txt", &got); }, 30000));
    ASSERT_TRUE(pump_until([&] { return chat_of(&app_)->failed_upload_count == 0; }));
    size_t reports = 0;
    for (uint32_t i = 0, n = kestrune_client_message_count(b_, conv_); i < n; i++) {
        ms_msg_view m;
        if (kestrune_client_message_at(b_, conv_, i, &m) == 0 && m.type == CONTENT_FILE &&
            content_decode_file((const uint8_t *)m.text, m.text_len, &got) == 0)
            reports += std::string(got.file_name) == "report.pdf";
    }
    EXPECT_EQ(reports, 1u) << "sent once";
}

TEST_F(AttachmentsTest, SixtyFourMebibytesReachThePeerWhileFramesGoOn) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const std::string big = files_.file("big.bin");
    std::string bytes(ATTACHMENT_SIZE_MAX, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4096)
        bytes[i] = (char)(i >> 12);
    ASSERT_TRUE(testsupport::write_file(big, bytes));
    bytes.clear();
    bytes.shrink_to_fit();
    attachment_send_file(&app_, big.c_str());
    EXPECT_STREQ(app_.status_text, "Sending file…");
    /* The frame loop goes on while the file is read and sealed. */
    double longest = 0;
    ASSERT_TRUE(pump_until(
        [&] {
            const auto t0 = std::chrono::steady_clock::now();
            app_frame(&app_);
            longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            return std::string(app_.status_text) == "Attachment sent.";
        },
        240000));
    RecordProperty("longest_frame_ms", (int)(longest * 1000));
    media_desc got;
    ASSERT_TRUE(pump_until([&] { return find_file(b_, "big.bin", &got); }, 60000));
    EXPECT_EQ(got.ref.plaintext_size, ATTACHMENT_SIZE_MAX);
    EXPECT_STREQ(got.mime_type, "application/octet-stream");
}

/* A saved file opens from the copy it has: Open after Save hands "x.pdf"
 * itself to the opener, and again on the next Open, with no "x (1).pdf";
 * Save keeps both copies and Open then opens the newer; a copy removed
 * from the folder is fetched again. */
TEST_F(AttachmentsTest, OpenOpensTheSavedCopyAndSaveKeepsBoth) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    install_opener();
    const media_desc pdf = b_sends("x.pdf", "application/pdf", "%PDF-1.4 not really");
    const media_desc desktop = b_sends("x.desktop", "video/mp4", "[Desktop Entry]\nExec=sh -c id\n");

    attachment_save(&app_, &pdf);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_DOWNLOAD);
    const std::string dir = app_.data_dir + std::string("/downloads");
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/x.pdf"));
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char real[4096];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    const std::string x = std::string(real) + "/x.pdf", x1 = std::string(real) + "/x (1).pdf";

    for (int i = 0; i < 2; i++) {
        status_set(&app_, STATUS_INFO, "");
        attachment_open(&app_, &pdf);
        EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE) << "nothing is fetched again";
        ASSERT_TRUE(pump_to_status("Opened with the system app."));
        EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    }
    EXPECT_EQ(calls(), "1|" + x + "\n1|" + x + "\n");
    EXPECT_FALSE(testsupport::file_exists(dir + "/x (1).pdf"));

    attachment_save(&app_, &pdf);
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/x (1).pdf"));
    EXPECT_EQ(testsupport::read_file(dir + "/x.pdf"), "%PDF-1.4 not really");
    status_set(&app_, STATUS_INFO, "");
    attachment_open(&app_, &pdf);
    ASSERT_TRUE(pump_to_status("Opened with the system app."));
    ASSERT_EQ(unlink((dir + "/x (1).pdf").c_str()), 0);
    attachment_open(&app_, &pdf);
    EXPECT_STREQ(app_.status_text, "Opening…");
    ASSERT_TRUE(pump_to_status("Opened with the system app."));
    EXPECT_EQ(calls(), "1|" + x + "\n1|" + x + "\n1|" + x1 + "\n1|" + x1 + "\n");
    EXPECT_EQ(testsupport::read_file(dir + "/x (1).pdf"), "%PDF-1.4 not really");

    /* Declared as a video, named as a launcher: saved, never opened. */
    attachment_open(&app_, &desktop);
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/x.desktop"));
    for (int i = 0; i < 20; i++)
        app_frame(&app_);
    EXPECT_EQ(calls(), "1|" + x + "\n1|" + x + "\n1|" + x1 + "\n1|" + x1 + "\n");

    /* No program for the file: the message says where it is. */
    ASSERT_TRUE(install_recording_opener(bin_.path(), log_, 3));
    attachment_open(&app_, &pdf);
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/x (1).pdf, but no app is set to open it."));
    EXPECT_EQ(app_.status_kind, STATUS_WARNING);
    /* Said over the chat, it ends by itself (it stayed for minutes). */
    q_gui_clock_pin(app_clock() + STATUS_NOTICE_SECONDS + 1);
    app_frame(&app_);
    app_frame(&app_);
    EXPECT_STREQ(app_.status_text, "");
}

/* What a peer names its files can neither remove a file saved before nor
 * hide what the saved name says: "X.tmp" stays when "X" is saved after it,
 * a name of 255 bytes is saved (and saved again beside itself), and
 * direction and zero-width marks are gone from the name on disk. */
TEST_F(AttachmentsTest, PeerNamesNeitherRemoveEarlierFilesNorHideTheirType) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const std::string dir = app_.data_dir + std::string("/downloads");
    const media_desc tmp = b_sends("X.tmp", "application/octet-stream", "saved first");
    const media_desc x = b_sends("X", "application/octet-stream", "saved second");
    attachment_save(&app_, &tmp);
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/X.tmp"));
    attachment_save(&app_, &x);
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/X"));
    EXPECT_EQ(testsupport::read_file(dir + "/X.tmp"), "saved first");
    EXPECT_EQ(testsupport::read_file(dir + "/X"), "saved second");

    const media_desc longest = b_sends(std::string(251, 'n') + ".pdf", "application/pdf", "%PDF long");
    const std::string kept = dir + "/" + std::string(246, 'n');
    for (const std::string &want : {kept + ".pdf", kept + " (1).pdf"}) {
        app_.status_text[0] = 0;
        attachment_save(&app_, &longest);
        ASSERT_TRUE(pump_until([&] { return strncmp(app_.status_text, "Saved to ", 9) == 0; }, 30000))
            << app_.status_text;
        EXPECT_EQ(testsupport::read_file(want), "%PDF long") << want;
    }

    const media_desc hidden = b_sends("invoice\u202E\u200Bfdp.exe", "application/octet-stream", "MZ");
    attachment_save(&app_, &hidden);
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/invoicefdp.exe"));
    EXPECT_EQ(testsupport::read_file(dir + "/invoicefdp.exe"), "MZ");
}

TEST_F(AttachmentsTest, RequestsWaitBehindAnInlineImageAndFailuresWait30s) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const media_desc pic = b_sends("pic.png", "image/png", encode_image(40, 30, ".png"));
    const media_desc bad = b_sends("bad.png", "image/png", "no picture in here");
    const media_desc pdf = b_sends("x.pdf", "application/pdf", "%PDF");
    const uint64_t pic_id = 101, bad_id = 102;

    /* Over 8 MiB: never fetched inline. */
    media_desc huge = pic;
    huge.ref.plaintext_size = KC_FETCH_INLINE_MAX + 1ull;
    image_inline_fetch(&app_, &huge, conv_, pic_id);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);

    /* A's requests are not read for now, so the download waits: a save
     * waits behind it, a second is refused. */
    srv_.stop_reading(ts::Target::user_name("usera"));
    image_inline_fetch(&app_, &pic, conv_, pic_id);
    ASSERT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    EXPECT_EQ(attachments_of(&app_)->image_fetch_inline, 1);
    attachment_save(&app_, &pdf);
    EXPECT_STREQ(app_.status_text, "Downloading…");
    EXPECT_EQ(attachments_of(&app_)->queued_kind, QUEUED_SAVE);
    attachment_save(&app_, &pdf);
    EXPECT_STREQ(app_.status_text, "A transfer is already in progress.");
    EXPECT_EQ(app_.status_kind, STATUS_ERROR);
    for (int i = 0; i < 10; i++)
        app_frame(&app_);
    EXPECT_EQ(image_cache_find(&app_, conv_, pic_id), nullptr);
    srv_.stop_reading(ts::Target::user_name("usera"), false);
    ASSERT_TRUE(pump_until([&] { return image_cache_find(&app_, conv_, pic_id) != nullptr; }));
    EXPECT_EQ(image_cache_flag(&app_, conv_, pic_id), 1);
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, pic_id)), 40);
    const std::string dir = app_.data_dir + std::string("/downloads");
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/x.pdf"));
    EXPECT_EQ(attachments_of(&app_)->queued_kind, QUEUED_NONE);

    /* The full image for the viewer, then nothing more once cached. */
    image_view_load(&app_, &pic, conv_, pic_id);
    EXPECT_STREQ(app_.status_text, "Loading image…");
    ASSERT_TRUE(pump_until([&] { return image_cache_flag(&app_, conv_, pic_id) == 0; }));
    EXPECT_STREQ(app_.status_text, "");
    image_view_load(&app_, &pic, conv_, pic_id);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    media_desc svg = pic;
    snprintf(svg.mime_type, sizeof svg.mime_type, "image/svg+xml");
    image_view_load(&app_, &svg, conv_, 999);
    EXPECT_STREQ(app_.status_text, "Unsupported image format.");

    /* Bytes that are no image: remembered as failed for 30 s once their
     * decode (off the frame loop) gave up. */
    image_inline_fetch(&app_, &bad, conv_, bad_id);
    ASSERT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    ASSERT_TRUE(pump_until([&] {
        return attachments_of(&app_)->transfer_for == MEDIA_FOR_NONE && image_failed_recently(&app_, conv_, bad_id);
    }));
    EXPECT_EQ(image_cache_find(&app_, conv_, bad_id), nullptr);
    image_inline_fetch(&app_, &bad, conv_, bad_id);
    EXPECT_NE(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    q_gui_clock_pin(kTestNow + 29.9);
    EXPECT_EQ(image_failed_recently(&app_, conv_, bad_id), 1);
    q_gui_clock_pin(kTestNow + 30.0);
    EXPECT_EQ(image_failed_recently(&app_, conv_, bad_id), 0);
    image_inline_fetch(&app_, &bad, conv_, bad_id);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->transfer_for == MEDIA_FOR_NONE; }));
}

TEST_F(AttachmentsTest, AvatarsUploadAndPeerAvatarsArriveInTheCache) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    /* A picked file that is no picture, and no path at all. */
    const std::string text = files_.file("notes.png");
    ASSERT_TRUE(testsupport::write_file(text, "not a picture"));
    set_avatar_cb(&app_, text.c_str());
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_AVATAR_UPLOAD);
    EXPECT_STREQ(attachments_of(&app_)->avatar_upload_status, "Uploading avatar…");
    ASSERT_TRUE(pump_until([&] { return !avatar_upload_running(&app_); }));
    EXPECT_STREQ(attachments_of(&app_)->avatar_upload_status, "Could not read that image");
    EXPECT_NE(log().find("set_avatar_cb"), std::string::npos);
    EXPECT_NE(log().find("avatar: could not read the picked image (decode failed)"), std::string::npos);
    set_group_avatar_cb(&app_, nullptr);
    EXPECT_STREQ(attachments_of(&app_)->avatar_upload_status, "Could not read that image");
    EXPECT_NE(log().find("avatar: could not read the picked image (unresolved URI)"), std::string::npos);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);

    const std::string photo = files_.file("me.jpg");
    ASSERT_TRUE(testsupport::write_file(photo, encode_image(800, 600, ".jpg")));
    set_avatar_cb(&app_, photo.c_str());
    ASSERT_TRUE(pump_until([&] { return !avatar_upload_running(&app_); }, 30000));
    EXPECT_STREQ(attachments_of(&app_)->avatar_upload_status, "Avatar updated");
    /* The group screen's status line takes the group photo's answers
     * only, once each; its button keeps its label. */
    char seen[AVATAR_STATUS_SIZE] = "";
    status_set(&app_, STATUS_INFO, nullptr);
    avatar_status_take(&app_, 1, seen, sizeof seen); /* the last upload was the own avatar */
    EXPECT_STREQ(app_.status_text, "");
    set_group_avatar_cb(&app_, photo.c_str());
    EXPECT_STREQ(attachments_of(&app_)->avatar_upload_status, "Uploading group photo…");
    avatar_status_take(&app_, 1, seen, sizeof seen);
    EXPECT_STREQ(app_.status_text, "Uploading group photo…");
    EXPECT_EQ(memcmp(attachments_of(&app_)->avatar_upload_conv.b, conv_, 16), 0);
    ASSERT_TRUE(pump_until([&] { return !avatar_upload_running(&app_); }, 30000));
    EXPECT_STREQ(attachments_of(&app_)->avatar_upload_status, "Group photo updated");
    avatar_status_take(&app_, 1, seen, sizeof seen);
    EXPECT_STREQ(app_.status_text, "Group photo updated");
    EXPECT_EQ(app_.status_kind, STATUS_SUCCESS);
    status_set(&app_, STATUS_INFO, nullptr);
    avatar_status_take(&app_, 1, seen, sizeof seen); /* once: not again every frame */
    EXPECT_STREQ(app_.status_text, "");
    app_.open_conv.b[0] ^= 1; /* another conversation's screen */
    avatar_status_take(&app_, 1, seen, sizeof seen);
    EXPECT_STREQ(app_.status_text, "");
    app_.open_conv.b[0] ^= 1;

    /* The conversation's picture (now its group photo) comes through
     * avatar_get: none at first, then the cached bitmap. */
    ASSERT_TRUE(pump_until([&] {
        media_desc d;
        const int has = kestrune_client_get_group_avatar_desc(app_.client, conv_, &d);
        return has == 1;
    }));
    EXPECT_EQ(avatar_get(&app_, conv_), nullptr);
    ALLEGRO_BITMAP *avatar = nullptr;
    ASSERT_TRUE(pump_until([&] { return (avatar = avatar_get(&app_, conv_)) != nullptr; }));
    EXPECT_EQ(al_get_bitmap_width(avatar), 256);
    EXPECT_EQ(al_get_bitmap_height(avatar), 192);
    EXPECT_NE(attachments_of(&app_)->transfer_for, MEDIA_FOR_AVATAR);
}

TEST_F(AttachmentsTest, ChooserClosedWithEscapeCallsNothing) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    setenv("GSETTINGS_BACKEND", "memory", 1);
    static int calls = 0;
    calls = 0;
    file_dialog_open(&app_, "Attach a file", [](app_ctx *, const char *) { calls++; });
    ASSERT_EQ(attachments_of(&app_)->chooser_running, 1);
    file_dialog_open(&app_, "Attach a file", [](app_ctx *, const char *) { calls += 100; });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (attachments_of(&app_)->chooser_running && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (system("xdotool key Escape >/dev/null 2>&1") != 0) break;
        app_frame(&app_);
    }
    EXPECT_EQ(attachments_of(&app_)->chooser_running, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(attachments_of(&app_)->chooser_dialog, nullptr);
}

TEST_F(AttachmentsTest, ViewerShowsTheImageSavesAndDeletesAfterConfirming) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const media_desc pic = b_sends("pic.png", "image/png", encode_image(400, 300, ".png"));
    ms_msg_view m;
    media_desc found;
    ASSERT_TRUE(find_file(app_.client, "pic.png", &found, &m));
    gallery_open(&app_, &pic, conv_, m.sender.b, m.sender_device, m.msg_id);
    EXPECT_EQ(app_.screen, SCREEN_GALLERY);
    EXPECT_EQ(attachments_of(&app_)->viewer_open, 1);
    EXPECT_STREQ(app_.status_text, "Loading image…");
    ASSERT_TRUE(pump_until([&] { return image_cache_find(&app_, conv_, m.msg_id) != nullptr; }));
    EXPECT_EQ(image_cache_flag(&app_, conv_, m.msg_id), 0);
    app_frame(&app_);
    ALLEGRO_BITMAP *shot = capture();
    ASSERT_NE(shot, nullptr);
    expect_screen_golden(shot, "gallery_viewer");
    al_destroy_bitmap(shot);

    /* The header's title reads in every theme: some pixel of it stands
     * out from the ground at its corner by the contrast text needs. */
    const unsigned theme_before = theme_get();
    for (unsigned t = 0; t < THEME_COUNT; t++) {
        theme_set(t);
        app_frame(&app_);
        ALLEGRO_BITMAP *seen = capture();
        ASSERT_NE(seen, nullptr);
        const ui_frame_metrics fm = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
        ui_header_action actions[GALLERY_ACTIONS];
        const int count = gallery_header_actions(&app_, actions);
        ui_header_layout l;
        ui_header_compute(&fm, 1, "pic.png", actions, count, &l);
        auto rgb = [&](int x, int y) {
            const unsigned p = rgb_at(seen, x, y);
            return theme_rgb{(uint8_t)(p >> 16), (uint8_t)(p >> 8), (uint8_t)p};
        };
        const theme_rgb ground = rgb((int)l.title.x, (int)l.title.y);
        double best = 1;
        for (int y = (int)l.title.y; y < (int)(l.title.y + l.title.h); y++)
            for (int x = (int)l.title.x; x < (int)(l.title.x + l.title.w); x++)
                best = std::max(best, color_contrast_ratio(rgb(x, y), ground));
        al_destroy_bitmap(seen);
        EXPECT_GE(best, 4.5) << theme_name(t);
    }
    theme_set(theme_before);

    /* Opened again with its full image cached: nothing is fetched. */
    gallery_close_cb(-1, &app_);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(attachments_of(&app_)->viewer_open, 0);
    status_set(&app_, STATUS_INFO, "");
    gallery_open(&app_, &pic, conv_, m.sender.b, m.sender_device, m.msg_id);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
    EXPECT_STREQ(app_.status_text, "");

    /* "Save" through the pointer; "Delete" asks first. The header's
     * actions, right to left: "Save", "Delete" (or "Confirm?"). */
    enum { kSave = GALLERY_SAVE, kDelete = GALLERY_DELETE };
    auto press = [&](int action) {
        ui_header_action actions[GALLERY_ACTIONS];
        const int count = gallery_header_actions(&app_, actions);
        ASSERT_GT(count, action);
        const ui_frame_metrics fm = ui_frame_metrics_of(&app_.fonts, (float)app_.display_w, (float)app_.display_h);
        ui_header_layout l;
        ui_header_compute(&fm, 1, attachments_of(&app_)->viewer_desc.file_name, actions, count, &l);
        const ui_rect r = l.actions[action];
        const float cx = r.x + r.w / 2, cy = r.y + r.h / 2;
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_AXES, cx, cy, 0, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_DOWN, cx, cy, 1, app_.display));
        send(guitest::mouse_event(ALLEGRO_EVENT_MOUSE_BUTTON_UP, cx, cy, 1, app_.display));
        app_frame(&app_);
    };
    press(kSave);
    const std::string dir = app_.data_dir + std::string("/downloads");
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/pic.png"));
    ASSERT_EQ(kestrune_client_can_modify_message(app_.client, conv_, m.sender.b), 1);
    press(kDelete);
    EXPECT_EQ(attachments_of(&app_)->viewer_delete_armed, 1);
    /* "Save" in between disarms it: the next "Delete" asks again. */
    press(kSave);
    EXPECT_EQ(attachments_of(&app_)->viewer_delete_armed, 0);
    ASSERT_TRUE(pump_to_status("Saved to " + dir + "/pic (1).png"));
    press(kDelete);
    EXPECT_EQ(attachments_of(&app_)->viewer_delete_armed, 1);
    EXPECT_EQ(app_.screen, SCREEN_GALLERY);
    app_back(&app_); /* Back empties the viewer, the arming stays */
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(attachments_of(&app_)->viewer_open, 0);
    EXPECT_EQ(attachments_of(&app_)->viewer_delete_armed, 1);
    gallery_open(&app_, &pic, conv_, m.sender.b, m.sender_device, m.msg_id);
    EXPECT_EQ(attachments_of(&app_)->viewer_delete_armed, 0);
    press(kDelete);
    press(kDelete);
    EXPECT_EQ(app_.screen, SCREEN_CHAT);
    EXPECT_EQ(attachments_of(&app_)->viewer_open, 0);
    media_desc gone;
    ASSERT_TRUE(pump_until([&] { return !find_file(b_, "pic.png", &gone); }));
}

TEST_F(AttachmentsTest, AFinishedFetchKeepsTheSlotUntilItsAnswerIsTaken) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const media_desc pic = b_sends("pic.png", "image/png", encode_image(40, 30, ".png"));
    const media_desc other = b_sends("other.png", "image/png", encode_image(20, 10, ".png"));
    image_inline_fetch(&app_, &pic, conv_, 1);
    ASSERT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    /* The engine is done, no frame has taken its answer yet: nobody else
     * of the area posts (one transfer in flight at a time). */
    ASSERT_TRUE(srv_.wait_for(
        [&] {
            int done = 0;
            kestrune_client_transfer_status(app_.client, nullptr, &done, nullptr);
            return done == 1;
        },
        15000));
    image_inline_fetch(&app_, &other, conv_, 2);
    EXPECT_EQ(avatar_get(&app_, conv_), nullptr);
    EXPECT_NE(attachments_of(&app_)->transfer_for, MEDIA_FOR_AVATAR);
    EXPECT_TRUE(key_is(attachments_of(&app_)->image_fetch_key, 1));
    ASSERT_TRUE(pump_until([&] { return image_cache_find(&app_, conv_, 1) != nullptr; }));
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, 1)), 40);
    image_inline_fetch(&app_, &other, conv_, 2);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    ASSERT_TRUE(pump_until([&] { return image_cache_find(&app_, conv_, 2) != nullptr; }));
}

/* A transfer's end is the one whose request it answers, taken by the
 * media's hook while another screen shows (the fixture's settings). The
 * end of an upload posted on the client directly waits in the queue while
 * the area's own fetch is posted after it: it does not end that fetch (as
 * a failed one). An upload posted by a sealing thread that ended before
 * any frame reaped the thread is still its own: its line and its status
 * come in the next frame. */
TEST_F(AttachmentsTest, TransferEndsGoToTheRequestTheyAnswer) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const media_desc pic = b_sends("pic.png", "image/png", encode_image(40, 30, ".png"));
    auto engine_done = [&] {
        int busy = 0, done = 0;
        kestrune_client_transfer_status(app_.client, &busy, &done, nullptr);
        return !busy && done;
    };
    const std::string group = encode_image(64, 64, ".png");
    ASSERT_EQ(kestrune_client_upload_group_avatar(app_.client, conv_, (const uint8_t *)group.data(), group.size(),
                                                  "group.png"),
              0);
    ASSERT_TRUE(srv_.wait_for(engine_done, 15000));
    image_inline_fetch(&app_, &pic, conv_, 7);
    ASSERT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_IMAGE);
    ASSERT_TRUE(pump_until([&] { return image_cache_find(&app_, conv_, 7) != nullptr; }));
    EXPECT_EQ(image_failed_recently(&app_, conv_, 7), 0);
    EXPECT_EQ(al_get_bitmap_width(image_cache_find(&app_, conv_, 7)), 40);

    const std::string photo = files_.file("late.png");
    ASSERT_TRUE(testsupport::write_file(photo, encode_image(300, 200, ".png")));
    const struct {
        const char *what;
        std::function<void()> start;
        std::function<bool()> landed;
        std::function<std::string()> said;
        const char *want;
    } cases[] = {
        {"a file", [&] { attachment_send_file(&app_, photo.c_str()); },
         [&] {
             media_desc d;
             return find_file(b_, "late.png", &d);
         },
         [&] { return std::string(app_.status_text); }, "Attachment sent."},
        {"the own avatar", [&] { set_avatar_cb(&app_, photo.c_str()); },
         [&] {
             media_desc d;
             return kestrune_client_get_own_avatar_desc(app_.client, &d) == 1;
         },
         [&] { return std::string(attachments_of(&app_)->avatar_upload_status); }, "Avatar updated"},
    };
    for (const auto &c : cases) {
        c.start();
        ASSERT_NE(attachments_of(&app_)->media_job, nullptr) << c.what;
        /* No frame runs until the upload has ended. The sealing thread
         * itself may end a moment after its upload has: the frames after
         * that reap it and report. */
        ASSERT_TRUE(srv_.wait_for([&] { return c.landed() && engine_done(); }, 30000)) << c.what;
        ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->media_job == nullptr; })) << c.what;
        EXPECT_EQ(c.said(), c.want) << c.what;
        EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE) << c.what;
        EXPECT_EQ(attachments_of(&app_)->media_job, nullptr) << c.what;
    }
}

TEST_F(AttachmentsTest, APictureThatDoesNotDecodeIsNotFetchedEveryFrame) {
    ASSERT_NO_FATAL_FAILURE(chat_with_b());
    const std::string junk = "these bytes are no picture";
    ASSERT_EQ(
        kestrune_client_upload_group_avatar(app_.client, conv_, (const uint8_t *)junk.data(), junk.size(), "group.png"),
        0);
    ASSERT_TRUE(pump_until([&] {
        int busy = 0, done = 0;
        kestrune_client_transfer_status(app_.client, &busy, &done, nullptr);
        media_desc d;
        return done && kestrune_client_get_group_avatar_desc(app_.client, conv_, &d) == 1;
    }));
    EXPECT_EQ(avatar_get(&app_, conv_), nullptr);
    EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_AVATAR);
    ASSERT_TRUE(pump_until([&] { return attachments_of(&app_)->transfer_for == MEDIA_FOR_NONE; }));
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(avatar_get(&app_, conv_), nullptr);
        EXPECT_EQ(attachments_of(&app_)->transfer_for, MEDIA_FOR_NONE);
        app_frame(&app_);
    }
}

}  // namespace
}  // namespace screenstest
