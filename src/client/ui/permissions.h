/* Which controls a screen offers, from the signed-in user's roles.
 *
 * Two pure functions; the server enforces the same rules on its side, the
 * interface only offers or hides controls with them. Role bytes as the
 * engine reports them: 1 admin, 2 moderator, anything else member. Actions
 * outside the tables are refused. */
#pragma once

#include <stdint.h>

#include "wire_kinds.h"

/* Actions of perm_action_allowed that the screens ask about. */
enum {
    PERM_MODERATE = 4,   /* moderate a conversation's members */
    PERM_ADMINISTER = 7, /* administer a conversation */
    PERM_CREATE_CHANNEL = 10,
    PERM_DELETE_FOR_ALL = 11,
    PERM_SERVER_MODERATE = 12,
    PERM_APPROVE_ACCOUNTS = 14,
    PERM_ACTION_COUNT = 17, /* this and above: nobody */
};

/* Actions of perm_can_manage that the instance management screen asks. */
enum {
    MANAGE_ROLE = 3,
    MANAGE_BAN = 4,
    MANAGE_KICK = 5,
    MANAGE_INVITES = 6,
    MANAGE_MODERATOR_LAST = 7, /* moderators may do 5 to 7 */
};

/* 1 when the action is allowed for a user with this role in the
 * conversation concerned (0 where none is) and this server role, else 0. */
int perm_action_allowed(int action, uint8_t conv_role, uint8_t server_role);
/* 1 when the action is allowed in an instance for this instance role and
 * server role: admins of either may do everything, instance moderators
 * actions 5 to 7, anybody else nothing. */
int perm_can_manage(int action, uint8_t instance_role, uint8_t server_role);
