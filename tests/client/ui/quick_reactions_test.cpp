/* The quick reactions: membership, the cycling order and the labels. */
#include "quick_reactions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A null name starts the cycle, and each result is fed back in as the next input.
TEST(QuickReactions, CycleThroughTheSevenAndBack) {
    const char *order[] = {"thumbsup", "heart", "laugh", "wow", "fire", "party", "check"};
    const char *name = reaction_next(nullptr);
    EXPECT_STREQ(name, QUICK_REACTION_FIRST);
    for (int i = 0; i < QUICK_REACTION_COUNT; i++) {
        EXPECT_STREQ(name, order[i]);
        EXPECT_TRUE(reaction_is_known(name));
        name = reaction_next(name);
    }
    EXPECT_STREQ(name, "thumbsup");  // "check" wraps around
}

// Names match exactly: another case, a prefix or a trailing space makes one unknown. The cycle
// then restarts at its first entry.
TEST(QuickReactions, UnknownNames) {
    for (const char *name : {"Thumbsup", "thumbs", "", "smile", "check "}) {
        EXPECT_FALSE(reaction_is_known(name)) << name;
        EXPECT_STREQ(reaction_next(name), "thumbsup") << name;
        // An unknown name is its own label, so there is still something to show.
        EXPECT_STREQ(reaction_label(name), name);
    }
    EXPECT_FALSE(reaction_is_known(nullptr));
    EXPECT_STREQ(reaction_label(nullptr), "");
    EXPECT_STREQ(reaction_label("thumbsup"), "thumbs up");
    EXPECT_STREQ(reaction_label("party"), "party");
}

}  // namespace
