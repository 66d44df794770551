"""The names the tool makes and what keeps them readable where the application shows them.

A configuration name follows the service's rule (1 to 64 characters, not starting with "-", no
control character, no white space at either end); it and the labels of nodes, external APIs and
model folders must also show as what they hold: no bidirectional control (a right-to-left override
turns "a\\u202Eexe.txt" into "atxt.exe" on screen), no line or paragraph separator (one card line,
two menu rows), and at least one visible character: a name made only of characters that draw
nothing or only attach to a neighbour (a lone combining accent, a Braille blank, a Hangul filler,
an interlinear annotation mark) shows as a blank or as a stray mark. Joined emoji (U+200D between pictographs) and
every script stay accepted. A new name that equals a saved one once both are in NFC would show as
the same name twice ("café" with a composed or a combining accent), so it is refused as well.
"""

import unicodedata

BIDI_CONTROLS = frozenset([0x061C, 0x200E, 0x200F, *range(0x202A, 0x202F), *range(0x2066, 0x206A)])
LINE_BREAKS = frozenset("\n\x0b\x0c\r\x85\u2028\u2029")
# Default-ignorable characters and blanks outside the categories below: they draw nothing either.
IGNORABLE = ((0x034F, 0x034F), (0x115F, 0x1160), (0x17B4, 0x17B5), (0x180B, 0x180F), (0x2065, 0x2065),
             (0x2800, 0x2800), (0x3164, 0x3164), (0xFE00, 0xFE0F), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFFB),
             (0x1D159, 0x1D159), (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF))
# Controls, format characters, spaces, separators, and the marks that only attach to what precedes.
UNSEEN_CATEGORIES = ("Cc", "Cf", "Zs", "Zl", "Zp", "Mn", "Me")


def ignorable(c):
    return any(lo <= ord(c) <= hi for lo, hi in IGNORABLE)


def invisible(c):
    return unicodedata.category(c) in UNSEEN_CATEGORIES or ignorable(c)


def shown_fault(name, what):
    """Why `name` would show as something else than it holds ("a WHAT cannot ..."), or None."""
    if any(ord(c) in BIDI_CONTROLS for c in name):
        return "a %s cannot hold bidirectional controls (such as U+202E)" % what
    if any(c in LINE_BREAKS for c in name):
        return "a %s cannot hold line or paragraph separators" % what
    if name and all(invisible(c) for c in name):
        return "a %s needs a visible character" % what
    return None


def control(c):
    return ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F


def configuration_fault(name):
    """The first fault of a new configuration name, in the order the service looks, or None."""
    what = "configuration name"
    if not name:
        return "a %s cannot be empty" % what
    if len(name) > 64:
        return "a %s has at most 64 characters" % what
    if name.startswith("-"):
        return "a %s cannot start with '-'" % what
    if any(control(c) for c in name):
        return "a %s cannot hold control characters" % what
    if name[0].isspace() or name[-1].isspace():
        return "a %s cannot start or end with white space" % what
    return shown_fault(name, what)


def same_shown(name, names, besides=None):
    """The name among `names` (other than `besides`) that equals `name` in NFC, or None."""
    wanted = unicodedata.normalize("NFC", name)
    for other in names:
        if other != besides and isinstance(other, str) and unicodedata.normalize("NFC", other) == wanted:
            return other
    return None


def escaped(name):
    """The name in a message, with what does not show written as \\u{hex} so two forms differ."""
    return "".join("\\u{%x}" % ord(c) if unicodedata.category(c) in ("Mn", "Me", "Cf", "Cc", "Zl", "Zp")
                   or ignorable(c) else c for c in name)
