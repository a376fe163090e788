/*
 * Finds mentions, short codes and typed emoji in UTF-8 text, and sorts and searches the emoji
 * picker's entries. The composer functions walk backwards from the cursor to the character that
 * opened a token, while the resolve functions read forwards from a position and ask the pack
 * whether it knows what they found. Positions and lengths are bytes, and the bytes of multi-byte
 * characters count as neither blank nor punctuation. Category lookups share one word table, built
 * on first use and unchanged afterwards; nothing else is kept between calls.
 */
#include "composer_tokens.h"

#include <limits.h>
#include <string.h>

#include <string_view>
#include <unordered_map>

#include "q_utf8.h"

namespace {

// Control bytes and NUL count as blank along with the space, so a tab or newline separates tokens
// just as a space does.
bool is_blank(unsigned char c) { return c <= 0x20; }
bool is_code_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool is_ascii_punct(unsigned char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}
bool is_name_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}
// Folds ASCII letters only. Other bytes pass unchanged, so accented letters match only in the same
// case.
unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? (unsigned char)(c + 32) : c; }

// Words are compared whole and in lower case, so another form of a word needs its own entry. The
// closing nullptr is what ends a walk over any of these lists and has to stay last.
const char *const FOOD[] = {"food",     "apple",      "orange",    "lemon",  "tangerine", "banana",    "watermelon",
                            "grapes",   "strawberry", "cherries",  "peach",  "pineapple", "kiwifruit", "tomato",
                            "avocado",  "carrot",     "corn",      "pepper", "croissant", "bread",     "cheese",
                            "egg",      "bacon",      "hamburger", "fries",  "pizza",     "taco",      "spaghetti",
                            "sushi",    "ice",        "cream",     "cake",   "shortcake", "chocolate", "cookie",
                            "doughnut", "coffee",     "tea",       "beer",   "wine",      "cocktail",  "drink",
                            "glasses",  "tropical",   "beverage",  nullptr};
const char *const NATURE[] = {
    "cat",     "kitten", "mouse",    "hamster",   "rabbit",    "fox",     "bear",      "panda",   "koala",   "tiger",
    "lion",    "cow",    "pig",      "frog",      "monkey",    "chicken", "penguin",   "bird",    "duck",    "owl",
    "unicorn", "bee",    "honeybee", "butterfly", "snail",     "turtle",  "snake",     "octopus", "fish",    "tropical",
    "dolphin", "whale",  "shark",    "animal",    "puppy",     "dog",     "sun",       "sunny",   "moon",    "crescent",
    "cloud",   "rain",   "umbrella", "snow",      "snowflake", "snowman", "lightning", "voltage", "rainbow", "water",
    "earth",   "globe",  "tornado",  "weather",   "flower",    "tree",    "plant",     "leaf",    nullptr};
const char *const PEOPLE[] = {
    "thumbsup", "thumbsdown", "thumbs",   "hand",  "hands",   "wave",    "waving",  "clap",   "clapping", "fist",
    "ok",       "point",      "pointing", "index", "victory", "fingers", "writing", "muscle", "biceps",   "handshake",
    "pray",     "folded",     "eyes",     "eye",   "ear",     "nose",    "mouth",   "tongue", "person",   "people",
    "man",      "woman",      "baby",     "boy",   "girl",    "horns",   "call",    nullptr};
const char *const SYMBOLS[] = {"heart",       "hearts", "broken",         "check",   "cross",      "question",
                               "exclamation", "star",   "sparkles",       "fire",    "hundred",    "collision",
                               "boom",        "speech", "balloon",        "warning", "prohibited", "no",
                               "plus",        "minus",  "multiplication", "new",     "up",         "zzz",
                               "pile",        "poo",    "symbol",         "mark",    nullptr};
const char *const THINGS[] = {
    "party",   "popper",    "confetti", "gift",       "present",  "birthday", "christmas",  "pumpkin",
    "ribbon",  "trophy",    "medal",    "music",      "musical",  "notes",    "microphone", "game",
    "video",   "die",       "soccer",   "basketball", "tennis",   "ball",     "rocket",     "airplane",
    "car",     "bicycle",   "house",    "building",   "camera",   "computer", "laptop",     "phone",
    "mobile",  "telephone", "email",    "envelope",   "calendar", "alarm",    "clock",      "hourglass",
    "bulb",    "light",     "battery",  "key",        "lock",     "pushpin",  "paperclip",  "pencil",
    "memo",    "books",     "book",     "money",      "bag",      "gem",      "cart",       "suitcase",
    "luggage", "hospital",  "pill",     "syringe",    "bed",      "shower",   "broom",      nullptr};
