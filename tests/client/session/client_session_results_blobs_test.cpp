/* The blob transfer (upload with resumption, download) and the pack
 * synchronisation against the protocol test server. */
#include "client_session_results_fixture.h"

#include <sys/stat.h>

#include <vector>

#include "crypto_core.h"
#include "pack_store.h"
#include "q_digest.h"
#include "q_ecc.h"
#include "test_support.h"
#include "wire_frames.h"
#include "wire_tags.h"

using namespace ts;
using namespace results_test;

namespace {

// Fills n bytes from a linear congruential generator, taking bits 16 to 23 of each state. The
// result depends only on n and seed, so a test can rebuild the same data, and another seed gives
// other bytes of the same length.
Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (uint8_t)(seed >> 16);
    }
    return b;
}

// Adds up the lengths of field 25, skipping frames without it. Pass as from a received_count taken
// earlier, and only the frames that came in after that moment are counted.
size_t chunk_bytes(const std::vector<Received> &frames, size_t from = 0) {
    size_t total = 0;
    for (size_t i = from; i < frames.size(); i++)
        if (const Item *it = frames[i].frame.find(25)) total += it->value.size();
    return total;
}

}  // namespace

class BlobTest : public ResultsTest {
protected:
    /* Runs the transfer to its end: ended, success and the size polled. */
    bool finish(int *success, uint64_t *size = nullptr, uint8_t *id = nullptr, int timeout_ms = 30000) {
        int ended = 0;
        // The predicate needs both a poll result of 1 and the ended flag. A true return therefore
        // says only that the transfer ended; whether it worked is in *success, which callers check
        // separately.
        bool ok = step(
            s, [&] { return kestrune_cs_blob_poll(s, &ended, success, id, size) == 1 && ended; }, timeout_ms);
        return ok;
    }
    // Uploads without an id to resume and returns the id reported by the final poll. The checks
    // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // The reset comes after the poll has handed over the id and before the caller starts another
    // transfer.
    Bytes upload(const Bytes &data, int *success) {
        EXPECT_EQ(kestrune_cs_blob_upload_start(s, data.data(), data.size(), nullptr), 0);
        uint8_t id[16];
        EXPECT_TRUE(finish(success, nullptr, id));
        kestrune_cs_blob_reset(s);
        return bytes_of(id, 16);
    }
};

TEST_F(BlobTest, BlobsGoUpInChunksAndComeBackWhole) {
    const size_t sizes[] = {1, CS_BLOB_CHUNK, CS_BLOB_CHUNK + 1, 10u << 20};
    // Expected chunk counts for the sizes above: a full chunk still fits in one frame, one byte
    // more takes two. The last entry is a rounded-down division plus one, which is right only
    // while CS_BLOB_CHUNK does not divide 10 MiB exactly.
    const size_t chunks[] = {1, 1, 2, (10u << 20) / CS_BLOB_CHUNK + 1};
    for (size_t k = 0; k < 4; k++) {
        SCOPED_TRACE(sizes[k]);
        Bytes data = pattern(sizes[k], (uint32_t)k + 1);
        // The server's count runs on through the rounds, so each round compares the difference and
        // not the total.
        size_t before = server.received_count(WIRE_FRAME_BLOB_CHUNK);
        int ok = 0;
        Bytes id = upload(data, &ok);
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(server.received_count(WIRE_FRAME_BLOB_CHUNK) - before, chunks[k]);
        EXPECT_EQ(server.blob(id), data);

        Bytes back(data.size());
        ASSERT_EQ(kestrune_cs_blob_download_start(s, id.data(), back.data(), back.size()), 0);
        // Nothing has stepped the session since the first start, so that download is still open
        // and the second must be refused without disturbing it. The checks below prove that it
        // still completes.
        EXPECT_EQ(kestrune_cs_blob_download_start(s, id.data(), back.data(), back.size()), -1) << "busy";
        uint64_t size = 0;
        ASSERT_TRUE(finish(&ok, &size));
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(size, data.size());
        EXPECT_EQ(back, data);
        kestrune_cs_blob_reset(s);
    }
}

