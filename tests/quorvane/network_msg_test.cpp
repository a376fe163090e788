/* NETW_MSG: golden wire bytes, refusals of malformed input, round trips and
 * the kind messages. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_support.h"
#include "q_network_msg.h"
#include "test_support.h"

namespace {

using testsupport::from_hex;
using testsupport::to_hex;

// The size is passed along with the bytes because wire forms are full of zeros, which would end a
// C string. The caller frees the result with free_qstr.
Q_STR *wire_of(const std::string &hex) {
    std::vector<unsigned char> bytes = from_hex(hex);
    Q_STR *q = nullptr;
    char_to_qstr_ex((const char *)bytes.data(), bytes.size(), &q);
    return q;
}

// Uses written, the number of content bytes; length is larger by one in the strings made here and
// would add a byte to the dump.
std::string hex_of(const Q_STR *q) { return to_hex(q->data, q->written); }

// Adds nothing of its own; it gives these tests the log helpers, such as logged(), under their own
// group name.
class NetMsg : public testsupport::LogFileTest {};

TEST_F(NetMsg, GoldenWireBytes) {
    NETW_MSG *msg = nullptr;
    ASSERT_TRUE(create_msg(&msg));
    Q_STR *empty = make_str_from_msg(msg);
    ASSERT_NE(empty, nullptr);
    // The head is three 32-bit counts, of integers, floats and strings in that order, so an empty
    // message is 12 zero bytes.
    EXPECT_EQ(hex_of(empty), "000000000000000000000000");
    // 12 bytes written plus one spare.
    EXPECT_EQ(empty->length, 13u);
    NETW_MSG *back = make_msg_from_str(empty);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->tabint->item_count + back->tabflt->item_count + back->tabstr->item_count, 0u);
    delete_msg(&back);
    free_qstr(&empty);

    // The same msg is filled after having been serialised once, which shows that make_str_from_msg
    // leaves it usable.
    ASSERT_TRUE(add_int_to_msg(msg, 1));
    ASSERT_TRUE(add_int_to_msg(msg, -2));
    ASSERT_TRUE(add_nb_to_msg(msg, 1.5));
    ASSERT_TRUE(add_strdup_to_msg(msg, "ab"));
    Q_STR *wire = make_str_from_msg(msg);
    ASSERT_NE(wire, nullptr);
    // Numbers are big-endian. The counts are 2, 1 and 1; -2 is fffffffe in two's complement; 1.5
    // is the IEEE double 3ff8000000000000. The string carries length 3 and written 2, then its 2
    // bytes without a terminator.
    EXPECT_EQ(hex_of(wire),
              "000000020000000100000001"
              "00000001fffffffe"
              "3ff8000000000000"
              "000000030000000261"
              "62");
    EXPECT_EQ(wire->length, wire->written + 1);
    delete_msg(&msg);

    msg = make_msg_from_str(wire);
    ASSERT_NE(msg, nullptr);
    int32_t i = 0;
    double d = 0;
    Q_STR *s = nullptr;
    ASSERT_TRUE(get_int_from_msg(msg, &i));
    EXPECT_EQ(i, 1);
    ASSERT_TRUE(get_int_from_msg(msg, &i));
    EXPECT_EQ(i, -2);
    // Each get takes the next value of its own type, so the third integer read fails while the
    // float and the string are still waiting.
    EXPECT_FALSE(get_int_from_msg(msg, &i));
    ASSERT_TRUE(get_nb_from_msg(msg, &d));
    EXPECT_EQ(d, 1.5);
    ASSERT_TRUE(get_qstr_from_msg(msg, &s));
    EXPECT_STREQ(s->data, "ab");
    EXPECT_EQ(s->length, 3u);
    EXPECT_EQ(s->written, 2u);
    free_qstr(&s);
    delete_msg(&msg);
    free_qstr(&wire);
}

TEST_F(NetMsg, MalformedWireFormsAreRefused) {
    // Counts are held against the bytes left before the values are read: 3 ints need 12 bytes and
    // 8 remain, 2 strings need two 8-byte headers and 9 remain. In the "string 1/2" case 17 bytes
    // remain, enough for the 16 of both headers, but the first string uses 10 and leaves 7, too
    // few for the second header.
    struct Case {
        const char *hex;
        const char *message;
    } cases[] = {
        {"0000000000000000000000", "message too short: 11 bytes, need at least 12"},
        {"000000030000000000000000"
         "0000000100000002",
         "message claims 3 ints but only 8 bytes remain"},
        {"000000000000000200000000"
         "3ff0000000000000",
         "message claims 2 floats but only 8 bytes remain"},
        {"000000000000000000000002"
         "0000000300000001"
         "41",
         "message claims 2 strings but only 9 bytes remain"},
        {"000000000000000000000001"
         "0000000200000002"
         "4142",
         "written (2) >= length (2), violates Q_STR invariant"},
        {"000000000000000000000001"
         "0000000000000000",
         "written (0) >= length (0)"},
        {"000000000000000000000001"
         "0000000900000005"
         "4142",
         "string 0/1: written size 5 exceeds remaining 2 bytes"},
        {"000000000000000000000001"
         "4000000100000001"
         "41",
         "length 1073741825 exceeds NETW_MSG_MAX_STRING_LENGTH"},
        {"000000000000000000000002"
         "0000000300000002"
         "414200000000000000",
         "string 1/2: not enough data for string headers"},
        {"001000010000000000000000", "more than NETW_MSG_MAX_ITEMS"},
        {"000000000010000100000000", "more than NETW_MSG_MAX_ITEMS"},
        {"ffffffffffffffffffffffff", "more than NETW_MSG_MAX_ITEMS"},
    };
    for (const Case &c : cases) {
        Q_STR *wire = wire_of(c.hex);
        NETW_MSG *msg = make_msg_from_str(wire);
        EXPECT_EQ(msg, nullptr) << c.hex;
        // Reached only if a bad form was accepted; it keeps that failure from leaking as well.
        if (msg) delete_msg(&msg);
        EXPECT_TRUE(logged(c.message)) << c.message;
        free_qstr(&wire);
    }
}

TEST_F(NetMsg, TrailingBytesAreIgnoredAndLimitsAreAccepted) {
    // The first form is the integer 7 and 2 spare bytes, the second a one-byte string and 3 spare
    // bytes. Bytes after the last announced value do not make a message invalid.
    for (const char *hex : {"000000010000000000000000"
                            "00000007"
                            "ffff",
                            "000000000000000000000001"
                            "0000000200000001"
                            "41"
                            "ffffff"}) {
        Q_STR *wire = wire_of(hex);
        NETW_MSG *msg = make_msg_from_str(wire);
        EXPECT_NE(msg, nullptr) << hex;
        if (msg) delete_msg(&msg);
        free_qstr(&wire);
    }
    /* Exactly NETW_MSG_MAX_ITEMS integers parse. */
    NETW_MSG *big = nullptr;
    ASSERT_TRUE(create_msg(&big));
    for (uint32_t i = 0; i < NETW_MSG_MAX_ITEMS; i++)
        ASSERT_TRUE(add_int_to_msg(big, (int32_t)i));
    Q_STR *wire = make_str_from_msg(big);
    // The message goes before its wire form is parsed, so the wire form has to stand on its own.
    delete_msg(&big);
    ASSERT_NE(wire, nullptr);
    big = make_msg_from_str(wire);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->tabint->item_count, (size_t)NETW_MSG_MAX_ITEMS);
    delete_msg(&big);
    free_qstr(&wire);
}

