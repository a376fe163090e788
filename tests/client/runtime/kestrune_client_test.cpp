/* The client record against the protocol test server: start and its
 * configuration rules, the locked accessors, the command queue and its
 * dispatch, two real clients talking through the server, and free in every
 * phase of the worker. */
#include "kestrune_client_fixture.h"
#include "msg_admits.h"
#include "wire_frames.h"

namespace {

/* Frames 6 that the user's connections sent for the name (the worker also
 * looks its own user up after each sign-in). */
static size_t lookups(const ts::Server &server, const std::string &by, const std::string &name) {
    size_t n = 0;
    for (const ts::Received &r : server.received(WIRE_FRAME_LOOKUP_USER)) {
        // find returns null for a frame that carries no item 1, so such a frame is skipped before
        // its value is read. The value is compared as a whole string, so a name that merely begins
        // with the wanted one does not count.
        const ts::Item *it = r.frame.find(1);
        if (r.user == by && it && std::string(it->value.begin(), it->value.end()) == name) n++;
    }
    return n;
}

// Each row starts from a configuration that would start unchanged, alters it and states whether a
// client comes back at all. For those that start, create_account is 1 with an email code or a
// reset code alone, and 0 when neither is given or when a recovery key comes along with the reset
// code.
TEST_F(ClientTest, StartAppliesDefaultsAndRefusesBadConfigurations) {
    uint8_t code[SHORT_CODE_BYTES], rkey[32];
    char code_text[SHORT_CODE_SIZE], rkey_text[RECOVERY_TEXT_SIZE];
    ASSERT_EQ(short_code_generate(code), 0);
    ASSERT_EQ(short_code_format(code, code_text), 0);
    ASSERT_EQ(crypto_random_key(rkey), 0);
    ASSERT_EQ(recovery_key_format(rkey, rkey_text), 0);
    struct Row {
        const char *name;
        std::function<void(kestrune_client_config &)> change;
        bool starts;
        int create; /* expected create_account when it starts */
    };
    // The rows that use code_text and rkey_text capture them by reference and put bare pointers
    // into the configuration, so both buffers have to be filled before the loop and stay alive
    // through it.
    const Row rows[] = {
        {"defaults", [](kestrune_client_config &) {}, true, 0},
        {"no host", [](kestrune_client_config &c) { c.host = nullptr; }, false, 0},
        {"no port", [](kestrune_client_config &c) { c.port = nullptr; }, false, 0},
        {"no user", [](kestrune_client_config &c) { c.user = nullptr; }, false, 0},
        {"no password", [](kestrune_client_config &c) { c.password = nullptr; }, false, 0},
        {"no key file", [](kestrune_client_config &c) { c.key_file = nullptr; }, false, 0},
        {"no pin file", [](kestrune_client_config &c) { c.pin_file = nullptr; }, false, 0},
        {"five digits", [](kestrune_client_config &c) { c.email_code = "12345"; }, false, 0},
        {"seven digits", [](kestrune_client_config &c) { c.email_code = "1234567"; }, false, 0},
        {"a letter", [](kestrune_client_config &c) { c.email_code = "12a456"; }, false, 0},
        {"leading zeros", [](kestrune_client_config &c) { c.email_code = "000123"; }, true, 1},
        {"bad reset code", [](kestrune_client_config &c) { c.reset_code_text = "not a code"; }, false, 0},
        {"reset code", [&](kestrune_client_config &c) { c.reset_code_text = code_text; }, true, 1},
        {"bad recovery key", [](kestrune_client_config &c) { c.recovery_key_text = "abcd efgh"; }, false, 0},
        {"both",
         [&](kestrune_client_config &c) {
             c.reset_code_text = code_text;
             c.recovery_key_text = rkey_text;
         },
         true, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kestrune_client_config cfg = config("dora", 0, "1"); /* nothing listens: no account is touched */
        row.change(cfg);
        kestrune_client *c = start(cfg);
        ASSERT_EQ(c != nullptr, row.starts);
        // The assertion above has already settled that a null client was expected here, so a
        // refused row ends without anything to free.
        if (!c) continue;
        EXPECT_EQ(locked(c, [&] { return c->signin.create_account; }), row.create);
        // Of the rows that start, only "defaults" passes this condition: the two with a code alone
        // expect create_account 1, and "both" has a recovery key.
        if (row.create == 0 && !cfg.recovery_key_text) {
            EXPECT_EQ(c->conn.reconnect_base_ms, 1000u);
            EXPECT_EQ(c->conn.reconnect_max_ms, 60000u);
            EXPECT_EQ(c->conn.approval_retry_ms, 20u); /* given */
            EXPECT_EQ(c->config.blob_cache_limit, KC_DEFAULT_BLOB_CACHE_LIMIT);
            // Comparing with the constant alone would pass whatever its value. This line pins the
            // number itself: 128 << 20 is 134217728.
            EXPECT_EQ(c->config.blob_cache_limit, 128ull << 20);
            EXPECT_EQ(std::string(c->config.blob_dir), cfg.store_path + std::string("-blobs"));
            EXPECT_TRUE(testsupport::file_exists(dir.file("instavatars")));
        }
        if (cfg.recovery_key_text) {
            // The key went out as text through recovery_key_format, so equality here shows that
            // start turned the text back into the same 32 bytes.
            EXPECT_EQ(memcmp(c->signin.secrets->recovery_key, rkey, 32), 0);
        }
        free_client(c);
    }

    kestrune_client_config cfg = config("dora", 0, "1");
    // The fixture's configuration gives 20 ms, so it is zeroed to reach the default of 5000. The
    // loop then covers the attempt limit: -1 and 0 are both stored as 0, while 3 is stored as 3.
    cfg.approval_retry_ms = 0;
    for (int32_t attempts : {-1, 0, 3}) {
        cfg.max_attempts = attempts;
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->conn.approval_retry_ms, 5000u);
        EXPECT_EQ(locked(c, [&] { return c->conn.attempt_limit; }), attempts > 0 ? attempts : 0);
        free_client(c);
    }
}

TEST_F(ClientTest, BackupSettingsAreReadOnlyFromTheirElevenByteForm) {
    // The length 11 has to be passed because the literal contains zero bytes: built from the
    // pointer alone, the string would end after its first two bytes. The eight bytes from the
    // third on, highest first, are the 0x18bcfe56800 expected in backup_last_ms below.
    const std::string good = std::string("\x01\x01\x00\x00\x01\x8b\xcf\xe5\x68\x00\x01", 11);
    // A file is left unread when it has fewer than 11 bytes or when its first byte is not 1. The
    // last row is 15 bytes long and still refused, so extra length does not make up for a wrong
    // first byte.
    struct Row {
        std::string bytes;
        bool read;
    } rows[] = {
        {good, true},
        {good.substr(0, 10), false},
        {std::string("\x02") + good.substr(1), false},
        {good + std::string("\x00", 1), true}, /* a longer file is read by its first 11 bytes */
        {good + std::string(4096, '\x7f'), true},
        {std::string("\x02") + good.substr(1) + "more", false},
    };
    for (const Row &row : rows) {
        kestrune_client_config cfg = config("erin", 0, "1");
        // The settings are looked for beside the key file, under its name with .bk added. They
        // have to be on disk before start, because the fields are compared as soon as it returns.
        ASSERT_TRUE(testsupport::write_file(cfg.key_file + std::string(".bk"), row.bytes));
        kestrune_client *c = start(cfg);
        ASSERT_NE(c, nullptr);
        kc_lock(c);
        // A refused file leaves all three fields at zero, not some of them filled, and it does not
        // keep the client from starting: the assertion above holds for the bad rows as well.
        EXPECT_EQ(c->backup_prefs.backup_include_dms, row.read ? 1 : 0);
        EXPECT_EQ(c->backup_prefs.backup_last_ms, row.read ? 0x18bcfe56800ull : 0ull);
        EXPECT_EQ(c->backup_prefs.recovery_key_unwritten, row.read ? 1 : 0);
        kc_unlock(c);
        free_client(c);
    }
}

TEST_F(ClientTest, AccessorsRefuseWithoutChangingAnything) {
    uint8_t key[32];
    kestrune_client_status st;
    // The pattern makes a write visible even if it wrote only zeros: four untouched bytes of 0x5a
    // read back as 0x5a5a5a5a.
    memset(&st, 0x5a, sizeof(st));
    kestrune_client_get_status(nullptr, &st);
    EXPECT_EQ(st.code, 0x5a5a5a5au); /* untouched */
    EXPECT_EQ(kestrune_client_pending_pin(nullptr, key), 0);
    EXPECT_EQ(kestrune_client_accept_server_key(nullptr), -1);
    EXPECT_EQ(kestrune_client_previous_password(nullptr, "old"), -1);
    EXPECT_EQ(kestrune_client_relink_device(nullptr), -1);
    EXPECT_EQ(kestrune_client_network_down(nullptr), 0);
    EXPECT_EQ(kestrune_client_join_requests(nullptr, key), 0);
    EXPECT_EQ(kestrune_client_emoji_pack_version(nullptr), 0);
    EXPECT_EQ(kestrune_client_sticker_pack_version(nullptr), 0);
    kestrune_client_wake(nullptr);
    kestrune_client_set_network(nullptr, 1);
    EXPECT_EQ(kestrune_client_post_lookup(nullptr, "bob", 0), -1);
    EXPECT_EQ(kestrune_client_command_push(nullptr, command(58)), -1); /* freed: ASan sees no leak */

    // The worker of this client has already given up, so the states staged below are not changed
    // by it between one check and the next.
    kestrune_client *c = ended();
    ASSERT_NE(c, nullptr);
    kestrune_client_get_status(c, nullptr);
    EXPECT_EQ(kestrune_client_accept_server_key(c), -1);
    EXPECT_EQ(kestrune_client_pending_pin(c, key), 0);

    // The two strings sit on either side of the length limit: 1025 bytes must be refused and 1024
    // accepted.
    const std::string long_text(1025, 'p'), longest(1024, 'p');
    EXPECT_EQ(kestrune_client_previous_password(c, "old"), -1); /* status 4, not 6 */
    EXPECT_EQ(kestrune_client_relink_device(c), -1);
    // Until here both calls failed because of the status. Once the question is staged, the next
    // three refusals can only come from the text itself: empty, one byte too long, or null.
    stage_previous_password_asked(c);
    EXPECT_EQ(kestrune_client_previous_password(c, ""), -1);
    EXPECT_EQ(kestrune_client_previous_password(c, long_text.c_str()), -1);
    EXPECT_EQ(kestrune_client_previous_password(c, nullptr), -1);
    // Checked after the three refusals and before the accepted call, so that a refusal which had
    // already recorded a choice or kept a copy of the password would show.
    EXPECT_EQ(locked(c, [&] { return c->signin.previous_choice; }), KC_PREVIOUS_NONE);
    EXPECT_EQ(locked(c, [&] { return c->signin.previous_password == nullptr; }), true);
    EXPECT_EQ(kestrune_client_previous_password(c, longest.c_str()), 0); /* the limit itself */
    EXPECT_EQ(locked(c, [&] { return std::string(c->signin.previous_password); }), longest);
    // Linking again is accepted even though a password was just given, and the later choice
    // replaces the earlier one.
    EXPECT_EQ(kestrune_client_relink_device(c), 0);
    EXPECT_EQ(locked(c, [&] { return c->signin.previous_choice; }), KC_PREVIOUS_LINK_AGAIN);

    /* network: going up after down wakes once */
    auto wake = [&] { return locked(c, [&] { return c->conn.wake; }); };
    // An earlier wake would spoil the counts, so it is cleared first. From 0, going down leaves 0,
    // coming up gives 1, and after clearing, a second "up" leaves 0 because the network was not
    // down before it.
    consume_wake(c);
    kestrune_client_set_network(c, 0);
    EXPECT_EQ(kestrune_client_network_down(c), 1);
    EXPECT_EQ(wake(), 0u);
    kestrune_client_set_network(c, 1);
    EXPECT_EQ(kestrune_client_network_down(c), 0);
    EXPECT_EQ(wake(), 1u);
    consume_wake(c);
    kestrune_client_set_network(c, 1);
    EXPECT_EQ(wake(), 0u);

    /* a pending key is handed out and accepted */
    stage_pending_server_key(c, 0x42);
    EXPECT_EQ(kestrune_client_pending_pin(c, key), 1);
    EXPECT_EQ(key[31], 0x42);
    EXPECT_EQ(kestrune_client_accept_server_key(c), 0);
    EXPECT_EQ(locked(c, [&] { return c->conn.server_key_accepted; }), 1u);
}

TEST_F(ClientTest, CategoriesAreSplitIntoSixteenNonEmptyLinesOf47Bytes) {
    // In the last row 60 bytes are cut to 47, and the other 13 are dropped instead of becoming a
    // category of their own, so "end" comes second. In the row of twenty, c16 to c19 are dropped
    // because the 16 places are taken. A blank line uses up no place.
    std::string twenty, sixty(60, 'x');
    for (int i = 0; i < 20; i++)
        twenty += "c" + std::to_string(i) + "\n";
    struct Row {
        const char *name;
        std::string text;
        std::vector<std::string> lines;
    } rows[] = {
        {"blank line", "news\n\nchat", {"news", "chat"}},
        {"only newlines", "\n\n\n", {}},
        {"empty", "", {}},
        {"twenty",
         twenty,
         {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10", "c11", "c12", "c13", "c14", "c15"}},
        {"long line", sixty + "\nend", {std::string(47, 'x'), "end"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        char out[KC_CATEGORY_MAX][KC_CATEGORY_BYTES + 1];
        size_t n = kc_split_categories(row.text.c_str(), out);
        ASSERT_EQ(n, row.lines.size());
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(out[i], row.lines[i]);
    }
    char out[KC_CATEGORY_MAX][KC_CATEGORY_BYTES + 1];
    EXPECT_EQ(kc_split_categories(nullptr, out), 0u);
}

TEST_F(ClientTest, PushNeedsAStore) {
    kestrune_client_config cfg = config("fred", 0, "1");
    // A client without a store path still starts, but it takes no commands. Both calls must fail
    // at the push, and the count of 0 shows that nothing was left in the queue for a worker to
    // run.
    cfg.store_path = nullptr;
    kestrune_client *c = start(cfg);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kestrune_client_command_push(c, command(58)), -1);
    EXPECT_EQ(kestrune_client_post_lookup(c, "bob", 1), -1);
    EXPECT_EQ(locked(c, [&] { return c->queue.queue_count; }), 0u);
}

TEST_F(ClientTest, QueueHolds256CommandsAndRunsThemInOrderOnOnePass) {
    Seen seen;
    // The hook fills seen as commands are dispatched on the worker thread, which is why the test
    // clears and reads its vectors only while it holds the client's mutex.
    kc_set_dispatch_hook(Seen::hook, &seen);
    kestrune_client *c = signed_in("gina");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kestrune_client_post_lookup(c, "", 0), -1);
    EXPECT_EQ(kestrune_client_post_lookup(c, std::string(33, 'n').c_str(), 0), -1);

    /* what the sign-in sends (prekeys, sync, own look-up, ...) has arrived and
     * the connection is quiet */
    ASSERT_TRUE(server.wait_for(
        [&] {
            return server.received_count(WIRE_FRAME_UPLOAD_PREKEYS) == 1 && server.received_count(WIRE_FRAME_SYNC) == 1;
        },
        5000));
    // A sign-in frame arriving late would be counted among the frames of the 256 commands, and a
    // late command would put a foreign value into seen. Both comparisons below need this pause.
    ASSERT_TRUE(quiet(c));
    kc_lock(c); /* no pass between the pushes */
    // Clearing under the same hold of the mutex as the pushes leaves no moment in which the worker
    // could add an entry between the two.
    seen.kinds.clear();
    seen.values.clear();
    for (uint64_t i = 0; i < KC_QUEUE_MAX; i++) {
        // Even numbers get kind 62 and odd ones kind 58, so the two alternate from 0 to 255. The
        // value carries the position, which lets the check below compare the order of dispatch
        // with the order of pushing.
        kestrune_client_cmd *cmd = command(i % 2 ? 58 : 62); /* no action; a kind past the table */
        cmd->value = i;
        ASSERT_EQ(kestrune_client_command_push_locked(c, cmd), 0);
    }
    EXPECT_EQ(kestrune_client_command_push_locked(c, command(58)), -1); /* the 257th, freed */
    // Taken before the mutex is released, while the worker has not yet been able to run any of the
    // queued commands, so whatever they send would come on top of this number.
    size_t frames = server.received_count();
    kc_unlock(c);

    ASSERT_TRUE(eventually([&] { return locked(c, [&] { return seen.values.size(); }) == KC_QUEUE_MAX; }));
    kc_lock(c);
    for (uint64_t i = 0; i < KC_QUEUE_MAX; i++)
        ASSERT_EQ(seen.values[i], i);
    EXPECT_EQ(c->queue.queue_count, 0u);
    // Both ends have to be null once the queue is empty. A tail left behind would make the next
    // push link its command to one that has already been taken out.
    EXPECT_EQ(c->queue.queue_head, nullptr);
    EXPECT_EQ(c->queue.queue_tail, nullptr);
    kc_unlock(c);
    // Showing that nothing was sent needs a point after which nothing can still be on its way.
    // Frames from the commands would go out ahead of the marker, so the count is read only once
    // the marker has made its trip.
    ASSERT_TRUE(round_trip(c));
    EXPECT_EQ(server.received_count(), frames + 1); /* the marker alone: kinds 58 and 62 send nothing */

    /* the queue keeps working after it was full */
    const size_t own = lookups(server, "gina", "gina");
    ASSERT_EQ(kestrune_client_post_lookup(c, "gina", 0), 0);
    ASSERT_TRUE(server.wait_for([&] { return lookups(server, "gina", "gina") == own + 1; }, 5000));

    /* a free on the worker thread (as from the notification callback) is refused */
    struct OnWorker {
        // If the free waited for the worker to end, it would wait for the very thread it runs on
        // and returned would stay 0. The flag is atomic because the test thread reads it without
        // the mutex.
        kestrune_client *c;
        std::atomic<int> returned{0};
        static void hook(const kestrune_client_cmd *, void *user) {
            OnWorker *w = (OnWorker *)user;
            kestrune_client_free(w->c);
            w->returned = 1;
        }
    } on_worker;
    on_worker.c = c;
    kc_set_dispatch_hook(OnWorker::hook, &on_worker);
    ASSERT_EQ(kestrune_client_command_push(c, command(58)), 0);
    ASSERT_TRUE(eventually([&] { return on_worker.returned.load() == 1; }));
    // The hook has to go before the next command, whose dispatch would otherwise call free again.
    // The status and the look-up that follow show that the refused free left the client running.
    kc_set_dispatch_hook(nullptr, nullptr);
    EXPECT_EQ(status(c).code, (uint32_t)KC_STATUS_SIGNED_IN);
    ASSERT_EQ(kestrune_client_post_lookup(c, "gina", 0), 0);
    ASSERT_TRUE(server.wait_for([&] { return lookups(server, "gina", "gina") == own + 2; }, 5000));
}

TEST_F(ClientTest, MarkReadWithOnlyOwnMessagesSendsNothing) {
    kestrune_client *c = signed_in("hank");
    ASSERT_NE(c, nullptr);
    // The test opens the client's own key file with the same password to build the member entry.
    // The keys may be released only after member() has read them.
    device_keys *k = devkeys_new();
    ASSERT_EQ(devkeys_load(paths.back()->key.c_str(), "correct horse", k), 0);
    const kestrune_client_status st = status(c);
    uint8_t conv[16], key[32];
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    kestrune_client_cmd *create = command(KC_CMD_CREATE_GROUP);
    memcpy(create->conv, conv, 16);
    memcpy(create->key, key, 32);
    // The push takes over the command together with this array, so neither is freed here.
    create->members = (kestrune_member_entry *)calloc(1, sizeof(kestrune_member_entry));
    create->members[0] = member(st.user_id.b, k);
    create->member_count = 1;
    devkeys_free(k);
    Seen seen;
    kc_set_dispatch_hook(Seen::hook, &seen);
    ASSERT_EQ(kestrune_client_command_push(c, create), 0);
    ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, conv, "note to self")), 0);
    ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_MARK_READ, conv, "")), 0);
    ASSERT_TRUE(eventually([&] { return locked(c, [&] { return seen.kinds.size(); }) == 3; }));
    EXPECT_EQ(seen.kinds, (std::vector<uint32_t>{KC_CMD_CREATE_GROUP, KC_CMD_SEND_TEXT, KC_CMD_MARK_READ}));
    EXPECT_EQ(locked(c, [&] { return ms_conv_msg_count(c->config.store, conv); }), 1u);
    // The command has been dispatched by now, but a frame it sent might not have arrived yet.
    // After the round trip, a count of 0 means that none was sent.
    ASSERT_TRUE(round_trip(c));
    EXPECT_EQ(server.received_count(WIRE_FRAME_SEEN), 0u);
}

