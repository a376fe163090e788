/* The engine's two clocks. Deadlines (the hello limit, keep-alives) run on a
 * monotonic millisecond clock, so a step of the wall clock neither stretches
 * nor cuts them; the wall clock is only for times that are stored or sent.
 * Tests replace either clock for the whole process. */
#pragma once

#if defined(KESTRUNE_UI_SIDE) && !defined(KESTRUNE_WINDOW_FIXTURES)
#error "below the client: the window uses the client's public headers"
#endif

#include <stdint.h>

/* A replacement clock: returns milliseconds; called with the user pointer. */
typedef uint64_t (*engine_clock_fn)(void *user);

/* Milliseconds of the monotonic clock (arbitrary origin, never steps back);
 * never 0, so 0 can mean "never" in the callers' records. */
uint64_t engine_mono_ms(void);
/* Milliseconds since 1970 of the wall clock. */
uint64_t engine_wall_ms(void);

/* Tests only: replaces the monotonic and the wall clock (NULL: the system's
 * again). The replacement must stay callable until it is taken back; it is
 * called from every thread that asks the time. */
void engine_clock_override(engine_clock_fn mono, engine_clock_fn wall, void *user);
/* 1 while a test's monotonic clock replaces the system's: a wait until a
 * deadline on it cannot be measured in real time. */
int engine_clock_overridden(void);