TEST_F(NetMsg, RoundTripsKeepEveryValueInOrder) {
    NETW_MSG *msg = nullptr;
    ASSERT_TRUE(create_msg(&msg));
    const int32_t ints[] = {0, 1, -1, INT32_MAX, INT32_MIN};
    // -0.0 is here because it compares equal to 0.0; only the byte comparison below can tell
    // whether its sign survived.
    const double dbls[] = {0.0, -0.0, 3.25, 1e300, -1e-300};
    for (int32_t v : ints)
        add_int_to_msg(msg, v);
    for (double v : dbls)
        add_nb_to_msg(msg, v);
    // The size is given because the data starts with a zero byte; a copy made by string length
    // would be empty.
    add_bytes_to_msg(msg, "\0x\0", 3);
    add_strdup_to_msg(msg, "");
    Q_STR *dup = char_to_qstr("copied");
    add_qstrdup_to_msg(msg, dup);
    // Freed before the message is serialised, so add_qstrdup_to_msg must have taken a copy.
    free_qstr(&dup);

    uint64_t created0 = 0, deleted0 = 0;
    // Taken after msg was created, and read again before msg is deleted, so the differences count
    // just the one message called back.
    netw_msg_get_stats(&created0, &deleted0);
    Q_STR *wire = make_str_from_msg(msg);
    NETW_MSG *back = make_msg_from_str(wire);
    ASSERT_NE(back, nullptr);
    Q_STR *again = make_str_from_msg(back);
    EXPECT_EQ(hex_of(again), hex_of(wire));
    for (int32_t v : ints) {
        // 7 is not among the values sent, so an output that was left unset shows up as a mismatch.
        int32_t got = 7;
        ASSERT_TRUE(get_int_from_msg(back, &got));
        EXPECT_EQ(got, v);
    }
    for (double v : dbls) {
        double got = 7;
        ASSERT_TRUE(get_nb_from_msg(back, &got));
        EXPECT_EQ(memcmp(&got, &v, 8), 0);
    }
    unsigned char *bytes = nullptr;
    size_t len = 0;
    ASSERT_TRUE(get_bytes_from_msg(back, &bytes, &len));
    EXPECT_EQ(std::string((char *)bytes, len), std::string("\0x\0", 3));
    // The bytes are a heap copy owned by the caller.
    free(bytes);
    /* An empty string is no bytes: FALSE, NULL and 0. */
    bytes = (unsigned char *)1;
    EXPECT_FALSE(get_bytes_from_msg(back, &bytes, &len));
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(len, 0u);
    // Points at a literal, which must not be freed: the call is expected to log the old pointer
    // and overwrite it.
    char *text = (char *)"previous";
    // The failed read above still used up the empty string, so the next one is "copied" and
    // nothing is left after it.
    ASSERT_TRUE(get_str_from_msg(back, &text));
    EXPECT_STREQ(text, "copied");
    EXPECT_TRUE(logged("Previous pointer value "));
    free(text);
    EXPECT_FALSE(get_str_from_msg(back, &text));
    delete_msg(&back);
    uint64_t created1 = 0, deleted1 = 0;
    netw_msg_get_stats(&created1, &deleted1);
    EXPECT_EQ(created1 - created0, 1u);
    EXPECT_EQ(deleted1 - deleted0, 1u);
    free_qstr(&again);
    free_qstr(&wire);
    delete_msg(&msg);

    NETW_MSG *exists = nullptr;
    ASSERT_TRUE(create_msg(&exists));
    NETW_MSG *kept = exists;
    // A destination that already holds a message is refused and keeps its value, so the old
    // message is not lost.
    EXPECT_FALSE(create_msg(&exists));
    EXPECT_EQ(exists, kept);
    EXPECT_TRUE(logged("create_msg destination is valid and should be NULL !"));
    delete_msg(&exists);
    // A successful delete sets the pointer to NULL, and a second delete finds that and returns
    // FALSE instead of freeing twice.
    EXPECT_FALSE(delete_msg(&exists));
    EXPECT_TRUE(logged("(*msg) already NULL"));
    // Swapping the byte order twice must give the first value back.
    EXPECT_EQ(double_swap(double_swap(2.5)), 2.5);
}