TEST_F(ClientTest, EachKindGoesOutSealedOrIsRefusedAndOnlyThenChangesTheStore) {
    kestrune_client *c = signed_in("kim");
    ASSERT_NE(c, nullptr);
    device_keys *k = devkeys_new();
    ASSERT_EQ(devkeys_load(paths.back()->key.c_str(), "correct horse", k), 0);
    const kestrune_client_status st = status(c);
    uint8_t conv[16], key[32], gone[16];
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    ASSERT_EQ(crypto_random_bytes(gone, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    // Two groups are needed because one of the rows leaves a group for good: gone is used up
    // there, while conv has to last for the rows after it.
    for (const uint8_t *id : {(const uint8_t *)conv, (const uint8_t *)gone}) {
        kestrune_client_cmd *create = command(KC_CMD_CREATE_GROUP);
        memcpy(create->conv, id, 16);
        memcpy(create->key, key, 32);
        create->members = (kestrune_member_entry *)calloc(1, sizeof(kestrune_member_entry));
        create->members[0] = member(st.user_id.b, k);
        create->member_count = 1;
        ASSERT_EQ(kestrune_client_command_push(c, create), 0);
    }
    devkeys_free(k);
    ASSERT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, conv, "first")), 0);
    auto msgs = [&] { return locked(c, [&] { return ms_conv_msg_count(c->config.store, conv); }); };
    ASSERT_TRUE(eventually([&] { return msgs() == 1; }));
    ms_msg_view first;
    ASSERT_EQ(locked(c, [&] { return ms_msg_at(c->config.store, conv, 0, &first); }), 0);
    ASSERT_EQ(std::string(first.text), "first");
    /* a message of this type and text (the order moves as the server's copies come back) */
    auto has = [&](uint8_t type, const std::string &text) {
        kc_lock(c);
        bool found = false;
        ms_msg_view v;
        for (uint32_t i = 0; i < ms_conv_msg_count(c->config.store, conv); i++)
            if (ms_msg_at(c->config.store, conv, i, &v) == 0 && v.type == type &&
                std::string(v.text, v.text_len) == text)
                found = true;
        kc_unlock(c);
        return found;
    };
    // Looks the first text up by its sender and message number instead of its position, so it is
    // still found after the order has changed and after its text or type has been replaced.
    auto target = [&](ms_msg_view *v) {
        return locked(c, [&] { return ms_msg_find(c->config.store, conv, st.user_id.b, first.msg_id, v); }) == 0;
    };
    // Reply, edit, reaction and delete name the message they act on by the same three fields: the
    // conversation, the sender and the message number.
    auto with_target = [&](kestrune_client_cmd *cmd) {
        memcpy(cmd->conv, conv, 16);
        cmd->user = st.user_id;
        cmd->value = first.msg_id;
        return cmd;
    };

    struct Row {
        const char *name;
        std::function<kestrune_client_cmd *()> make;
        size_t frames; /* frames 7 it sends */
        std::function<bool()> done;
    };
    const std::string too_long(4097, 't'), title(100, 'r');
    // The rows run in this order on the same conversation and build on each other. Edit and
    // reaction need the first text before delete changes its type, and the second history row
    // needs the request of the first still open.
    const Row rows[] = {
        {"notice", [&] { return text_command(KC_CMD_SEND_NOTICE, conv, "joined"); }, 1,
         [&] { return has(CONTENT_NOTICE, "joined"); }},
        {"reply", [&] { return with_target(text_command(KC_CMD_REPLY, conv, "re")); }, 1,
         [&] {
             // A stored reply is the type byte, the 16 bytes of the sender's id, the message
             // number in 8 bytes with the highest first, then the text. For "re" that makes 1 + 16
             // + 8 + 2 = 27 bytes, and a number of 0x0102 would appear as six zero bytes, 01, 02.
             std::string body(1, (char)CONTENT_REPLY);
             body += std::string((const char *)st.user_id.b, 16);
             for (int i = 7; i >= 0; i--)
                 body += (char)(first.msg_id >> (8 * i));
             return has(CONTENT_REPLY, body + "re");
         }},
        {"sticker",
         [&] {
             kestrune_client_cmd *cmd = text_command(KC_CMD_SEND_STICKER, conv, "cat");
             cmd->second_value = 3;
             return cmd;
         },
         1, [&] { return has(CONTENT_STICKER, "cat"); }},
        {"rename cut to 63 bytes", [&] { return text_command(KC_CMD_RENAME, conv, title.c_str()); }, 1,
         [&] {
             // The buffer is larger than the title of 100 bytes, so a result of 63 comes from the
             // command's own cut and not from the room given to the reader.
             char t[128] = {0};
             kc_lock(c);
             ms_conv_title(c->config.store, conv, t, sizeof(t));
             kc_unlock(c);
             return std::string(t) == title.substr(0, 63);
         }},
        {"edit", [&] { return with_target(text_command(KC_CMD_EDIT, conv, "first, edited")); }, 1,
         [&] {
             ms_msg_view v;
             return target(&v) && v.edited && std::string(v.text) == "first, edited";
         }},
        {"reaction",
         [&] {
             kestrune_client_cmd *cmd = with_target(text_command(KC_CMD_REACTION, conv, "thumbsup"));
             cmd->flag = 1;
             return cmd;
         },
         1,
         [&] {
             ms_reaction_count r[4];
             return locked(c, [&] {
                        return ms_msg_reactions(c->config.store, conv, st.user_id.b, nullptr, first.msg_id,
                                                st.user_id.b, r, 4);
                    }) == 1;
         }},
        {"delete", [&] { return with_target(command(KC_CMD_DELETE_MESSAGE)); }, 1,
         [&] {
             // Deleting does not take the message out of the store: it can still be found under
             // its sender and number, with its type changed.
             ms_msg_view v;
             return target(&v) && v.type == CONTENT_DELETE;
         }},
        {"local title", [&] { return text_command(KC_CMD_SET_TITLE_LOCAL, conv, "mine"); }, 0,
         [&] {
             char t[64] = {0};
             kc_lock(c);
             ms_conv_name(c->config.store, conv, t, sizeof(t));
             kc_unlock(c);
             return std::string(t) == "mine";
         }},
        {"leave with members waits for the rekey",
         [&] {
             /* a member this device admitted, whose zero key nothing can be sealed to */
             static const uint8_t nobody[16] = {0};
             // This lambda runs on the test thread just before the push, so the admission is
             // already in the store when the worker reaches the command.
             EXPECT_EQ(
                 locked(c, [&] { return ms_admit_add(c->config.store, conv_id::from(conv), user_id::from(nobody)); }),
                 0);
             kestrune_client_cmd *cmd = command(KC_CMD_LEAVE);
             memcpy(cmd->conv, conv, 16);
             cmd->members = (kestrune_member_entry *)calloc(1, sizeof(kestrune_member_entry));
             cmd->member_count = 1;
             return cmd;
         },
         0, [&] { return locked(c, [&] { return ms_conv_find(c->config.store, conv_id::from(conv)) != nullptr; }); }},
        {"leave without members",
         [&] {
             kestrune_client_cmd *cmd = command(KC_CMD_LEAVE);
             memcpy(cmd->conv, gone, 16);
             return cmd;
         },
         0, [&] { return locked(c, [&] { return ms_conv_find(c->config.store, conv_id::from(gone)) == nullptr; }); }},
        {"revoke device marks the key for the rekey",
         [&] {
             kestrune_client_cmd *cmd = command(KC_CMD_REVOKE_DEVICE);
             memset(cmd->reference, 0x5a, 32);
             return cmd;
         },
         0,
         [&] {
             return locked(c, [&] {
                 uint8_t want[32];
                 memset(want, 0x5a, 32);
                 return !memcmp(c->revoke.revoked_device_key, want, 32);
             });
         }},
        {"delete account answers 4", [&] { return command(KC_CMD_DELETE_ACCOUNT); }, 0,
         [&] {
             return locked(c,
                           [&] { return c->slots.delete_ready == 1 && c->slots.delete_result == KC_RESULT_NOT_SENT; });
         }},
        {"change password answers 4", [&] { return command(KC_CMD_CHANGE_PASSWORD); }, 0,
         [&] {
             return locked(c, [&] {
                 // With no new password in the command there is nothing to send, yet the result is
                 // still marked ready, so a caller waiting for the answer is not left hanging.
                 return c->signin.password_change_ready == 1 &&
                        c->signin.password_change_result == KC_RESULT_NOT_SENT &&
                        c->signin.pending_new_password == nullptr;
             });
         }},
        {"older history asked", [&] { return text_command(KC_CMD_OLDER_HISTORY, conv, ""); }, 0,
         [&] {
             return server.received_count(WIRE_FRAME_REQUEST_HISTORY) == 1 &&
                    locked(c, [&] { return c->slots.history_page_counter == 0; });
         }},
        {"older history refused while a page runs ends its wait",
         [&] { return text_command(KC_CMD_OLDER_HISTORY, conv, ""); }, 0,
         [&] {
             // The request count stays at 1, since the page asked for by the row before is still
             // unanswered. The counter nevertheless goes from 0 to 1 and pending is 0, which
             // releases whoever waits for this second page.
             return server.received_count(WIRE_FRAME_REQUEST_HISTORY) == 1 &&
                    locked(c, [&] { return c->slots.history_page_counter == 1 && c->slots.history_page_pending == 0; });
         }},
    };
    server.hold_replies(WIRE_FRAME_REQUEST_HISTORY); /* the first page stays running */
    /* count from the first text's frame, once the server has it: a late one
     * would shift every row's count (each group's first key went out with
     * its vouch before it) */
    size_t frames = 3;
    ASSERT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_ENVELOPE) == frames; }, 10000));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh record for each row means that a size of 1 stands for this row's command alone.
        // The hook is removed again before the record goes out of scope.
        Seen seen;
        kc_set_dispatch_hook(Seen::hook, &seen);
        ASSERT_EQ(kestrune_client_command_push(c, row.make()), 0);
        ASSERT_TRUE(eventually([&] { return locked(c, [&] { return seen.kinds.size(); }) == 1; }));
        kc_set_dispatch_hook(nullptr, nullptr);
        EXPECT_TRUE(eventually(row.done, 5000)); /* a frame may still be on its way */
        // A running total: from 3, the first seven rows add one each and bring it to 10, and the
        // remaining rows leave it there. A frame too many from a row that should send none may
        // slip past its own wait, but it breaks the equality in a later row or after the final
        // round trip.
        frames += row.frames;
        EXPECT_TRUE(server.wait_for([&] { return server.received_count(WIRE_FRAME_ENVELOPE) == frames; }, 5000));
    }
    /* a text longer than a text may be: refused at the push, where the
     * store would take it in */
    EXPECT_EQ(kestrune_client_command_push(c, text_command(KC_CMD_SEND_TEXT, conv, too_long.c_str())), -1);
    ASSERT_TRUE(round_trip(c));
    EXPECT_EQ(server.received_count(WIRE_FRAME_ENVELOPE), frames);
    EXPECT_FALSE(has(CONTENT_TEXT, too_long));
}

