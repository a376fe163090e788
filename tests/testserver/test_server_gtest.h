/* GoogleTest glue for the protocol test server: a fixture whose server is
 * started before each test and whose always-on checks run at teardown. A test
 * that breaks a check on purpose takes the lines with take_violations(). */
#pragma once

#include <gtest/gtest.h>

#include "rogue_client.h"
#include "test_server.h"

namespace ts {

class ServerTest : public ::testing::Test {
protected:
    Server server;
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override {
        server.stop();
        EXPECT_EQ(server.invariant_report(), "") << "the protocol test server saw the client break a rule";
    }
};

}  // namespace ts
