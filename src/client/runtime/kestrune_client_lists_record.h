/* The account's lists and conversation settings as the server's last
 * answers gave them: channels, accounts, the vanish timer and the option
 * mask. Owned by kestrune_client_replies.cpp (the reply handlers).
 *
 * Lock rule: every field under the client's mutex, written by the worker's
 * reply handlers; the account posters (kestrune_client_instances.cpp) clear
 * accounts_ready and name the request the list has to answer, and the
 * window's calls read and clear the channel list. */
#pragma once

#ifdef KESTRUNE_UI_SIDE
#error "private to its module: the window uses the client's public headers"
#endif

#include <stdint.h>

#include "ids.h"
#include "session_records.h"

#define KC_CHANNELS_MAX 128
#define KC_ACCOUNTS_MAX 64

struct kc_lists {
    /* The channel list of the last request. */
    kestrune_channel_entry channels[KC_CHANNELS_MAX];
    uint32_t channel_count, channels_ready;
    /* The account list that answered the newest account request asked
     * (accounts_asked, a request id), with its kind byte. */
    kestrune_account_entry accounts[KC_ACCOUNTS_MAX];
    uint32_t account_count, accounts_ready;
    uint8_t accounts_kind;
    uint64_t accounts_asked;
    /* Vanish-timer and conversation option-mask results. */
    uint32_t vanish_ready, vanish_conv_present;
    conv_id vanish_conv;
    uint32_t vanish_value;
    uint32_t conv_flags_ready;
    conv_id conv_flags_conv;
    uint32_t conv_flags_mask;
};
