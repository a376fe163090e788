/* The transfer job, the history search and the instance pictures driven by
 * the real worker and run loop of signed-in clients on the protocol test
 * server: every wait is on state (the record, the server's counts), never a
 * fixed sleep. */
#include "crypto_blob.h"
#include "device_link.h"
#include "kestrune_client_jobs_run_fixture.h"
#include "q_hex.h"
#include "rogue_client.h"
#include "wire_frames.h"

namespace {

TEST_F(ClientJobsRun, TextsQueuedMidUploadGoOutBeforeTheUploadEnds) {
    // A failed ASSERT inside the helper returns from the helper alone. The wrapper ends the test
    // as well, so convs[0] is not touched when no group was made.
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    const uint8_t *conv = convs[0].data();
    /* The end of the upload (its 141) waits until the texts were seen. */
    server.hold_replies(WIRE_FRAME_UPLOAD_END);
    std::vector<uint8_t> data = pattern(16u << 20, 1);
    ASSERT_EQ(kestrune_client_send_attachment(a, conv, data.data(), data.size(), "big.bin", nullptr), 0);
    // One chunk at the server shows that the upload is under way, so the texts really are queued
    // in the middle of it and not ahead of it.
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_BLOB_CHUNK) >= 1; }, 20000));
    const char *texts[] = {"while", "the", "file", "goes"};
    for (const char *t : texts)
        send_text(a, conv, t);
    // Four messages can only be the four texts: the file's upload cannot finish while the server
    // holds back the reply to its end.
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 4; }, 20000)) << msg_count(b, conv);
    Job j = job(a);
    EXPECT_EQ(j.busy, 1);
    EXPECT_EQ(j.done, 0) << "the texts did not wait for the upload";
    server.release_replies(WIRE_FRAME_UPLOAD_END);
    ASSERT_TRUE(eventually([&] { return job(a).done == 1; }, 30000));
    EXPECT_EQ(job(a).success, 1);
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 5; }, 20000)) << "the file follows the texts";
    kc_lock(b);
    ms_msg_view v;
    // Index 0 has to be the first text, although the attachment was started before any text was
    // queued.
    int read = ms_msg_at(b->config.store, conv, 0, &v);
    kc_unlock(b);
    ASSERT_EQ(read, 0);
    EXPECT_EQ(std::string(v.text, v.text_len), "while");
}

TEST_F(ClientJobsRun, AnUploadCutByADropResumesIntoOneBlob) {
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    const uint8_t *conv = convs[0].data();
    std::vector<uint8_t> data = pattern(24u << 20, 2);
    /* The upload never ends on the first connection: the server stops
     * reading it after eight chunks. */
    server.stop_reading_after_chunks(8);
    ASSERT_EQ(kestrune_client_send_attachment(a, conv, data.data(), data.size(), "cut.bin", nullptr), 0);
    // Waits for the full eight chunks to be stored, so the drop hits an upload with real progress
    // to resume. The next check makes sure that bytes are still missing.
    ASSERT_TRUE(server.wait_for([&] { return stored_bytes() >= 8 * BLOB_CHUNK_SIZE; }, 20000));
    ASSERT_LT(stored_bytes(), data.size());
    server.drop(ts::Target::user_name("alice"));
    // The same job record has to end in success across the reconnect. The test does not start the
    // upload a second time.
    ASSERT_TRUE(eventually([&] { return job(a).done == 1; }, 40000));
    EXPECT_EQ(job(a).success, 1);
    std::vector<ts::Received> begins = server.received(WIRE_FRAME_UPLOAD_BEGIN);
    ASSERT_EQ(begins.size(), 2u) << "one begin per connection";
    // Field 23 is a blob id of 16 bytes. A client that began afresh would send no such field here,
    // and would leave a second blob at the server.
    const uint8_t *resumed = begins[1].frame.fixed(23, 16);
    ASSERT_NE(resumed, nullptr) << "the second begin names the server's id";
    ASSERT_EQ(server.blob_ids().size(), 1u) << "one blob at the server";
    EXPECT_EQ(ts::bytes_of(resumed, 16), server.blob_ids()[0]);
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 1; }, 20000));

    /* Bob fetches it whole. */
    media_desc d;
    kc_lock(b);
    ms_msg_view v;
    int read = ms_msg_at(b->config.store, conv, 0, &v);
    kc_unlock(b);
    ASSERT_EQ(read, 0);
    ASSERT_EQ(v.type, CONTENT_FILE);
    // For a file message the text holds an encoded description and not readable words. Decoding it
    // gives the descriptor that the fetch below needs.
    ASSERT_EQ(content_decode_file((const uint8_t *)v.text, (size_t)v.text_len, &d), 0);
    ASSERT_EQ(kestrune_client_fetch_attachment_max(b, &d, KC_FETCH_VIEWER_MAX), 0);
    ASSERT_TRUE(eventually([&] { return job(b).done == 1; }, 30000));
    uint8_t *p = nullptr;
    size_t n = 0;
    // A return of 1 hands the fetched bytes to the caller, which releases them with free once they
    // have been compared.
    ASSERT_EQ(kestrune_client_take_fetched_data(b, &p, &n), 1);
    EXPECT_TRUE(n == data.size() && memcmp(p, data.data(), n) == 0);
    free(p);
}

