/* The transfer job: starters, download caps, the new-file writer, and
 * uploads and downloads through a signed-in session at the test server. */
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "blob_cache.h"
#include "client_session_results_fixture.h"
#include "crypto_blob.h"
#include "crypto_core.h"
#include "kestrune_client_jobs.h"
#include "kestrune_client_jobs_fixture.h"
#include "msg_conv.h"

using msgtest::id;

namespace {

// Fills n bytes from a linear congruential generator that wraps at 32 bits, so the same size and
// seed give the same bytes each time. The byte is taken from bits 16 to 23 because the lowest bits
// of such a generator repeat after a few steps. With seed 1 the first state is 1103527590, which
// shifted right by 16 is 16838, and its low byte is 0xC6.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        b[i] = (uint8_t)(seed >> 16);
    }
    return b;
}

/* A descriptor of a blob encrypted here (the server id is the blob id). */
media_desc sealed_desc(const std::vector<uint8_t> &data, std::vector<uint8_t> *sealed) {
    media_desc d;
    memset(&d, 0, sizeof d);
    uint8_t *out = nullptr;
    size_t n = 0;
    // The call writes the blob id, key, salt, chunk count and digest straight into the descriptor.
    // The sealed bytes come in a buffer of their own, which is copied to the caller's vector and
    // freed below.
    EXPECT_EQ(kestrune_client_encrypt_blob(data.data(), data.size(), &out, &n, d.ref.blob_id.b, d.ref.blob_key,
                                           d.ref.salt, &d.ref.chunk_count, d.ref.digest),
              0);
    // The plaintext size is not among the outputs of the encryption. It has to be set here and
    // agree with the chunk count, or a fetch refuses the descriptor.
    d.ref.plaintext_size = data.size();
    d.ref.server_blob_id = d.ref.blob_id;
    sealed->assign(out, out + n);
    free(out);
    return d;
}

class Transfers : public jobstest::ClientRecordTest {
protected:
    struct Status {
        int busy, done, success;
    };
    Status status() {
        // Starts at -1, which is no valid answer, so a field the call did not write shows up in
        // the checks.
        Status st{-1, -1, -1};
        EXPECT_EQ(kestrune_client_transfer_status(c, &st.busy, &st.done, &st.success), 0);
        return st;
    }
    // Copies the path while inside locked(), so the caller keeps no pointer into the record.
    std::string blob_dir() {
        return locked([&] { return std::string(c->config.blob_dir); });
    }
};

TEST_F(Transfers, UploadsRefuseBadSizesAndABusyJobWithoutTouchingIt) {
    uint8_t one = 1;
    EXPECT_EQ(kestrune_client_upload_avatar(c, &one, 0, "a"), -1);
    /* Refused on the declared size alone: nothing is read or encrypted. */
    EXPECT_EQ(kestrune_client_send_attachment(c, id(1), &one, (size_t)BLOB_MAX_PLAIN + 1, "x", "y"), -1);
    EXPECT_EQ(locked([&] { return c->jobs.transfer.running; }), 0u);

    // Nothing drives the job in this test, so it stays busy and both starts below meet a running
    // transfer.
    ASSERT_EQ(kestrune_client_upload_avatar(c, &one, 1, "me"), 0);
    EXPECT_EQ(status().busy, 1);
    // Kept only for comparison. The same pointer after the refusals shows that the running job's
    // buffer was not exchanged for the one-byte attachment's.
    const uint8_t *held = locked([&] { return c->jobs.transfer.upload; });
    EXPECT_EQ(kestrune_client_send_attachment(c, id(1), &one, 1, "x", "y"), -1);
    media_desc other = locked([&] { return c->jobs.transfer.desc; });
    EXPECT_EQ(kestrune_client_fetch_attachment(c, &other), -1);
    EXPECT_EQ(locked([&] { return c->jobs.transfer.upload; }), held) << "the running job is untouched";
    EXPECT_EQ(locked([&] { return c->jobs.transfer.kind; }), (uint32_t)KC_TRANSFER_OWN_AVATAR);
    EXPECT_STREQ(locked([&] { return std::string(c->jobs.transfer.desc.file_name); }).c_str(), "me");
}