TEST_F(NetMsg, KindMessages) {
    Q_STR *name = char_to_qstr("nick"), *chan = char_to_qstr("#c"), *txt = char_to_qstr("hello"),
          *pass = char_to_qstr("pw");

    Q_STR *quit = netmsg_make_quit_msg();
    EXPECT_EQ(netw_msg_get_type(quit), NETMSG_QUIT);
    EXPECT_TRUE(netw_get_quit(quit));
    Q_STR *empty = wire_of("000000000000000000000000");
    // The type is the first integer, so the smallest typed message is 12 bytes of head plus 4.
    // This one has only the head, and the answer is -1.
    EXPECT_EQ(netw_msg_get_type(empty), -1);
    EXPECT_FALSE(logged("message has no int fields")); /* shorter than 16 bytes: no message */
    EXPECT_FALSE(netw_get_quit(empty));

    int kind = 0, from = 0, to = 0, t = 0;
    Q_STR *ping = netmsg_make_ping(7, 1, 2, 3);
    // 7 is not a ping kind. The reader refuses the message but has already stored the kind it
    // found.
    EXPECT_FALSE(netw_get_ping(ping, &kind, &from, &to, &t));
    EXPECT_EQ(kind, 7);
    EXPECT_FALSE(netw_get_quit(ping));
    free_qstr(&ping);
    ping = netmsg_make_ping(NETMSG_PING, 1, 2, 3);
    ASSERT_TRUE(netw_get_ping(ping, &kind, &from, &to, &t));
    EXPECT_EQ(kind, 5);
    EXPECT_EQ(from, 1);
    EXPECT_EQ(to, 2);
    EXPECT_EQ(t, 3);

    Q_STR *str = netmsg_make_string_msg(4, 9, name, chan, txt, 2);
    int id = 0, colour = 0;
    Q_STR *n = nullptr, *c = nullptr, *x = nullptr;
    ASSERT_TRUE(netw_get_string(str, &id, &n, &c, &x, &colour));
    EXPECT_EQ(id, 4);
    EXPECT_EQ(colour, 2);
    EXPECT_STREQ(n->data, "nick");
    EXPECT_STREQ(c->data, "#c");
    EXPECT_STREQ(x->data, "hello");
    free_qstr(&n);
    free_qstr(&c);
    free_qstr(&x);
    EXPECT_FALSE(netw_get_string(ping, &id, &n, &c, &x, &colour)); /* another kind */

    Q_STR *pos = netmsg_make_position_msg(8, 1, 2, 3, 4, 5, 6, 99);
    double v[6] = {0};
    ASSERT_TRUE(netw_get_position(pos, &id, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &t));
    EXPECT_EQ(id, 8);
    EXPECT_EQ(t, 99);
    // The six arguments were 1 to 6 in order, so two swapped coordinates would be noticed.
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(v[k], k + 1);

    Q_STR *ident = netmsg_make_ident(1, 42, name, pass);
    ASSERT_TRUE(netw_get_ident(ident, &kind, &id, &n, &c));
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(id, 42);
    EXPECT_STREQ(c->data, "pw");
    free_qstr(&n);
    free_qstr(&c);
    // Kind 3 can be built without complaint; the refusal comes from the reader.
    Q_STR *bad_ident = netmsg_make_ident(3, 42, name, pass);
    EXPECT_FALSE(netw_get_ident(bad_ident, &kind, &id, &n, &c));
    EXPECT_TRUE(logged("unknow (*type) 3"));
    /* An ident without strings: the missing strings are reported. */
    Q_STR *bare = netmsg_make_ping(1, 1, 2, 3);
    EXPECT_FALSE(netw_get_ident(bare, &kind, &id, &n, &c));
    EXPECT_TRUE(logged("failed to extract name/passwd from ident message"));
    EXPECT_EQ(n, nullptr);
    free_qstr(&bare);

    for (Q_STR **q : {&name, &chan, &txt, &pass, &quit, &empty, &ping, &str, &pos, &ident, &bad_ident})
        free_qstr(q);
}

}  // namespace