TEST_F(ClientTest, TwoClientsTalkThroughTheServerAndFreeQuicklyInEveryPhase) {
    kestrune_client *b = signed_in("bob");
    ASSERT_NE(b, nullptr);
    kestrune_client *a = signed_in("alice");
    ASSERT_NE(a, nullptr);
    device_keys *ka = devkeys_new(), *kb = devkeys_new();
    // The paths are kept in the order of signing in, and bob came first: index 1 is alice's key
    // file and index 0 is bob's.
    ASSERT_EQ(devkeys_load(paths[1]->key.c_str(), "correct horse", ka), 0);
    ASSERT_EQ(devkeys_load(paths[0]->key.c_str(), "correct horse", kb), 0);
    const kestrune_client_status sa = status(a), sb = status(b);

    ASSERT_EQ(kestrune_client_post_lookup(a, "bob", 1), 0);
    ASSERT_TRUE(server.wait_for([&] { return lookups(server, "alice", "bob") == 1; }, 5000));
    /* the answer is kept as the look-up asked: to start a chat */
    ASSERT_TRUE(eventually([&] { return locked(a, [&] { return a->slots.lookup.ready; }) != 0u; }));
    EXPECT_EQ(locked(a, [&] { return a->slots.lookup.start_chat; }), 1u);

    uint8_t conv[16], key[32];
    ASSERT_EQ(crypto_random_bytes(conv, 16), 0);
    ASSERT_EQ(crypto_random_key(key), 0);
    kestrune_client_cmd *create = command(KC_CMD_CREATE_GROUP);
    memcpy(create->conv, conv, 16);
    memcpy(create->key, key, 32);
    create->members = (kestrune_member_entry *)calloc(2, sizeof(kestrune_member_entry));
    create->members[0] = member(sa.user_id.b, ka);
    create->members[1] = member(sb.user_id.b, kb);
    create->member_count = 2;
    devkeys_free(ka);
    devkeys_free(kb);
    // The texts are pushed without waiting for the group to exist. The queue keeps its order, so
    // the group is made before the first text is sealed for it.
    ASSERT_EQ(kestrune_client_command_push(a, create), 0);
    const char *texts[] = {"one", "two", "three"};
    for (const char *t : texts)
        ASSERT_EQ(kestrune_client_command_push(a, text_command(KC_CMD_SEND_TEXT, conv, t)), 0);

    auto count = [&](kestrune_client *c) {
        return locked(c, [&] { return ms_conv_msg_count(c->config.store, conv); });
    };
    ASSERT_TRUE(eventually([&] { return count(b) == 3; })) << count(b);
    // The sender holds its own three texts once each, alongside what reached the other side.
    EXPECT_EQ(count(a), 3u);
    kc_lock(b);
    for (uint32_t i = 0; i < 3; i++) {
        ms_msg_view v;
        ASSERT_EQ(ms_msg_at(b->config.store, conv, i, &v), 0);
        EXPECT_EQ(std::string(v.text, v.text_len), texts[i]);
        EXPECT_EQ(v.sender, sa.user_id);
    }
    kc_unlock(b);

    /* Free in each phase of the worker. */
    uint16_t silent = server.add_listener(LISTEN_SILENT);
    // The configuration takes the port as text by pointer, so the string is kept in a variable
    // that lives on after the call to start.
    std::string silent_port = std::to_string(silent);
    kestrune_client *connecting = start(config("ivan", 1, silent_port.c_str()));
    ASSERT_NE(connecting, nullptr);
    /* past the slow password derivation, on the wire */
    ASSERT_TRUE(
        eventually([&] { return locked(connecting, [&] { return connecting->signin.secrets->auth_key_ready; }); }));
    kestrune_client *refused = ended(); /* its worker gave up */
    ASSERT_NE(refused, nullptr);
    struct Row {
        const char *phase;
        kestrune_client *c;
    } rows[] = {{"connecting to a silent server", connecting}, {"signed in", a}, {"worker ended", refused}};
    /* Freeing wakes the worker wherever it waits, a silent server's
     * answer included, which never comes: a free that waited for it would
     * not return. How long a free takes, BM_FreeInPhase measures. */
    for (const Row &row : rows) {
        SCOPED_TRACE(row.phase);
        // The wait is checked right before the free and not when the table is built, because the
        // worker could have moved on while the row ahead was being freed. The other two clients
        // were brought to their phases above.
        if (row.c == a) {
            ASSERT_TRUE(in_wait(a)); /* inside its idle wait, not between two steps */
        }
        free_client(row.c);
    }
}

}  // namespace