TEST_F(BlobTest, TransfersThatMustFail) {
    Bytes data = pattern(200000, 9);
    int ok = 1;
    /* a chunk for another blob id is ignored; a download past its capacity fails */
    Bytes id = upload(data, &ok);
    ASSERT_EQ(ok, 1);
    // One byte too small: 199999 bytes of room for a blob of 200000.
    Bytes back(data.size() - 1);
    // The stray chunk carries an id of sixteen 0xee bytes and ten bytes of data. Here the download
    // fails for lack of room; the second run below repeats the stray chunk with a full-sized
    // buffer, so success and equal bytes there show that it was not mixed in.
    server.push(Target::user_name("alice"), WIRE_FRAME_BLOB_CHUNK,
                Writer().put(WIRE_TAG_BLOB_ID, Bytes(16, 0xee)).put(25, Bytes(10, 1)).bytes());
    ASSERT_EQ(kestrune_cs_blob_download_start(s, id.data(), back.data(), back.size()), 0);
    ASSERT_TRUE(finish(&ok));
    EXPECT_EQ(ok, 0);
    kestrune_cs_blob_reset(s);
    Bytes whole(data.size());
    server.push(Target::user_name("alice"), WIRE_FRAME_BLOB_CHUNK,
                Writer().put(WIRE_TAG_BLOB_ID, Bytes(16, 0xee)).put(25, Bytes(10, 1)).bytes());
    ASSERT_EQ(kestrune_cs_blob_download_start(s, id.data(), whole.data(), whole.size()), 0);
    ASSERT_TRUE(finish(&ok));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(whole, data);
    kestrune_cs_blob_reset(s);

    /* a stored size short of the total fails (literally any non-zero size passed) */
    server.set_reply(11, 141, Writer().u64(WIRE_TAG_TOTAL_SIZE, data.size() - 1).bytes());
    upload(data, &ok);
    EXPECT_EQ(ok, 0);
    server.set_reply(11, 0, Bytes());

    /* an offset above the total is ignored: everything is sent from 0 */
    server.set_reply(9, 140,
                     Writer().put(WIRE_TAG_BLOB_ID, Bytes(16, 0x99)).u64(WIRE_TAG_OFFSET, data.size() + 5).bytes());
    // Taken before the upload so that chunk_bytes skips the frames of the earlier uploads in this
    // test.
    size_t before = server.received_count(WIRE_FRAME_BLOB_CHUNK);
    upload(data, &ok);
    EXPECT_EQ(ok, 0); /* the server knows no such blob */
    std::vector<Received> sent = server.received(WIRE_FRAME_BLOB_CHUNK);
    // The offset offered was 200005 for 200000 bytes. A sum of exactly 200000 shows that the
    // client started at 0 and did not skip or wrap around, although the upload as a whole fails.
    EXPECT_EQ(chunk_bytes(sent, before), data.size());
    server.set_reply(9, 0, Bytes());

    /* an unknown blob: nothing comes, the download ends unsuccessful */
    ASSERT_EQ(kestrune_cs_blob_download_start(s, Bytes(16, 0x42).data(), whole.data(), whole.size()), 0);
    ASSERT_TRUE(finish(&ok));
    EXPECT_EQ(ok, 0);
    kestrune_cs_blob_reset(s);

    /* a silent server: 30 s without progress end either direction */
    SkewClock::install();
    // The upload gets no answer to its opening frame, so it stays open with no progress until the
    // time limit ends it.
    server.drop_replies(WIRE_FRAME_UPLOAD_BEGIN);
    ASSERT_EQ(kestrune_cs_blob_upload_start(s, data.data(), data.size(), nullptr), 0);
    settle(s, 100);
    // Starts at 1 so that the check below passes only if the poll really writes 0: shortly after
    // the start the transfer must still be running.
    int ended = 1;
    ASSERT_EQ(kestrune_cs_blob_poll(s, &ended, &ok, nullptr, nullptr), 1);
    EXPECT_EQ(ended, 0);
    // Moves the clock one second past the limit instead of waiting for it. The same step is used
    // for the download below.
    SkewClock::offset() += CS_PROGRESS_LIMIT_MS + 1000;
    bool up_ended = finish(&ok, nullptr, nullptr, 3000);
    kestrune_cs_blob_reset(s);
    server.stop_reading(Target::user_name("alice"));
    ASSERT_EQ(kestrune_cs_blob_download_start(s, id.data(), whole.data(), whole.size()), 0);
    settle(s, 100);
    SkewClock::offset() += CS_PROGRESS_LIMIT_MS + 1000;
    // A separate variable, because ok still holds the upload's result, which is checked only after
    // the clock has been removed.
    int down_ok = 1;
    bool down_ended = finish(&down_ok, nullptr, nullptr, 3000);
    SkewClock::remove();
    server.stop_reading(Target::user_name("alice"), false);
    EXPECT_TRUE(up_ended);
    EXPECT_EQ(ok, 0);
    EXPECT_TRUE(down_ended);
    EXPECT_EQ(down_ok, 0);
    // Running out of time ends the transfer alone; the session stays signed in.
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);
    kestrune_cs_blob_reset(s);
    // Both a null buffer with a length and a valid buffer with length zero are refused at the
    // start.
    EXPECT_EQ(kestrune_cs_blob_upload_start(s, nullptr, 5, nullptr), -1);
    EXPECT_EQ(kestrune_cs_blob_upload_start(s, data.data(), 0, nullptr), -1);
}

