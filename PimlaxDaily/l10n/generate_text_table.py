#!/usr/bin/env python3
"""Builds the C++ rows of the user-interface text table from text_table.jsonl.

    generate_text_table.py TABLE.jsonl OUT.cpp [--community-domain DOMAIN]

TABLE.jsonl is the one source of the table's texts: one JSON object per line,
one line per row, in the order the rows are written:

    {"row": 18, "key": "上限", "en": "Limits", "zh": "上限"}
    {"row": 1, "key": "外部 API", "en": null, "zh": null}
    {"row": 747, "key": null, "en": null, "zh": null, "about": "what the row says"}

- "row" numbers the lines 1, 2, 3 ... without gaps.
- "key" is the Japanese text exactly as the screens pass it to L(); it matches
  only as a whole, so leading and trailing spaces and line breaks count.
- "en" and "zh" are the English and Chinese (Simplified) texts. Both null: the
  row has no texts yet and is left out of the built table, so the lookup falls
  back to the key. Both must be given or both null.
- A row whose key is not written yet has "key" null and an "about" text that
  says what it is to hold; it is left out too.
- Texts use JSON escapes: \\n for a line break, \\" for a double quote.
  Invisible characters (U+FE0E, U+3000 ...) are best written as \\uXXXX so that
  a reviewer sees them.
- Placeholders: "%@" is a string argument, "%%" a literal percent sign. The
  three texts of a row must carry the same markers in the same order, and no
  other "%" sequence.
- "constant": NAME makes the row's key a C++ constant l10n::NAME (declared in
  text_keys.h) for code that names the key, so the key is written only here.
- "template": true marks a row whose three texts each hold
  "{community_domain}"; it is replaced by the community site's domain, a build
  option given as --community-domain. Braces in other rows are refused.

--sources DIR... names the folders whose C++ files (.cpp and .h, below any
folder but "tests") look keys up: every literal key given to L() or
localized() there must have a row, so that no screen shows a Japanese text in
an English or Chinese window.

Any broken rule stops the build with the row number and the reason.
"""

import argparse
import json
import os
import re
import sys
import unicodedata

FIELDS = {"row", "key", "en", "zh", "about", "constant", "template"}
DOMAIN_SLOT = "{community_domain}"
# Lower-case LDH labels, at least two: the domain is pasted into texts and C++
# literals, so nothing else may pass.
DOMAIN = re.compile(r"[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+")
IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def fail(where, why):
    sys.exit(f"{where}: {why}")


def markers(text, where):
    """The sequence of "%@" and "%%" markers of a text; any other "%" fails."""
    found = []
    i = 0
    while i < len(text):
        if text[i] != "%":
            i += 1
            continue
        pair = text[i:i + 2]
        if pair not in ("%@", "%%"):
            fail(where, f"a '%' that starts neither %@ nor %%: {text!r}")
        found.append(pair)
        i += 2
    return found


