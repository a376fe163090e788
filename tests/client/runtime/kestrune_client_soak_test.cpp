/* The soak run (soak_harness.h) in the test command: two clients in
 * processes of their own and the protocol test server in a third, each
 * client streaming texts to their group and to their direct conversation at
 * once as fast as it accepts them, the server restarted at a third of the
 * texts, the first client killed with SIGKILL and started again at 60 %,
 * the server restarted again at 80 %, the kill while both still send.
 * Every text a client accepted must reach every member once, in one order,
 * with nothing left "not confirmed" and no key, counter or salt used twice.
 * The figures are printed, never judged.
 *
 * KESTRUNE_SOAK_LONG=1 runs the long soak instead: three runs in a row of
 * 15,000 texts per client and conversation (60,000 in all), each of which
 * must pass. KESTRUNE_SOAK_TEXTS sets the texts per client and conversation
 * (default 750: 3,000 in all); KESTRUNE_SOAK_KEEP names a directory that
 * keeps the runs' files and logs (the clients then log at INFO). */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "soak_harness.h"
#include "test_support.h"

TEST(ClientSoak, EveryTextOnceInOneOrderThroughRestartsAndAKill) {
    testsupport::TempDir temp;
    const char *texts = getenv("KESTRUNE_SOAK_TEXTS"), *keep = getenv("KESTRUNE_SOAK_KEEP"),
               *long_run = getenv("KESTRUNE_SOAK_LONG");
    const bool is_long = long_run && atoi(long_run) > 0;
    const int runs = is_long ? 3 : 1;
    std::string dir = temp.path();
    if (keep) {
        dir = keep;
        ASSERT_TRUE(mkdir(keep, 0700) == 0) << keep << " must be a new directory";
    }
    for (int run = 1; run <= runs; run++) {
        soak::Plan plan;
        plan.per_stream = texts && atoi(texts) > 0 ? (uint32_t)atoi(texts) : is_long ? 15000 : 750;
        plan.client_logs = keep != nullptr;
        if (!is_long) plan.reconnect_base_ms = 100;
        plan.dir = dir + "/run" + std::to_string(run);
        ASSERT_TRUE(mkdir(plan.dir.c_str(), 0700) == 0) << plan.dir;
        const soak::Result r = soak::run(plan);
        printf("soak run %d: %llu texts in %.1f s, %.0f texts/s before the first fault\n", run,
               (unsigned long long)r.texts, r.seconds, r.rate_before_fault);
        for (const soak::FaultFigures &f : r.faults)
            printf("soak run %d: %s at %.0f %%: progress again after %.2f s, longest without progress %.2f s\n", run,
                   f.what.c_str(), 100 * f.at_share, f.resumed_s, f.longest_s);
        EXPECT_EQ(r.faults.size(), plan.faults.size()) << "every fault was injected while texts flowed";
        for (const std::string &e : r.errors)
            ADD_FAILURE() << "run " << run << ": " << e;
        if (HasFailure()) break;
    }
}

int main(int argc, char **argv) {
    /* the clients of the run are processes of this program */
    const int child = soak::child_main_if_asked();
    if (child >= 0) return child;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