TEST_F(BlobTest, AnUploadCutOffResumesFromTheServersOffset) {
    Bytes data = pattern(24u << 20, 77);
    ASSERT_EQ(kestrune_cs_blob_upload_start(s, data.data(), data.size(), nullptr), 0);
    uint8_t id[16];
    // The id is filled in only once the call returns 1, so the server is not asked about it before
    // then. Waiting for 1 MiB makes sure that there is something to resume from.
    ASSERT_TRUE(step(s, [&] {
        if (kestrune_cs_blob_upload_id(s, id) != 1) return false;
        return server.blob(bytes_of(id, 16)).size() >= (1u << 20);
    }));
    // Reading stops before the size is taken and the connection is dropped, so that held stays the
    // offset the server will offer later. Were more chunks stored in between, the byte count at
    // the end would not match.
    server.stop_reading(Target::user_name("alice"));
    size_t held = server.blob(bytes_of(id, 16)).size();
    server.drop(Target::user_name("alice"));
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_is_final(kestrune_cs_state(s)); }));
    int ended = 0, ok = 1;
    ASSERT_EQ(kestrune_cs_blob_poll(s, &ended, &ok, nullptr, nullptr), 1);
    EXPECT_EQ(ended, 1) << "a session that ended ends its transfer";
    // If the whole blob had already arrived, nothing would be left to resume and the rest of the
    // test would prove nothing.
    ASSERT_LT(held, data.size());

    // Both pointers to the freed session are cleared before signing in, so a failed sign-in leaves
    // no dangling pointer behind.
    kestrune_cs_free(a.s);
    a.s = s = nullptr;
    ASSERT_TRUE(sign_in("alice", pins[0], &a));
    s = a.s;
    size_t before = server.received_count(WIRE_FRAME_BLOB_CHUNK);
    // Passing the id of the first attempt asks for resumption; the other uploads here pass null.
    // With 1 MiB held, for example, 23 of the 24 MiB should be sent again, and the stored blob
    // must still equal the whole data.
    ASSERT_EQ(kestrune_cs_blob_upload_start(s, data.data(), data.size(), id), 0);
    ASSERT_TRUE(finish(&ok));
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(server.blob(bytes_of(id, 16)), data);
    EXPECT_EQ(chunk_bytes(server.received(WIRE_FRAME_BLOB_CHUNK), before), data.size() - held)
        << "only the rest went again";
}

/* ---- packs ---- */

