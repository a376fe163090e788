/* Id list files: what a read accepts and skips, the round trip, the empty
 * list as no file, and a failed rewrite that keeps the previous list. */
#include "idlist.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "fault_shim.h"
#include "test_support.h"

namespace {

using testsupport::file_exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Sixteen bytes with no padding, so an array of Id has the layout of uint8_t[][16]; the casts and
// whole-array memcmp below depend on that.
struct Id {
    uint8_t b[16];
};

// Byte i is seed * 16 + i, so seed 1 gives 10, 11 up to 1f in hex. Seeds 0 to 15 give distinct
// ids; 16 would wrap round to the same bytes as 0.
Id id_of(uint8_t seed) {
    Id id;
    for (int i = 0; i < 16; i++)
        id.b[i] = (uint8_t)(seed * 16 + i);
    return id;
}

TEST(IdList, ReadAcceptsAndSkipsLineByLine) {
    TempDir tmp;
    std::string path = tmp.file("instmute");
    const std::string good = "000102030405060708090a0b0c0d0e0f";
    const std::string upper = "101112131415161718191A1B1C1D1E1F";
    const std::string crlf = "202122232425262728292a2b2c2d2e2f";
    // Only the upper case line, the CRLF line and the unterminated last one count, giving seeds 1,
    // 2 and 0 in that order.
    ASSERT_TRUE(write_file(path, good.substr(1) + "\n" +             // 31 digits
                                     upper + "\n" +                  // upper case
                                     crlf + "\r\n" +                 // CRLF
                                     good + "0\n" +                  // 33 digits
                                     std::string(64, 'a') + good +   // long line ending in 32 digits
                                     "\n" + " " + good + "\n" +      // leading blank
                                     "zz" + good.substr(2) + "\n" +  // not hex
                                     "\n" + good));                  // last line without a line feed
    // Eight slots for three expected ids, so a line accepted by mistake raises the count instead
    // of being cut off by the limit.
    uint8_t ids[8][16];
    ASSERT_EQ(3u, idlist_read(path.c_str(), ids, 8));
    EXPECT_EQ(0, memcmp(ids[0], id_of(1).b, 16));
    EXPECT_EQ(0, memcmp(ids[1], id_of(2).b, 16));
    EXPECT_EQ(0, memcmp(ids[2], id_of(0).b, 16));
    /* At most max ids, in file order. */
    memset(ids, 0, sizeof ids);
    EXPECT_EQ(1u, idlist_read(path.c_str(), ids, 1));
    EXPECT_EQ(0, memcmp(ids[0], id_of(1).b, 16));
    // The second valid id starts with 0x20, so a write past max would show in this zeroed byte.
    EXPECT_EQ(0, ids[1][0]);

    EXPECT_EQ(0u, idlist_read(tmp.file("missing").c_str(), ids, 8));
    EXPECT_EQ(0u, idlist_read(nullptr, ids, 8));
    EXPECT_EQ(0u, idlist_read(path.c_str(), nullptr, 8));
    EXPECT_EQ(0u, idlist_read(tmp.path().c_str(), ids, 8)); /* a directory */
    // The link points at the file that just gave three ids, so the zero comes from the link itself
    // and not from its content.
    ASSERT_EQ(0, symlink(path.c_str(), tmp.file("link").c_str()));
    EXPECT_EQ(0u, idlist_read(tmp.file("link").c_str(), ids, 8));
}

TEST(IdList, WriteRoundTripsAndAnEmptyListDeletesTheFile) {
    TempDir tmp;
    std::string path = tmp.file("instmute");
    Id in[3] = {id_of(3), id_of(1), id_of(2)};
    const uint8_t(*rows)[16] = (const uint8_t(*)[16])in;
    ASSERT_EQ(0, idlist_write(path.c_str(), rows, 3));
    // The rows go out in the order given (3, 1, 2), unsorted, in lower case and each with a line
    // feed.
    EXPECT_EQ("303132333435363738393a3b3c3d3e3f\n101112131415161718191a1b1c1d1e1f\n202122232425262728292a2b2c2d2e2f\n",
              read_file(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    uint8_t out[32][16];
    ASSERT_EQ(3u, idlist_read(path.c_str(), out, 32));
    EXPECT_EQ(0, memcmp(out, in, sizeof in));

    // Null rows are accepted only because the count is 0; with a count of 1 the same call fails
    // below.
    EXPECT_EQ(0, idlist_write(path.c_str(), nullptr, 0));
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(0, idlist_write(path.c_str(), rows, 0)); /* already gone */
    EXPECT_EQ(-1, idlist_write(nullptr, rows, 1));
    EXPECT_EQ(-1, idlist_write(path.c_str(), nullptr, 1));
    EXPECT_EQ(-1, idlist_write(tmp.file("no/such/dir").c_str(), rows, 1));
}

TEST(IdList, AFailedRewriteKeepsThePreviousList) {
    TempDir tmp;
    std::string path = tmp.file("instmute");
    Id two[2] = {id_of(1), id_of(2)};
    ASSERT_EQ(0, idlist_write(path.c_str(), (const uint8_t(*)[16])two, 2));
    const std::string before = read_file(path);
    Id one[1] = {id_of(5)};
    fault::arm(fault::FSYNC, 0);
    EXPECT_EQ(-1, idlist_write(path.c_str(), (const uint8_t(*)[16])one, 1));
    // Shows that the write got as far as the sync, so the -1 has the intended cause and not an
    // earlier error.
    EXPECT_GE(fault::fired(fault::FSYNC), 1);
    fault::clear();
    EXPECT_EQ(before, read_file(path));
    // The temporary file beside the list must not outlive the failure.
    EXPECT_FALSE(file_exists(path + ".tmp"));
}

}  // namespace