TEST_F(Transfers, VoiceDurationsAndLinkPreviews) {
    struct Case {
        size_t count;
        // 16,000 samples at 8,000 a second are 2,000 ms. The second row is 30 minutes: 28,800,000
        // samples at 16,000 a second are 1,800,000 ms. Multiplying that count by 1,000 first gives
        // 28,800,000,000, more than 32 bits hold, so the long row also guards the width of the
        // calculation.
        uint32_t rate, ms;
    } cases[] = {{16000, 8000, 2000}, {30u * 60u * 16000u, 16000, 1800000u}};
    for (const Case &k : cases) {
        std::vector<int16_t> samples(k.count, 0);
        for (size_t i = 0; i < k.count; i++)
            samples[i] = (int16_t)((i * 37) % 20000 - 10000);
        ASSERT_EQ(kestrune_client_send_voice(c, id(1), samples.data(), samples.size(), k.rate), 0);
        EXPECT_EQ(locked([&] { return c->jobs.transfer.duration_ms; }), k.ms);
        EXPECT_GT(locked([&] { return c->jobs.transfer.wave_len; }), 0);
        // Ends the job by hand; the next start would otherwise be refused as busy.
        stage_transfer_done();
    }
    link_preview link;
    memset(&link, 0, sizeof link);
    strcpy(link.url, "https://example.org/");
    ASSERT_EQ(kestrune_client_send_link_preview(c, id(1), &link, nullptr, 0), 0);
    EXPECT_EQ(locked([&] { return c->jobs.transfer.upload == nullptr; }), true) << "no blob without an image";
    stage_transfer_done();
    // The same preview now claims an image. With no data the start is refused, and it must leave
    // no job running, because the next start with three bytes has to succeed.
    link.has_image = 1;
    EXPECT_EQ(kestrune_client_send_link_preview(c, id(1), &link, nullptr, 0), -1) << "an image needs its data";
    uint8_t img[3] = {1, 2, 3};
    ASSERT_EQ(kestrune_client_send_link_preview(c, id(1), &link, img, sizeof img), 0);
    EXPECT_NE(locked([&] { return c->jobs.transfer.upload; }), nullptr);
}

TEST_F(Transfers, DeclaredSizesAreCheckedBeforeAnythingIsAllocated) {
    std::vector<uint8_t> sealed;
    // A descriptor that is valid in every other field, so each refusal below comes from the size,
    // the chunk count or the limit of its row.
    media_desc d = sealed_desc(pattern(100, 1), &sealed);
    struct Case {
        const char *name;
        uint64_t size;
        uint32_t chunks;
        // The limit the caller passes. UINT64_MAX takes it out of play, so in those rows the
        // function's own checks must refuse. The first two rows have chunk counts that match their
        // sizes: 256 MiB in 4,096 chunks is 65,536 bytes a chunk, and one byte more needs a
        // 4,097th. The last row claims two chunks for 100 bytes, which fit in one.
        uint64_t limit;
    } cases[] = {
        {"256 MiB against 1 MiB", 256u << 20, 4096, KC_FETCH_SMALL_MAX},
        {"above 256 MiB", (256u << 20) + 1, 4097, UINT64_MAX},
        {"zero", 0, 0, UINT64_MAX},
        {"chunk count not the size's", 100, 2, UINT64_MAX},
    };
    for (const Case &k : cases) {
        media_desc x = d;
        x.ref.plaintext_size = k.size;
        x.ref.chunk_count = k.chunks;
        EXPECT_EQ(kestrune_client_fetch_attachment_max(c, &x, k.limit), -1) << k.name;
        EXPECT_EQ(locked([&] { return c->jobs.transfer.running; }), 0u) << k.name;
    }
    EXPECT_EQ(kestrune_client_download_attachment(c, &d, nullptr), -1);
    // The unchanged descriptor is accepted under the small limit, so the refusals above were not
    // due to the other fields.
    ASSERT_EQ(kestrune_client_fetch_attachment_max(c, &d, KC_FETCH_SMALL_MAX), 0);
    EXPECT_EQ(status().busy, 1) << "not cached: waits for the worker";
}