namespace {

// BLAKE2b with a 64-byte digest, written as 128 hex digits for the page lines of the manifest.
std::string hash_hex(const Bytes &image) {
    uint8_t d[64];
    q_digest_blake2b512(image.data(), image.size(), d);
    return testsupport::to_hex(d, 64);
}

// Builds the manifest text with one page line for each image, hashed from the bytes given here.
// The server is given its files separately, so a test can list one image and serve another to get
// a hash mismatch.
std::string manifest(int version, const std::vector<std::pair<std::string, Bytes>> &pages) {
    std::string m = "kestrune-emoji-pack-v1\nversion " + std::to_string(version) + "\ncell 16\n";
    for (auto &[name, image] : pages)
        m += "page " + name + " " + hash_hex(image) + " 2 2\n";
    return m + "entry smile 0 0 -\n";
}

}  // namespace

class PackTest : public ResultsTest {
protected:
    // The fixture owns both packs, and the session only points to them. They outlive each
    // reconnect, so a pack keeps its installed version from one session to the next.
    emoji_pack *emoji = nullptr, *sticker = nullptr;
    void SetUp() override {
        ResultsTest::SetUp();
        ASSERT_EQ(mkdir((dir + "/emoji").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/sticker").c_str(), 0700), 0);
        emoji = pack_open((dir + "/emoji").c_str());
        sticker = pack_open((dir + "/sticker").c_str());
        ASSERT_TRUE(emoji && sticker);
    }
    void TearDown() override {
        a.close(); /* before the packs it points to */
        pack_free(emoji);
        pack_free(sticker);
        ResultsTest::TearDown();
    }
    /* Signs in again with the packs: both kinds are wanted at once. */
    void reconnect() {
        kestrune_cs_free(a.s);
        a.s = s = nullptr;
        ASSERT_TRUE(sign_in("alice", pins[0], &a, emoji, sticker));
        s = a.s;
    }
    // True once no sync is pending, which is also the case after a failure or a refused update.
    // Tests must therefore check the pack version or the failed mask as well.
    bool synced() {
        return step(
            s, [&] { return kestrune_cs_pack_sync_pending(s) == 0; }, 20000);
    }
};

TEST_F(PackTest, ManifestsAndPagesAreAppliedEmojiFirst) {
    std::vector<std::pair<std::string, Bytes>> e1 = {{"p1.png", pattern(70000, 1)}, {"p2.png", pattern(5, 2)}};
    std::vector<std::pair<std::string, Bytes>> s1 = {{"s1.png", pattern(100, 3)}};
    server.set_pack(0, 2, manifest(2, e1), e1);
    server.set_pack(1, 4, manifest(4, s1), s1);
    reconnect();
    ASSERT_TRUE(synced());
    EXPECT_EQ(pack_version(emoji), 2);
    EXPECT_EQ(pack_version(sticker), 4);
    EXPECT_EQ(kestrune_cs_pack_failed(s), 0u);
    // Looks at the last two questions only, so earlier ones do not matter: kind 0, the emoji, must
    // come before kind 1, the stickers.
    std::vector<Received> asks = server.received(WIRE_FRAME_PACK_MANIFEST);
    ASSERT_GE(asks.size(), 2u);
    uint8_t kind = 9;
    EXPECT_TRUE(asks[asks.size() - 2].frame.u8(WIRE_TAG_PACK_KIND, &kind) && kind == 0);
    EXPECT_TRUE(asks.back().frame.u8(WIRE_TAG_PACK_KIND, &kind) && kind == 1);
    uint8_t *img = nullptr;
    size_t len = 0;
    ASSERT_EQ(pack_read_page(emoji, "p1.png", &img, &len), 0);
    EXPECT_EQ(bytes_of(img, len), e1[0].second);
    // The page comes back in a heap buffer that the caller has to free.
    free(img);

    /* nothing newer: one question, no change */
    ASSERT_EQ(kestrune_cs_request_pack_sync(s, 0), 0);
    ASSERT_TRUE(synced());
    EXPECT_EQ(pack_version(emoji), 2);
}

TEST_F(PackTest, ABadUpdateLeavesTheLoadedPackAsItWas) {
    std::vector<std::pair<std::string, Bytes>> good = {{"p1.png", pattern(300, 1)}};
    server.set_pack(0, 2, manifest(2, good), good);
    reconnect();
    ASSERT_TRUE(synced());
    ASSERT_EQ(pack_version(emoji), 2);

    std::vector<std::pair<std::string, Bytes>> listed = {{"p9.png", pattern(300, 5)}};
    // Same name and length as the listed page but another seed, so only the hash can tell them
    // apart.
    std::vector<std::pair<std::string, Bytes>> served = {{"p9.png", pattern(300, 6)}};
    // One byte over the limit, with a correct hash in its manifest, so the size is the only ground
    // for refusing it.
    std::vector<std::pair<std::string, Bytes>> huge = {{"p8.png", pattern(CS_PACK_FILE_MAX + 1, 7)}};
    const struct {
        const char *what;
        std::string manifest;
        std::vector<std::pair<std::string, Bytes>> files;
    } cases[] = {
        {"a page that fails its hash", manifest(3, listed), served},
        {"a file over 8 MiB", manifest(4, huge), huge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        size_t asked = server.received_count(WIRE_FRAME_PACK_MANIFEST);
        server.set_pack(0, 9, c.manifest, c.files);
        // No sync is requested here: set_pack announces the new pack and the client asks by
        // itself. Without this wait, synced could return true before the question was even sent,
        // and the old version would prove nothing.
        ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_PACK_MANIFEST) > asked; }));
        ASSERT_TRUE(synced());
        EXPECT_EQ(pack_version(emoji), 2);
        // A refused update does not mark the kind as failed, which is why the next case can still
        // be asked for in the same session.
        EXPECT_EQ(kestrune_cs_pack_failed(s), 0u);
    }

    /* a manifest under another key is refused */
    uint8_t seed[32], pub[32], sig[64];
    // The signature made with this seed matches the text, but the key is not the server's identity
    // key. Version 5 is newer and its page is the one already held, so the signer is the only
    // obstacle.
    q_ed25519_keypair(seed, pub);
    std::string text = manifest(5, good);
    q_ed25519_sign(seed, text.data(), text.size(), sig);
    server.set_reply(18, 143,
                     Writer()
                         .put(WIRE_TAG_PACK_MANIFEST_SIGNATURE, sig, 64)
                         .put(WIRE_TAG_PACK_MANIFEST, text)
                         .u8(WIRE_TAG_PACK_KIND, 0)
                         .bytes());
    ASSERT_EQ(kestrune_cs_request_pack_sync(s, 0), 0);
    ASSERT_TRUE(synced());
    EXPECT_EQ(pack_version(emoji), 2);

    /* a reply of the other kind marks the kind being fetched failed */
    server.set_reply(18, 144, Writer().u8(WIRE_TAG_PACK_KIND, 1).bytes());
    ASSERT_EQ(kestrune_cs_request_pack_sync(s, 0), 0);
    ASSERT_TRUE(synced());
    // The failed mask has one bit for each kind: bit 0 for emoji, bit 1 for stickers. The value 1
    // blames the kind that was asked for, not the sticker kind named in the reply.
    EXPECT_EQ(kestrune_cs_pack_failed(s), 1u);
    EXPECT_EQ(kestrune_cs_request_pack_sync(s, 2), -1);
    // Counted before the request, whose own result is ignored: what matters is that no further
    // question reaches the server while the session settles.
    size_t asked = server.received_count(WIRE_FRAME_PACK_MANIFEST);
    (void)kestrune_cs_request_pack_sync(s, 0);
    settle(s);
    EXPECT_EQ(server.received_count(WIRE_FRAME_PACK_MANIFEST), asked)
        << "a failed kind is not asked again in this session";
}

