/* The cards between starting a client and the home screen, and the ways
 * back to the sign-in card. One toolkit window "modal" serves three
 * screens: "Connecting…" (1), "Awaiting approval" (2) and "Server identity
 * key changed" (12), where the user accepts the server's new key or stays
 * disconnected. app_sign_out ends a sign-in and returns every per-account
 * piece of interface state to its start; kestrune_app_account_deleted does
 * the same after the server deleted the account and then removes the
 * account's local directory.
 *
 * User-interface thread only; every function accepts a NULL app (the
 * callbacks a NULL user_data) and then does nothing. */
#pragma once

#include <stdint.h>

#include "app_ctx.h"
#include "screen_kit.h"
#include "signin_card.h"

/* The card's widest, in units of ui_scale; the rest is the screen frame's. */
#define MODAL_CARD_MAX_W 360.0f

/* The key shown by "--goto pinchanged", which opens the dialog without a
 * client. */
extern const uint8_t MODAL_SAMPLE_KEY[32];

/* Builds the "modal" window when it is missing, fills and places it for the
 * current screen (1, 2 or 12; client_status is the client's status text of
 * this frame, NULL or "" when none), then draws the toolkit. Nothing while
 * the toolkit is missing. */
void modal_frame(app_ctx *app, const char *client_status);

/* The card's primary button: on SCREEN_SERVERKEY accepts the new server key
 * ("Re-pinned. Reconnecting…", back to connecting) when the client holds
 * one; on SCREEN_CONNECTING and SCREEN_AWAITING ends the client and goes back to the sign-in
 * card. The secondary button ends the client and goes back with "Did not
 * accept the new server key.". user_data is the app_ctx. */
void serverkey_accept_cb(int id, void *user_data);
void serverkey_reject_cb(int id, void *user_data);

/* The client's status of this frame, for the server-key dialog: any code
 * but KC_STATUS_KEY_CHANGED ends an accepted key's wait; a changed key
 * (text: the client's status text) opens SCREEN_SERVERKEY with it as a warning,
 * unless that screen is shown or the key was just accepted. */
void serverkey_status_seen(app_ctx *app, int code);
void serverkey_key_changed(app_ctx *app, const char *text);

/* Ends the client of this sign-in (or of an e-mail request) and forgets
 * what it was for: the pending e-mail requests and the recovery inputs. */
void app_end_client(app_ctx *app);

/* Wipes the three recovery inputs. */
void app_wipe_recovery_inputs(app_ctx *app);

/* Signs out: an empty last-chat record is stored, the client ended, the
 * per-account state reset, the password wiped unless it is remembered,
 * signed_out saved with the preferences, and the sign-in card shown with
 * "Signed out.". */
void app_sign_out(app_ctx *app);

/* The server deleted the account: signs out, removes the account directory
 * (what stays is logged at ERR), forgets the user name and password and
 * both password flags, and shows "Your account was deleted from the server
 * and this device.". */
void kestrune_app_account_deleted(app_ctx *app);
/* What a deleted account leaves here goes: the account directory dir
 * (NULL or "": none) removed, the user name and password forgotten with
 * both password flags, and the sign-in card shown. Returns the entries that
 * could not be removed (logged at ERR), 0 when all went. */
int kestrune_app_forget_account(app_ctx *app, const char *dir);

/* The screens' rows of the shell's table. */
extern const screen_module connecting_module;
extern const screen_module awaiting_module;
extern const screen_module serverkey_module;
