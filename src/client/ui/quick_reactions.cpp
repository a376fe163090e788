/* The seven quick reactions and their labels, in cycling order. */
#include "quick_reactions.h"

#include <string.h>

namespace {

struct quick_reaction {
    const char *code;
    const char *label;
};

// Entry 0 has to match QUICK_REACTION_FIRST, because reaction_next falls back to it by position
// and not by that name.
constexpr quick_reaction reactions[QUICK_REACTION_COUNT] = {
    {"thumbsup", "thumbs up"}, {"heart", "heart"}, {"laugh", "laugh"}, {"wow", "wow"},
    {"fire", "fire"},          {"party", "party"}, {"check", "check"},
};

int reaction_index(const char *name) {
    if (!name) return -1;
    for (int i = 0; i < QUICK_REACTION_COUNT; i++)
        if (strcmp(reactions[i].code, name) == 0) return i;
    return -1;
}

}  // namespace

int reaction_is_known(const char *name) { return reaction_index(name) >= 0; }

const char *reaction_next(const char *name) {
    int i = reaction_index(name);
    // From "check" at index 6, (6 + 1) % 7 gives 0, the first entry again.
    return reactions[i < 0 ? 0 : (i + 1) % QUICK_REACTION_COUNT].code;
}

const char *reaction_label(const char *name) {
    if (!name) return "";
    int i = reaction_index(name);
    // An unknown name comes back as the caller's own pointer, so the result lives no longer than
    // name does.
    return i < 0 ? name : reactions[i].label;
}
