/* History search, local search, snippets and older-history paging. */
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "content_codec.h"
#include "kestrune_client_internal.h"
#include "kestrune_client_jobs.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_hidden.h"
#include "msg_members.h"
#include "msgstore_support.h"

using msgtest::cid;
using msgtest::id;
using msgtest::view;

namespace {

/* The contents a person writes, as the store keeps each (a reply, a link
 * card and a file as their encoded content). */
ms_msg_view reply_view(uint8_t conv, uint64_t msg_id, const char *own) {
    // The view is made with an empty text first, then the encoder writes into its own buffer, with
    // MS_TEXT_MAX as the bound. text_len has to come from the encoder, because the view was built
    // for "" and knows nothing of the encoded bytes.
    ms_msg_view v = view(conv, 2, msg_id, msg_id, CONTENT_REPLY, "");
    v.text_len = content_encode_reply(id(9), 1, own, strlen(own), (uint8_t *)v.text, MS_TEXT_MAX);
    return v;
}

// Title, description and url go in as separate texts so that a test can search for words that
// stand in just one of them. snprintf cuts a text too long for its field and still terminates it.
ms_msg_view link_view(uint8_t conv, uint64_t msg_id, const char *title, const char *description, const char *url) {
    link_preview lp;
    memset(&lp, 0, sizeof lp);
    snprintf(lp.title, sizeof lp.title, "%s", title);
    snprintf(lp.description, sizeof lp.description, "%s", description);
    snprintf(lp.url, sizeof lp.url, "%s", url);
    ms_msg_view v = view(conv, 2, msg_id, msg_id, CONTENT_LINK, "");
    v.text_len = content_encode_link(&lp, (uint8_t *)v.text, MS_TEXT_MAX);
    return v;
}

// Only the description of a file is made, with no file behind it: one chunk and ten bytes are
// enough, since the searches here look at the name and the type. An empty name is allowed and is
// used to see what a nameless file shows.
ms_msg_view file_view(uint8_t conv, uint64_t msg_id, const char *name, const char *mime) {
    media_desc m;
    memset(&m, 0, sizeof m);
    m.ref.chunk_count = 1;
    m.ref.plaintext_size = 10;
    snprintf(m.file_name, sizeof m.file_name, "%s", name);
    snprintf(m.mime_type, sizeof m.mime_type, "%s", mime);
    ms_msg_view v = view(conv, 2, msg_id, msg_id, CONTENT_FILE, "");
    v.text_len = content_encode_file(&m, (uint8_t *)v.text, MS_TEXT_MAX);
    return v;
}

// The limit is 120 bytes, not characters, so a cut can fall inside a UTF-8 sequence. The snippet
// then ends before that sequence, and may come out shorter than 120.
TEST(SearchText, SnippetsReplaceControlBytesAndNeverEndInACutCharacter) {
    const std::string euro = "\xE2\x82\xAC";      /* three bytes */
    const std::string emoji = "\xF0\x9F\x98\x80"; /* four bytes */
    // With 119 x's the euro sign fills bytes 119 to 121; a cut at 120 would keep one of its three
    // bytes, so the result ends at 119. After 117 x's it ends exactly at 120 and stays. The stray
    // 0x80 bytes follow an ASCII letter and belong to no cut character, so stepping back over them
    // must not drop them.
    struct Case {
        const char *name;
        std::string text;
        std::string want;
    } cases[] = {
        {"short text with control bytes", "a\tb\nc", "a b c"},
        {"exactly 120 bytes", std::string(120, 'x'), std::string(120, 'x')},
        {"121 bytes cut to 120", std::string(121, 'x'), std::string(120, 'x')},
        {"three-byte character at 119..121", std::string(119, 'x') + euro + std::string(8, 'y'), std::string(119, 'x')},
        {"three-byte character ends at 120", std::string(117, 'x') + euro + "yy", std::string(117, 'x') + euro},
        {"four-byte character at 118..121", std::string(118, 'x') + emoji + "yy", std::string(118, 'x')},
        {"three stray continuation bytes after ASCII kept", std::string(117, 'x') + "\x80\x80\x80" + "yy",
         std::string(117, 'x') + "\x80\x80\x80"},
    };
    for (const Case &c : cases) {
        // search_snippet is given no size, so the caller must bring enough room: 120 bytes and the
        // terminator fit in 128.
        char out[128];
        search_snippet(out, c.text.c_str());
        EXPECT_EQ(std::string(out), c.want) << c.name;
    }
    // The buffer starts with other text, so the check passes only if a null text really writes an
    // empty string.
    char out[128] = "junk";
    search_snippet(out, nullptr);
    EXPECT_STREQ(out, "");
}

// The query "\xC3\xA4" is the small form of the letter that "\xC3\x84" encodes, and they do not
// match; the same bytes on both sides do. An empty query matches nothing, unlike strstr, which
// would find it everywhere.
TEST(SearchText, ContainsFoldsOnlyAsciiCase) {
    struct Case {
        const char *text, *query;
        int want;
    } cases[] = {
        {"Hello World", "world", 1}, {"HELLO", "hello", 1},           {"abc", "", 0},
        {"abc", "abcd", 0},          {"\xC3\x84rger", "\xC3\xA4", 0}, {"x\xC3\x84x", "\xC3\x84", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(search_contains_ci(c.text, c.query), c.want) << c.text << " / " << c.query;
    EXPECT_EQ(search_contains_ci(nullptr, "a"), 0);
}

// An empty query or a null state is refused with -1. Everything else is brought into range instead
// of being refused: the query length, the scope bits and the page budget.
TEST(HistorySearch, StartCutsTheQueryAndDefaultsTheBudget) {
    hsearch_state st;
    EXPECT_EQ(hsearch_start(&st, "", 1, 10, 0), -1);
    EXPECT_EQ(hsearch_start(nullptr, "q", 1, 10, 0), -1);
    std::string q(200, 'q');
    // A scope of 0xFF comes back as texts and files only: other bits, the one for names among
    // them, are masked off. The budget of 0 becomes 200 pages.
    ASSERT_EQ(hsearch_start(&st, q.c_str(), 0xFF, 0, 0), 0);
    EXPECT_EQ(strlen(st.query), 120u);
    EXPECT_EQ(st.scope, SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES);
    EXPECT_EQ(st.page_budget, 200u);
    // 200 is the ceiling as well as the default, so asking for 500 pages gives 200.
    ASSERT_EQ(hsearch_start(&st, "q", 1, 500, 0), 0);
    EXPECT_EQ(st.page_budget, 200u);
    EXPECT_EQ(hsearch_check_deadline(&st, UINT64_MAX), 1) << "a deadline of 0 never passes";
    // The deadline itself already counts as passed: at 999 the search goes on, at 1000 it stops
    // and records the reason.
    ASSERT_EQ(hsearch_start(&st, "q", 1, 7, 1000), 0);
    EXPECT_EQ(hsearch_check_deadline(&st, 999), 1);
    EXPECT_EQ(hsearch_check_deadline(&st, 1000), 0);
    EXPECT_EQ(st.stop_reason, HSEARCH_DEADLINE);
}

// The return value of hsearch_add_conv tells the cases apart: 0 for added, 1 for a full plan, -1
// for a null conversation. A full plan is thus no error, the conversation is just left out.
TEST(HistorySearch, PlanHolds64AndAConversationClearedBelowItsCursorStartsDone) {
    hsearch_state st;
    ASSERT_EQ(hsearch_start(&st, "q", 1, 0, 0), 0);
    // Entry 0 has cursor 100 and is cleared up to 99. A page holds what lies below its cursor, so
    // nothing is left to ask for and the entry starts as done. The others, with 0, have their
    // whole history ahead.
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(hsearch_add_conv(&st, id((uint8_t)i), 100, i == 0 ? 99 : 0), 0);
    EXPECT_EQ(hsearch_add_conv(&st, id(65), 100, 0), 1);
    EXPECT_EQ(hsearch_add_conv(&st, nullptr, 100, 0), -1);
    EXPECT_EQ(st.plan[0].done, 1);
    EXPECT_EQ(st.plan[1].done, 0);
    uint8_t conv[16];
    uint64_t cursor = 0;
    ASSERT_EQ(hsearch_next_request(&st, 0, conv, &cursor), 1);
    EXPECT_EQ(memcmp(conv, id(1), 16), 0) << "the done entry is passed over";
    EXPECT_EQ(cursor, 100u);
}

/* Drives a plan the way the worker does: request, then done or failed. */
TEST(HistorySearch, PagesWalkEachConversationUntilItsEndOr40PagesAndEndWithTheRightReason) {
    // Each row fixes how the first conversation behaves and what must come of it. The second one
    // always ends after a single page, so it shows whether the walk moves on once the first is
    // finished, capped or given up.
    struct Case {
        const char *name;
        uint32_t budget;
        int fail_first;       /* failures of the first conversation */
        uint64_t pages_first; /* more history exists for this many pages */
        uint8_t reason;
        uint32_t first_pages;
    } cases[] = {
        {"all searched", 200, 0, 3, HSEARCH_DONE, 4},
        {"40-page cap moves on", 200, 0, 1000, HSEARCH_DONE, 40},
        {"budget reached", 5, 0, 1000, HSEARCH_BUDGET, 5},
        {"three failures give up", 200, 3, 0, HSEARCH_DONE_WITH_FAILURES, 0},
        {"two failures then a page", 200, 2, 0, HSEARCH_DONE, 1},
    };
    for (const Case &c : cases) {
        hsearch_state st;
        ASSERT_EQ(hsearch_start(&st, "q", 1, c.budget, 0), 0);
        ASSERT_EQ(hsearch_add_conv(&st, id(1), 100000, 0), 0);
        // In the cap row the two conversations use 40 + 1 pages, well below the budget of 200, so
        // the reason is still HSEARCH_DONE and not HSEARCH_BUDGET.
        ASSERT_EQ(hsearch_add_conv(&st, id(2), 50, 0), 0);
        uint8_t conv[16];
        uint64_t cursor;
        int failures = 0, guard = 0;
        // The guard ends a loop that a faulty plan would never leave. Its 1000 rounds are far
        // above the largest budget, and if it ever struck, the check that the search no longer
        // runs would fail.
        while (hsearch_next_request(&st, 0, conv, &cursor) && guard++ < 1000) {
            if (conv[0] == 1 && failures < c.fail_first) {
                failures++;
                // A failed page leaves the count of pages alone: two failures and then a good page
                // give 1, and three failures in a row end the conversation with 0.
                hsearch_page_failed(&st);
                continue;
            }
            // pages is read before this page is counted. With pages_first at 3, the values 0, 1
            // and 2 promise more and 3 does not, so the first row ends after four pages.
            int more = conv[0] == 1 && st.plan[0].pages < c.pages_first;
            // The next cursor must lie below the one asked for, or the walk would make no headway;
            // one step down is the least that does. Starting at 100000 leaves room for every row.
            hsearch_page_done(&st, cursor - 1, more);
        }
        EXPECT_FALSE(st.running) << c.name;
        EXPECT_EQ(st.stop_reason, c.reason) << c.name;
        EXPECT_EQ(st.plan[0].pages, c.first_pages) << c.name;
        EXPECT_STRNE(hsearch_status_text(&st), "") << c.name;
    }
}

TEST(HistorySearch, KeepsThe64NewestHitsAndReturnsThemNewestFirst) {
    hsearch_state st;
    ASSERT_EQ(hsearch_start(&st, "needle", SEARCH_SCOPE_TEXT, 0, 0), 0);
    // Exactly as many hits as the list can hold, with ids 101 to 164 and rising times, so that
    // each later hit has to be weighed against the oldest one kept.
    for (uint64_t i = 1; i <= 64; i++) {
        ms_msg_view v = view(1, 2, 100 + i, i, 1, "a needle here");
        hsearch_feed_message(&st, &v);
    }
    ms_msg_view older = view(1, 2, 1, 1, 1, "needle");
    older.sender_time = 1; /* older than every kept hit: dropped */
    hsearch_feed_message(&st, &older);
    ms_msg_view newer = view(1, 2, 1000, 1, 1, "needle");
    newer.sender_time = UINT64_MAX - 1;
    hsearch_feed_message(&st, &newer);
    ms_msg_view miss = view(1, 2, 2000, 1, 1, "nothing");
    hsearch_feed_message(&st, &miss);
    // All 64 + 3 messages are examined, and all but the miss are matched. matched therefore also
    // counts the hit that was dropped for its age, and is no measure of how many results can be
    // fetched.
    EXPECT_EQ(st.examined, 67u);
    EXPECT_EQ(st.matched, 66u);
    search_hit out[80];
    ASSERT_EQ(hsearch_results(&st, out, 80), 64u);
    EXPECT_EQ(out[0].msg_id, 1000u);
    for (int i = 1; i < 64; i++)
        EXPECT_GE(out[i - 1].time_ms, out[i].time_ms);
    // The newer hit took the place of id 101, the oldest of the first 64; the dropped older
    // message must not have pushed anything out.
    for (int i = 0; i < 64; i++)
        EXPECT_NE(out[i].msg_id, 101u) << "the oldest hit was replaced";
    // A smaller array is filled to its size and the count returned is what was written, not what
    // is held.
    EXPECT_EQ(hsearch_results(&st, out, 3), 3u);
}

/* A page whose end never came is asked again and brings its messages
 * back: each is fed once. After a stop the rest of a page is not fed. */
TEST(HistorySearch, FeedsEachMessageOnceAndNothingAfterAStop) {
    // The plan is needed here, since what has been fed already is judged against the page being
    // asked for. The order is request, feed, then done or failed.
    hsearch_state st;
    ASSERT_EQ(hsearch_start(&st, "needle", SEARCH_SCOPE_TEXT, 0, 0), 0);
    ASSERT_EQ(hsearch_add_conv(&st, id(1), 1000, 0), 0);
    ASSERT_EQ(hsearch_add_conv(&st, id(2), 1000, 0), 0);
    uint8_t conv[16];
    uint64_t cursor = 0;
    /* Seqs from..to (descending) of conversation c, every other one a hit. */
    auto feed = [&](uint8_t c, uint64_t from, uint64_t to) {
        // The sequence is unsigned, so the lower end must be above 0: with 0 the condition would
        // hold for ever and the count would wrap round.
        for (uint64_t seq = from; seq >= to; seq--) {
            ms_msg_view v = view(c, 2, seq, seq, 1, seq % 2 ? "a needle" : "hay");
            hsearch_feed_message(&st, &v);
        }
    };
    ASSERT_EQ(hsearch_next_request(&st, 0, conv, &cursor), 1);
    feed(1, 999, 990);
    EXPECT_EQ(st.examined, 10u);
    // The first failure does not give up the conversation, so the next request asks for it again
    // with an unchanged cursor.
    EXPECT_EQ(hsearch_page_failed(&st), 0);
    ASSERT_EQ(hsearch_next_request(&st, 0, conv, &cursor), 1);
    ASSERT_EQ(cursor, 1000u) << "the same page again";
    // The repeated page goes further down than the broken one: 999 to 990 are skipped and 980 to
    // 989 are new. Of the twenty sequences examined so far the ten odd ones are hits.
    feed(1, 999, 980);
    EXPECT_EQ(st.examined, 20u) << "the ten fed before are not fed again";
    EXPECT_EQ(st.matched, 10u);
    EXPECT_EQ(st.hit_count, 10u);
    // Done moves the cursor to 980, and the following page starts just below it at 979. Nothing of
    // it was fed before, so all ten count.
    hsearch_page_done(&st, 980, 1);
    ASSERT_EQ(hsearch_next_request(&st, 0, conv, &cursor), 1);
    feed(1, 979, 970);
    EXPECT_EQ(st.examined, 30u) << "the next page is fed whole";
    hsearch_page_done(&st, 970, 0);
    ASSERT_EQ(hsearch_next_request(&st, 0, conv, &cursor), 1);
    ASSERT_EQ(conv[0], 2);
    // Sequences 999 to 995 were already fed for conversation 1. If the mark of what was fed were
    // not reset between conversations, these five would be skipped.
    feed(2, 999, 995);
    EXPECT_EQ(st.examined, 35u) << "another conversation's sequences are its own";

    hsearch_stop(&st);
    // Two of these, 993 and 991, would be hits. The total stays at 18: fifteen from conversation 1
    // and 999, 997 and 995 from conversation 2.
    feed(2, 994, 990);
    EXPECT_EQ(st.examined, 35u);
    EXPECT_EQ(st.matched, 18u);
}

/* A page comes newest first: the edits and deletes it brings come before
 * the messages they name, which are then found by their newest text only,
 * or not at all; replies and link cards by what they show. */
TEST(HistorySearch, OlderMessagesAreFoundAsTheyNowRead) {
    hsearch_state st;
    ASSERT_EQ(hsearch_start(&st, "needle", SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES, 0, 0), 0);
    // An edit names its own sender as the author of the target, while a delete always names id(2).
    // So a change by 3 is an edit that fits no message of 2, or a delete of a message that 2
    // wrote.
    auto change = [](uint8_t type, uint8_t author, uint64_t seq, uint64_t target, const char *text) {
        ms_msg_view v = view(1, author, seq, seq, type, "");
        v.text_len = type == CONTENT_EDIT
                         ? content_encode_edit(id(author), target, text, strlen(text), (uint8_t *)v.text, MS_TEXT_MAX)
                         : content_encode_delete(id(2), target, (uint8_t *)v.text, MS_TEXT_MAX);
        return v;
    };
    // The order of the list matters. For message 10 the edit at 900 comes before the one at 890,
    // and the first one seen must win. Message 11 held the word only before its edit, and 13 would
    // hold it only if the edit by another author were taken.
    std::vector<ms_msg_view> page = {
        change(CONTENT_EDIT, 2, 900, 10, "the needle, rewritten"), /* newest edit of 10 */
        change(CONTENT_EDIT, 2, 890, 10, "an older edit"),
        change(CONTENT_EDIT, 2, 880, 11, "no more pins here"),
        change(CONTENT_EDIT, 3, 870, 13, "a needle by another"), /* not its author's: ignored */
        change(CONTENT_DELETE, 3, 860, 12, ""),                  /* a moderator's, checked by the session */
        link_view(1, 14, "Needle work", "stitches", "https://example.org/"),
        reply_view(1, 15, "a reply with a needle"),
        view(1, 2, 10, 10, CONTENT_TEXT, "first words"),
        view(1, 2, 11, 11, CONTENT_TEXT, "a needle at first"),
        view(1, 2, 12, 12, CONTENT_TEXT, "a deleted needle"),
        view(1, 2, 13, 13, CONTENT_TEXT, "plain hay"),
    };
    for (ms_msg_view &v : page) {
        v.order_time = 0; /* fed in this order, whatever their ids */
        hsearch_feed_message(&st, &v);
    }
    // The six are 10 to 15. Message 12 counts as examined although its delete keeps it out of the
    // results.
    EXPECT_EQ(st.examined, 6u) << "the changes are not messages";
    search_hit hits[8];
    const size_t n = hsearch_results(&st, hits, 8);
    std::vector<std::pair<uint64_t, std::string>> found;
    for (size_t i = 0; i < n; i++)
        found.push_back({hits[i].msg_id, hits[i].snippet});
    // Results come back ordered by time; sorting by id makes the comparison independent of that
    // order, which another test covers.
    std::sort(found.begin(), found.end());
    const std::vector<std::pair<uint64_t, std::string>> want = {
        {10, "the needle, rewritten"}, {14, "Needle work"}, {15, "a reply with a needle"}};
    EXPECT_EQ(found, want);
    EXPECT_EQ(st.matched, 3u);
}

TEST(HistorySearch, StatusTextsByStopReason) {
    hsearch_state st;
    EXPECT_STREQ(hsearch_status_text(nullptr), "");
    ASSERT_EQ(hsearch_start(&st, "q", 1, 0, 0), 0);
    EXPECT_STREQ(hsearch_status_text(&st), "Searching older messages\xE2\x80\xA6");
    hsearch_stop(&st);
    EXPECT_STREQ(hsearch_status_text(&st), "Stopped.");
    hsearch_connection_lost(&st); /* not running any more: unchanged */
    EXPECT_STREQ(hsearch_status_text(&st), "Stopped.");
    // Starting again on the same state clears the earlier stop, so losing the connection now has a
    // running search to end.
    ASSERT_EQ(hsearch_start(&st, "q", 1, 0, 0), 0);
    hsearch_connection_lost(&st);
    EXPECT_STREQ(hsearch_status_text(&st), "Connection lost \xE2\x80\x94 older messages were not searched.");
}

TEST(HistoryPaging, CursorPickAndPageResult) {
    // The saved pair is a cursor and the lowest held sequence it was saved for. The cursor is used
    // only while that lowest is still the same: saved as {300, 500}, it gives 300 at 500, but at
    // 400 the pair is out of date and 400 is used.
    struct Pick {
        history_resume r;
        uint64_t lowest, want;
    } picks[] = {
        {{0, 0}, 500, 500},     /* nothing saved */
        {{300, 500}, 500, 300}, /* saved, lowest unchanged: the lower */
        {{300, 500}, 400, 400}, /* lowest changed */
        {{300, 0}, 0, 300},     /* nothing held: the resume cursor */
    };
    for (const Pick &p : picks)
        EXPECT_EQ(history_cursor_pick(&p.r, p.lowest), p.want);
    // A result of 0 means there is more to ask for and 1 means the end. The second row saves {400,
    // 500}, the kind of pair the picks above resume from: the page held nothing new, so without it
    // the next request would start at 500 again.
    struct Page {
        uint64_t sent, lowest, delivered;
        int more;
        uint64_t next;
        int want;
        history_resume after;
    } pages[] = {
        {500, 500, 3, 1, 400, 0, {0, 0}},     /* messages: resume cleared */
        {500, 500, 0, 1, 400, 0, {400, 500}}, /* nothing new but more below: saved */
        {500, 500, 0, 1, 500, 1, {77, 77}},   /* next not below what was sent */
        {500, 500, 0, 0, 400, 1, {77, 77}},   /* no more */
        {500, 500, 0, 1, 0, 1, {77, 77}},
    };
    for (const Page &p : pages) {
        // The pair starts with values no row would produce, so a row that ends the paging also
        // proves that it left the saved cursor alone.
        history_resume r{77, 77};
        EXPECT_EQ(history_page_result(&r, p.sent, p.lowest, p.delivered, p.more, p.next), p.want);
        EXPECT_EQ(r.cursor, p.after.cursor);
        EXPECT_EQ(r.lowest, p.after.lowest);
    }
    // Of these calls the first alone reports a gap. Setting the first argument closes it, and so
    // does making the last two equal.
    EXPECT_EQ(history_gap_open(0, 0, 1, 2), 1);
    EXPECT_EQ(history_gap_open(1, 0, 1, 2), 0);
    EXPECT_EQ(history_gap_open(0, 0, 2, 2), 0);
}

/* What a person reads is what the search finds, in the window and in the
 * archive alike: a reply's own words, a link card's texts, a picture's
 * caption, an edited text by its newest words and never by the ones edited
 * away or deleted. */
TEST(LocalSearch, FindsWhatPeopleWroteAsItNowReads) {
    msgtest::StoreDir d;
    ASSERT_NE(d.s, nullptr);
    ASSERT_EQ(ms_conv_add(d.s, id(1)), 0);
    /* Ids 1..6 go to the archive behind the hay after them; then the same
     * again in the window. */
    const uint64_t base[2] = {1, 100};
    // The first round adds 1 to 6, then eight hay messages, and a limit of 8 pushes the six oldest
    // of the fourteen into the archive. The second round adds the same contents as 100 to 105,
    // which stay in the window.
    for (uint64_t b : base) {
        std::vector<ms_msg_view> msgs = {
            reply_view(1, b, "a reply about turnips"),
            link_view(1, b + 1, "Harvest festival", "All about pumpkins", "https://example.org/squash"),
            file_view(1, b + 2, "beach-sunset.jpg", "image/jpeg"),
            view(1, 2, b + 3, b + 3, CONTENT_TEXT, "the first draft"),
            reply_view(1, b + 4, "my earlier answer"),
            view(1, 2, b + 5, b + 5, CONTENT_TEXT, "doomed words"),
        };
        for (const ms_msg_view &v : msgs) {
            // A length of 0 would mean the content was not encoded, and a search that then finds
            // nothing would prove nothing.
            ASSERT_GT(v.text_len, 0u);
            ASSERT_EQ(ms_add_message(d.s, &v), 1);
        }
        if (b != 1) continue;
        for (uint64_t i = 0; i < 8; i++) {
            ms_msg_view hay = view(1, 2, 50 + i, 50 + i, CONTENT_TEXT, "hay");
            ASSERT_EQ(ms_add_message(d.s, &hay), 1);
        }
        // The limit is set only after the hay is in, so the trim takes the six messages under test
        // and not the hay.
        ms_set_history_limit(d.s, 8);
    }
    // Without a callback the call serves as a count of the archived messages.
    ASSERT_EQ(ms_archive_foreach(d.s, id(1), nullptr, nullptr), 6u) << "the first six went to the archive";
    for (uint64_t b : base) {
        SCOPED_TRACE(b == 1 ? "archived" : "in the window");
        // The edits come after the trim on purpose: they must reach a message in the archive as
        // well as one in the window, and report 1 for both. The second one changes a reply, whose
        // own words alone are replaced.
        ASSERT_EQ(ms_msg_edit(d.s, id(1), id(2), nullptr, b + 3, "the final version", 17), 1);
        ASSERT_EQ(ms_msg_edit(d.s, id(1), id(2), nullptr, b + 4, "my better answer", 16), 1);
        // The delete returns 1 for the message in the window and 0 for the archived one. The
        // return value is thus no sign that an archived text remains: the query "doomed" below
        // must find neither.
        ASSERT_EQ(ms_msg_delete(d.s, id(1), id(2), nullptr, b + 5), 1 - (b == 1 ? 1 : 0));
    }
    struct Case {
        const char *query;
        uint32_t kind;
        const char *snippet; /* nullptr: not found */
    } cases[] = {
        {"turnips", SEARCH_HIT_TEXT, "a reply about turnips"},
        {"harvest", SEARCH_HIT_TEXT, "Harvest festival"},
        {"pumpkins", SEARCH_HIT_TEXT, "All about pumpkins"},
        {"example.org/squash", SEARCH_HIT_TEXT, "https://example.org/squash"},
        {"sunset", SEARCH_HIT_FILE, "beach-sunset.jpg"},
        {"final version", SEARCH_HIT_TEXT, "the final version"},
        {"better answer", SEARCH_HIT_TEXT, "my better answer"},
        {"first draft", 0, nullptr},
        {"earlier answer", 0, nullptr},
        {"doomed", 0, nullptr},
    };
    for (const Case &c : cases) {
        // Eight slots for two expected hits leave room for a wrong extra one to show up in the
        // count.
        search_hit hits[8];
        const size_t n = search_local(d.s, c.query, SEARCH_SCOPE_TEXT | SEARCH_SCOPE_FILES, hits, 8);
        if (!c.snippet) {
            EXPECT_EQ(n, 0u) << c.query;
            continue;
        }
        ASSERT_EQ(n, 2u) << c.query << ": archived and in the window";
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(hits[i].kind, c.kind) << c.query;
            EXPECT_STREQ(hits[i].snippet, c.snippet) << c.query;
        }
        EXPECT_GT(hits[0].msg_id, 99u) << c.query << ": newest first";
        EXPECT_LT(hits[1].msg_id, 99u) << c.query;
    }
    /* The archive kept the edit across a reopen, its flag too. */
    d.reopen();
    search_hit hit;
    // Room for a single hit keeps the newest, which is the one in the window: 100 + 3.
    ASSERT_EQ(search_local(d.s, "final version", SEARCH_SCOPE_TEXT, &hit, 1), 1u);
    EXPECT_EQ(hit.msg_id, 103u);
    bool archived_edited = false;
    // The callback captures nothing and reports through its user pointer. The flag starts as false
    // and is set only when message 4, the archived draft, is visited, so a missing message fails
    // the check too.
    ms_archive_foreach(
        d.s, id(1),
        [](void *user, const ms_msg_view *v) {
            if (v->msg_id == 4) *(bool *)user = v->edited && strcmp(v->text, "the final version") == 0;
        },
        &archived_edited);
    EXPECT_TRUE(archived_edited);
}

TEST(LocalSearch, FindsTextsFileNamesNamesAndArchivedMessagesNewestFirst) {
    msgtest::StoreDir d;
    ASSERT_NE(d.s, nullptr);
    ASSERT_EQ(ms_conv_add(d.s, id(1)), 0);
    ASSERT_EQ(ms_conv_add(d.s, id(3)), 0);
    ASSERT_EQ(ms_conv_set_name(d.s, id(3), "Report team"), 0);
    // The odd ids carry the word in capitals, which gives 20 texts among 40. The searches use
    // small letters, so the folding of case is covered as well.
    for (uint64_t i = 1; i <= 40; i++) {
        ms_msg_view v = view(1, 2, i, i, 1, i % 2 ? "the quarterly REPORT" : "lunch");
        ASSERT_EQ(ms_add_message(d.s, &v), 1);
    }
    ms_msg_view f = file_view(1, 50, "report-q3.pdf", "application/pdf");
    ASSERT_GT(f.text_len, 0u);
    ASSERT_EQ(ms_add_message(d.s, &f), 1);
    ms_msg_view g = file_view(1, 51, "", "image/png");
    ASSERT_EQ(ms_add_message(d.s, &g), 1);
    // Lowering the limit after the insertions splits the matching texts between archive and
    // window, so neither place alone can give all 20.
    ms_set_history_limit(d.s, 5); /* most messages go to the archive */
    ASSERT_LT(ms_conv_msg_count(d.s, id(1)), 40u);

    search_hit hits[64];
    // The scope keeps the kinds apart: the file name and the conversation name also hold "report",
    // yet only the 20 texts may be counted.
    size_t n = search_local(d.s, "report", SEARCH_SCOPE_TEXT, hits, 64);
    EXPECT_EQ(n, 20u) << "archived texts are found too";
    for (size_t i = 1; i < n; i++)
        EXPECT_GE(hits[i - 1].time_ms, hits[i].time_ms);
    EXPECT_EQ(hits[0].kind, (uint32_t)SEARCH_HIT_TEXT);
    // With three slots the hits are 39, 37 and 35. The archive holds older matches, and these must
    // not take the place of newer ones, whichever is read first.
    EXPECT_EQ(search_local(d.s, "report", SEARCH_SCOPE_TEXT, hits, 3), 3u);
    EXPECT_EQ(hits[0].msg_id, 39u) << "the newest three are kept";

    n = search_local(d.s, "report", SEARCH_SCOPE_FILES, hits, 64);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(hits[0].kind, (uint32_t)SEARCH_HIT_FILE);
    EXPECT_STREQ(hits[0].snippet, "report-q3.pdf");
    // The file has no name, so the match comes from its type, again whatever the case.
    n = search_local(d.s, "PNG", SEARCH_SCOPE_FILES, hits, 64);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(hits[0].snippet, "image/png") << "without a file name the type is shown";

    n = search_local(d.s, "report", SEARCH_SCOPE_NAMES, hits, 64);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(hits[0].kind, (uint32_t)SEARCH_HIT_NAME);
    EXPECT_STREQ(hits[0].snippet, "Report team");
    EXPECT_EQ(search_local(d.s, "", 7, hits, 64), 0u);

    /* Conversations the server removed keep their history, which no search
     * finds until they are listed again. */
    for (uint8_t c : {1, 3})
        ASSERT_EQ(ms_conv_set_hidden(d.s, cid(c), 1), 0);
    EXPECT_EQ(search_local(d.s, "report", 7, hits, 64), 0u);
    // Only conversation 1 is listed again. Its texts return in full, the archived ones included,
    // while the name of conversation 3 has to stay out.
    ASSERT_EQ(ms_conv_set_hidden(d.s, cid(1), 0), 0);
    EXPECT_EQ(search_local(d.s, "report", SEARCH_SCOPE_TEXT, hits, 64), 20u);
    EXPECT_EQ(search_local(d.s, "report", SEARCH_SCOPE_NAMES, hits, 64), 0u) << "a hidden one's name was found";
}

/* A trim's archive write on its own thread lands before the window lets
 * its messages go (the next insertion does): meanwhile they are in both,
 * and the search finds each once, before and after the window lets go. */
TEST(LocalSearch, FindsAMessageOnceWhileATrimsArchiveWriteIsNotYetApplied) {
    msgtest::StoreDir d;
    ASSERT_NE(d.s, nullptr);
    ASSERT_EQ(ms_conv_add(d.s, id(1)), 0);
    ms_set_history_limit(d.s, 10);
    // The trim thread is switched on before any message goes in, so that the trim started by the
    // last insertion writes apart from the caller.
    ms_set_trim_thread(d.s, 1);
    // The window may grow past its limit by MS_TRIM_BATCH before a trim starts; one message more
    // sets it off. The trim then moves all that is above the limit, MS_TRIM_BATCH + 1 messages,
    // and not just the surplus one.
    const uint64_t total = 10 + MS_TRIM_BATCH + 1; /* the last one starts the trim */
    for (uint64_t i = 1; i <= total; i++) {
        ms_msg_view v = view(1, 2, i, 1000 + i, 1, "needle " + std::to_string(i));
        ASSERT_EQ(ms_add_message(d.s, &v), 1);
    }
    const uint32_t moved = (uint32_t)(total - 10);
    ASSERT_EQ(ms_conv_msg_count(d.s, id(1)), total) << "the window keeps them until the write is applied";
    /* The write is done once the archive holds them (a hang guard only). */
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polling the archive does not apply the trim, so the state in which both places hold the
    // messages lasts for the search below. Inserting another message to wait for the write would
    // end it.
    while (ms_archive_foreach(d.s, id(1), nullptr, nullptr) < moved && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(ms_archive_foreach(d.s, id(1), nullptr, nullptr), moved);
    ASSERT_EQ(ms_conv_msg_count(d.s, id(1)), total) << "not applied yet: in the window and the archive";

    // There is room for every message twice, so a search that reported both copies would show it
    // in the count instead of being cut off at the right number.
    std::vector<search_hit> hits(2 * total);
    for (int applied = 0; applied < 2; applied++) {
        SCOPED_TRACE(applied ? "after the window let them go" : "while in both");
        const size_t n = search_local(d.s, "needle", SEARCH_SCOPE_TEXT, hits.data(), hits.size());
        ASSERT_EQ(n, total);
        std::vector<uint64_t> ids;
        for (size_t i = 0; i < n; i++)
            ids.push_back(hits[i].msg_id);
        std::sort(ids.begin(), ids.end());
        // With the count equal to total, sorted ids that run from 1 without a gap prove that none
        // is doubled and none is missing.
        for (uint64_t i = 0; i < total; i++)
            EXPECT_EQ(ids[i], i + 1);
        // The first pass searches, then settles, which applies the one waiting trim and returns 1.
        // The second pass searches the shrunken window plus the archive, and finds nothing left to
        // settle.
        ASSERT_EQ(ms_trims_settle(d.s), applied ? 0 : 1);
        EXPECT_EQ(ms_conv_msg_count(d.s, id(1)), 10u);
    }
}

}  // namespace
