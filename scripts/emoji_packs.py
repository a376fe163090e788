#!/usr/bin/env python3
"""Builds the two emoji packs Kestrune ships in DATA/ from Debian's files.

The pictures are the colour bitmaps of Noto Color Emoji (fonts-noto-color-emoji,
read with python3-fonttools, scaled and laid out on pages with python3-pil);
the entries, their order and their picker categories come from Unicode's
emoji-test.txt (unicode-data) and the search keywords from CLDR's English
annotations (unicode-cldr-core). Every fully-qualified emoji without a
skin-tone variant that the font draws gets one entry; popular ones are named
as people type them (":thumbsup:", ":grin:", ":joy:", ":tada:"), the rest
after their Unicode name ("red_apple", "flag_france"). The names the window
sends as quick reactions ("laugh", "wow", "party", "check") are added as
second entries on the same pictures, so that every peer draws them.

"emoji-noto", the Noto style, holds every entry. "emoji-pack" seeds the
account's own pack (which a server may later replace with its signed pack):
the popular emoji under the same names, on pictures of their own pages, so
that the window, which decodes both packs' pages at every sign-in, spends
its time on one full set. The window looks a name up in both packs, and its
picker shows the own pack's entries first, then the rest of the Noto pack.
Neither pack is signed: the window installs a shipped pack by copying it
and checks every page against the digest in the manifest whenever it reads
one.

The output depends only on the input files (same inputs, same bytes). With
--install, the packs are also copied into DATA/ of the source tree, pages
first and the manifest last, the way the window's own install works.

Usage: emoji_packs.py --out DIR [--install DATA] [--font F] [--emoji-test F]
                      [--annotations F ...]
"""

import argparse
import hashlib
import io
import os
import re
import sys
import unicodedata
import xml.etree.ElementTree as ET

from fontTools.ttLib import TTFont
from PIL import Image

HEADER = "kestrune-emoji-pack-v1"
VERSION = 1
CELL = 64  # pixels; 32 x 32 cells on a full page
PAGE_MAX = 2048  # a page is at most this many pixels on a side
PADDING = 1  # transparent pixels around each picture, so neighbours never bleed
MAX_ENTRIES = 4096
MAX_PAGES = 64
NAME_MAX = 32
KEYWORDS_MAX = 127
OWN_PACK, NOTO_PACK = "emoji-pack", "emoji-noto"

DEFAULT_FONT = "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"
DEFAULT_EMOJI_TEST = "/usr/share/unicode/emoji/emoji-test.txt"
DEFAULT_ANNOTATIONS = (
    "/usr/share/unicode/cldr/common/annotations/en.xml",
    "/usr/share/unicode/cldr/common/annotationsDerived/en.xml",
)

SKIN_TONES = set(range(0x1F3FB, 0x1F400))
VS16 = 0xFE0F

# The picker's six categories, named by a "cat_" keyword on every entry.
# Unicode's groups map onto them; hearts and the emotion marks are symbols,
# the sky and the weather are nature.
GROUP_CATEGORY = {
    "Smileys & Emotion": "faces",
    "People & Body": "people",
    "Animals & Nature": "nature",
    "Food & Drink": "food",
    "Travel & Places": "things",
    "Activities": "things",
    "Objects": "things",
    "Symbols": "symbols",
    "Flags": "symbols",
}
SUBGROUP_CATEGORY = {
    "heart": "symbols",
    "emotion": "symbols",
    "sky & weather": "nature",
}