TEST_F(PackTest, ASilentServerFailsTheKindUntilTheNextSignIn) {
    server.drop_replies(WIRE_FRAME_PACK_MANIFEST);
    SkewClock::install();
    reconnect();
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_PACK_MANIFEST) >= 1; }));
    SkewClock::offset() += CS_PROGRESS_LIMIT_MS + 1000;
    bool failed = step(
        s, [&] { return (kestrune_cs_pack_failed(s) & 1) != 0; }, 3000);
    // The failed emoji sync must make way for the sticker question. The clock may move again only
    // after that question is out, since the sticker sync gets a full limit of its own.
    bool sticker_asked = step(
        s, [&] { return server.received_count(WIRE_FRAME_PACK_MANIFEST) >= 2; }, 3000);
    SkewClock::offset() += CS_PROGRESS_LIMIT_MS + 1000;
    // Mask 3 is both bits, emoji and stickers.
    bool both = step(
        s, [&] { return kestrune_cs_pack_failed(s) == 3; }, 3000);
    SkewClock::remove();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(sticker_asked);
    EXPECT_TRUE(both);
    EXPECT_EQ(kestrune_cs_state(s), (uint32_t)CS_STATE_SIGNED_IN);
    server.release_replies(WIRE_FRAME_PACK_MANIFEST);
    reconnect();
    EXPECT_EQ(kestrune_cs_pack_failed(s), 0u);
}

