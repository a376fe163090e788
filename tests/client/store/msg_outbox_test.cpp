/* The waiting texts kept in a real store directory: they come back in their
 * order, never lie in the file in the clear, a refused save leaves the last
 * file, and a file that is damaged or not whole is a clear error that keeps
 * its bytes aside instead of texts half read. The log of accepted texts
 * gives back, at the next open, exactly those not settled, in the order
 * accepted and under their ids, whatever a kill cut short. */
#include "msg_outbox.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fault_shim.h"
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
        items[i].conv = cid(texts[i].conv);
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
            if (items[i].conv == cid(v)) conv = v;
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

/* ---- the log of accepted texts ---- */

struct Sent {
    uint8_t conv;
    uint64_t id;
    std::string text;
    bool operator==(const Sent &o) const { return conv == o.conv && id == o.id && text == o.text; }
};

int add(ms_store *s, uint8_t conv, uint64_t message_id, const std::string &text) {
    ms_outbox_text t;
    memset(&t, 0, sizeof(t));
    t.conv = cid(conv);
    t.time_ms = 1000 + message_id;
    t.text = const_cast<char *>(text.c_str());
    t.id = message_id;
    return ms_sending_add(s, &t);
}

/* Opens the log (the store just opened): what it gives back. */
std::vector<Sent> waiting(ms_store *s, int *code) {
    ms_outbox_text *items = nullptr;
    size_t n = 0;
    *code = ms_sending_open(s, &items, &n);
    std::vector<Sent> out;
    for (size_t i = 0; i < n; i++) {
        uint8_t conv = 0;
        for (uint8_t v = 0; v < 255; v++)
            if (items[i].conv == cid(v)) conv = v;
        EXPECT_EQ(items[i].time_ms, 1000 + items[i].id);
        out.push_back({conv, items[i].id, items[i].text});
    }
    ms_outbox_free(items, n);
    EXPECT_EQ(ms_sending_count(s), out.size());
    return out;
}

TEST(MsgSending, TheTextsNotSettledComeBackInTheirOrderUnderTheirIds) {
    StoreDir d;
    int rc = 1;
    EXPECT_EQ(waiting(d.s, &rc), std::vector<Sent>{});
    ASSERT_EQ(rc, MS_OUTBOX_OK);
    ASSERT_EQ(add(d.s, 3, 7, "first"), MS_OUTBOX_OK);
    ASSERT_EQ(add(d.s, 4, 7, "same id, another chat"), MS_OUTBOX_OK);
    ASSERT_EQ(add(d.s, 3, 8, "Grüße 🙂"), MS_OUTBOX_OK);
    ASSERT_EQ(add(d.s, 3, 9, std::string(MS_OUTBOX_TEXT_MAX, 'x')), MS_OUTBOX_OK);
    EXPECT_EQ(ms_sending_done(d.s, cid(3), 8), 1);
    EXPECT_EQ(ms_sending_done(d.s, cid(3), 8), 0) << "settled once";
    EXPECT_EQ(ms_sending_done(d.s, cid(5), 7), 0);
    EXPECT_EQ(testsupport::read_file(d.file("sending.dat")).find("first"), std::string::npos)
        << "a text lies in the file in the clear";
    /* no close of the log: a kill leaves it as written */
    d.reopen();
    const std::vector<Sent> expected = {
        {3, 7, "first"}, {4, 7, "same id, another chat"}, {3, 9, std::string(MS_OUTBOX_TEXT_MAX, 'x')}};
    EXPECT_EQ(waiting(d.s, &rc), expected);
    EXPECT_EQ(rc, MS_OUTBOX_OK);
    /* the next run's texts follow them; once none waits the file is empty */
    ASSERT_EQ(add(d.s, 3, 10, "next run"), MS_OUTBOX_OK);
    for (const Sent &t : expected)
        EXPECT_EQ(ms_sending_done(d.s, cid(t.conv), t.id), 1);
    d.reopen();
    EXPECT_EQ(waiting(d.s, &rc), (std::vector<Sent>{{3, 10, "next run"}}));
    EXPECT_EQ(ms_sending_done(d.s, cid(3), 10), 1);
    EXPECT_LT(testsupport::read_file(d.file("sending.dat")).size(), 64u) << "only the head is left";
    d.reopen();
    EXPECT_EQ(waiting(d.s, &rc), std::vector<Sent>{});

    /* refused without a trace */
    ms_outbox_text t;
    memset(&t, 0, sizeof(t));
    t.text = const_cast<char *>("no id");
    EXPECT_EQ(ms_sending_add(d.s, &t), MS_OUTBOX_BAD_ARGUMENT);
    EXPECT_EQ(add(d.s, 3, 11, ""), MS_OUTBOX_BAD_TEXT);
    EXPECT_EQ(add(d.s, 3, 11, std::string(MS_OUTBOX_TEXT_MAX + 1, 'y')), MS_OUTBOX_BAD_TEXT);
    EXPECT_EQ(ms_sending_count(d.s), 0u);
    ms_outbox_text *items = nullptr;
    size_t n = 0;
    EXPECT_EQ(ms_sending_open(nullptr, &items, &n), MS_OUTBOX_BAD_ARGUMENT);
    EXPECT_EQ(ms_sending_done(nullptr, cid(3), 1), MS_OUTBOX_BAD_ARGUMENT);
}

