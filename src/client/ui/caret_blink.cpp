#include "caret_blink.h"

namespace {

/* The interface thread's count; no other thread draws. */
int noted;

}  // namespace

void caret_blink_note(void) { noted++; }

int caret_blink_take(void) {
    const int n = noted;
    noted = 0;
    return n;
}