TEST_F(PackTest, ANewStickerPackAnnouncedDuringAnEmojiSyncFailsNothing) {
    std::vector<std::pair<std::string, Bytes>> e1 = {{"p1.png", pattern(300, 1)}};
    server.set_pack(0, 2, manifest(2, e1), e1);
    // The emoji question stays unanswered, which keeps that sync open while the sticker pack is
    // announced.
    server.hold_replies(WIRE_FRAME_PACK_MANIFEST);
    reconnect();
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_PACK_MANIFEST) >= 1; }));
    std::vector<std::pair<std::string, Bytes>> s1 = {{"s1.png", pattern(100, 3)}};
    server.set_pack(1, 4, manifest(4, s1), s1); /* pushes 147 for stickers */
    // Lets the client handle the announcement while the emoji reply is still held. Releasing first
    // could finish the emoji sync before the two overlap.
    settle(s);
    server.release_replies(WIRE_FRAME_PACK_MANIFEST);
    ASSERT_TRUE(synced());
    EXPECT_EQ(kestrune_cs_pack_failed(s), 0u);
    EXPECT_EQ(pack_version(emoji), 2);
    EXPECT_EQ(pack_version(sticker), 4);
}

/* A server that answers "newer" with an older manifest it once signed does
 * not take the pack back: the manifest held stays, and so do its pages. */
TEST_F(PackTest, AnOlderManifestIsNeverInstalledOverTheOneHeld) {
    std::vector<std::pair<std::string, Bytes>> v3 = {{"p3.png", pattern(300, 3)}};
    server.set_pack(0, 3, manifest(3, v3), v3);
    reconnect();
    ASSERT_TRUE(synced());
    ASSERT_EQ(pack_version(emoji), 3);

    /* Its pages are all on disk: it would be installed at once. */
    const Bytes seed = server.identity_seed();
    ASSERT_EQ(seed.size(), 32u);
    uint8_t sig[64];
    // Version 2 is older than the one held and version 3 is equal to it; neither may be installed.
    // Both texts are signed with the server's own seed and list the same pages, so only the
    // version number can stop them.
    for (int version : {2, 3}) {
        SCOPED_TRACE(version);
        const std::string text = manifest(version, v3);
        q_ed25519_sign(seed.data(), text.data(), text.size(), sig);
        server.set_reply(WIRE_FRAME_PACK_MANIFEST, WIRE_FRAME_PACK_MANIFEST_NEWER,
                         Writer()
                             .put(WIRE_TAG_PACK_MANIFEST_SIGNATURE, sig, 64)
                             .put(WIRE_TAG_PACK_MANIFEST, text)
                             .u8(WIRE_TAG_PACK_KIND, 0)
                             .bytes());
        const size_t asked = server.received_count(WIRE_FRAME_PACK_MANIFEST);
        ASSERT_EQ(kestrune_cs_request_pack_sync(s, 0), 0);
        // Proves that the canned manifest was really asked for, so that an unchanged version is
        // not just the result of no exchange.
        ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_PACK_MANIFEST) > asked; }));
        ASSERT_TRUE(synced());
        EXPECT_EQ(pack_version(emoji), 3) << "the version held";
        EXPECT_EQ(kestrune_cs_pack_failed(s), 0u);
    }
    server.set_reply(WIRE_FRAME_PACK_MANIFEST, 0, Bytes());
    uint8_t *img = nullptr;
    size_t len = 0;
    ASSERT_EQ(pack_read_page(emoji, "p3.png", &img, &len), 0);
    free(img);
}