/* A cached blob is opened in the start call. One that fails its check
 * under a message's key is fetched again for that message but stays in the
 * cache: a peer may name another conversation's blob with a wrong key, and
 * that conversation's copy must still open with its own. */
TEST_F(Transfers, ACachedBlobIsDoneInTheStartCallAndAFailedCheckEvictsNothing) {
    // 70,000 bytes need a second chunk, so the cached copy is opened across a chunk border.
    std::vector<uint8_t> data = pattern(70000, 2), sealed;
    media_desc d = sealed_desc(data, &sealed);
    // The cache takes the sealed bytes, not the plaintext, under the server's blob id. A fetch
    // looks there and still has to decrypt and check what it finds.
    ASSERT_EQ(blobcache_put(blob_dir().c_str(), d.ref.server_blob_id.b, sealed.data(), sealed.size(), 1u << 30), 0);
    ASSERT_EQ(kestrune_client_fetch_attachment(c, &d), 0);
    Status st = status();
    EXPECT_EQ(st.busy, 0);
    EXPECT_EQ(st.done, 1);
    EXPECT_EQ(st.success, 1);
    uint8_t *got = nullptr;
    size_t len = 0;
    // A successful take hands the buffer over: the test frees it, and the second take finds
    // nothing.
    ASSERT_EQ(kestrune_client_take_fetched_data(c, &got, &len), 1);
    EXPECT_EQ(std::vector<uint8_t>(got, got + len), data);
    free(got);
    EXPECT_EQ(kestrune_client_take_fetched_data(c, &got, &len), 0) << "taken once";

    std::string file = dir.path() + "/out.bin";
    // Same blob and same cached copy, but the result goes to a file, whose path is then asked for
    // instead of the data.
    ASSERT_EQ(kestrune_client_download_attachment(c, &d, file.c_str()), 0);
    char path[600];
    ASSERT_EQ(kestrune_client_download_path(c, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), file);
    EXPECT_EQ(kestrune_client_download_path(c, path, 5), -1) << "a path that does not fit";

    /* A peer's message naming the same blob with a key of its own. */
    media_desc hostile = d;
    // One changed bit in the key is enough. The server blob id stays the same, so the lookup still
    // finds the cached copy, and only opening it fails.
    hostile.ref.blob_key[0] ^= 1;
    stage_transfer_done();
    ASSERT_EQ(kestrune_client_fetch_attachment(c, &hostile), 0);
    EXPECT_EQ(status().busy, 1) << "a copy that fails its check is fetched again";
    // The fetch with the wrong key is still waiting and would block the next start, so it is ended
    // by hand.
    stage_transfer_done();
    ASSERT_EQ(kestrune_client_fetch_attachment(c, &d), 0);
    EXPECT_EQ(status().success, 1) << "the copy still opens with its own key, in the start call";
    ASSERT_EQ(kestrune_client_take_fetched_data(c, &got, &len), 1);
    EXPECT_EQ(std::vector<uint8_t>(got, got + len), data);
    free(got);

    /* A damaged copy is fetched again too, and kept until a fetched one
     * that passes replaces it. */
    sealed[10] ^= 1;
    // Stores the damaged bytes under the same id, so the next fetch finds them in place of the
    // good copy.
    ASSERT_EQ(blobcache_put(blob_dir().c_str(), d.ref.server_blob_id.b, sealed.data(), sealed.size(), 1u << 30), 0);
    ASSERT_EQ(kestrune_client_fetch_attachment(c, &d), 0);
    EXPECT_EQ(status().busy, 1) << "a copy that fails its check is fetched again";
    std::vector<uint8_t> buf(sealed.size());
    size_t n = 0;
    // Only presence matters here: the cache returns the damaged bytes without complaint, as the
    // check belongs to opening the blob and not to reading the cache.
    EXPECT_EQ(blobcache_read(blob_dir().c_str(), d.ref.server_blob_id.b, buf.data(), buf.size(), &n), 0);
}

