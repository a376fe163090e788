/* Mentions and conversation tags for the message renderer, and its table
 * callback over the application's scroll state. */
#include "md_resolver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "chat_media_internal.h"
#include "kestrune_client_api.h"

namespace {

bool ascii_only(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)s[i] >= 0x80) return false;
    return true;
}

// Lowers only A to Z ('A' 65 becomes 'a' 97); bytes of a UTF-8 sequence pass unchanged, so
// accented letters must match exactly.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

bool equal_folded(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (fold((unsigned char)a[i]) != fold((unsigned char)b[i])) return false;
    return true;
}

// Rebuilds the list from scratch, which overwrites the links md_mention_resolver handed out
// before.
void refresh_tags(md_app_state *st, kestrune_client *client) {
    double now = app_clock();
    st->tag_count = 0;
    // 0 means never refreshed, so a clock still at 0 is stored as 0.001; otherwise each "#" would
    // read the list again.
    st->tag_refresh = now > 0 ? now : 0.001;
    /* A group the user left is not theirs to tag: only those they are in. */
    std::vector<conv_id> ids(kestrune_client_convs(client, KC_CONVS_JOINED, nullptr, 0));
    // The first call only counts. The list may change before the second, so the smaller number
    // holds: unfilled ids are cut off and none is read past the buffer.
    if (!ids.empty())
        ids.resize(std::min<size_t>(ids.size(),
                                    kestrune_client_convs(client, KC_CONVS_JOINED, ids.data(), (uint32_t)ids.size())));
    for (size_t i = 0; i < ids.size() && st->tag_count < MD_TAG_MAX; i++) {
        const uint8_t *id = ids[i].b;
        /* A direct conversation's name is a person's; only groups and
         * channels become tags. */
        if (kestrune_client_conv_kind(client, id) <= 0) continue;
        char name[MD_TAG_NAME_SIZE];
        if (kestrune_client_conv_display_name(client, id, name, sizeof name) != 0 || !name[0]) continue;
        // A slot is taken only after the kind and name checks passed, so skipped conversations
        // leave no gaps and do not count towards MD_TAG_MAX.
        md_conv_tag &tag = st->tags[st->tag_count++];
        snprintf(tag.name, sizeof tag.name, "%s", name);
        // The prefix's 14 characters, 32 hex digits and the terminator make 47 bytes, within
        // MD_TAG_LINK_SIZE (48).
        int n = snprintf(tag.link, sizeof tag.link, "%s", MD_CONV_LINK_PREFIX);
        for (int b = 0; b < 16; b++)
            n += snprintf(tag.link + n, sizeof tag.link - (size_t)n, "%02x", id[b]);
    }
}

float table_scroll(void *user, uint64_t index, float x, float y, float visible_width, float height, float total_width,
                   float bar_thickness, int draw, int on_accent) {
    md_app_state *st = (md_app_state *)user;
    if (!st) return 0;
    return md_table_scroll_cb(&st->tables, index, x, y, visible_width, height, total_width, bar_thickness, draw,
                              on_accent);
}

}  // namespace

md_ctx *md_ctx_init(md_ctx *md, app_ctx *app, md_app_state *state) {
    if (!md || !app) return NULL;
    // Clears the callbacks too, so that without a state none is left over from an earlier use of
    // md.
    memset(md, 0, sizeof *md);
    md_ctx_set_fonts(md, &app->fonts);
    if (state) {
        state->app = app;
        md->resolver = md_mention_resolver;
        md->user = state;
        md->table_scroll = table_scroll;
    }
    return md;
}

const char *md_mention_resolver(void *user, char sign, const char *name, size_t length, int *kind) {
    if (kind) *kind = MD_MENTION_NONE;
    md_app_state *st = (md_app_state *)user;
    if (!st || !name || !kind || length == 0) return NULL;
    app_ctx *app = st->app;
    if (sign == '@') {
        if (!ascii_only(name, length)) return NULL;
        const char *own = app ? text_line_str(&app->login_user) : "";
        // Tested before the length limits, so the user's own name counts even at 2 bytes. With no
        // name known, own is empty and cannot match, as length is at least 1.
        if (strlen(own) == length && equal_folded(own, name, length))
            *kind = MD_MENTION_SELF;
        else if (length >= MD_MENTION_NAME_MIN && length <= MD_MENTION_NAME_MAX)
            *kind = MD_MENTION_USER;
        return NULL;
    }
    // Refreshing happens only here, when a tag is resolved; without a client the list last read
    // goes on answering.
    if (app && app->client && (st->tag_refresh == 0 || app_clock() - st->tag_refresh >= MD_TAG_REFRESH_SECONDS))
        refresh_tags(st, app->client);
    // When two conversations share a name, the first in the client's order wins.
    for (uint64_t i = 0; i < st->tag_count; i++) {
        const md_conv_tag &tag = st->tags[i];
        if (strlen(tag.name) == length && equal_folded(tag.name, name, length)) {
            *kind = MD_MENTION_CONV;
            return tag.link;
        }
    }
    return NULL;
}

md_app_state *md_state_get(app_ctx *app) {
    chat_media_state *m = chat_media_of(app);
    if (!m) return NULL;
    // Set on each call, so the resolver can reach the client even before md_ctx_init has run.
    m->md.app = app;
    return &m->md;
}