# Names people type, for the emoji they use most (Unicode name -> name).
# The Unicode name's words stay searchable as a keyword.
COMMON_NAMES = {
    "grinning face": "grinning",
    "grinning face with big eyes": "smiley",
    "grinning face with smiling eyes": "smile",
    "beaming face with smiling eyes": "grin",
    "grinning squinting face": "laughing",
    "grinning face with sweat": "sweat_smile",
    "rolling on the floor laughing": "rofl",
    "face with tears of joy": "joy",
    "winking face": "wink",
    "smiling face with smiling eyes": "blush",
    "smiling face with halo": "innocent",
    "smiling face with heart-eyes": "heart_eyes",
    "face blowing a kiss": "kissing_heart",
    "kissing face": "kissing",
    "face savoring food": "yum",
    "face with tongue": "stuck_out_tongue",
    "winking face with tongue": "stuck_out_tongue_winking_eye",
    "squinting face with tongue": "stuck_out_tongue_closed_eyes",
    "smiling face with open hands": "hugs",
    "thinking face": "thinking",
    "face with rolling eyes": "roll_eyes",
    "smirking face": "smirk",
    "unamused face": "unamused",
    "relieved face": "relieved",
    "pensive face": "pensive",
    "sleepy face": "sleepy",
    "sleeping face": "sleeping",
    "face with medical mask": "mask",
    "smiling face with sunglasses": "sunglasses",
    "sunglasses": "dark_sunglasses",
    "confused face": "confused",
    "worried face": "worried",
    "face with open mouth": "open_mouth",
    "hushed face": "hushed",
    "astonished face": "astonished",
    "flushed face": "flushed",
    "crying face": "cry",
    "loudly crying face": "sob",
    "face screaming in fear": "scream",
    "disappointed face": "disappointed",
    "weary face": "weary",
    "face with steam from nose": "triumph",
    "enraged face": "rage",
    "angry face": "angry",
    "smiling face with horns": "smiling_imp",
    "grimacing face": "grimacing",
    "face with raised eyebrow": "raised_eyebrow",
    "pile of poo": "poop",
    "see-no-evil monkey": "see_no_evil",
    "hear-no-evil monkey": "hear_no_evil",
    "speak-no-evil monkey": "speak_no_evil",
    "red heart": "heart",
    "hundred points": "100",
    "collision": "boom",
    "thumbs up": "thumbsup",
    "thumbs down": "thumbsdown",
    "waving hand": "wave",
    "clapping hands": "clap",
    "folded hands": "pray",
    "raising hands": "raised_hands",
    "flexed biceps": "muscle",
    "victory hand": "v",
    "oncoming fist": "punch",
    "raised fist": "fist",
    "index pointing up": "point_up",
    "backhand index pointing up": "point_up_2",
    "backhand index pointing down": "point_down",
    "backhand index pointing left": "point_left",
    "backhand index pointing right": "point_right",
    "person facepalming": "facepalm",
    "person shrugging": "shrug",
    "party popper": "tada",
    "wrapped gift": "gift",
    "birthday cake": "birthday",
    "light bulb": "bulb",
    "money bag": "moneybag",
    "hot beverage": "coffee",
    "beer mug": "beer",
    "clinking beer mugs": "beers",
    "glowing star": "star2",
    "check mark button": "white_check_mark",
    "check mark": "heavy_check_mark",
    "cross mark": "x",
    "red question mark": "question",
    "red exclamation mark": "exclamation",
    "hourglass done": "hourglass",
}

# The names the window itself sends as quick reactions, on the picture of
# the entry named on the right: second entries, so that every peer draws
# them whatever it calls the emoji.
REACTION_NAMES = (
    ("laugh", "joy"),
    ("wow", "open_mouth"),
    ("party", "tada"),
    ("check", "white_check_mark"),
)

# The own pack: every name above and these, the picker's category
# representatives among them.
OWN_EXTRA_NAMES = (
    "fire", "eyes", "sparkles", "star", "rocket", "ok_hand", "handshake", "crossed_fingers", "skull", "ghost",
    "robot", "clown_face", "partying_face", "pleading_face", "star_struck", "zany_face", "exploding_head",
    "broken_heart", "orange_heart", "yellow_heart", "green_heart", "blue_heart", "purple_heart", "two_hearts",
    "dog", "cat", "red_apple", "pizza", "sun", "rainbow", "zzz", "warning", "trophy", "balloon",
)

# Dropped from a name that is too long, before it is cut at a word.
FILLER_WORDS = {"a", "an", "and", "the", "of", "with", "in", "on", "for", "to", "from"}


def fail(message):
    print("emoji_packs: " + message, file=sys.stderr)
    sys.exit(1)


