/* The permission tables: which controls each combination of roles gets. */
#include "permissions.h"

#include <gtest/gtest.h>

namespace {

// One row of a permission table. The name appears in failure messages, and the allowed string is
// indexed directly by action number, so it needs all 19 characters.
struct Who {
    const char *name;
    uint8_t conv_role, server_role;
    const char *allowed; /* one character per action 0..18: '1' allowed */
};

// Either role can grant an action. The bytes 1, 0 (admin of the conversation, no server role) give
// 0 to 9 and 11, while 0, 2 gives 0, 1 and 12. Unknown role bytes count as a plain member.
TEST(PermissionsTest, ActionTableByRole) {
    const Who cases[] = {
        // actions            0123456789012345678
        {"member", 0, 0, "1100000000000000000"},
        {"conversation admin", 1, 0, "1111111111010000000"},
        {"conversation moderator", 2, 0, "1111111000010000000"},
        {"server admin, no role here", 0, 1, "1111111111111111100"},
        {"server moderator, member here", 0, 2, "1100000000001000000"},
        {"unknown role bytes", 255, 7, "1100000000000000000"},
    };
    for (const Who &w : cases) {
        for (int action = 0; action <= 18; action++) {
            // The result is compared with a bool, so a granted action must return exactly 1, not
            // just a nonzero value.
            EXPECT_EQ(perm_action_allowed(action, w.conv_role, w.server_role), w.allowed[action] == '1')
                << w.name << ", action " << action;
        }
        EXPECT_EQ(perm_action_allowed(-1, w.conv_role, w.server_role), 0) << w.name;
    }
    // The checks by name tie the constants to the numbered table: a constant moved to another
    // number can fail here while the rows still pass.
    EXPECT_EQ(perm_action_allowed(PERM_ACTION_COUNT, ROLE_ADMIN, ROLE_ADMIN), 0);
    EXPECT_EQ(perm_action_allowed(PERM_APPROVE_ACCOUNTS, 0, ROLE_ADMIN), 1);
    EXPECT_EQ(perm_action_allowed(PERM_MODERATE, ROLE_MODERATOR, 0), 1);
    EXPECT_EQ(perm_action_allowed(PERM_ADMINISTER, ROLE_MODERATOR, 0), 0);
    EXPECT_EQ(perm_action_allowed(PERM_DELETE_FOR_ALL, ROLE_MODERATOR, 0), 1);
}

// Here the first role is the one in the instance. A moderator there gets actions 5, 6 and 7, and
// being a server moderator as well adds nothing.
TEST(PermissionsTest, ManageTableByRole) {
    const Who cases[] = {
        // actions            0123456789012345678
        {"instance admin", 1, 0, "1111111111111111111"},
        {"server admin", 0, 1, "1111111111111111111"},
        {"instance moderator", 2, 0, "0000011100000000000"},
        {"instance moderator, server moderator", 2, 2, "0000011100000000000"},
        {"member", 0, 0, "0000000000000000000"},
        {"server moderator", 0, 2, "0000000000000000000"},
    };
    for (const Who &w : cases) {
        for (int action = 0; action <= 18; action++) {
            EXPECT_EQ(perm_can_manage(action, w.conv_role, w.server_role), w.allowed[action] == '1')
                << w.name << ", action " << action;
        }
    }
    EXPECT_EQ(perm_can_manage(MANAGE_KICK, ROLE_MODERATOR, 0), 1);
    EXPECT_EQ(perm_can_manage(MANAGE_BAN, ROLE_MODERATOR, 0), 0);
    EXPECT_EQ(perm_can_manage(MANAGE_ROLE, ROLE_MODERATOR, 0), 0);
    // Unlike perm_action_allowed, this function does not refuse an action number below the range
    // to an admin.
    EXPECT_EQ(perm_can_manage(-5, ROLE_ADMIN, 0), 1);
}

}  // namespace