def read_rows(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            where = f"{path}:{number}"
            if not line.strip():
                fail(where, "empty line")
            try:
                rec = json.loads(line)
            except json.JSONDecodeError as e:
                fail(where, f"not JSON: {e}")
            if not isinstance(rec, dict) or not set(rec) <= FIELDS or "row" not in rec:
                fail(where, f"a record has the fields {sorted(FIELDS)} only, and a row number")
            if rec["row"] != number:
                fail(where, f"row number {rec['row']!r}, expected {number}")
            rows.append((where, rec))
    return rows


def filled(rec, domain, where):
    """The row's key, English and Chinese with the template slot filled."""
    texts = [rec.get("key"), rec.get("en"), rec.get("zh")]
    template = rec.get("template", False)
    if template is not False and template is not True:
        fail(where, "'template' is true or left out")
    if not template:
        if any(isinstance(t, str) and ("{" in t or "}" in t) for t in texts):
            fail(where, "braces in a row that is not a template")
        return texts
    if any(not isinstance(t, str) or DOMAIN_SLOT not in t for t in texts):
        fail(where, f"a template row needs all three texts, each with {DOMAIN_SLOT}")
    if domain is None:
        fail(where, "a template row needs --community-domain")
    texts = [t.replace(DOMAIN_SLOT, domain) for t in texts]
    if any("{" in t or "}" in t for t in texts):
        fail(where, f"a template row has a slot other than {DOMAIN_SLOT}")
    return texts


def checked_entries(rows, domain):
    seen = {}
    constants = {}
    entries = []
    for where, rec in rows:
        key, en, zh = filled(rec, domain, where)
        constant = rec.get("constant")
        if key is None:
            if not isinstance(rec.get("about"), str) or en is not None or zh is not None or constant is not None:
                fail(where, "a row without a key needs an 'about' text and no texts")
            continue
        if not isinstance(key, str) or not key:
            fail(where, "the key must be a non-empty text")
        if key in seen:
            fail(where, f"key repeated from {seen[key]}")
        seen[key] = where
        if constant is not None:
            if not isinstance(constant, str) or not IDENTIFIER.fullmatch(constant):
                fail(where, "'constant' must be a C++ identifier")
            if constant in constants:
                fail(where, f"constant {constant} repeated from {constants[constant][0]}")
            constants[constant] = (where, key)
        if en is None and zh is None:
            continue
        if not isinstance(en, str) or not isinstance(zh, str):
            fail(where, "give both 'en' and 'zh' as texts, or neither")
        expected = markers(key, where)
        for name, text in (("en", en), ("zh", zh)):
            if markers(text, where) != expected:
                fail(where, f"'{name}' carries other placeholders than the key")
        entries.append((key, en, zh))
    return entries, {name: key for name, (_, key) in constants.items()}


# A lookup whose key is written in place: L( or localized( (qualified or not)
# followed by one or more adjacent string literals.
LOOKUP = re.compile(r'(?<![A-Za-z0-9_])(?:l10n::)?(?:L|localized)\(\s*((?:"(?:[^"\\\n]|\\.)*"\s*)+)')
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "'": "'", "\\": "\\", "?": "?", "0": "\0"}


def literal_text(body, where):
    """The text of a C++ string literal's body (UTF-8 source, simple escapes)."""
    out = bytearray()
    i = 0
    while i < len(body):
        ch = body[i]
        if ch != "\\":
            out += ch.encode("utf-8")
            i += 1
            continue
        nxt = body[i + 1]
        if nxt in ESCAPES and not (nxt == "0" and i + 2 < len(body) and body[i + 2] in "01234567"):
            out += ESCAPES[nxt].encode("utf-8")
            i += 2
        elif nxt in "01234567":
            digits = re.match(r"[0-7]{1,3}", body[i + 1 :]).group(0)
            out.append(int(digits, 8))
            i += 1 + len(digits)
        elif nxt == "x":
            digits = re.match(r"[0-9A-Fa-f]+", body[i + 2 :]).group(0)
            out.append(int(digits, 16))
            i += 2 + len(digits)
        elif nxt in "uU":
            width = 4 if nxt == "u" else 8
            out += chr(int(body[i + 2 : i + 2 + width], 16)).encode("utf-8")
            i += 2 + width
        else:
            fail(where, f"an escape the check does not read: \\{nxt}")
    return out.decode("utf-8")


def call_end(code, start):
    """The index after the ')' that closes the call whose '(' is at or after start."""
    depth = 0
    i = code.index("(", start)
    while i < len(code):
        ch = code[i]
        if ch == '"':
            i += 1
            while code[i] != '"':
                i += 2 if code[i] == "\\" else 1
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(code)


JOINED = re.compile(r"\s*\+\s*(?:kit::)?(?=(?:l10n::)?(?:L|localized)\()")
# A text ends a sentence when its last visible character does; a closing bracket or quote after it
# belongs to the sentence.
SENTENCE_END = re.compile(r"[。．.!?！？][）)」』”\"]?\s*$")
LETTER = re.compile(r"[^\W\d_]")


def whole_sentence(text):
    return SENTENCE_END.search(text) is not None