def slug(text):
    """A name or keyword of a-z, 0-9 and "_" for a Unicode or CLDR text."""
    text = text.replace("&", " and ").replace("#", " hash ").replace("*", " asterisk ").replace("+", " plus ")
    text = unicodedata.normalize("NFKD", text)
    text = "".join(c for c in text if not unicodedata.combining(c))
    text = text.lower().replace("\u2019", "").replace("'", "")
    return re.sub(r"[^a-z0-9]+", "_", text).strip("_")


def shorten(name):
    """A name of at most NAME_MAX bytes: filler words go first, then the
    words at the end."""
    if len(name) <= NAME_MAX:
        return name
    words = name.split("_")
    words = words[:1] + [w for w in words[1:] if w not in FILLER_WORDS]
    while len("_".join(words)) > NAME_MAX and len(words) > 1:
        words.pop()
    return "_".join(words)[:NAME_MAX]


def unique(name, taken):
    if name not in taken:
        return name
    for n in range(2, 1000):
        suffix = "_%d" % n
        candidate = name[: NAME_MAX - len(suffix)] + suffix
        if candidate not in taken:
            return candidate
    fail("no free name for " + name)


def read_emoji_test(path):
    """Fully-qualified emoji without skin tones, in Unicode's order:
    (code points, Unicode name, category)."""
    group = subgroup = ""
    out = []
    try:
        lines = open(path, encoding="utf-8").read().split("\n")
    except OSError as e:
        fail("cannot read %s: %s" % (path, e))
    for line in lines:
        if line.startswith("# group:"):
            group = line[len("# group:"):].strip()
            continue
        if line.startswith("# subgroup:"):
            subgroup = line[len("# subgroup:"):].strip()
            continue
        if not line or line.startswith("#"):
            continue
        fields, _, comment = line.partition("#")
        points, _, status = fields.partition(";")
        if status.strip() != "fully-qualified":
            continue
        cps = tuple(int(p, 16) for p in points.split())
        if SKIN_TONES.intersection(cps):
            continue
        # "# 😀 E1.0 grinning face": the name follows the version.
        m = re.match(r"\s*\S+\s+E\d+\.\d+\s+(.*)$", comment)
        if not m:
            fail("unexpected line in %s: %s" % (path, line))
        category = SUBGROUP_CATEGORY.get(subgroup, GROUP_CATEGORY.get(group))
        if not category:
            continue  # the components group: skin tones and hair alone
        out.append((cps, m.group(1).strip(), category))
    if not out:
        fail("no emoji in " + path)
    return out


def read_annotations(paths):
    """CLDR keywords by emoji (without variation selectors)."""
    keywords = {}
    for path in paths:
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            fail("cannot read %s: %s" % (path, e))
        for a in root.iter("annotation"):
            if a.get("type") == "tts" or not a.text:
                continue
            key = a.get("cp", "").replace("\ufe0f", "")
            keywords.setdefault(key, [w.strip() for w in a.text.split("|") if w.strip()])
    return keywords


class NotoPictures:
    """The PNG of an emoji sequence in Noto Color Emoji: a single code point
    through the character map, a sequence through the font's ligatures."""

    def __init__(self, path):
        try:
            self.font = TTFont(path, lazy=True)
        except Exception as e:  # fontTools raises plain exceptions on bad files
            fail("cannot read %s: %s" % (path, e))
        if "CBDT" not in self.font or "GSUB" not in self.font:
            fail(path + " has no colour bitmaps")
        self.cmap = self.font.getBestCmap()
        self.strike = self.font["CBDT"].strikeData[0]
        self.ligatures = {}
        for lookup in self.font["GSUB"].table.LookupList.Lookup:
            if lookup.LookupType != 4:
                continue
            for sub in lookup.SubTable:
                for first, ligs in sub.ligatures.items():
                    for lig in ligs:
                        self.ligatures.setdefault((first,) + tuple(lig.Component), lig.LigGlyph)

    def glyph(self, cps):
        glyphs = []
        for cp in cps:
            if cp == VS16:
                continue
            g = self.cmap.get(cp)
            if g is None:
                return None
            glyphs.append(g)
        if len(glyphs) == 1:
            return glyphs[0]
        return self.ligatures.get(tuple(glyphs))

    def png(self, cps):
        g = self.glyph(cps)
        if g is None or g not in self.strike:
            return None
        # Formats 17 to 19 hold a PNG; reading imageData decodes the glyph.
        data = getattr(self.strike[g], "imageData", None)
        return data if data and data[:8] == b"\x89PNG\r\n\x1a\n" else None


