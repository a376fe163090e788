#!/usr/bin/env python3
"""Builds the two emoji packs Kestrune ships beside the program from Debian's files.

The pictures are the colour bitmaps of Noto Color Emoji (fonts-noto-color-emoji,
read with python3-fonttools, scaled and laid out on pages with python3-pil);
the entries, their order and their picker categories come from Unicode's
emoji-test.txt (unicode-data) and the search keywords from CLDR's English
annotations (unicode-cldr-core). Every fully-qualified emoji without a
skin-tone variant that the font draws gets one entry; popular ones are named
as people type them (":thumbsup:", ":grin:", ":joy:", ":tada:"), the rest
after their Unicode name ("red_apple", "flag_france"). The names the window
sends as quick reactions ("laugh", "wow", "party", "check") are added as
second entries on the same pictures, so that every peer draws them. The
skin-tone variants follow as hidden entries: the picker never lists them,
but an emoji typed with a skin tone is drawn from its own picture.

Beside each manifest a "sequences" file lists the code points of every
entry's emoji, so that an emoji typed or pasted as text (a single code
point, a keycap, a flag, a skin tone, a ZWJ sequence) is drawn from its
picture: one line per sequence, its code points in lower-case hex joined
by "_", a space and the entry's name. The minimally-qualified forms of
emoji-test.txt (a variation selector left out) are listed too; the
unqualified ones are not, since characters such as "©" or "❤" without
the selector are text by default.

"emoji-noto", the Noto style, holds every entry. "emoji-pack" seeds the
account's own pack (which a server may later replace with its signed pack):
the popular emoji under the same names. The pages are small (8 x 8 cells)
because the window decodes a page only when a picture on it is first
drawn; the popular pictures fill the first pages, and the own pack is made
of exactly those pages, byte for byte, so that the window decodes each of
them once for both packs. The window looks a name up in both packs, and
its picker shows the own pack's entries first, then the rest of the Noto
pack. Neither pack is signed: the window installs a shipped pack by copying
it and checks every page against the digest in the manifest whenever it
reads one.

The output depends only on the input files (same inputs, same bytes). With
--install, the packs are also copied into a second directory, pages first
and the manifest last, the way the window's own install works.

Usage: emoji_packs.py --out DIR [--install DIR] [--font F] [--emoji-test F]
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
CELL = 64  # pixels
PAGE_MAX = 2048  # a page is at most this many pixels on a side
# A page holds PAGE_SIDE x PAGE_SIDE cells (512 pixels a side, 1 MiB decoded),
# more only when the pictures would not fit in MAX_PAGES pages.
PAGE_SIDE = 8
PADDING = 1  # transparent pixels around each picture, so neighbours never bleed
MAX_ENTRIES = 4096
MAX_PAGES = 64
NAME_MAX = 32
KEYWORDS_MAX = 127
OWN_PACK, NOTO_PACK = "emoji-pack", "emoji-noto"
SEQUENCES_FILE = "sequences"
SEQUENCES_HEADER = "kestrune-emoji-sequences-v1"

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


class Emoji:
    """One fully-qualified emoji of emoji-test.txt."""

    def __init__(self, cps, unicode_name, category):
        self.cps = cps
        self.unicode_name = unicode_name
        self.category = category
        self.toned = bool(SKIN_TONES.intersection(cps))
        self.other_forms = []  # minimally-qualified code points of the same emoji


def read_emoji_test(path):
    """The fully-qualified emoji in Unicode's order, each with the
    minimally-qualified forms of the same emoji."""
    group = subgroup = ""
    out, by_name = [], {}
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
        status = status.strip()
        if status not in ("fully-qualified", "minimally-qualified"):
            continue
        cps = tuple(int(p, 16) for p in points.split())
        # "# 😀 E1.0 grinning face": the name follows the version.
        m = re.match(r"\s*\S+\s+E\d+\.\d+\s+(.*)$", comment)
        if not m:
            fail("unexpected line in %s: %s" % (path, line))
        unicode_name = m.group(1).strip()
        if status == "minimally-qualified":
            if unicode_name in by_name:
                by_name[unicode_name].other_forms.append(cps)
            continue
        category = SUBGROUP_CATEGORY.get(subgroup, GROUP_CATEGORY.get(group))
        if not category:
            continue  # the components group: skin tones and hair alone
        emoji = Emoji(cps, unicode_name, category)
        out.append(emoji)
        by_name[unicode_name] = emoji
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


class Entry:
    """A manifest entry: its name, its picture (an index into the list of
    PNGs), its keywords, whether it is hidden, and the code point sequences
    that draw it (none for a second name on a picture)."""

    def __init__(self, name, picture, keywords, hidden=False, sequences=()):
        self.name = name
        self.picture = picture
        self.keywords = keywords
        self.hidden = hidden
        self.sequences = list(sequences)


def build_entries(emoji, cldr, pictures):
    """[Entry] and the PNGs of their pictures: the emoji without skin tones
    in Unicode's order, the reaction names, then the skin-tone variants
    (hidden). The names of the first two never depend on the variants."""
    entries, pngs, taken, missing = [], [], set(), []

    def add(e, hidden):
        png = pictures.png(e.cps)
        if png is None:
            missing.append(e.unicode_name)
            return
        base = (None if hidden else COMMON_NAMES.get(e.unicode_name)) or slug(e.unicode_name)
        code = region_code(e.cps)
        if len(base) > NAME_MAX and code:
            base = "flag_" + code  # "flag_gs", not a country's name cut short
        base = shorten(base)
        if not base:
            fail("no name for " + e.unicode_name)
        name = unique(base, taken)
        taken.add(name)
        if hidden:
            keywords = "cat_" + e.category
        else:
            key = "".join(chr(c) for c in e.cps if c != VS16)
            keywords = keywords_for(name, e.unicode_name, e.category, cldr.get(key, []), e.cps)
        entries.append(Entry(name, len(pngs), keywords, hidden, [e.cps] + e.other_forms))
        pngs.append(png)

    for e in emoji:
        if not e.toned:
            add(e, False)
    by_name = {e.name: e for e in entries}
    for alias, target in REACTION_NAMES:
        if alias in by_name:
            continue
        if target not in by_name:
            fail("no %s entry for the reaction name %s" % (target, alias))
        entries.append(Entry(alias, by_name[target].picture, by_name[target].keywords))
        taken.add(alias)
    for e in emoji:
        if e.toned:
            add(e, True)
    if missing:
        print("emoji_packs: %d emoji not in the font, left out (first: %s)" % (len(missing), missing[0]),
              file=sys.stderr)
    return entries, pngs


def own_entries(entries):
    """The own pack's entries: those named in COMMON_NAMES, REACTION_NAMES
    and OWN_EXTRA_NAMES, in the full pack's order."""
    wanted = set(COMMON_NAMES.values()) | {a for a, _ in REACTION_NAMES} | set(OWN_EXTRA_NAMES)
    chosen = [e for e in entries if e.name in wanted and not e.hidden]
    missing = wanted - {e.name for e in chosen}
    if missing:
        fail("no entry for the own pack's " + ", ".join(sorted(missing)))
    return chosen