/* An upload that fails is kept with its bytes, listed for the chat's
 * failed bubble: the user's Retry sends it, once. One that fails while the
 * server is away goes again by itself after the next sign-in. */
TEST_F(ClientJobsRun, AFailedUploadIsKeptForItsRetryAndGoesAgainOnceTheServerIsBack) {
    // Time for the client is moved forward by hand below, so the transfer limit passes without the
    // test waiting for it.
    ShiftedClock clock;
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    const uint8_t *conv = convs[0].data();
    std::vector<uint8_t> data = pattern(100000, 3);
    // Returns a fresh copy of the list on each call: the vector starts at the maximum size and is
    // cut to the count the client reports, so an empty vector means that nothing has failed.
    auto failed = [&] {
        std::vector<kestrune_failed_upload> out(KC_FAILED_UPLOADS_MAX);
        out.resize(kestrune_client_failed_uploads(a, conv, out.data(), out.size()));
        return out;
    };
    /* the server never answers the upload's begin: it stops moving */
    server.drop_replies(WIRE_FRAME_UPLOAD_BEGIN);
    ASSERT_EQ(kestrune_client_send_attachment(a, conv, data.data(), data.size(), "kept.bin", nullptr), 0);
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_UPLOAD_BEGIN) == 1; }, 20000));
    /* past the transfer's limit in steps of just over half the answer
     * bound: the server answers the question each asks, so the connection
     * lives on while the upload stands still */
    for (uint32_t waited = 0; waited <= CS_PROGRESS_LIMIT_MS; waited += CS_ANSWER_BOUND_MS / 2 + 1000) {
        // Counted before the clock moves, so that the wait below needs a new question and cannot
        // be met by an earlier one.
        const size_t asked = server.received_count(WIRE_FRAME_REQUEST_EMAIL_INFO);
        clock.advance(CS_ANSWER_BOUND_MS / 2 + 1000);
        // Once the upload is listed as failed there is nothing left to provoke, and waiting for
        // another question would serve no purpose.
        if (!failed().empty()) break;
        ASSERT_TRUE(
            server.wait_for([&] { return server.received_count(WIRE_FRAME_REQUEST_EMAIL_INFO) > asked; }, 20000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); /* its answer read */
    }
    ASSERT_TRUE(eventually([&] { return failed().size() == 1; })) << "not kept";
    // Being signed in still separates the two causes: the upload failed because it stood still,
    // not because the connection was lost. The second half of the test covers the lost connection.
    EXPECT_EQ(status(a).code, (uint32_t)KC_STATUS_SIGNED_IN) << "the connection was not the cause";
    EXPECT_STREQ(failed()[0].name, "kept.bin");
    EXPECT_EQ(failed()[0].size, data.size());
    EXPECT_EQ(job(a).success, 0);
    // Replies have to flow again before the retry, or its own begin would go unanswered and stall
    // in the same way.
    server.release_replies(WIRE_FRAME_UPLOAD_BEGIN);
    ASSERT_EQ(kestrune_client_retry_upload(a, failed()[0].id), 0);
    EXPECT_EQ(kestrune_client_retry_upload(a, 12345), -1) << "an unknown id";
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 1; }, 30000)) << "the retry never arrived";
    EXPECT_TRUE(failed().empty());

    /* cut while the server is away, before it named the upload: after the
     * next sign-in it goes by itself */
    server.drop_replies(WIRE_FRAME_UPLOAD_BEGIN);
    // Earlier uploads have already sent begins, so the wait compares with this count and not with
    // a fixed number.
    const size_t begins = server.received_count(WIRE_FRAME_UPLOAD_BEGIN);
    ASSERT_EQ(kestrune_client_send_attachment(a, conv, data.data(), data.size(), "again.bin", nullptr), 0);
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_UPLOAD_BEGIN) > begins; }, 20000));
    // Released before the drop, so that the begin sent after the next sign-in gets its answer. The
    // begin already received stays unanswered, which leaves the upload without a server id when
    // the connection goes.
    server.release_replies(WIRE_FRAME_UPLOAD_BEGIN);
    server.drop(ts::Target::user_name("alice"));
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 2; }, 30000)) << "it never went again";
    EXPECT_TRUE(failed().empty());
    EXPECT_EQ(msg_count(b, conv), 2u);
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
    std::vector<size_t> before = counts();
    std::vector<uint8_t> picture = pattern(3000, 3);
    ASSERT_EQ(kestrune_client_upload_avatar(a, picture.data(), picture.size(), "me"), 0);
    ASSERT_TRUE(eventually([&] { return job(a).done == 1; }, 30000));
    EXPECT_EQ(job(a).success, 1);
    // The end of the job covers the upload only, and the messages that announce the picture may
    // still be on their way. Each of the 100 conversations therefore gets its own check for at
    // least one new envelope.
    ASSERT_TRUE(eventually(
        [&] {
            std::vector<size_t> now = counts();
            for (size_t i = 0; i < kConvs; i++)
                if (now[i] < before[i] + 1) return false;
            return true;
        },
        30000))
        << [&] {
               // The message after ASSERT_TRUE is built only when the wait has failed. It counts
               // again at that point, so it reports how many conversations were left out in the
               // end.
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
            if (locked(a, [&] { return a->queue.queue_count; }) >= 1) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            kestrune_client_cmd *cmd = text_command(KC_CMD_SEND_TEXT, conv, ("hay " + std::to_string(i++)).c_str());
            if (kestrune_client_command_push(a, cmd) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    int without_page = 0, refused = 0;
    for (int i = 0; i < 200; i++) {
        // Read before the start, since a quick search may already have sent its request by the
        // time the start returns.
        size_t pages_before = server.received_count(WIRE_FRAME_REQUEST_HISTORY);
        if (kestrune_client_search_start(a, "needle", SEARCH_SCOPE_TEXT) != 0) {
            refused++;
            // A refused start has no run of its own to wait for. It is counted, and the check
            // after the loop demands that there were none.
            continue;
        }
        int running = 1;
        uint32_t pages = 0;
        ASSERT_TRUE(eventually(
            [&] {
                // The page count comes from the same call as the running flag, so the value left
                // after the wait is the one of the finished search.
                kestrune_client_search_status(a, &running, nullptr, nullptr, &pages, nullptr, nullptr, nullptr,
                                              nullptr);
                return running == 0;
            },
            20000));
        // Two independent witnesses: the client's own page count and the requests the server
        // received. A search that ended at once would show 0 pages or an unchanged server count.
        if (pages == 0 || server.received_count(WIRE_FRAME_REQUEST_HISTORY) <= pages_before) {
            // Details are printed for the first such search only; later ones just raise the
            // counter, which keeps a bad run of 200 readable.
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
    // The thread uses the client and the conversation id, so it has to be stopped and joined
    // before the test returns and the fixture is torn down.
    stop = true;
    busy.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(without_page, 0) << "a search ended before asking for its first page";
}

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
    // The ending is 37 characters long: a slash, 32 hex digits for the 16 bytes, and four for the
    // extension.
    std::string expected = std::string("/") + hex + ".png";
    // The path must be longer than its expected ending, or the subtraction in the next check would
    // point before the start of the buffer.
    ASSERT_GT(strlen(path), expected.size());
    EXPECT_EQ(std::string(path + strlen(path) - expected.size()), expected);
    std::vector<uint8_t> image = pattern(5000, 4);
    uint32_t gen = kestrune_client_instance_avatar_generation(c);
    server.push(ts::Target::user_name("carol"), WIRE_FRAME_INSTANCE_IMAGE,
                ts::Writer().put(56, id, 16).put(25, image.data(), image.size()).bytes());
    // The generation is the signal that the picture is ready. The file is read right after it
    // rises, so the client has to finish writing before it raises the number.
    ASSERT_TRUE(eventually([&] { return kestrune_client_instance_avatar_generation(c) == gen + 1; }));
    EXPECT_EQ(testsupport::read_file(path), std::string(image.begin(), image.end()));
}

}  // namespace

namespace {

TEST_F(ClientJobsRun, ABackupRestoredOnASecondDeviceKeepsItsNewerKeyAndCounters) {
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    const uint8_t *conv = convs[0].data();
    for (int i = 0; i < 3; i++)
        send_text(a, conv, "old " + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 3; }, 20000));
    auto backup = [](kestrune_client *c) {
        kestrune_backup_status st;
        kestrune_client_backup_status(c, &st);
        return st;
    };
    // The setting is changed only after the escrow is verified and no backup work is running, so
    // that the states awaited below belong to the steps taken here.
    ASSERT_TRUE(eventually([&] { return backup(a).escrow_verified == 1 && backup(a).busy == 0; }, 20000));
    /* A conversation of two carries the peer's identity: it is backed up
     * only with direct messages on. */
    ASSERT_EQ(kestrune_client_set_backup_dms(a, 1), 0);
    ASSERT_TRUE(eventually([&] { return backup(a).include_dms == 1 && backup(a).busy == 0; }, 20000));
    ASSERT_EQ(kestrune_client_backup_now(a), 0);
    // Any nonzero result ends the wait, and success is checked separately. A failed backup is then
    // reported at once with its value instead of running into the timeout.
    ASSERT_TRUE(eventually([&] { return backup(a).last_result != 0 && backup(a).busy == 0; }, 20000));
    ASSERT_EQ(backup(a).last_result, 1);
    char key_text[RECOVERY_TEXT_SIZE] = "";
    ASSERT_EQ(kestrune_client_recovery_key_text(a, key_text), 1);

    /* A2: a second device of Alice's account. */
    kestrune_client_config cfg = config("alice", 0);
    paths.push_back(std::make_unique<Paths>());
    // The configuration below keeps raw pointers into these strings. They stay valid because the
    // fixture owns the object through a pointer, so growth of the list does not move it.
    Paths &p2 = *paths.back();
    p2.key = dir.file("alice2.key");
    p2.pin = dir.file("alice2.pin");
    p2.store = dir.file("alice2-store");
    cfg.key_file = p2.key.c_str();
    cfg.pin_file = p2.pin.c_str();
    cfg.store_path = p2.store.c_str();
    kestrune_client *a2 = start(cfg);
    ASSERT_NE(a2, nullptr);
    ASSERT_TRUE(wait_status(a2, KC_STATUS_SIGNED_IN, 20000)) << status(a2).text;
    ASSERT_EQ(kestrune_client_set_recovery_key(a2, key_text), 0);
    ASSERT_TRUE(eventually([&] { return backup(a2).typed_restore_result != 0; }, 20000));
    ASSERT_EQ(backup(a2).typed_restore_result, 1);
    /* the key file keeps the typed key (written with the mutex let go) */
    uint8_t typed[32];
    locked(a, [&] { return memcpy(typed, a->signin.keys->recovery_key, 32); });
    EXPECT_TRUE(eventually(
        [&] {
            // Loads the file again on each try, because the restore result can be visible before
            // the key is on disk. Each loaded copy is freed before the next try.
            device_keys *k = keys_of(p2.key);
            bool kept = k->has_recovery_key && memcmp(k->recovery_key, typed, 32) == 0;
            devkeys_free(k);
            return kept;
        },
        20000));

    /* Alice moves the conversation to a newer key that reaches A2. */
    device_keys *ka = keys_of(paths[1]->key), *ka2 = keys_of(p2.key), *kb = keys_of(paths[0]->key);
    uint8_t newer[32];
    ASSERT_EQ(crypto_random_key(newer), 0);
    kestrune_client_cmd *rekey = command(KC_CMD_REKEY);
    memcpy(rekey->conv, conv, 16);
    memcpy(rekey->key, newer, 32);
    rekey->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
    rekey->members[0] = member(status(a).user_id.b, ka);
    // The helper fills in Alice's first device. The second entry is added by hand with A2's two
    // public keys, since a rekey that named only the first device would not give A2 the newer key.
    rekey->members[0].device_count = 2;
    memcpy(rekey->members[0].devices[1][0], ka2->dh_pub, 32);
    memcpy(rekey->members[0].devices[1][1], ka2->sign_pub, 32);
    rekey->members[1] = member(status(b).user_id.b, kb);
    rekey->member_count = 2;
    devkeys_free(ka);
    devkeys_free(ka2);
    devkeys_free(kb);
    ASSERT_EQ(kestrune_client_command_push(a, rekey), 0);
    auto holds_newer = [&] {
        return locked(a2, [&] {
            uint8_t k[32];
            return ms_conv_key(a2->config.store, conv, k) == 1 && memcmp(k, newer, 32) == 0;
        });
    };
    // A2 has to hold the newer key before the restore begins; otherwise the check after the
    // restore could not show that an older key failed to replace it.
    ASSERT_TRUE(eventually(holds_newer, 20000)) << "A2 never held the newer key";

    ASSERT_EQ(kestrune_client_restore_begin(a2), 0);
    ASSERT_TRUE(eventually([&] { return backup(a2).restore_finished == 1; }, 30000));
    EXPECT_GE(backup(a2).imported, 1u);
    EXPECT_TRUE(holds_newer()) << "the backup's older key became current again";
    EXPECT_TRUE(eventually([&] { return msg_count(a2, conv) >= 3; }, 10000)) << "the backup's messages were added";

    /* A2 writes with the newer key; Bob opens it, and its id is above every
     * id Alice used before the backup. */
    send_text(a2, conv, "from a2");
    ASSERT_TRUE(eventually([&] { return msg_count(b, conv) == 4; }, 20000)) << msg_count(b, conv);
    kc_lock(b);
    uint64_t highest_old = 0, from_a2 = 0;
    std::string last;
    // Bob holds three old texts and the one from A2. The loop picks A2's message by its text and
    // takes the highest id among the others.
    for (uint32_t i = 0; i < 4; i++) {
        ms_msg_view v;
        if (ms_msg_at(b->config.store, conv, i, &v) != 0) continue;
        std::string t(v.text, v.text_len);
        if (t == "from a2") {
            from_a2 = v.msg_id;
            last = t;
        } else {
            highest_old = std::max(highest_old, v.msg_id);
        }
    }
    kc_unlock(b);
    EXPECT_EQ(last, "from a2");
    // If the old texts had the ids 1, 2 and 3, A2's would have to be 4 or more. A device that
    // started counting afresh after the restore would use an id Alice has already used.
    EXPECT_GT(from_a2, highest_old);
}

