/* An upload never takes the whole send ring: with the server not reading,
 * its chunks stop while 20 slots stay free for the session's other frames. */
#include "client_session_results_fixture.h"

#include "client_session_room.h"

using namespace ts;
using namespace results_test;

TEST_F(ResultsTest, UploadChunksLeaveTwentySendSlotsFree) {
    Bytes data(24u << 20, 0x5a);
    ASSERT_EQ(kestrune_cs_blob_upload_start(s, data.data(), data.size(), nullptr), 0);
    uint8_t id[16];
    ASSERT_TRUE(step(s, [&] { return kestrune_cs_blob_upload_id(s, id) == 1; }));
    /* The chunks flow; the server stops reading them. */
    server.stop_reading(Target::user_name("alice"));
    /* Step until the socket and the ring stop taking chunks. */
    int room = -1, same = 0;
    ASSERT_TRUE(step(
        s,
        [&] {
            int now = kestrune_cs_send_room(s);
            same = now == room ? same + 1 : 0;
            room = now;
            return same >= 200;
        },
        20000));
    EXPECT_GE(room, 20);
    EXPECT_LE(room, 21);
    server.stop_reading(Target::user_name("alice"), false);
    kestrune_cs_blob_reset(s);
}