TEST(NewFile, ATakenNameGetsANumberAndALinkAtTheTemporaryIsNotFollowed) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/x.pdf";
    const uint8_t a[] = {'a'}, b[] = {'b'}, l[] = {'l'};
    char out[600];
    // The writer reports the path it really used through out. Callers need that, because the name
    // differs from the requested one when that is taken.
    ASSERT_EQ(kc_write_new_file(path.c_str(), a, 1, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), path);
    ASSERT_EQ(kc_write_new_file(path.c_str(), b, 1, out, sizeof out), 0);
    // The number goes before the extension, so the copy keeps its file type.
    EXPECT_EQ(std::string(out), dir.path() + "/x (1).pdf");
    EXPECT_EQ(testsupport::read_file(path), "a") << "the first file is intact";
    EXPECT_EQ(testsupport::read_file(out), "b");
    struct stat st;
    ASSERT_EQ(stat(out, &st), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string victim = dir.path() + "/victim", plain = dir.path() + "/notes";
    ASSERT_EQ(testsupport::write_file(victim, "keep"), true);
    // Plants a link at the name a simple writer would choose for its temporary. Opening that name
    // and following the link would overwrite the victim file.
    ASSERT_EQ(symlink(victim.c_str(), (plain + ".tmp").c_str()), 0);
    ASSERT_EQ(kc_write_new_file(plain.c_str(), l, 1, out, sizeof out), 0);
    EXPECT_EQ(testsupport::read_file(victim), "keep") << "the link's target is untouched";
    EXPECT_EQ(testsupport::read_file(plain), "l");
    char target[64] = "";
    // readlink succeeds only on a symbolic link, so a positive length shows that the link was
    // neither replaced nor removed.
    EXPECT_GT(readlink((plain + ".tmp").c_str(), target, sizeof target - 1), 0) << "and the link itself stays";
}

/* The names in a folder, sorted. */
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened gives an empty list, the same as an empty folder.
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

/* The temporary is no name made from the peer's: a file "X.tmp" saved
 * before is never removed by saving "X", and a name up to the 255 bytes a
 * folder takes can be written (its temporary would not fit beside it). */
TEST(NewFile, AnEarlierFileNamedLikeTheTemporaryStaysAndLongNamesAreWritten) {
    testsupport::TempDir dir;
    const std::string x = dir.path() + "/X";
    char out[600];
    const uint8_t mine[] = {'m', 'i', 'n', 'e'}, theirs[] = {'x'};
    // The order matters: "X.tmp" must exist before "X" is saved, so that a temporary built by
    // adding ".tmp" would collide with it.
    ASSERT_EQ(kc_write_new_file((x + ".tmp").c_str(), mine, sizeof mine, out, sizeof out), 0);
    ASSERT_EQ(kc_write_new_file(x.c_str(), theirs, sizeof theirs, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), x);
    EXPECT_EQ(testsupport::read_file(x + ".tmp"), "mine");
    EXPECT_EQ(testsupport::read_file(x), "x");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"X", "X.tmp"})) << "no temporary is left";

    // These lengths lie around the point where a four-byte suffix stops fitting: 251 + 4 is
    // exactly 255, while 252 + 4 is 256 and too long. 255 is the longest name itself.
    for (size_t length : {250u, 251u, 252u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".pdf";
        ASSERT_EQ(kc_write_new_file((dir.path() + "/" + name).c_str(), theirs, sizeof theirs, out, sizeof out), 0)
            << length;
        EXPECT_EQ(std::string(out), dir.path() + "/" + name);
    }
    /* A second copy of a 250-byte name takes " (1)" within the limit. */
    const std::string name = std::string(246, 'n') + ".pdf";
    // The first round of the loop already wrote this name, so it is taken. The numbered one has
    // 246 + 4 + 4 = 254 bytes.
    ASSERT_EQ(kc_write_new_file((dir.path() + "/" + name).c_str(), theirs, sizeof theirs, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), dir.path() + "/" + std::string(246, 'n') + " (1).pdf");

    /* A name no file can take fails and leaves no temporary behind. */
    const size_t before = names_in(dir.path()).size();
    const std::string too_long = dir.path() + "/" + std::string(256, 'z');
    // The name is one byte over the limit. The entry count is compared because a failure after the
    // temporary was written must still clean it up.
    EXPECT_EQ(kc_write_new_file(too_long.c_str(), theirs, sizeof theirs, out, sizeof out), -1);
    EXPECT_EQ(names_in(dir.path()).size(), before);
    // The writer does not create missing folders; it fails.
    EXPECT_EQ(kc_write_new_file((dir.path() + "/missing/X").c_str(), theirs, sizeof theirs, out, sizeof out), -1);
    EXPECT_EQ(names_in(dir.path()).size(), before);
}