def region_code(cps):
    """The two letters of a country flag ("fr"), else ""."""
    if len(cps) == 2 and all(0x1F1E6 <= c <= 0x1F1FF for c in cps):
        return "".join(chr(ord("a") + c - 0x1F1E6) for c in cps)
    return ""


def keywords_for(name, unicode_name, category, cldr, cps):
    words = ["cat_" + category]
    extra = []
    if slug(unicode_name) != name:
        extra.append(slug(unicode_name))
    extra += [slug(w) for w in cldr]
    # A flag's two regional letters: "fr" finds France.
    if region_code(cps):
        extra.append(region_code(cps))
    text = ",".join(words)
    for w in extra:
        # A word inside the name or an earlier keyword finds nothing new
        # (the "cat_" keyword is not searched, so it does not count).
        if not w or w in name or any(w in k for k in words[1:]):
            continue
        if len(text) + 1 + len(w) > KEYWORDS_MAX:
            continue
        words.append(w)
        text += "," + w
    return text


def build_entries(emoji, cldr, pictures):
    """[(name, cell, keywords)] and the PNGs of the cells, in order."""
    entries, cells, taken, missing = [], [], set(), []
    for cps, unicode_name, category in emoji:
        png = pictures.png(cps)
        if png is None:
            missing.append(unicode_name)
            continue
        base = COMMON_NAMES.get(unicode_name) or slug(unicode_name)
        code = region_code(cps)
        if len(base) > NAME_MAX and code:
            base = "flag_" + code  # "flag_gs", not a country's name cut short
        base = shorten(base)
        if not base:
            fail("no name for " + unicode_name)
        name = unique(base, taken)
        taken.add(name)
        key = "".join(chr(c) for c in cps if c != VS16)
        entries.append((name, len(cells), keywords_for(name, unicode_name, category, cldr.get(key, []), cps)))
        cells.append(png)
    by_name = {e[0]: e for e in entries}
    for alias, target in REACTION_NAMES:
        if alias in by_name:
            continue
        if target not in by_name:
            fail("no %s entry for the reaction name %s" % (target, alias))
        _, cell, keywords = by_name[target]
        entries.append((alias, cell, keywords))
        taken.add(alias)
    if missing:
        print("emoji_packs: %d emoji not in the font, left out (first: %s)" % (len(missing), missing[0]),
              file=sys.stderr)
    return entries, cells


def own_subset(entries, cells):
    """The own pack's entries and cells: those named in COMMON_NAMES,
    REACTION_NAMES and OWN_EXTRA_NAMES, in the full pack's order, on cells
    numbered anew."""
    wanted = set(COMMON_NAMES.values()) | {a for a, _ in REACTION_NAMES} | set(OWN_EXTRA_NAMES)
    chosen = [e for e in entries if e[0] in wanted]
    missing = wanted - {e[0] for e in chosen}
    if missing:
        fail("no entry for the own pack's " + ", ".join(sorted(missing)))
    renumber, own_cells, own_entries = {}, [], []
    for name, cell, keywords in chosen:
        if cell not in renumber:
            renumber[cell] = len(own_cells)
            own_cells.append(cells[cell])
        own_entries.append((name, renumber[cell], keywords))
    return own_entries, own_cells