/* A record a kill cut short ends the reading there; one whose bytes
 * changed is read past: the texts around it come back, a copy of the file
 * is kept, and texts accepted afterwards come back too. Records moved to
 * another place no longer open there (their place is in what they seal):
 * damage as well. */
TEST(MsgSending, DamageIsReadPastAndKeptAside) {
    struct Case {
        const char *name;
        void (*harm)(std::string &file, size_t second, size_t third);
        std::vector<Sent> back;
        bool kept;
    } cases[] = {
        {"the last record cut short",
         [](std::string &f, size_t, size_t) { f.resize(f.size() - 5); },
         {{3, 1, "one"}, {3, 2, "two"}},
         false},
        {"a bit of the second changed",
         [](std::string &f, size_t second, size_t) { f[second + 30] ^= 1; },
         {{3, 1, "one"}, {3, 3, "three"}},
         true},
        {"the second's length changed",
         [](std::string &f, size_t second, size_t) { f[second + 1] ^= 0x40; },
         {{3, 1, "one"}, {3, 3, "three"}},
         true},
        {"the first zeroed",
         [](std::string &f, size_t second, size_t) {
             for (size_t i = 21; i < second; i++)
                 f[i] = 0;
         },
         {{3, 2, "two"}, {3, 3, "three"}},
         true},
        {"the second and third swapped",
         [](std::string &f, size_t second, size_t third) {
             f = f.substr(0, second) + f.substr(third) + f.substr(second, third - second);
         },
         {{3, 1, "one"}},
         true},
        {"the last record's tag changed",
         [](std::string &f, size_t, size_t) { f.back() ^= 1; },
         {{3, 1, "one"}, {3, 2, "two"}},
         true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        StoreDir d;
        int rc = 1;
        ASSERT_EQ(waiting(d.s, &rc), std::vector<Sent>{});
        const std::string path = d.file("sending.dat");
        ASSERT_EQ(add(d.s, 3, 1, "one"), MS_OUTBOX_OK);
        const size_t second = testsupport::read_file(path).size();
        ASSERT_EQ(add(d.s, 3, 2, "two"), MS_OUTBOX_OK);
        const size_t third = testsupport::read_file(path).size();
        ASSERT_EQ(add(d.s, 3, 3, "three"), MS_OUTBOX_OK);
        ms_sending_close(d.s);
        std::string file = testsupport::read_file(path);
        k.harm(file, second, third);
        ASSERT_TRUE(testsupport::write_file(path, file));
        d.reopen();
        EXPECT_EQ(waiting(d.s, &rc), k.back);
        EXPECT_EQ(rc, MS_OUTBOX_OK);
        std::vector<std::string> copies;
        for (const auto &e : std::filesystem::directory_iterator(d.path))
            if (e.path().filename().string().rfind("sending.dat.bad-", 0) == 0)
                copies.push_back(testsupport::read_file(e.path()));
        EXPECT_EQ(copies, k.kept ? std::vector<std::string>{file} : std::vector<std::string>{});
        ASSERT_EQ(add(d.s, 3, 4, "after"), MS_OUTBOX_OK);
        d.reopen();
        std::vector<Sent> then = k.back;
        then.push_back({3, 4, "after"});
        EXPECT_EQ(waiting(d.s, &rc), then);
    }
}

/* The disk fills in the middle of a text's record: the text is refused,
 * and the part of its record that was written does not stay behind the
 * next one, where the next opening would take it for damage. */
TEST(MsgSending, ARecordTheDiskCutShortLeavesNothingBehind) {
    StoreDir d;
    int rc = 1;
    ASSERT_EQ(waiting(d.s, &rc), std::vector<Sent>{});
    ASSERT_EQ(add(d.s, 3, 1, "one"), MS_OUTBOX_OK);
    fault::writes_fail(d.file("sending.dat").c_str(), ENOSPC);
    EXPECT_EQ(add(d.s, 3, 2, std::string(3000, 'x')), MS_OUTBOX_WRITE_FAILED);
    fault::writes_work();
    ASSERT_EQ(add(d.s, 3, 3, "three"), MS_OUTBOX_OK);
    d.reopen();
    EXPECT_EQ(waiting(d.s, &rc), (std::vector<Sent>{{3, 1, "one"}, {3, 3, "three"}}));
    EXPECT_EQ(rc, MS_OUTBOX_OK);
    for (const auto &e : std::filesystem::directory_iterator(d.path))
        EXPECT_EQ(e.path().filename().string().find(".bad-"), std::string::npos) << e.path();
}

TEST(MsgSending, AFileOfAnotherFormatIsKeptAsideAndANewLogBegins) {
    StoreDir d;
    ASSERT_TRUE(testsupport::write_file(d.file("sending.dat"), std::string(64, 'z')));
    int rc = 1;
    EXPECT_EQ(waiting(d.s, &rc), std::vector<Sent>{});
    EXPECT_EQ(rc, MS_OUTBOX_DAMAGED);
    bool aside = false;
    for (const auto &e : std::filesystem::directory_iterator(d.path))
        aside |= e.path().filename().string().rfind("sending.dat.bad-", 0) == 0;
    EXPECT_TRUE(aside) << "the bytes were not kept";
    ASSERT_EQ(add(d.s, 3, 1, "kept"), MS_OUTBOX_OK);
    d.reopen();
    EXPECT_EQ(waiting(d.s, &rc), (std::vector<Sent>{{3, 1, "kept"}}));
    EXPECT_EQ(rc, MS_OUTBOX_OK);
}

/* A long run whose texts always wait behind others: past the mark the log
 * is written again with the waiting ones only. */
TEST(MsgSending, ALogThatNeverEmptiesIsWrittenShorter) {
    StoreDir d;
    int rc = 1;
    ASSERT_EQ(waiting(d.s, &rc), std::vector<Sent>{});
    ASSERT_EQ(add(d.s, 3, 1, "stays"), MS_OUTBOX_OK);
    for (uint64_t m = 2; m < MS_SENDING_COMPACT_AT + 10; m++) {
        ASSERT_EQ(add(d.s, 3, m, "goes " + std::to_string(m)), MS_OUTBOX_OK);
        ASSERT_EQ(ms_sending_done(d.s, cid(3), m), 1);
    }
    ASSERT_EQ(add(d.s, 4, 1, "last"), MS_OUTBOX_OK);
    EXPECT_LT(testsupport::read_file(d.file("sending.dat")).size(), 4096u);
    d.reopen();
    EXPECT_EQ(waiting(d.s, &rc), (std::vector<Sent>{{3, 1, "stays"}, {4, 1, "last"}}));
}

}  // namespace
