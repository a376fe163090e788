/* The transfer job, the history search and the instance pictures driven by
 * the real worker and run loop of signed-in clients on the protocol test
 * server: every wait is on state (the record, the server's counts), never a
 * fixed sleep. */
#include <array>

#include "content_codec.h"
#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"
#include "q_hex.h"

namespace {

// Tests that use a, b or convs call two_users first, which signs both clients in and leaves the
// ids of the shared groups in convs. Stores are read under the client's lock, since the worker
// writes to them meanwhile.
class ClientJobsRun : public ClientTest {
protected:
    /* Frames 6 of the user's connections for the name. */
    size_t lookups(const std::string &by, const std::string &name) {
        size_t n = 0;
        for (const ts::Received &r : server.received(6)) {
            // Item 1 holds the name asked for; a frame without it is not counted.
            const ts::Item *it = r.frame.find(1);
            if (r.user == by && it && std::string(it->value.begin(), it->value.end()) == name) n++;
        }
        return n;
    }
    /* The device keys of a user's first key file. */
    device_keys *keys_of(const std::string &key_file) {
        // The caller owns the keys and gives them back with devkeys_free, as two_users does.
        device_keys *k = devkeys_new();
        EXPECT_EQ(devkeys_load(key_file.c_str(), "correct horse", k), 0);
        return k;
    }
    /* Alice (a) and Bob (b) signed in, with `count` groups of the two made
     * by Alice; each has arrived at Bob. */
    kestrune_client *a = nullptr, *b = nullptr;
    std::vector<std::array<uint8_t, 16>> convs;
    // The ASSERTs here return from this function alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE; without that a test would go on with null clients.
    void two_users(size_t count) {
        b = signed_in("bob");
        ASSERT_NE(b, nullptr);
        a = signed_in("alice");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(kestrune_client_post_lookup(a, "bob", 0), 0);
        ASSERT_TRUE(server.wait_for([&] { return lookups("alice", "bob") >= 1; }, 10000));
        // Bob signed in first, so the first set of paths is his and the second is Alice's.
        // Swapping the two sign-ins would swap the keys put into the groups.
        device_keys *ka = keys_of(paths[1]->key), *kb = keys_of(paths[0]->key);
        const kestrune_client_status sa = status(a), sb = status(b);
        for (size_t i = 0; i < count; i++) {
            std::array<uint8_t, 16> conv;
            uint8_t key[32];
            ASSERT_EQ(crypto_random_bytes(conv.data(), 16), 0);
            ASSERT_EQ(crypto_random_key(key), 0);
            kestrune_client_cmd *create = command(KC_CMD_CREATE_GROUP);
            memcpy(create->conv, conv.data(), 16);
            memcpy(create->key, key, 32);
            create->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
            create->members[0] = member(sa.user_id, ka);
            create->members[1] = member(sb.user_id, kb);
            create->member_count = 2;
            while (kestrune_client_command_push(a, create) != 0) /* a full queue drains */
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            convs.push_back(conv);
        }
        devkeys_free(ka);
        devkeys_free(kb);
        // Waits on Bob's own store, as a push only queues the command at Alice. Up to 30 seconds
        // pass for the whole number of groups to arrive.
        ASSERT_TRUE(eventually([&] { return locked(b, [&] { return ms_conv_count(b->store); }) == count; }, 30000));
    }
    size_t msg_count(kestrune_client *c, const uint8_t conv[16]) {
        return locked(c, [&] { return (size_t)ms_conv_msg_count(c->store, conv); });
    }
    void send_text(kestrune_client *c, const uint8_t conv[16], const std::string &text) {
        ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, conv, text.c_str())), 0);
    }
    // A snapshot of the transfer job. The tests read success once done is 1.
    struct Job {
        int busy = 0, done = 0, success = 0;
    };
    static Job job(kestrune_client *c) {
        Job j;
        EXPECT_EQ(kestrune_client_transfer_status(c, &j.busy, &j.done, &j.success), 0);
        return j;
    }
    // Repeatable bytes from a linear congruential generator in wrapping 32-bit arithmetic. The top
    // byte is taken because the low bits of such a generator repeat after short periods. The same
    // size and seed give the same bytes.
    static std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
        std::vector<uint8_t> v(n);
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; i++) {
            x = x * 1103515245u + 12345u;
            v[i] = (uint8_t)(x >> 24);
        }
        return v;
    }
    /* The bytes the server holds so far for its only blob. */
    size_t stored_bytes() {
        std::vector<ts::Bytes> ids = server.blob_ids();
        // Zero also stands for two or more blobs, so a wait for a positive size does not end when
        // an upload was split.
        return ids.size() == 1 ? server.blob(ids[0]).size() : 0;
    }
};

