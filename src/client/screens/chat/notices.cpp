/* Notices as the user reads them: people in them named as this device
 * names them now. */
#include <stdio.h>
#include <string.h>

#include "chat_view.h"
#include "kestrune_client_api.h"
#include "screen_kit.h"

namespace {

/* The suffix of a join notice (KC_JOIN_NOTICE_FORMAT is "%s joined"). */
constexpr char kJoined[] = " joined";
/* Where a rename notice's "who" ends (CHAT_RENAMED_NOTICE_FORMAT). */
constexpr char kRenamed[] = " renamed the ";

bool ends_with(const char *text, size_t length, const char *suffix) {
    const size_t n = strlen(suffix);
    return length > n && memcmp(text + length - n, suffix, n) == 0;
}

}  // namespace

void chat_notice_shown(app_ctx *app, const ms_msg_view *msg, const char *text, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!text) return;
    screen_copy_cut(out, size, text);
    if (!app || !app->client || !msg) return;
    const size_t length = strlen(text);
    const bool own = app->signed_in && msg->sender == app->own_user_id;
    if (own) {
        const char *at = strstr(text, kRenamed);
        if (at && at != text) {
            char line[MS_TEXT_MAX + 8];
            snprintf(line, sizeof line, "You%s", at);
            screen_copy_cut(out, size, line);
            return;
        }
    }
    if (!ends_with(text, length, kJoined)) return;
    char name[KC_PERSON_NAME_SIZE];
    const int who =
        kestrune_client_notice_person(app->client, msg->conv_id, text, length - strlen(kJoined), name, sizeof name);
    char line[KC_PERSON_NAME_SIZE + sizeof kJoined];
    if (who == 2)
        snprintf(line, sizeof line, "You%s", kJoined);
    else if (who == 1)
        snprintf(line, sizeof line, "%s%s", name, kJoined);
    else
        return;
    screen_copy_cut(out, size, line);
}
