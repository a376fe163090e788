/* Races between the interface's threads and the worker over the transfer job
 * and the history search (built under ThreadSanitizer by the test command):
 * uploads started the moment the worker ends the previous job, and the
 * search's readers while the pass advances the search. */
#include "kestrune_client_jobs_run_fixture.h"
#include "wire_frames.h"

namespace {

class ClientJobsRace : public ClientJobsRun {};

TEST_F(ClientJobsRace, AnUploadStartedAsTheWorkerEndsTheLastJob) {
    kestrune_client *c = signed_in("carol");
    ASSERT_NE(c, nullptr);
    std::atomic<bool> stop{false};
    // Polls the job record without pause for the whole run, so that ThreadSanitizer sees status
    // reads overlap with the worker ending one job and the main thread starting the next.
    std::thread reader([&] {
        while (!stop.load()) {
            int busy = 0, done = 0, success = 0;
            kestrune_client_transfer_status(c, &busy, &done, &success);
        }
    });
    const int kUploads = 12;
    int started = 0, refused = 0;
    std::vector<uint8_t> picture = pattern(70000, 9); /* two chunks */
    for (int i = 0; i < kUploads; i++) {
        // The first byte runs from 0 to 11, so no two uploads carry the same picture. It is
        // rewritten while the previous job may still be running.
        picture[0] = (uint8_t)i;
        /* Retried without a pause: the start lands as the worker ends the job. */
        auto end = Clock::now() + std::chrono::seconds(30);
        while (kestrune_client_upload_avatar(c, picture.data(), picture.size(), "me") != 0 && Clock::now() < end)
            refused++;
        started++;
    }
    ASSERT_TRUE(eventually([&] { return job(c).done == 1; }, 30000));
    stop = true;
    reader.join();
    EXPECT_EQ(job(c).success, 1);
    EXPECT_EQ(started, kUploads);
    // A refusal is the evidence that a start overlapped with a running job. With none, the race
    // was never exercised and the other checks would prove little.
    EXPECT_GT(refused, 0) << "the starts did not meet a running job";
    EXPECT_EQ(server.blob_ids().size(), (size_t)kUploads) << "each upload stored whole, none lost or doubled";
    media_desc d;
    ASSERT_EQ(kestrune_client_get_own_avatar_desc(c, &d), 1);
    EXPECT_EQ(d.ref.plaintext_size, picture.size());
}

TEST_F(ClientJobsRace, SearchStatusWhileThePassAdvancesTheSearch) {
    ASSERT_NO_FATAL_FAILURE(two_users(8));
    for (auto &conv : convs)
        send_text(b, conv.data(), "needle");
    // Alice must hold one message in each of the eight conversations first, so that the searches
    // run over a settled store.
    ASSERT_TRUE(eventually([&] {
        for (auto &conv : convs)
            if (msg_count(a, conv.data()) != 1) return false;
        return true;
    }));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            int running = 0, reason = 0;
            uint64_t examined = 0, matched = 0, plan = 0, finished = 0;
            uint32_t pages = 0, generation = 0;
            kestrune_client_search_status(a, &running, &examined, &matched, &pages, &plan, &finished, &generation,
                                          &reason);
            search_hit hits[4];
            (void)kestrune_client_search_results(a, hits, 4);
            char text[160];
            kestrune_client_search_status_text(a, text, sizeof text);
            reads++;
        }
    });
    for (int round = 0; round < 5; round++) {
        // Taken before the start, so the difference counts this round's requests alone: with eight
        // conversations, a count of 16 before the third search must be 24 after it.
        size_t pages_before = server.received_count(WIRE_FRAME_REQUEST_HISTORY);
        ASSERT_EQ(kestrune_client_search_start(a, "needle", SEARCH_SCOPE_TEXT), 0);
        int running = 1;
        ASSERT_TRUE(eventually([&] {
            // The running flag is the one value needed here; null is passed for the rest, while
            // the reader thread asks for all of them at the same time.
            kestrune_client_search_status(a, &running, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            return running == 0;
        }));
        EXPECT_EQ(server.received_count(WIRE_FRAME_REQUEST_HISTORY), pages_before + convs.size())
            << "one page per conversation";
    }
    stop = true;
    reader.join();
    // Guards against a reader thread that never completed a pass, which would leave the searches
    // without a concurrent reader.
    EXPECT_GT(reads.load(), 0u);
}

}  // namespace