// Holding the answers to 11 keeps the upload unfinished for as long as the test likes. Four texts
// arriving at Bob while the job is still busy therefore show that the worker sends commands
// between the pieces of a file.
TEST_F(ClientJobsRun, TextsQueuedMidUploadGoOutBeforeTheUploadEnds) {
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    const uint8_t *conv = convs[0].data();
    /* The end of the upload (its 141) waits until the texts were seen. */
    server.hold_replies(11);
    std::vector<uint8_t> data = pattern(16u << 20, 1);
    ASSERT_EQ(kestrune_client_send_attachment(a, conv, data.data(), data.size(), "big.bin", nullptr), 0);
    // The first frame 10 shows that the upload is under way before the texts are queued.
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(10) >= 1; }, 20000));
    const char *texts[] = {"while", "the", "file", "goes"};
    for (const char *t : texts)
        send_text(a, conv, t);
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 4; }, 20000)) << msg_count(b, conv);
    Job j = job(a);
    EXPECT_EQ(j.busy, 1);
    EXPECT_EQ(j.done, 0) << "the texts did not wait for the upload";
    server.release_replies(11);
    // Success is read after done has turned 1, and the file then arrives as the fifth message.
    ASSERT_TRUE(eventually([&] { return job(a).done == 1; }, 30000));
    EXPECT_EQ(job(a).success, 1);
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 5; }, 20000)) << "the file follows the texts";
    kc_lock(b);
    // The view holds its text in an array of its own, so it can be read after the lock is let go.
    ms_msg_view v;
    int read = ms_msg_at(b->store, conv, 0, &v);
    kc_unlock(b);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(std::string(v.text, v.text_len), "while");
}

// The connection is cut when part of the file is stored, and the client must go on with the blob
// it began. A second blob at the server would mean that it started over.
TEST_F(ClientJobsRun, AnUploadCutByADropResumesIntoOneBlob) {
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    const uint8_t *conv = convs[0].data();
    std::vector<uint8_t> data = pattern(24u << 20, 2);
    /* The upload never ends on the first connection. */
    server.hold_replies(11);
    ASSERT_EQ(kestrune_client_send_attachment(a, conv, data.data(), data.size(), "cut.bin", nullptr), 0);
    // The drop has to come after some bytes were stored, or there would be nothing to resume.
    ASSERT_TRUE(server.wait_for([&] { return stored_bytes() > 0; }, 20000));
    server.drop(ts::Target::user_name("alice"));
    server.release_replies(11); /* the held answer went with the connection */
    ASSERT_TRUE(eventually([&] { return job(a).done == 1; }, 40000));
    EXPECT_EQ(job(a).success, 1);
    std::vector<ts::Received> begins = server.received(9);
    ASSERT_EQ(begins.size(), 2u) << "one begin per connection";
    // Item 23 of the second begin carries the 16-byte id of the blob, compared below with the one
    // id the server holds.
    const uint8_t *resumed = begins[1].frame.fixed(23, 16);
    ASSERT_NE(resumed, nullptr) << "the second begin names the server's id";
    ASSERT_EQ(server.blob_ids().size(), 1u) << "one blob at the server";
    EXPECT_EQ(ts::bytes_of(resumed, 16), server.blob_ids()[0]);
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 1; }, 20000));

    /* Bob fetches it whole. */
    media_desc d;
    kc_lock(b);
    ms_msg_view v;
    int read = ms_msg_at(b->store, conv, 0, &v);
    kc_unlock(b);
    ASSERT_EQ(read, 0);
    ASSERT_EQ(v.type, CONTENT_FILE);
    ASSERT_EQ(content_decode_file((const uint8_t *)v.text, (size_t)v.text_len, &d), 0);
    ASSERT_EQ(kestrune_client_fetch_attachment_max(b, &d, KC_FETCH_VIEWER_MAX), 0);
    ASSERT_TRUE(eventually([&] { return job(b).done == 1; }, 30000));
    uint8_t *p = nullptr;
    size_t n = 0;
    // The buffer now belongs to the test, which frees it after comparing size and bytes.
    ASSERT_EQ(kestrune_client_take_fetched_data(b, &p, &n), 1);
    EXPECT_TRUE(n == data.size() && memcmp(p, data.data(), n) == 0);
    free(p);
}

