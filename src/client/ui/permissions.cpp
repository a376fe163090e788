#include "permissions.h"

namespace {

bool conv_staff(uint8_t conv_role) { return conv_role == ROLE_ADMIN || conv_role == ROLE_MODERATOR; }

}  // namespace

int perm_action_allowed(int action, uint8_t conv_role, uint8_t server_role) {
    const bool server_admin = server_role == ROLE_ADMIN;
    switch (action) {
        case 0:
        case 1:
            return 1;
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 11:
            return conv_staff(conv_role) || server_admin ? 1 : 0;
        case 7:
        case 8:
        case 9:
            return conv_role == ROLE_ADMIN || server_admin ? 1 : 0;
        case 12:
            return server_admin || server_role == ROLE_MODERATOR ? 1 : 0;
        case 10:
        case 13:
        case 14:
        case 15:
        case 16:
            return server_admin ? 1 : 0;
        default:
            return 0;
    }
}

int perm_can_manage(int action, uint8_t instance_role, uint8_t server_role) {
    if (instance_role == ROLE_ADMIN || server_role == ROLE_ADMIN) return 1;
    if (instance_role == ROLE_MODERATOR) return action >= MANAGE_KICK && action <= MANAGE_MODERATOR_LAST ? 1 : 0;
    return 0;
}
