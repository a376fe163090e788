/* The interface's search and older-history calls on a client record whose
 * worker has ended, with the run loop's hooks called by hand. */
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "kestrune_client_internal.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_jobs_fixture.h"
#include "msg_conv.h"
#include "msg_files.h"
#include "msg_hidden.h"
#include "msgstore_support.h"
#include "test_support.h"

using msgtest::id;
using msgtest::view;

namespace {

// Drives older-history fetches and server searches from the interface's side. Each start call
// leaves a job at the tail of the client's queue, and as no worker takes it, a test reads that job
// there or passes it to the hook that would have handled it. Job and queue state is read through
// locked, while the public status calls are made outside it. Both tests end by filling the queue,
// to show that a start which cannot post its job leaves nothing marked as running.
class SearchApi : public jobstest::ClientRecordTest {};

TEST_F(SearchApi, OlderHistoryFetchRunsOnceAndARefusedPostClearsRunning) {
    // The conversation holds this one message, so its sequence 700 is also the lowest, and the
    // fetch must queue 700 as its cursor.
    ms_msg_view v = view(1, 2, 1, 700);
    ASSERT_EQ(locked([&] { return ms_conv_add(c->config.store, id(1)); }), 0);
    ASSERT_EQ(locked([&] { return ms_add_message(c->config.store, &v); }), 1);
    ASSERT_EQ(kestrune_client_fetch_older_history(c, id(1)), 0);
    EXPECT_EQ(locked([&] { return c->queue.queue_tail->value; }), 700u) << "the cursor is the lowest sequence held";
    EXPECT_EQ(history_running(1), 1);
    EXPECT_EQ(history_running(2), 0) << "another conversation reports not running";
    EXPECT_EQ(kestrune_client_fetch_older_history(c, id(1)), -1) << "one fetch at a time";
    /* The send fails on the worker: running cleared, counter bumped. */
    uint32_t gen0 = 0, gen1 = 0;
    kestrune_client_history_status(c, id(1), nullptr, nullptr, &gen0);
    // The queue's tail is still the job posted by the first fetch, since the refused second call
    // added none.
    EXPECT_EQ(locked([&] { return kc_jobs_older_history_send_locked(c, nullptr, c->queue.queue_tail); }), -1);
    kestrune_client_history_status(c, id(1), nullptr, nullptr, &gen1);
    EXPECT_EQ(gen1, gen0 + 1);
    EXPECT_EQ(history_running(1), 0);

    // The failed send has already cleared running, so the refusal below comes from the full queue
    // and not from the rule of one fetch at a time.
    fill_queue();
    EXPECT_EQ(kestrune_client_fetch_older_history(c, id(1)), -1);
    EXPECT_EQ(history_running(1), 0) << "a refused post must not block later fetches";
}

TEST_F(SearchApi, SearchStartsOncePlansNewestFirstAndStopsByRequestDeadlineOrLostConnection) {
    ms_store *s = c->config.store;
    for (uint8_t conv = 1; conv <= 3; conv++) {
        // Conversations 1, 2 and 3 get sequences 100, 200 and 300, so the plan must begin with
        // conversation 3 at cursor 300.
        ms_msg_view v = view(conv, 2, conv, 100 * conv);
        ASSERT_EQ(locked([&] { return ms_conv_add(s, id(conv)); }), 0);
        ASSERT_EQ(locked([&] { return ms_add_message(s, &v); }), 1);
    }
    /* The newest of all, but the server removed it: not searched. */
    ms_msg_view newest = view(4, 2, 4, 400);
    ASSERT_EQ(locked([&] { return ms_conv_add(s, id(4)); }), 0);
    ASSERT_EQ(locked([&] { return ms_add_message(s, &newest); }), 1);
    ASSERT_EQ(locked([&] { return ms_conv_set_hidden(s, msgtest::cid(4), 1); }), 0);
    EXPECT_EQ(kestrune_client_search_status(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(kestrune_client_search_start(c, "", 1), -1);
    ASSERT_EQ(kestrune_client_search_start(c, "hi", 1), 0);
    EXPECT_EQ(kestrune_client_search_start(c, "hi", 1), -1) << "one search at a time";
    EXPECT_EQ(locked([&] { return c->jobs.search_plan_pending; }), 1u) << "no page before the plan exists";
    // Starting only queues the planning job; running its hook by hand builds the plan and clears
    // the pending flag.
    EXPECT_EQ(locked([&] { return kc_search_plan_locked(c, nullptr, c->queue.queue_tail); }), 0);
    EXPECT_EQ(locked([&] { return c->jobs.search_plan_pending; }), 0u);
    int running = 0;
    uint64_t plan = 0;
    ASSERT_EQ(kestrune_client_search_status(c, &running, nullptr, nullptr, nullptr, &plan, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(running, 1);
    // Four conversations are stored and the hidden one is left out, which leaves three.
    EXPECT_EQ(plan, 3u);
    EXPECT_EQ(locked([&] { return c->jobs.search->plan[0].conv.b[0]; }), 3) << "newest conversation first";
    EXPECT_EQ(locked([&] { return c->jobs.search->plan[0].cursor; }), 300u);

    kestrune_client_search_stop(c);
    char text[200];
    EXPECT_STREQ(kestrune_client_search_status_text(c, text, sizeof text), "Stopped.");

    // The stop ended the previous search, so a new one is accepted. Its plan hook is not run here:
    // the connection ends while the plan is still pending.
    ASSERT_EQ(kestrune_client_search_start(c, "hi", 1), 0);
    locked([&] {
        kc_jobs_connection_end_locked(c);
        return 0;
    });
    EXPECT_STREQ(kestrune_client_search_status_text(c, text, sizeof text),
                 "Connection lost \xE2\x80\x94 older messages were not searched.");

    ASSERT_EQ(kestrune_client_search_start(c, "hi", 1), 0);
    stage_search_deadline_passed();
    int reason = 0;
    uint32_t gen = 0;
    kestrune_client_search_status(c, &running, nullptr, nullptr, nullptr, nullptr, nullptr, &gen, &reason);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(reason, HSEARCH_DEADLINE) << "reading the status applies the deadline";

    // The deadline has ended the previous search, so only the full queue can refuse this start.
    fill_queue();
    EXPECT_EQ(kestrune_client_search_start(c, "hi", 1), -1);
    kestrune_client_search_status(c, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(running, 0) << "a search whose plan could not be queued does not stay running";
}

}  // namespace