TEST_F(ClientJobsRun, OwnAvatarGoesToEveryConversation) {
    const size_t kConvs = 100;
    ASSERT_NO_FATAL_FAILURE(two_users(kConvs));
    /* What the creation sent has settled: each conversation's log is still. */
    auto counts = [&] {
        std::vector<size_t> v;
        for (auto &conv : convs)
            v.push_back(server.envelopes(ts::Bytes(conv.begin(), conv.end())).size());
        return v;
    };
    // Counted before the upload, so that the picture shows as at least one more envelope in each
    // conversation. Other traffic may add to a count without failing the test.
    std::vector<size_t> before = counts();
    std::vector<uint8_t> picture = pattern(3000, 3);
    ASSERT_EQ(kestrune_client_upload_avatar(a, picture.data(), picture.size(), "me"), 0);
    ASSERT_TRUE(eventually([&] { return job(a).done == 1; }, 30000));
    EXPECT_EQ(job(a).success, 1);
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<size_t> now = counts();
            for (size_t i = 0; i < kConvs; i++)
                if (now[i] < before[i] + 1) return false;
            return true;
        },
        30000))
        << [&] {
               // Runs on a failure alone, and tells how many of the 100 conversations got no new
               // envelope.
               std::vector<size_t> now = counts();
               size_t missed = 0;
               for (size_t i = 0; i < kConvs; i++)
                   missed += now[i] < before[i] + 1;
               return std::to_string(missed) + " conversations missed the picture";
           }();
    media_desc d;
    EXPECT_EQ(kestrune_client_get_own_avatar_desc(a, &d), 1);
    EXPECT_EQ(d.ref.plaintext_size, picture.size());
}

// Starts 200 searches one after another while a second thread feeds texts to the same worker. Each
// search must have asked the server for a page before it ends, by the client's own count and by
// the server's.
TEST_F(ClientJobsRun, EverySearchStartFetchesAPageFirstOnABusyWorker) {
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    const uint8_t *conv = convs[0].data();
    for (int i = 0; i < 5; i++)
        send_text(b, conv, "needle " + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return msg_count(a, conv) == 5; }, 20000));
    /* The worker is kept busy by a stream of texts while searches start. */
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        int i = 0;
        while (!stop.load()) {
            /* Busy, yet with room in the queue for the searches' commands. */
            if (locked(a, [&] { return a->queue_count; }) >= 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            kestrune_client_cmd *cmd = text_command(KC_CMD_SEND_TEXT, conv, ("hay " + std::to_string(i++)).c_str());
            if (kestrune_client_command_push(a, cmd) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int without_page = 0, refused = 0;
    for (int i = 0; i < 200; i++) {
        // Taken before the start, so that a request sent at once is not missed. The server's count
        // of frames 59 must be higher once the search has ended.
        size_t pages_before = server.received_count(59);
        if (kestrune_client_search_start(a, "needle", SEARCH_SCOPE_TEXT) != 0) {
            refused++;
            continue;
        }
        int running = 1;
        uint32_t pages = 0;
        ASSERT_TRUE(eventually(
            [&] {
                kestrune_client_search_status(a, &running, nullptr, nullptr, &pages, nullptr, nullptr, nullptr,
                                              nullptr);
                return running == 0;
            },
            20000));
        // Both views have to agree: a page count of zero, or a server count that did not move,
        // marks the search as ended too early.
        if (pages == 0 || server.received_count(59) <= pages_before) {
            // Details are printed for the first such search; later ones are just counted, so that
            // a broken run stays readable.
            if (without_page++ == 0) {
                int reason = 0;
                uint64_t plan = 0, finished = 0;
                kestrune_client_search_status(a, nullptr, nullptr, nullptr, nullptr, &plan, &finished, nullptr,
                                              &reason);
                ADD_FAILURE() << "search " << i << ": pages " << pages << ", plan " << plan << ", finished " << finished
                              << ", reason " << reason;
            }
        }
    }
    stop = true;
    busy.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(without_page, 0) << "a search ended before asking for its first page";
}

// The server pushes a picture that nobody asked for here, and the client writes it to the path it
// names for that id. With the bytes a0 to af the path has to end in their 32 hex digits and .png.
TEST_F(ClientJobsRun, TheInstancePictureIsWrittenUnderItsIdByThePass) {
    kestrune_client *c = signed_in("carol");
    ASSERT_NE(c, nullptr);
    uint8_t id[16];
    for (int i = 0; i < 16; i++)
        id[i] = (uint8_t)(0xa0 + i);
    char path[4096];
    ASSERT_EQ(kestrune_client_instance_avatar_path(c, id, path, sizeof path), 0);
    char hex[33];
    ASSERT_EQ(q_hex_encode_to(hex, sizeof hex, id, 16), 32u);
    std::string expected = std::string("/") + hex + ".png";
    ASSERT_GT(strlen(path), expected.size());
    EXPECT_EQ(std::string(path + strlen(path) - expected.size()), expected);
    std::vector<uint8_t> image = pattern(5000, 4);
    // Read before the push, because a picture that arrived earlier than the first read would leave
    // nothing to wait for.
    uint32_t gen = kestrune_client_instance_avatar_generation(c);
    server.push(ts::Target::user_name("carol"), 168,
                ts::Writer().put(56, id, 16).put(25, image.data(), image.size()).bytes());
    // The file is read as soon as the generation has moved by one, so the write has to be complete
    // before the client counts it.
    ASSERT_TRUE(eventually([&] { return kestrune_client_instance_avatar_generation(c) == gen + 1; }));
    EXPECT_EQ(testsupport::read_file(path), std::string(image.begin(), image.end()));
}

}  // namespace