/* A backup sealed with Alice's recovery key but made by another identity
 * (Bob's identity key in the item), uploaded by a third account and listed
 * to Alice beside her own backup: it is counted as skipped, nothing of it
 * reaches her store, and her own backup after it is still merged. */
TEST_F(ClientJobsRun, ARestoreSkipsABackupOfAnotherIdentityAndMergesTheNextOne) {
    ASSERT_NO_FATAL_FAILURE(two_users(1));
    auto backup = [](kestrune_client *c) {
        kestrune_backup_status st;
        kestrune_client_backup_status(c, &st);
        return st;
    };
    ASSERT_TRUE(eventually([&] { return backup(a).escrow_verified == 1 && backup(a).busy == 0; }, 20000));
    ASSERT_EQ(kestrune_client_backup_now(a), 0);
    ASSERT_TRUE(eventually([&] { return backup(a).last_result != 0 && backup(a).busy == 0; }, 20000));
    ASSERT_EQ(backup(a).last_result, 1);
    std::vector<Received> registered = server.received(WIRE_FRAME_REGISTER_BACKUP);
    ASSERT_EQ(registered.size(), 1u);
    // Field 23 carries the id of Alice's own blob and field 85 its marker. Both are needed later
    // to list her real backup beside the foreign one, so their lengths are checked here.
    const Item *own_id = registered[0].frame.find(23), *own_marker = registered[0].frame.find(85);
    ASSERT_TRUE(own_id && own_id->value.size() == 16 && own_marker && own_marker->value.size() == 21);
    const size_t own_size = server.blob(own_id->value).size();
    ASSERT_GT(own_size, 0u);

    /* Bob's store with a conversation Alice never had, as the foreign
     * backup's content. */
    uint8_t foreign_conv[16], foreign_key[32];
    ASSERT_EQ(crypto_random_bytes(foreign_conv, 16), 0);
    ASSERT_EQ(crypto_random_key(foreign_key), 0);
    size_t snap_len = 0;
    uint8_t bob_identity[32];
    // Everything taken from Bob's client is read under one lock: his identity key, the new
    // conversation with its key, and the export. A null result means that the conversation could
    // not be added.
    uint8_t *snap = locked(b, [&] {
        memcpy(bob_identity, b->signin.keys->identity_pub, 32);
        if (ms_conv_add(b->config.store, foreign_conv) != 0 ||
            ms_conv_set_key(b->config.store, foreign_conv, foreign_key) != 0)
            return (uint8_t *)nullptr;
        return ms_export(b->config.store, 1, &snap_len);
    });
    ASSERT_NE(snap, nullptr);
    backup_item item;
    memset(&item, 0, sizeof item);
    // The item names Alice as its user while the identity key is Bob's, so the identity is what
    // sets it apart from a backup of her own.
    item.user_id = status(a).user_id;
    memcpy(item.identity_key, bob_identity, 32);
    item.created_ms = 1;
    item.flag = 1;
    std::vector<uint8_t> plain(snap_len + BACKUP_ITEM_HEADER_SIZE);
    size_t plain_len = 0;
    ASSERT_EQ(backup_item_encode(&item, snap, snap_len, plain.data(), plain.size(), &plain_len), 0);
    // The encoded item in plain is complete by now, so the export can go back to the store's own
    // release function, which also takes its length.
    ms_buffer_free(snap, snap_len);
    uint8_t recovery[32], salt[16], marker[BACKUP_MARKER_SIZE];
    // Sealing with Alice's real recovery key lets her client open the backup. The skip then has to
    // come from what is inside, not from a failed decryption.
    locked(a, [&] { return memcpy(recovery, a->signin.keys->recovery_key, 32); });
    ASSERT_EQ(backup_salt_new(salt), 0);
    // The marker is built from the same salt that the encryption below uses, and it travels in the
    // list entry beside the blob.
    ASSERT_EQ(backup_marker_encode(salt, marker), 0);
    Bytes sealed(blob_sealed_size(plain_len));
    size_t sealed_len = 0;
    ASSERT_EQ(backup_encrypt(recovery, salt, plain.data(), plain_len, sealed.data(), sealed.size(), &sealed_len), 0);
    sealed.resize(sealed_len);

    /* Mallory uploads it. */
    DeviceIdentity d;
    ASSERT_TRUE(DeviceIdentity::make("mallory", &d));
    RogueClient rc;
    ASSERT_TRUE(rc.connect(server.port()) && rc.hello());
    ASSERT_EQ(rc.register_device(d), 0);
    ASSERT_EQ(rc.sign_in(&d), 0);
    Frame f;
    ASSERT_TRUE(rc.send_frame(9, Writer().u64(24, sealed.size()).bytes()));
    ASSERT_TRUE(rc.wait_frame(140, &f));
    const Bytes foreign_id = bytes_of(f.fixed(23, 16), 16);
    // Pieces go out in order and the last one takes what is left: 70000 sealed bytes would be sent
    // as 65552 and then 4448.
    for (size_t p = 0; p < sealed.size(); p += 65552)
        ASSERT_TRUE(rc.send_frame(10, Writer()
                                          .put(23, foreign_id)
                                          .put(25, sealed.data() + p, std::min<size_t>(65552, sealed.size() - p))
                                          .bytes()));
    ASSERT_TRUE(rc.send_frame(11, Writer().put(23, foreign_id).bytes()));
    // The server's answer to the end of the upload is awaited, so the blob is complete before
    // Alice's list names it.
    ASSERT_TRUE(rc.wait_frame(141, &f));

    /* Alice's backup list names the foreign backup first, then her own. */
    auto entry = [](const Bytes &blob_id, uint64_t time, uint64_t size, const uint8_t *mark) {
        // An entry has 70 bytes: a random id at 0, the blob id at 16, the time at 32, the size at
        // 40, one byte left at zero at 48, and the marker of 21 bytes at 49.
        uint8_t e[70] = {0};
        if (crypto_random_bytes(e, 16) != 0) return Bytes();
        memcpy(e + 16, blob_id.data(), 16);
        // Both numbers are written with the highest byte first. The time 2000 is 0x07D0, so bytes
        // 38 and 39 become 07 and D0 and the six before them stay 0.
        for (int i = 0; i < 8; i++) {
            e[32 + i] = (uint8_t)(time >> (56 - 8 * i));
            e[40 + i] = (uint8_t)(size >> (56 - 8 * i));
        }
        memcpy(e + 49, mark, 21);
        return Bytes(e, e + 70);
    };
    // The foreign entry comes first and has the later time, so a restore that stopped at the first
    // backup it could not use would never reach Alice's own.
    server.set_reply(67, 177,
                     Writer()
                         .put(86, entry(foreign_id, 2000, sealed.size(), marker))
                         .put(86, entry(own_id->value, 1000, own_size, own_marker->value.data()))
                         .bytes());
    const uint32_t convs_before = locked(a, [&] { return ms_conv_count(a->config.store); });
    ASSERT_EQ(kestrune_client_restore_begin(a), 0);
    ASSERT_TRUE(eventually([&] { return backup(a).restore_finished == 1; }, 30000));
    const kestrune_backup_status st = backup(a);
    EXPECT_EQ(st.listed, 2u);
    EXPECT_EQ(st.skipped, 1u);
    EXPECT_EQ(st.imported, 1u);
    EXPECT_EQ(st.failed, 0u);
    // The time comes from the list entry of the skipped backup; the item inside it says 1.
    EXPECT_EQ(st.newest_ms, 2000u);
    EXPECT_EQ(st.busy, 0u);
    EXPECT_EQ(locked(a, [&] { return ms_conv_find(a->config.store, conv_id::from(foreign_conv)); }), nullptr)
        << "the foreign backup's conversation was merged";
    // An unchanged count shows that the foreign snapshot left no conversation behind and that
    // merging Alice's own backup created no duplicate.
    EXPECT_EQ(locked(a, [&] { return ms_conv_count(a->config.store); }), convs_before);
    EXPECT_EQ(status(a).code, KC_STATUS_SIGNED_IN);
}

}  // namespace