def page_shape(count):
    """(columns, rows) of a page: PAGE_SIDE x PAGE_SIDE cells, widened and
    then heightened until count pictures fit in MAX_PAGES pages."""
    columns = rows = PAGE_SIDE
    while (count + columns * rows - 1) // (columns * rows) > MAX_PAGES:
        if columns <= rows:
            columns *= 2
        else:
            rows *= 2
        if columns * CELL > PAGE_MAX or rows * CELL > PAGE_MAX:
            fail("%d pictures do not fit in %d pages" % (count, MAX_PAGES))
    return columns, rows


def lay_out(entries, own, count):
    """The cell of every picture: the own pack's pictures first, in its
    order, then the others in the order of the entries. Returns the cells
    (picture -> cell), the shape of a page and the number of pages the own
    pictures fill."""
    order = []
    seen = set()
    for e in own + entries:
        if e.picture not in seen:
            seen.add(e.picture)
            order.append(e.picture)
    if len(order) != count:
        fail("a picture belongs to no entry")
    cells = {picture: cell for cell, picture in enumerate(order)}
    columns, rows = page_shape(count)
    per_page = columns * rows
    own_pages = (len({e.picture for e in own}) + per_page - 1) // per_page
    return cells, (columns, rows), own_pages


def render_pages(pngs, cells, shape):
    """[(page name, PNG bytes, columns, rows)] holding every picture at its
    cell. The last page has only the rows it needs."""
    columns, rows = shape
    per_page = columns * rows
    inner = CELL - 2 * PADDING
    by_cell = sorted((cell, picture) for picture, cell in cells.items())
    pages = []
    for first in range(0, len(by_cell), per_page):
        chunk = by_cell[first:first + per_page]
        used_rows = (len(chunk) + columns - 1) // columns
        page = Image.new("RGBA", (columns * CELL, used_rows * CELL), (0, 0, 0, 0))
        for i, (_, picture_index) in enumerate(chunk):
            picture = Image.open(io.BytesIO(pngs[picture_index])).convert("RGBA")
            scale = min(inner / picture.width, inner / picture.height)
            w, h = max(1, round(picture.width * scale)), max(1, round(picture.height * scale))
            picture = picture.resize((w, h), Image.LANCZOS)
            x = (i % columns) * CELL + (CELL - w) // 2
            y = (i // columns) * CELL + (CELL - h) // 2
            page.alpha_composite(picture, (x, y))
        out = io.BytesIO()
        page.save(out, format="PNG", compress_level=9)
        pages.append(("page-%d.png" % len(pages), out.getvalue(), columns, used_rows))
    if len(pages) > MAX_PAGES:
        fail("%d pages, more than %d" % (len(pages), MAX_PAGES))
    return pages


def manifest_text(pages, entries, cells, per_page):
    lines = [HEADER, "version %d" % VERSION, "cell %d" % CELL]
    for name, data, columns, rows in pages:
        digest = hashlib.blake2b(data, digest_size=64).hexdigest()
        lines.append("page %s %s %d %d" % (name, digest, columns, rows))
    for e in entries:
        cell = cells[e.picture]
        lines.append("entry %s%s %d %d %s" % ("!" if e.hidden else "", e.name, cell // per_page, cell % per_page,
                                              e.keywords))
    return ("\n".join(lines) + "\n").encode("ascii")


def sequences_text(entries):
    """The sequences file: every code point sequence of an entry and its name."""
    lines = [SEQUENCES_HEADER]
    for e in entries:
        for cps in e.sequences:
            lines.append("%s %s" % ("_".join("%x" % c for c in cps), e.name))
    return ("\n".join(lines) + "\n").encode("ascii")


def check(pages, entries, manifest):
    """The manifest's own limits, so that a generator fault stops the build
    instead of shipping a pack the window refuses."""
    if len(entries) > MAX_ENTRIES:
        fail("%d entries, more than %d" % (len(entries), MAX_ENTRIES))
    if len(manifest) > 1048576:
        fail("the manifest is too long")
    names = set()
    for e in entries:
        if not re.fullmatch(r"[a-z0-9_]{1,%d}" % NAME_MAX, e.name) or e.name in names:
            fail("bad or repeated name " + e.name)
        if not re.fullmatch(r"[a-z0-9_,]{1,%d}" % KEYWORDS_MAX, e.keywords):
            fail("bad keywords for " + e.name)
        names.add(e.name)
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


def write_pack(directory, pages, manifest, sequences):
    """Pages first, then the sequences, the manifest last; pages of an older
    pack are removed."""
    os.makedirs(os.path.join(directory, "pages"), exist_ok=True)
    wanted = set()
    for name, data, _, _ in pages:
        write_if_changed(os.path.join(directory, "pages", name), data)
        wanted.add(name)
    for old in sorted(os.listdir(os.path.join(directory, "pages"))):
        if old not in wanted:
            os.remove(os.path.join(directory, "pages", old))
    write_if_changed(os.path.join(directory, SEQUENCES_FILE), sequences)
    write_if_changed(os.path.join(directory, "pack"), manifest)


def main():
    parser = argparse.ArgumentParser(description="Builds Kestrune's shipped emoji packs.")
    parser.add_argument("--out", required=True, help="directory that receives emoji-pack/ and emoji-noto/")
    parser.add_argument("--install", help="a second directory to copy both packs into")
    parser.add_argument("--font", default=DEFAULT_FONT)
    parser.add_argument("--emoji-test", default=DEFAULT_EMOJI_TEST)
    parser.add_argument("--annotations", action="append", help="CLDR annotation file (repeatable)")
    args = parser.parse_args()

    emoji = read_emoji_test(args.emoji_test)
    cldr = read_annotations(args.annotations or DEFAULT_ANNOTATIONS)
    entries, pngs = build_entries(emoji, cldr, NotoPictures(args.font))
    own = own_entries(entries)
    cells, shape, own_pages = lay_out(entries, own, len(pngs))
    per_page = shape[0] * shape[1]
    pages = render_pages(pngs, cells, shape)
    packs = []
    for name, pack_entries, pack_pages in ((NOTO_PACK, entries, pages), (OWN_PACK, own, pages[:own_pages])):
        manifest = manifest_text(pack_pages, pack_entries, cells, per_page)
        check(pack_pages, pack_entries, manifest)
        packs.append((name, pack_pages, manifest, sequences_text(pack_entries)))
    for target in [args.out] + ([args.install] if args.install else []):
        for name, pack_pages, manifest, sequences in packs:
            write_pack(os.path.join(target, name), pack_pages, manifest, sequences)


if __name__ == "__main__":
    main()