const char *const FACES[] = {
    "face",     "grin",     "grinning",    "smile",          "smiling",   "laugh",      "laughing", "joy",
    "wink",     "winking",  "cry",         "crying",         "tear",      "tears",      "sad",      "angry",
    "rage",     "pouting",  "kiss",        "kissing",        "cool",      "sunglasses", "neutral",  "think",
    "thinking", "wow",      "astonished",  "scream",         "sleeping",  "sweat",      "worried",  "confused",
    "frowning", "relieved", "unamused",    "expressionless", "flushed",   "dizzy",      "mask",     "nerd",
    "hugging",  "zipper",   "lying",       "drooling",       "nauseated", "sneezing",   "cowboy",   "clown",
    "love",     "smirking", "persevering", "disappointed",   "weary",     "tired",      "fearful",  "anxious",
    "hushed",   "yawning",  "shushing",    "monocle",        "pleading",  "partying",   "woozy",    "upside",
    "rolling",  nullptr};

/* The lists in the order they are tried, with the category each decides. */
const struct {
    const char *const *words;
    int category;
} CATEGORY_LISTS[] = {{FOOD, EMOJI_CAT_FOOD},       {NATURE, EMOJI_CAT_NATURE}, {PEOPLE, EMOJI_CAT_PEOPLE},
                      {SYMBOLS, EMOJI_CAT_SYMBOLS}, {THINGS, EMOJI_CAT_THINGS}, {FACES, EMOJI_CAT_FACES}};

// The words accepted after "cat_" in a pack keyword, which lets a pack set an entry's category
// itself.
const struct {
    const char *name;
    int category;
} CATEGORY_NAMES[] = {{"faces", EMOJI_CAT_FACES},   {"people", EMOJI_CAT_PEOPLE}, {"symbols", EMOJI_CAT_SYMBOLS},
                      {"nature", EMOJI_CAT_NATURE}, {"food", EMOJI_CAT_FOOD},     {"things", EMOJI_CAT_THINGS}};

/* Each word mapped to the position of the first list that holds it: the
 * picker categorises every entry on each keystroke, so one probe per word
 * replaces a walk over all six lists. */
const std::unordered_map<std::string_view, int> &word_order() {
    // A function-local static is initialised once, even when several threads make the first call
    // together. Its keys are views into string literals, which live as long as the program, so the
    // table owns no text.
    static const std::unordered_map<std::string_view, int> table = [] {
        std::unordered_map<std::string_view, int> t;
        // The lists are visited in their order of precedence and emplace leaves an existing key
        // alone. "tropical" stands in both FOOD and NATURE, so it keeps position 0, FOOD.
        for (int order = 0; order < (int)(sizeof CATEGORY_LISTS / sizeof CATEGORY_LISTS[0]); order++)
            for (const char *const *w = CATEGORY_LISTS[order].words; *w; w++)
                t.emplace(*w, order);
        return t;
    }();
    return table;
}

/* The category of the first list that shares a word with the text. */
int category_from_lists(const char *text) {
    const auto &table = word_order();
    // The lowest list position wins, wherever its word stands in the text. "smiling_cat" gives 5
    // (FACES) and then 1 (NATURE), so the result is NATURE. INT_MAX marks that no word was found.
    int best = INT_MAX;
    std::string_view all(text);
    size_t pos = 0;
    // pos equals the size after a trailing separator or for an empty text. That last piece is
    // empty and skipped, and pos = end + 1 then leaves the loop.
    while (pos <= all.size()) {
        size_t end = all.find_first_of("_,", pos);
        if (end == std::string_view::npos) end = all.size();
        if (end > pos) {
            auto it = table.find(all.substr(pos, end - pos));
            if (it != table.end() && it->second < best) best = it->second;
        }
        pos = end + 1;
    }
    return best == INT_MAX ? EMOJI_CAT_NONE : CATEGORY_LISTS[best].category;
}

