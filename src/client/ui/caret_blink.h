/* The blink of the carets the window draws itself (one-line fields, the
 * composer): a caret drawn focused shows in the first half of every second
 * of the clock, so a frame that drew one is due again when the half second
 * turns; a frame that drew none owes the clock nothing. Interface thread
 * only. */
#pragma once

/* A focused field drew its caret (shown or in its hidden half) this frame. */
void caret_blink_note(void);

/* How many carets were noted since the last take (then 0 again). */
int caret_blink_take(void);
