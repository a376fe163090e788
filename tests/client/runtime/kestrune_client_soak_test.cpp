/* The soak run (soak_harness.h) in the test command: two clients in
 * processes of their own and the protocol test server in a third, each
 * client streaming texts to their group and to their direct conversation at
 * once, the server restarted at 30 % of the texts, the first client killed
 * with SIGKILL and started again at 55 %, the server restarted again at
 * 80 %. Every text a client accepted must reach every member once, in one
 * order, with nothing left "not confirmed" and no key, counter or salt used
 * twice. The figures are printed, never judged: the long run with its
 * figures is bench/kestrune_client_soak_bench.cpp.
 *
 * KESTRUNE_SOAK_TEXTS sets the texts per client and conversation (default
 * 750: 3,000 in all); KESTRUNE_SOAK_KEEP names a directory that keeps the
 * run's files and logs (the clients then log at INFO). */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "soak_harness.h"
#include "test_support.h"

TEST(ClientSoak, EveryTextOnceInOneOrderThroughRestartsAndAKill) {
    testsupport::TempDir temp;
    soak::Plan plan;
    const char *texts = getenv("KESTRUNE_SOAK_TEXTS"), *keep = getenv("KESTRUNE_SOAK_KEEP");
    plan.per_stream = texts && atoi(texts) > 0 ? (uint32_t)atoi(texts) : 750;
    plan.dir = temp.path();
    if (keep) {
        plan.dir = keep;
        plan.client_logs = true;
        ASSERT_TRUE(mkdir(keep, 0700) == 0) << keep << " must be a new directory";
    }
    const soak::Result r = soak::run(plan);
    printf("soak: %llu texts in %.1f s, %.0f texts/s before the first fault\n", (unsigned long long)r.texts, r.seconds,
           r.rate_before_fault);
    for (const soak::FaultFigures &f : r.faults)
        printf("soak: %s at %.0f %%: progress again after %.2f s, longest without progress %.2f s\n", f.what.c_str(),
               100 * f.at_share, f.resumed_s, f.longest_s);
    EXPECT_EQ(r.faults.size(), plan.faults.size()) << "every fault was injected while texts flowed";
    for (const std::string &e : r.errors)
        ADD_FAILURE() << e;
}

int main(int argc, char **argv) {
    /* the clients of the run are processes of this program */
    const int child = soak::child_main_if_asked();
    if (child >= 0) return child;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