/* Calls visit(word) for each comma-separated keyword; stops when it returns true. */
template <typename F>
bool any_keyword(const char *keywords, F visit) {
    // Each word passed on is a view into keywords with no NUL after it, so a visitor must go by
    // its length. keywords must not be null; empty pieces between commas are passed over.
    std::string_view all(keywords);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string_view::npos) end = all.size();
        if (end > pos && visit(all.substr(pos, end - pos))) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

// Gives the position of "@" and the number of bytes between it and the cursor. For "hi @bo" with
// the cursor at 6 that is start 3 and length 2; a lone "@" gives length 0, which still counts as a
// mention being typed. When it returns 0, *start and *length are left as they were.
int composer_find_mention(const char *text, size_t cursor, size_t *start, size_t *length) {
    if (!text || !start || !length) return 0;
    size_t len = strlen(text);
    if (cursor > len) cursor = len;
    size_t i = cursor;
    while (i > 0) {
        unsigned char c = (unsigned char)text[i - 1];
        // A blank before any "@" means the word at the cursor is no mention.
        if (is_blank(c)) return 0;
        if (c == '@') {
            // The "@" must open a word. In "bob@host" a letter stands before it, so an e-mail
            // address being typed is not taken for a mention.
            if (i - 1 > 0 && !is_blank((unsigned char)text[i - 2])) return 0;
            *start = i - 1;
            *length = cursor - i;
            return 1;
        }
        i--;
    }
    return 0;
}

// Looks for "@" plus the whole name, ignoring ASCII case, with a word boundary on both sides. A
// failed candidate does not end the search, so "@bobby @bob" still mentions "bob" through the
// second one.
int text_mentions(const char *text, const char *name) {
    if (!text || !name || !name[0]) return 0;
    size_t tl = strlen(text), nl = strlen(name);
    if (tl < nl + 1) return 0;
    // The bound leaves room for "@" and the full name, so the comparison below stays inside the
    // text and the byte after a match is at worst the terminating NUL.
    for (size_t i = 0; i + nl + 1 <= tl; i++) {
        if (text[i] != '@') continue;
        if (i > 0 && !is_blank((unsigned char)text[i - 1])) continue;
        size_t k = 0;
        while (k < nl && ascii_lower((unsigned char)text[i + 1 + k]) == ascii_lower((unsigned char)name[k]))
            k++;
        if (k < nl) continue;
        const unsigned char *rest = (const unsigned char *)text + i + 1 + nl;
        /* "@bob_smith" or "@bob.smith" does not mention "bob": a user-name
         * character after the match refuses it, though "_", "-" and "." are
         * ASCII punctuation. A "." that ends a sentence still counts. */
        bool continues_name = rest[0] == '_' || rest[0] == '-' || (rest[0] == '.' && is_name_char(rest[1]));
        // A byte of a multi-byte character is neither blank nor punctuation, so "@bobé" does not
        // mention "bob", while "@bob," and "@bob's" do.
        if (rest[0] == 0 || is_blank(rest[0]) || (is_ascii_punct(rest[0]) && !continues_name)) return 1;
    }
    return 0;
}

// The counterpart of composer_find_mention for ":". For "ok :smi" with the cursor at 7 it gives
// start 3 and length 3. Capitals are not code characters, so one of them before the cursor ends
// the walk and the result is 0.
int composer_find_shortcode(const char *text, size_t cursor, size_t *start, size_t *length) {
    if (!text || !start || !length) return 0;
    size_t len = strlen(text);
    if (cursor > len) cursor = len;
    size_t i = cursor;
    // The walk may take a 33rd character on purpose: that is how the test below tells a code that
    // is too long from one of exactly 32.
    while (i > 0 && cursor - i <= 32 && is_code_char((unsigned char)text[i - 1]))
        i--;
    if (i == 0 || text[i - 1] != ':' || cursor - i > 32) return 0;
    // A ":" inside a word, as in "10:30", opens no short code.
    if (i - 1 > 0 && !is_blank((unsigned char)text[i - 2])) return 0;
    *start = i - 1;
    *length = cursor - i;
    return 1;
}