/* Uploads and downloads through a signed-in session, the pass driven by
 * hand around the session's steps. */
class TransferServer : public results_test::ResultsTest {
protected:
    testsupport::TempDir cdir;
    kestrune_client *c = nullptr;
    void SetUp() override {
        // The base goes first, as it sets up the session and the store that is lent to the client
        // below.
        ResultsTest::SetUp();
        c = jobstest::ended_client(cdir.path());
        ASSERT_NE(c, nullptr);
        jobstest::lend(c, store); /* the session's store, given back before free */
    }
    void TearDown() override {
        // The reverse of SetUp: the store goes back before the client is freed, and the base ends
        // last because the store is its own.
        jobstest::lend_back(c);
        kestrune_client_free(c);
        ResultsTest::TearDown();
    }
    /* Runs passes until the job is done; its success. */
    int run_job(int timeout_ms = 60000) {
        int done = 0, success = 0;
        step(
            s,
            [&] {
                kc_lock(c);
                // The pass needs the client's lock held around it. The status is asked for after
                // the lock is released.
                kc_jobs_pass_locked(c, s);
                kc_unlock(c);
                kestrune_client_transfer_status(c, nullptr, &done, &success);
                return done == 1;
            },
            timeout_ms);
        return done ? success : -1;
    }
    std::string locked_blob_dir() {
        kc_lock(c);
        std::string d = c->config.blob_dir;
        kc_unlock(c);
        return d;
    }
    // Returns the plaintext, or an empty vector when there is none. ok is -1 when the start was
    // refused or the job did not end in time, otherwise the job's success. A cached blob is
    // already done when run_job first looks, so both ways go through here.
    std::vector<uint8_t> fetch(const media_desc &d, int *ok) {
        std::vector<uint8_t> out;
        *ok = -1;
        if (kestrune_client_fetch_attachment(c, &d) != 0) return out;
        *ok = run_job();
        uint8_t *p = nullptr;
        size_t n = 0;
        if (kestrune_client_take_fetched_data(c, &p, &n)) out.assign(p, p + n);
        // p is still null when nothing was taken, and free accepts that.
        free(p);
        return out;
    }
};

TEST_F(TransferServer, BlobsGoUpAndComeBackThroughTheJob) {
    // The sizes sit at the chunk borders: one byte, exactly one full chunk, one byte into a second
    // chunk, and 8 MiB for a transfer of many chunks.
    const size_t sizes[] = {1, BLOB_CHUNK_SIZE, BLOB_CHUNK_SIZE + 1, 8u << 20};
    for (size_t k = 0; k < 4; k++) {
        SCOPED_TRACE(sizes[k]);
        // Each round has its own seed, so a blob left over from an earlier round cannot pass for
        // this one.
        std::vector<uint8_t> data = pattern(sizes[k], (uint32_t)k + 7);
        ASSERT_EQ(kestrune_client_upload_avatar(c, data.data(), data.size(), "me"), 0);
        ASSERT_EQ(run_job(), 1);
        media_desc d;
        // The descriptor of the finished upload is the only source of the key and server id the
        // fetch needs.
        ASSERT_EQ(kestrune_client_get_own_avatar_desc(c, &d), 1);
        EXPECT_EQ(d.ref.plaintext_size, data.size());
        int ok = 0;
        EXPECT_EQ(fetch(d, &ok), data);
        EXPECT_EQ(ok, 1);
    }
}

