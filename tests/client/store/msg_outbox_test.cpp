/* The waiting texts kept in a real store directory: they come back in their
 * order, never lie in the file in the clear, a refused save leaves the last
 * file, and a file that is damaged or not whole is a clear error that keeps
 * its bytes aside instead of texts half read. */
#include "msg_outbox.h"

#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "msgstore_support.h"
#include "store_envelope.h"
#include "test_support.h"

using namespace msgtest;

namespace {

struct Text {
    uint8_t conv;
    uint64_t time;
    std::string text;
    bool operator==(const Text &o) const { return conv == o.conv && time == o.time && text == o.text; }
};

std::vector<ms_outbox_text> as_items(std::vector<Text> &texts) {
    std::vector<ms_outbox_text> items(texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        id_of(items[i].conv, texts[i].conv);
        items[i].time_ms = texts[i].time;
        items[i].text = texts[i].text.data();
    }
    return items;
}

/* What the store gives back; rc through *code. */
std::vector<Text> load(ms_store *s, int *code) {
    ms_outbox_text *items = nullptr;
    size_t n = 99;
    *code = ms_outbox_load(s, &items, &n);
    std::vector<Text> out;
    for (size_t i = 0; i < n; i++) {
        uint8_t conv = 0;
        for (uint8_t v = 0; v < 255; v++)
            if (memcmp(items[i].conv, id(v), 16) == 0) conv = v;
        out.push_back({conv, items[i].time_ms, items[i].text});
    }
    ms_outbox_free(items, n);
    return out;
}

int save(ms_store *s, std::vector<Text> texts) {
    std::vector<ms_outbox_text> items = as_items(texts);
    return ms_outbox_save(s, items.data(), items.size());
}

bool aside_copy_exists(const StoreDir &d) {
    for (const auto &e : std::filesystem::directory_iterator(d.path))
        if (e.path().filename().string().rfind("outbox.dat.bad-", 0) == 0) return true;
    return false;
}

TEST(MsgOutbox, TextsComeBackInTheirOrderAcrossAReopen) {
    const std::string longest(MS_OUTBOX_TEXT_MAX, 'x');
    struct Case {
        const char *name;
        std::vector<Text> texts;
    } cases[] = {
        {"one", {{3, 1700000000123ull, "while away"}}},
        {"two conversations interleaved",
         {{3, 10, "first"}, {4, 11, "in another chat"}, {3, 12, "third"}, {4, 13, "Grüße 🙂"}}},
        {"the longest text", {{5, 20, longest}, {5, 21, "after it"}}},
        {"none (the file goes)", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir d;
        ASSERT_NE(d.s, nullptr);
        ASSERT_EQ(save(d.s, {{9, 1, "an earlier close"}}), MS_OUTBOX_OK);
        ASSERT_EQ(save(d.s, k.texts), MS_OUTBOX_OK);
        EXPECT_EQ(testsupport::file_exists(d.file("outbox.dat")), !k.texts.empty());
        for (const Text &t : k.texts)
            EXPECT_EQ(testsupport::read_file(d.file("outbox.dat")).find(t.text), std::string::npos)
                << "a text lies in the file in the clear";
        d.reopen();
        int rc = 1;
        EXPECT_EQ(load(d.s, &rc), k.texts);
        EXPECT_EQ(rc, MS_OUTBOX_OK);
        /* the caller clears once it holds them: nothing comes back twice */
        EXPECT_EQ(ms_outbox_clear(d.s), MS_OUTBOX_OK);
        EXPECT_EQ(load(d.s, &rc), std::vector<Text>{});
        EXPECT_EQ(rc, MS_OUTBOX_OK);
    }
}

TEST(MsgOutbox, ARefusedSaveKeepsTheLastFile) {
    const std::vector<Text> kept = {{3, 7, "kept"}};
    std::vector<Text> too_many(MS_OUTBOX_MAX + 1, Text{3, 1, "t"});
    struct Case {
        const char *name;
        std::vector<Text> texts;
        bool null_text;
        int code;
    } cases[] = {
        {"a text too long", {{3, 1, std::string(MS_OUTBOX_TEXT_MAX + 1, 'y')}}, false, MS_OUTBOX_BAD_TEXT},
        {"an empty text", {{3, 1, "ok"}, {3, 2, ""}}, false, MS_OUTBOX_BAD_TEXT},
        {"a NULL text", {{3, 1, "ok"}}, true, MS_OUTBOX_BAD_TEXT},
        {"more than the queue holds", too_many, false, MS_OUTBOX_TOO_MANY},
    };
    for (Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir d;
        ASSERT_EQ(save(d.s, kept), MS_OUTBOX_OK);
        std::vector<ms_outbox_text> items = as_items(k.texts);
        if (k.null_text) items.back().text = nullptr;
        EXPECT_EQ(ms_outbox_save(d.s, items.data(), items.size()), k.code);
        int rc = 1;
        EXPECT_EQ(load(d.s, &rc), kept);
        EXPECT_EQ(rc, MS_OUTBOX_OK);
    }
    StoreDir d;
    ms_outbox_text *out = nullptr;
    size_t n = 0;
    EXPECT_EQ(ms_outbox_save(nullptr, nullptr, 0), MS_OUTBOX_BAD_ARGUMENT);
    EXPECT_EQ(ms_outbox_save(d.s, nullptr, 1), MS_OUTBOX_BAD_ARGUMENT);
    EXPECT_EQ(ms_outbox_load(nullptr, &out, &n), MS_OUTBOX_BAD_ARGUMENT);
    EXPECT_EQ(ms_outbox_load(d.s, nullptr, &n), MS_OUTBOX_BAD_ARGUMENT);
    EXPECT_EQ(ms_outbox_clear(nullptr), MS_OUTBOX_BAD_ARGUMENT);
    ms_outbox_free(nullptr, 3);
}

/* Plaintexts in the file's layout (version, count, then conversation, time
 * and length-prefixed bytes per text), sealed as the store seals them. */
struct Layout {
    std::string b;
    Layout &u8(unsigned v) { return b.push_back((char)v), *this; }
    Layout &u16(unsigned v) { return u8(v >> 8).u8(v & 255); }
    Layout &u64(uint64_t v) {
        for (int i = 7; i >= 0; i--)
            u8((unsigned)(v >> (8 * i)) & 255);
        return *this;
    }
    Layout &text(uint8_t conv, uint64_t time, const std::string &t) {
        b.append((const char *)id(conv), 16);
        return u64(time).u16((unsigned)t.size()), b.append(t), *this;
    }
};

TEST(MsgOutbox, AFileNotWholeIsKeptAsideAndNothingIsReturned) {
    const char aad[] = "kestrune outbox v1";
    struct Case {
        const char *name;
        std::string plain;
        bool flip; /* one bit of the sealed file changed */
    } cases[] = {
        {"a later version", Layout().u8(2).u16(1).text(3, 1, "hi").b, false},
        {"fewer texts than counted", Layout().u8(1).u16(2).text(3, 1, "hi").b, false},
        {"a text cut short", Layout().u8(1).u16(1).text(3, 1, "hello").b.substr(0, 3 + 16 + 8 + 2 + 3), false},
        {"bytes after the last text", Layout().u8(1).u16(1).text(3, 1, "hi").u8(0).b, false},
        {"an empty text", Layout().u8(1).u16(1).text(3, 1, "").b, false},
        {"a zero byte in a text", Layout().u8(1).u16(1).text(3, 1, std::string("a\0b", 3)).b, false},
        {"a count above the queue's", Layout().u8(1).u16(MS_OUTBOX_MAX + 1).b, false},
        {"no count", Layout().u8(1).b, false},
        {"a changed bit", Layout().u8(1).u16(1).text(3, 1, "hi").b, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir d;
        const std::string path = d.file("outbox.dat");
        ASSERT_EQ(ms_seal_file(d.s, path.c_str(), aad, strlen(aad), k.plain.data(), k.plain.size()), 0);
        if (k.flip) {
            std::string sealed = testsupport::read_file(path);
            sealed[20] ^= 1;
            ASSERT_TRUE(testsupport::write_file(path, sealed));
        }
        int rc = 1;
        EXPECT_EQ(load(d.s, &rc), std::vector<Text>{});
        EXPECT_EQ(rc, MS_OUTBOX_DAMAGED) << ms_outbox_error_text(rc);
        EXPECT_FALSE(testsupport::file_exists(path));
        EXPECT_TRUE(aside_copy_exists(d)) << "the bytes were not kept";
        /* the name is free for the next close */
        ASSERT_EQ(save(d.s, {{3, 5, "next"}}), MS_OUTBOX_OK);
        EXPECT_EQ(load(d.s, &rc), (std::vector<Text>{{3, 5, "next"}}));
    }
}

TEST(MsgOutbox, AStoreWithoutTheFileHasNoneAndAnUnreadableOneStays) {
    StoreDir d;
    int rc = 1;
    EXPECT_EQ(load(d.s, &rc), std::vector<Text>{});
    EXPECT_EQ(rc, MS_OUTBOX_OK);
    EXPECT_EQ(ms_outbox_clear(d.s), MS_OUTBOX_OK);

    /* something the store cannot read or remove in the file's place */
    const std::string path = d.file("outbox.dat");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    ASSERT_TRUE(testsupport::write_file(path + "/inside", "x"));
    EXPECT_EQ(load(d.s, &rc), std::vector<Text>{});
    EXPECT_EQ(rc, MS_OUTBOX_UNREADABLE);
    EXPECT_EQ(ms_outbox_clear(d.s), MS_OUTBOX_WRITE_FAILED);
    EXPECT_EQ(save(d.s, {{3, 1, "t"}}), MS_OUTBOX_WRITE_FAILED);
    EXPECT_TRUE(testsupport::file_exists(path + "/inside"));
    EXPECT_STRNE(ms_outbox_error_text(MS_OUTBOX_UNREADABLE), ms_outbox_error_text(MS_OUTBOX_DAMAGED));
}

}  // namespace