def render_pages(cells):
    """[(page name, PNG bytes, columns, rows)] holding every cell in order."""
    columns = PAGE_MAX // CELL
    per_page = columns * (PAGE_MAX // CELL)
    inner = CELL - 2 * PADDING
    pages = []
    for first in range(0, len(cells), per_page):
        chunk = cells[first:first + per_page]
        rows = (len(chunk) + columns - 1) // columns
        page = Image.new("RGBA", (columns * CELL, rows * CELL), (0, 0, 0, 0))
        for i, data in enumerate(chunk):
            picture = Image.open(io.BytesIO(data)).convert("RGBA")
            scale = min(inner / picture.width, inner / picture.height)
            w, h = max(1, round(picture.width * scale)), max(1, round(picture.height * scale))
            picture = picture.resize((w, h), Image.LANCZOS)
            x = (i % columns) * CELL + (CELL - w) // 2
            y = (i // columns) * CELL + (CELL - h) // 2
            page.alpha_composite(picture, (x, y))
        out = io.BytesIO()
        page.save(out, format="PNG", compress_level=9)
        pages.append(("page-%d.png" % len(pages), out.getvalue(), columns, rows))
    if len(pages) > MAX_PAGES:
        fail("%d pages, more than %d" % (len(pages), MAX_PAGES))
    return pages


def manifest_text(pages, entries):
    per_page = (PAGE_MAX // CELL) ** 2
    lines = [HEADER, "version %d" % VERSION, "cell %d" % CELL]
    for name, data, columns, rows in pages:
        digest = hashlib.blake2b(data, digest_size=64).hexdigest()
        lines.append("page %s %s %d %d" % (name, digest, columns, rows))
    for name, cell, keywords in entries:
        lines.append("entry %s %d %d %s" % (name, cell // per_page, cell % per_page, keywords))
    return ("\n".join(lines) + "\n").encode("ascii")


def check(pages, entries, manifest):
    """The manifest's own limits, so that a generator fault stops the build
    instead of shipping a pack the window refuses."""
    if len(entries) > MAX_ENTRIES:
        fail("%d entries, more than %d" % (len(entries), MAX_ENTRIES))
    if len(manifest) > 1048576:
        fail("the manifest is too long")
    names = set()
    for name, _, keywords in entries:
        if not re.fullmatch(r"[a-z0-9_]{1,%d}" % NAME_MAX, name) or name in names:
            fail("bad or repeated name " + name)
        if not re.fullmatch(r"[a-z0-9_,]{1,%d}" % KEYWORDS_MAX, keywords):
            fail("bad keywords for " + name)
        names.add(name)
    for _, _, columns, rows in pages:
        if columns * CELL > PAGE_MAX or rows * CELL > PAGE_MAX:
            fail("a page is larger than %d pixels" % PAGE_MAX)


def write_if_changed(path, data):
    """Writes through a temporary file and a rename; a file that already
    holds these bytes is only touched, so that the build sees it as new."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                os.utime(path)
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def write_pack(directory, pages, manifest):
    """Pages first, the manifest last; pages of an older pack are removed."""
    os.makedirs(os.path.join(directory, "pages"), exist_ok=True)
    wanted = set()
    for name, data, _, _ in pages:
        write_if_changed(os.path.join(directory, "pages", name), data)
        wanted.add(name)
    for old in sorted(os.listdir(os.path.join(directory, "pages"))):
        if old not in wanted:
            os.remove(os.path.join(directory, "pages", old))
    write_if_changed(os.path.join(directory, "pack"), manifest)


def main():
    parser = argparse.ArgumentParser(description="Builds Kestrune's shipped emoji packs.")
    parser.add_argument("--out", required=True, help="directory that receives emoji-pack/ and emoji-noto/")
    parser.add_argument("--install", help="the DATA directory to copy both packs into as well")
    parser.add_argument("--font", default=DEFAULT_FONT)
    parser.add_argument("--emoji-test", default=DEFAULT_EMOJI_TEST)
    parser.add_argument("--annotations", action="append", help="CLDR annotation file (repeatable)")
    args = parser.parse_args()

    emoji = read_emoji_test(args.emoji_test)
    cldr = read_annotations(args.annotations or DEFAULT_ANNOTATIONS)
    entries, cells = build_entries(emoji, cldr, NotoPictures(args.font))
    packs = []
    for name, (pack_entries, pack_cells) in ((NOTO_PACK, (entries, cells)), (OWN_PACK, own_subset(entries, cells))):
        pages = render_pages(pack_cells)
        manifest = manifest_text(pages, pack_entries)
        check(pages, pack_entries, manifest)
        packs.append((name, pages, manifest))
    for target in [args.out] + ([args.install] if args.install else []):
        for name, pages, manifest in packs:
            write_pack(os.path.join(target, name), pages, manifest)


if __name__ == "__main__":
    main()