TEST_F(TransferServer, AFlippedByteFailsIsNotCachedAndAGoodCopyThenSucceeds) {
    std::vector<uint8_t> data = pattern(5000, 3);
    ASSERT_EQ(kestrune_client_upload_avatar(c, data.data(), data.size(), "me"), 0);
    ASSERT_EQ(run_job(), 1);
    media_desc d;
    ASSERT_EQ(kestrune_client_get_own_avatar_desc(c, &d), 1);
    ts::Bytes server_id(d.ref.server_blob_id.b, d.ref.server_blob_id.b + 16);
    // Changes the blob at the server only. The descriptor with its key and digest stays right, so
    // the fault has to be noticed by the client.
    ASSERT_TRUE(server.corrupt_blob(server_id, 100));
    int ok = 0;
    EXPECT_TRUE(fetch(d, &ok).empty());
    // 0 and not -1: the fetch was started and came to an end, and the check turned the data down.
    // It also shows that the upload left no cached copy that would have hidden the damage.
    EXPECT_EQ(ok, 0);
    std::string cache = locked_blob_dir();
    uint8_t buf[8];
    size_t n = 0;
    EXPECT_EQ(blobcache_read(cache.c_str(), d.ref.server_blob_id.b, buf, sizeof buf, &n), -1) << "not cached";
    ASSERT_TRUE(server.corrupt_blob(server_id, 100)); /* flipped back */
    EXPECT_EQ(fetch(d, &ok), data);
    EXPECT_EQ(ok, 1);
    /* Now cached: the next fetch is done in its start call. */
    ASSERT_EQ(kestrune_client_fetch_attachment(c, &d), 0);
    int done = 0;
    kestrune_client_transfer_status(c, nullptr, &done, nullptr);
    EXPECT_EQ(done, 1);
}

/* A download is cut by a reset while its chunks stream in (several are
 * taken per pass then): the job ends unsuccessful, with no result and
 * nothing cached. */
TEST_F(TransferServer, ADownloadCutByAResetEndsUnsuccessfulAndIsNotCached) {
    // 32 MiB, large enough for the reset to arrive while chunks are still coming in.
    std::vector<uint8_t> data = pattern(32u << 20, 11);
    ASSERT_EQ(kestrune_client_upload_avatar(c, data.data(), data.size(), "me"), 0);
    ASSERT_EQ(run_job(), 1);
    media_desc d;
    ASSERT_EQ(kestrune_client_get_own_avatar_desc(c, &d), 1);
    ASSERT_EQ(kestrune_client_fetch_attachment(c, &d), 0);
    // Reads how many bytes of the running download have arrived. The other outputs are not wanted,
    // so null is passed for them, and the lock is held because the passes use the same session.
    auto received = [&] {
        uint64_t n = 0;
        kc_lock(c);
        (void)kestrune_cs_blob_poll(s, nullptr, nullptr, nullptr, &n);
        kc_unlock(c);
        return n;
    };
    ASSERT_TRUE(step(
        s,
        [&] {
            kc_lock(c);
            kc_jobs_pass_locked(c, s);
            kc_unlock(c);
            // Stops stepping once more than 1 MiB is in, so the cut meets a download that has data
            // to discard.
            return received() > (1u << 20);
        },
        30000));
    server.drop(ts::Target::user_name("alice"), true);
    // The job must end by itself with 0; a -1 would mean that it hung until the timeout.
    EXPECT_EQ(run_job(), 0);
    uint8_t *p = nullptr;
    size_t n = 0;
    // The part received before the cut must not be handed out as a result.
    EXPECT_EQ(kestrune_client_take_fetched_data(c, &p, &n), 0);
    uint8_t buf[8];
    EXPECT_EQ(blobcache_read(locked_blob_dir().c_str(), d.ref.server_blob_id.b, buf, sizeof buf, &n), -1);
}

}  // namespace