// Needs both colons and a name of 1 to 32 code characters that the pack knows. It reads no further
// than text_length, so text needs no terminating NUL. Unlike composer_find_shortcode it does not
// look at the character before the first colon.
size_t text_resolve_shortcode(const emoji_pack *pack, const char *text, size_t position, size_t text_length,
                              const pack_entry **entry) {
    if (entry) *entry = nullptr;
    if (!pack || !text || !entry || position >= text_length || text[position] != ':') return 0;
    size_t i = position + 1;
    // As in the composer, 33 characters can be counted so that an overlong name is refused and not
    // cut to 32.
    while (i < text_length && i - position - 1 <= 32 && is_code_char((unsigned char)text[i]))
        i++;
    size_t n = i - position - 1;
    if (n < 1 || n > 32 || i >= text_length || text[i] != ':') return 0;
    // Room for the longest accepted name, 32 characters, and the NUL that makes it a C string for
    // pack_lookup.
    char name[33];
    memcpy(name, text + position + 1, n);
    name[n] = 0;
    const pack_entry *e = pack_lookup(pack, name);
    if (!e) return 0;
    *entry = e;
    // The length covers the name and its two colons: ":smile:" takes 5 + 2 = 7 bytes.
    return n + 2;
}

namespace {

constexpr uint32_t kZwj = 0x200D, kEmojiStyle = 0xFE0F, kTextStyle = 0xFE0E, kKeycap = 0x20E3;

// The 26 regional indicator letters; two in a row make one flag.
bool regional_indicator(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

/* A code point that continues the emoji before it: a joiner, a selector,
 * a keycap mark, a skin tone or a tag of a subdivision flag. */
bool continues_emoji(uint32_t cp) {
    return cp == kZwj || cp == kEmojiStyle || cp == kKeycap || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
           (cp >= 0xE0020 && cp <= 0xE007F);
}

/* A code point an emoji sequence can start with: "#", "*" and the digits
 * only before a selector or keycap mark; "©" and "®"; nothing else below
 * U+203C, the first emoji after them. */
bool may_start_emoji(uint32_t cp, const unsigned char *next, size_t left) {
    if (cp == '#' || cp == '*' || (cp >= '0' && cp <= '9')) {
        uint32_t after;
        return q_utf8_decode(next, left, &after) > 0 && (after == kEmojiStyle || after == kKeycap);
    }
    return cp == 0xA9 || cp == 0xAE || cp >= 0x203C;
}

// Returns -1 at the end of the text, so callers handle the end and an undecodable byte alike by
// testing for a result above 0.
int decode_at(const char *text, size_t at, size_t end, uint32_t *cp) {
    return at < end ? q_utf8_decode((const unsigned char *)text + at, end - at, cp) : -1;
}

}  // namespace

// Works in two passes: it first collects every byte position where the emoji could end, then asks
// the pack about them from the longest down. A pack that has a base emoji but not its skin-tone
// form therefore still matches the base, and the tone stays behind in the text.
size_t text_resolve_emoji(const emoji_pack *pack, const char *text, size_t position, size_t text_length,
                          const pack_entry **entry) {
    if (entry) *entry = nullptr;
    if (!pack || !text || !entry || position >= text_length) return 0;
    if (text[position] == ':') return text_resolve_shortcode(pack, text, position, text_length, entry);
    // No listed sequence is longer than this many bytes, so it also limits how far the scan reads.
    // Zero means there is nothing to match.
    const size_t longest = pack_sequence_max(pack);
    if (longest == 0) return 0;
    uint32_t cp;
    int k = decode_at(text, position, text_length, &cp);
    if (k <= 0 || !may_start_emoji(cp, (const unsigned char *)text + position + k, text_length - position - (size_t)k))
        return 0;
    /* The ends of the code points that may belong to one emoji: what
     * follows a joiner, what continues an emoji, and a flag's second
     * letter. The longest of them the packs list wins. */
    size_t ends[PACK_SEQUENCE_MAX_POINTS];
    size_t count = 0, at = position + (size_t)k;
    ends[count++] = at;
    uint32_t prev = cp;
    // The count test keeps ends[] within its array; the length test stops once no longer listed
    // sequence is possible.
    while (count < PACK_SEQUENCE_MAX_POINTS && at - position < longest) {
        uint32_t next;
        k = decode_at(text, at, text_length, &next);
        if (k <= 0) break;
        // Regional letters pair up only as the first two code points. With four in a row, the
        // first two give ends 4 and 8, and the third is refused because count is then 2, so it
        // begins the next flag.
        const bool joins = prev == kZwj || continues_emoji(next) ||
                           (count == 1 && regional_indicator(prev) && regional_indicator(next));
        if (!joins || at + (size_t)k - position > longest) break;
        at += (size_t)k;
        ends[count++] = at;
        prev = next;
    }
    for (size_t n = count; n > 0; n--) {
        const size_t end = ends[n - 1];
        const pack_entry *e = pack_lookup_sequence(pack, text + position, end - position);
        if (!e) continue;
        uint32_t after;
        const int a = decode_at(text, end, text_length, &after);
        // A text-style selector settles the matter for the whole emoji: shorter candidates are not
        // tried, since one of them would turn part of it into a picture.
        if (a > 0 && after == kTextStyle) return 0;
        *entry = e;
        // A selector that is not part of the match is consumed with it, or it would stay behind as
        // an invisible character. A heart of 3 bytes listed without its 3-byte U+FE0F returns 3 +
        // 3 = 6.
        return end - position + (a > 0 && after == kEmojiStyle ? (size_t)a : 0);
    }
    return 0;
}

// Splits text at "_" and "," and compares whole words, case included. It takes any list that ends
// in nullptr and walks it for each word, so it does not use the word table.
int name_in_list(const char *text, const char *const *words) {
    if (!text || !words) return 0;
    std::string_view all(text);
    size_t pos = 0;
    while (pos <= all.size()) {
        size_t end = all.find_first_of("_,", pos);
        if (end == std::string_view::npos) end = all.size();
        std::string_view word = all.substr(pos, end - pos);
        if (!word.empty())
            for (const char *const *w = words; *w; w++)
                if (word == *w) return 1;
        pos = end + 1;
    }
    return 0;
}

// Tries three sources in order: a "cat_" keyword, the words of the name, then the words of the
// keywords. A hit in the name wins even if a keyword belongs to a list of higher precedence.
int emoji_category(const pack_entry *entry) {
    if (!entry) return EMOJI_CAT_NONE;
    int named = EMOJI_CAT_NONE;
    any_keyword(entry->keywords, [&](std::string_view kw) {
        // The prefix test also makes substr(4) below valid, since it throws on a view shorter than
        // 4. An unknown category name returns false, so a later "cat_" keyword can still decide.
        if (kw.substr(0, 4) != "cat_") return false;
        for (const auto &c : CATEGORY_NAMES)
            if (kw.substr(4) == c.name) {
                named = c.category;
                return true;
            }
        return false;
    });
    if (named) return named;
    int cat = category_from_lists(entry->name);
    return cat ? cat : category_from_lists(entry->keywords);
}

// An empty or null needle is found in anything, even in a null text. Both lengths are explicit, so
// it can search keyword views that have no NUL.
int text_contains_ci(const char *text, size_t length, const char *needle, size_t needle_length) {
    if (!needle || needle_length == 0) return 1;
    if (!text || needle_length > length) return 0;
    for (size_t i = 0; i + needle_length <= length; i++) {
        size_t k = 0;
        while (k < needle_length && ascii_lower((unsigned char)text[i + k]) == ascii_lower((unsigned char)needle[k]))
            k++;
        if (k == needle_length) return 1;
    }
    return 0;
}

// Hidden entries match no query, not even the empty one that lists all the others. The query may
// stand anywhere in the name or within a single keyword.
int emoji_matches(const pack_entry *entry, const char *query) {
    if (!entry || entry->hidden) return 0;
    if (!query || !query[0]) return 1;
    size_t ql = strlen(query);
    if (text_contains_ci(entry->name, strlen(entry->name), query, ql)) return 1;
    return any_keyword(entry->keywords,
                       [&](std::string_view kw) {
                           // Category tags are not searchable: otherwise typing "cat" would bring
                           // up each entry tagged "cat_faces" or "cat_food". The size test limits
                           // this to tags with something after the prefix.
                           if (kw.size() >= 5 && kw.substr(0, 4) == "cat_") return false;
                           return text_contains_ci(kw.data(), kw.size(), query, ql) == 1;
                       })
               ? 1
               : 0;
}
