/* A peer's typing as the window shows it: the newest notice the session
 * read, and whether the message its sender was typing has been stored
 * since. Both come through the reply hook at the moment the session
 * handles them, under the client's mutex, so a reader that finds the
 * message stored never finds its sender still typing it. */
#include "client_session.h"
#include "client_session_results.h"
#include "kestrune_client_internal.h"

void kc_typing_news_locked(kestrune_client *c, const cs_typing_news &news, const user_id &own) {
    kc_typing *t = &c->typing;
    if (news.kind == CS_TYPING_NOTICE) {
        /* taken as read, on one connection in order: the newest notice wins */
        t->held = 1;
        t->conv = news.conv;
        t->named = news.named;
        t->sender = news.sender;
        t->at_ms = kc_api_now_ms_locked(c);
        t->ended = 0;
        (void)kc_event_answer_locked(c, KC_EVENT_TYPING, 0, news.conv.b, NULL, 0);
        return;
    }
    if (news.kind != CS_TYPING_STORED || !t->held || t->ended || !(t->conv == news.conv)) return;
    /* The server names who types; a notice without the name belongs to
     * whoever else posts there, never to us. */
    if (t->named ? t->sender == news.sender : news.sender != own) t->ended = 1;
}

void kc_typing_push_locked(kestrune_client *c, cs_session *s) {
    cs_typing_news news;
    if (!kestrune_cs_take_typing(s, &news)) return;
    const uint8_t *own = kestrune_cs_user_id(s);
    kc_typing_news_locked(c, news, own ? user_id::from(own) : user_id{});
}

int kc_typing_shown_locked(kestrune_client *c, const conv_id &conv) {
    const kc_typing *t = &c->typing;
    const uint64_t now = kc_api_now_ms_locked(c);
    return t->held && !t->ended && t->conv == conv && (now < t->at_ms || now - t->at_ms < KC_TYPING_SHOWN_MS);
}
