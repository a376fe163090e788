/* The copy text of a stored message, by content type, and its cut on a
 * character boundary. */
#include "msg_copy_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "content_codec.h"

namespace {

// The view starts zeroed, so a field the tests leave alone reads as 0. The text is clipped to one
// byte less than the array, which keeps a zero byte after it, and text_len is the clipped length,
// not that of the argument.
ms_msg_view message(uint8_t type, const std::string &text) {
    ms_msg_view m;
    memset(&m, 0, sizeof m);
    m.type = type;
    const size_t n = std::min(text.size(), sizeof m.text - 1);
    memcpy(m.text, text.data(), n);
    m.text_len = n;
    return m;
}

// The encoder's return value becomes the length of the string, so zero bytes inside the encoded
// form are kept. Only the MIME type and the name are filled in; the rest of the description is
// zero.
std::string file_content(const char *name) {
    media_desc d;
    memset(&d, 0, sizeof d);
    snprintf(d.mime_type, sizeof d.mime_type, "application/pdf");
    snprintf(d.file_name, sizeof d.file_name, "%s", name);
    uint8_t out[1024];
    return std::string((const char *)out, content_encode_file(&d, out, sizeof out));
}

// The preview is static and so shared by all calls: it has to be cleared each time, or a longer
// earlier text would leave bytes behind. The returned string owns its own copy.
std::string link_content(const char *url) {
    static link_preview lp;
    memset(&lp, 0, sizeof lp);
    snprintf(lp.url, sizeof lp.url, "%s", url);
    snprintf(lp.title, sizeof lp.title, "A title");
    uint8_t out[4096];
    return std::string((const char *)out, content_encode_link(&lp, out, sizeof out));
}

TEST(MsgCopyText, ByContentType) {
    const std::string head(MSG_COPY_REPLY_HEAD, 'h');
    const struct {
        uint8_t type;
        std::string text;
        const char *want;
    } cases[] = {
        {CONTENT_TEXT, "hello **there**", "hello **there**"},
        {CONTENT_REPLY, head, ""},
        {CONTENT_REPLY, head + "abcde", "abcde"}, /* a 30-byte body: its last 5 bytes */
        {CONTENT_FILE, file_content("report.pdf"), "report.pdf"},
        {CONTENT_FILE, "\x04garbage", ""},
        {CONTENT_LINK, link_content("https://example.org/a"), "https://example.org/a"},
        {CONTENT_LINK, "\x0d", ""},
        {CONTENT_NOTICE, "A member joined.", ""},
        {CONTENT_DELETE, "x", ""},
        {CONTENT_VOICE, "x", ""},
        {CONTENT_STICKER, "grin", ""},
    };
    for (const auto &c : cases) {
        const ms_msg_view m = message(c.type, c.text);
        char out[256];
        // The return value has to agree with the text: nonzero exactly when something was written.
        // The buffer is read in both cases, so a refusal must still leave a terminated, empty
        // string.
        EXPECT_EQ(msg_preview_text(&m, out, sizeof out), c.want[0] != 0) << (int)c.type;
        EXPECT_STREQ(out, c.want) << (int)c.type;
    }
}

TEST(MsgCopyText, CutOnACharacterAndBadArguments) {
    /* "aé" is 3 bytes: a 3-byte buffer holds only "a". */
    const ms_msg_view m = message(CONTENT_TEXT, "a\xC3\xA9z");
    char out[8];
    memset(out, 'x', sizeof out);
    EXPECT_TRUE(msg_preview_text(&m, out, 3));
    EXPECT_STREQ(out, "a");
    // Four bytes hold 'a', the two bytes of the accented letter and the NUL; the 'z' is dropped.
    EXPECT_TRUE(msg_preview_text(&m, out, 4));
    EXPECT_STREQ(out, "a\xC3\xA9");
    // One byte has room for the NUL alone, which counts as a failure but still ends the buffer.
    EXPECT_FALSE(msg_preview_text(&m, out, 1));
    EXPECT_STREQ(out, "");
    EXPECT_FALSE(msg_preview_text(&m, nullptr, 8));
    out[0] = 'x';
    // With a size of 0 not even the terminator may be written, so the marker byte stays.
    EXPECT_FALSE(msg_preview_text(&m, out, 0));
    EXPECT_EQ(out[0], 'x');
    EXPECT_FALSE(msg_preview_text(nullptr, out, sizeof out));
    EXPECT_STREQ(out, "");
    /* A stored length beyond the buffer reads no further than the text. */
    ms_msg_view big = message(CONTENT_TEXT, std::string(MS_TEXT_MAX, 'q'));
    // The largest 64-bit value stands in for a damaged length. The result must stop at the
    // MS_TEXT_MAX bytes that were stored.
    big.text_len = ~0ull;
    std::string whole(MS_TEXT_MAX + 1, 0);
    EXPECT_TRUE(msg_preview_text(&big, whole.data(), whole.size()));
    EXPECT_EQ(strlen(whole.c_str()), (size_t)MS_TEXT_MAX);
}

}  // namespace