def looked_up_keys(folders, joins=None):
    """(where, key) of every literal key that the C++ files below the folders look up; with joins,
    (where, first key, second key) of each lookup followed by '+' and another is added to it."""
    found = []
    for folder in folders:
        for root, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if d != "tests")
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    code = f.read()
                keys_at = {}
                for match in LOOKUP.finditer(code):
                    where = f"{path}:{code.count(chr(10), 0, match.start()) + 1}"
                    key = "".join(literal_text(m.group(1), where) for m in LITERAL.finditer(match.group(1)))
                    found.append((where, key))
                    keys_at[match.start()] = (where, key, match)
                if joins is None:
                    continue
                for start, (where, key, match) in keys_at.items():
                    after = call_end(code, match.start())
                    joined = JOINED.match(code, after)
                    if joined is None:
                        continue
                    # The next lookup starts after "l10n::" or at "L(" itself.
                    for at in (joined.end(), joined.end() + len("l10n::")):
                        if at in keys_at:
                            joins.append((where, key, keys_at[at][1]))
    return found


def broken_joins(joins, texts):
    """The places where two rows are joined into one sentence: each text but a separator (no
    letters) must be a whole sentence in every language for another to follow it."""
    broken = []
    for where, first, second in joins:
        if not LETTER.search(first) or not LETTER.search(second):
            continue
        for text in [first] + list(texts.get(first, ())):
            if not whole_sentence(text):
                broken.append(f"{where}: {first!r} is joined to the next text mid-sentence ({text!r}): "
                              "make the sentence one row")
                break
        else:
            en = texts.get(first, (None,))[0]
            if en is not None and not en.endswith(" "):
                broken.append(f"{where}: the English of {first!r} ends without the space before the next "
                              f"sentence ({en!r})")
    return broken


def cpp_literal(text):
    # UTF-8 stays as written so that the generated file can be read; quotes,
    # backslashes and invisible characters are escaped (octal escapes cannot
    # swallow a following digit the way hex escapes can).
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ord(ch) < 0x20 or ord(ch) == 0x7F or invisible(ch):
            out.extend(f"\\{b:03o}" for b in ch.encode("utf-8"))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def invisible(ch):
    cat = unicodedata.category(ch)
    return cat in ("Cf", "Zl", "Zp") or (cat == "Zs" and ch != " ") or 0xFE00 <= ord(ch) <= 0xFE0F


def write_cpp(entries, constants, out_path, table_path):
    lines = [
        f"// Generated from {table_path.rsplit('/', 1)[-1]} by generate_text_table.py; do not edit.",
        '#include "l10n/text_keys.h"',
        '#include "l10n/text_rows.h"',
        "",
        "namespace l10n {",
        "",
    ]
    for name, key in constants.items():
        lines.append(f"const std::string_view {name} = {cpp_literal(key)};")
    if constants:
        lines.append("")
    lines += [
        "const TextRow text_rows[] = {",
    ]
    for key, en, zh in entries:
        lines.append(f"    {{{cpp_literal(key)}, {cpp_literal(en)}, {cpp_literal(zh)}}},")
    lines += [
        "};",
        "",
        "const std::size_t text_row_count = sizeof text_rows / sizeof text_rows[0];",
        "",
        "}  // namespace l10n",
        "",
    ]
    text = "\n".join(lines)
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep the timestamp, skip the recompile
    except OSError:
        pass
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    parser = argparse.ArgumentParser(description="Builds the C++ rows of the text table.")
    parser.add_argument("table")
    parser.add_argument("out")
    parser.add_argument("--community-domain", dest="domain")
    parser.add_argument("--sources", nargs="+", default=[])
    args = parser.parse_args(argv[1:])
    if args.domain is not None and not DOMAIN.fullmatch(args.domain):
        fail("--community-domain", f"not a lower-case domain name: {args.domain!r}")
    rows = read_rows(args.table)
    entries, constants = checked_entries(rows, args.domain)
    keys = {filled(rec, args.domain, where)[0] for where, rec in rows}
    joins = []
    missing = [f"{where}: the key {key!r} is looked up here but has no row"
               for where, key in looked_up_keys(args.sources, joins) if key not in keys]
    missing += broken_joins(joins, {key: (en, zh) for key, en, zh in entries})
    if missing:
        sys.exit("\n".join(missing))
    if not entries:
        fail(args.table, "no row has its texts")
    write_cpp(entries, constants, args.out, args.table)


if __name__ == "__main__":
    main(sys.argv)
