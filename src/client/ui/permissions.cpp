/*
 * Answers whether a role may take an action, from fixed rules and without any state. One function
 * covers the action table, weighing the role in the conversation against the role on the server;
 * the other covers management actions on an instance. In both, a server admin passes for every
 * action the rules know.
 */
#include "permissions.h"

namespace {

/* The table's actions that no screen asks about, named by who may take
 * them: the table still answers for them as the server rules. */
enum {
    PERM_EVERYONE_A = 0,
    PERM_EVERYONE_B = 1,
    PERM_CONV_STAFF_A = 2,
    PERM_CONV_STAFF_B = 3,
    PERM_CONV_STAFF_C = 5,
    PERM_CONV_STAFF_D = 6,
    PERM_CONV_ADMIN_A = 8,
    PERM_CONV_ADMIN_B = 9,
    PERM_SERVER_ADMIN_A = 13,
    PERM_SERVER_ADMIN_B = 15,
    PERM_SERVER_ADMIN_C = 16,
};
// With the last action at 16 the count must be 17; an action added to the header stops the build
// here until this table is looked at again.
static_assert(PERM_SERVER_ADMIN_C + 1 == PERM_ACTION_COUNT, "the last action of the table is the one below the count");

bool conv_staff(uint8_t conv_role) { return conv_role == ROLE_ADMIN || conv_role == ROLE_MODERATOR; }

}  // namespace

int perm_action_allowed(int action, uint8_t conv_role, uint8_t server_role) {
    const bool server_admin = server_role == ROLE_ADMIN;
    switch (action) {
        case PERM_EVERYONE_A:
        case PERM_EVERYONE_B:
            return 1;
        case PERM_CONV_STAFF_A:
        case PERM_CONV_STAFF_B:
        case PERM_MODERATE:
        case PERM_CONV_STAFF_C:
        case PERM_CONV_STAFF_D:
        case PERM_DELETE_FOR_ALL:
            return conv_staff(conv_role) || server_admin ? 1 : 0;
        case PERM_ADMINISTER:
        case PERM_CONV_ADMIN_A:
        case PERM_CONV_ADMIN_B:
            return conv_role == ROLE_ADMIN || server_admin ? 1 : 0;
        // From here on the conversation role no longer counts: a conversation's admin without a
        // server role gets 0.
        case PERM_SERVER_MODERATE:
            return server_admin || server_role == ROLE_MODERATOR ? 1 : 0;
        case PERM_CREATE_CHANNEL:
        case PERM_SERVER_ADMIN_A:
        case PERM_APPROVE_ACCOUNTS:
        case PERM_SERVER_ADMIN_B:
        case PERM_SERVER_ADMIN_C:
            return server_admin ? 1 : 0;
        default:
            return 0; /* PERM_ACTION_COUNT and above, and below 0: nobody */
    }
}

int perm_can_manage(int action, uint8_t instance_role, uint8_t server_role) {
    if (instance_role == ROLE_ADMIN || server_role == ROLE_ADMIN) return 1;
    // Relies on the moderators' actions being numbered without a gap from MANAGE_KICK to
    // MANAGE_MODERATOR_LAST; a value placed between them is granted to moderators too.
    if (instance_role == ROLE_MODERATOR) return action >= MANAGE_KICK && action <= MANAGE_MODERATOR_LAST ? 1 : 0;
    return 0;
}
