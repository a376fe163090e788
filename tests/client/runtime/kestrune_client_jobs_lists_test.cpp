/* The account list reaches the interface through the worker's pass and the
 * readers leave it in place (test server, real TLS). */
#include <gtest/gtest.h>
#include <string.h>

#include "kestrune_client_fixture.h"
#include "kestrune_client_jobs.h"

namespace {

using JobsLists = ClientTest;

TEST_F(JobsLists, AccountListArrivesThroughThePassAndStays) {
    kestrune_client *a = signed_in("alice");
    kestrune_client *b = signed_in("bob");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(kestrune_client_request_accounts(a), 0);
    ASSERT_TRUE(eventually([&] { return kestrune_client_accounts_ready(a) == 1; }));
    EXPECT_EQ(kestrune_client_accounts_kind(a), 0) << "the full list, not the pending one";
    // The second round must return the same two entries: a getter that emptied the list on reading
    // would pass the first round and fail here with 0.
    for (int round = 0; round < 2; round++) {
        kestrune_account_entry acc[8];
        size_t n = kestrune_client_get_accounts(a, acc, 8);
        ASSERT_EQ(n, 2u) << "round " << round;
        bool alice = false, bob = false;
        for (size_t i = 0; i < n; i++) {
            // Either order passes, because each name is searched for in all the entries returned.
            alice = alice || strcmp(acc[i].name, "alice") == 0;
            bob = bob || strcmp(acc[i].name, "bob") == 0;
        }
        EXPECT_TRUE(alice && bob) << "round " << round;
    }
    EXPECT_EQ(kestrune_client_request_pending_accounts(a), 0);
    // Ready alone is not enough, since it was already 1 for the full list. The kind has to be 1 as
    // well before the empty result below says something about pending accounts.
    ASSERT_TRUE(
        eventually([&] { return kestrune_client_accounts_ready(a) == 1 && kestrune_client_accounts_kind(a) == 1; }));
    kestrune_account_entry acc[8];
    EXPECT_EQ(kestrune_client_get_accounts(a, acc, 8), 0u) << "no account waits for approval";
}

}  // namespace