/* Only bytes of the file asked for count as progress: a server that never
 * sends the page asked for but keeps sending chunks of another file, or
 * empty ones, fails the kind after the limit like a silent one, and the
 * sticker sync behind it starts. */
TEST_F(PackTest, ChunksOfFilesNeverAskedForKeepNoSyncAlive) {
    std::vector<std::pair<std::string, Bytes>> e1 = {{"p1.png", pattern(300, 1)}};
    std::vector<std::pair<std::string, Bytes>> s1 = {{"s1.png", pattern(100, 3)}};
    server.set_pack(0, 2, manifest(2, e1), e1);
    server.set_pack(1, 4, manifest(4, s1), s1);
    // The manifest still arrives, but the page it lists does not, so the emoji sync hangs at the
    // file stage.
    server.drop_replies(WIRE_FRAME_PACK_FILE);
    SkewClock::install();
    reconnect();
    ASSERT_TRUE(step(s, [&] { return server.received_count(WIRE_FRAME_PACK_FILE) >= 1; }));
    const size_t manifests = server.received_count(WIRE_FRAME_PACK_MANIFEST);
    /* Two junk frames, a third of the limit apart, then half the limit
     * without any: a whole limit has passed since the manifest, half since
     * the last junk frame. (A frame of the emoji kind once the kind failed
     * would fail the sticker sync behind it, as a reply of another kind
     * does, so none comes after.) */
    const Bytes junk = pattern(1000, 9);
    SkewClock::offset() += CS_PROGRESS_LIMIT_MS / 3;
    // Real bytes under a file name that was not asked for.
    deliver(WIRE_FRAME_PACK_FILE_CHUNK, Writer()
                                            .put(WIRE_TAG_PACK_FILE_NAME, std::string("other.png"))
                                            .put(WIRE_TAG_PACK_FILE_CHUNK, junk)
                                            .u8(WIRE_TAG_PACK_KIND, 0)
                                            .bytes());
    SkewClock::offset() += CS_PROGRESS_LIMIT_MS / 3;
    // The right file name, but without a single byte.
    deliver(WIRE_FRAME_PACK_FILE_CHUNK, Writer()
                                            .put(WIRE_TAG_PACK_FILE_NAME, std::string("p1.png"))
                                            .put(WIRE_TAG_PACK_FILE_CHUNK, Bytes())
                                            .u8(WIRE_TAG_PACK_KIND, 0)
                                            .bytes());
    ASSERT_EQ(kestrune_cs_pack_failed(s), 0u);
    // With a limit of 30 s, the junk comes at 10 s and 20 s and the clock now stands at 35 s. That
    // is past the limit counted from the manifest, but only 15 s after the last junk frame, so a
    // sync that took junk for progress would still be alive here.
    SkewClock::offset() += CS_PROGRESS_LIMIT_MS / 2;
    const bool failed = step(
        s, [&] { return (kestrune_cs_pack_failed(s) & 1) != 0; }, 3000);
    // Files are served again only after waiting for the emoji kind to fail; the sticker sync that
    // follows needs its own page to reach version 4.
    server.release_replies(WIRE_FRAME_PACK_FILE);
    const bool sticker_asked = step(
        s, [&] { return server.received_count(WIRE_FRAME_PACK_MANIFEST) > manifests; }, 3000);
    SkewClock::remove();
    EXPECT_TRUE(failed) << "the emoji sync is still alive";
    EXPECT_TRUE(sticker_asked) << "the sticker sync behind it never started";
    EXPECT_EQ(pack_version(emoji), 0);
    ASSERT_TRUE(synced());
    EXPECT_EQ(pack_version(sticker), 4);
}
