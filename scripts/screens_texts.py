#!/usr/bin/env python3
"""Checks the texts the page harness's English and Chinese runs show.

    screens_texts.py --root REPO --pages DIR NAME=FIXTURE.json...

DIR/NAME/{ja,en,zh}-light.txt are `pimlax_pages --all-pages --dump` outputs
("PAGE name" and the page's widget dump beneath) over each fixture. A Japanese text in the English or Chinese
run is fine only when it is data of the fixture (names, paths, tool and
service output) or a language's own name in a language picker; any other is
printed as a finding: every text the screens show has its English and Chinese
in the text table. A
page that shows no text from any fixture is a finding too (one may show
nothing without the data it is about). Exit code 1 when there is a finding.
"""
import argparse
import json
import re
import sys

QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"')
# Kana; not the middle dot U+30FB, which Chinese texts use as well.
KANA = re.compile(r"[\u3040-\u30fa\u30fc-\u30ff\u31f0-\u31ff\uff66-\uff9f]")
HAN = re.compile(r"[\u3400-\u4dbf\u4e00-\u9fff]")


def pages(path):
    """{page: [shown text, ...]} of one dump file."""
    out = {}
    page = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("PAGE "):
                page = line[5:]
                out[page] = []
                continue
            if page is None or not line.startswith(" ") and not line[:1].isalpha():
                continue
            # Desktop requests and store calls are not shown texts.
            head = line.lstrip().split(" ", 1)[0]
            if head in ("SKIP", "CALL", "TRACE", "CLIPBOARD", "DIALOG", "OPEN", "REVEAL", "START", "CHOOSE",
                        "SETTINGS", "WINDOW", "PROMPT"):
                continue
            for m in QUOTED.finditer(line):
                before = line[: m.start()]
                # Object names are the program's, not shown.
                if before.endswith("name="):
                    continue
                try:
                    text = json.loads(m.group(0))
                except ValueError:
                    continue
                if text:
                    out[page].append(text)
    return out


def strings(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)


# A language named in its own words, as a language picker shows it.
ENDONYMS = {"日本語", "简体中文"}


def japanese(text, lang):
    if KANA.search(text):
        return True
    return lang == "en" and bool(HAN.search(text))


def check(root, name, fixture_file, runs, rows, translations, findings):
    with open(fixture_file, encoding="utf-8") as f:
        data = sorted({s for s in strings(json.load(f)) if KANA.search(s) or HAN.search(s)}, key=len, reverse=True)
    seen = set()
    for lang in ("en", "zh"):
        for page, texts in runs[lang].items():
            for text in texts:
                rest = text
                for d in data:
                    rest = rest.replace(d, " ")
                for e in ENDONYMS:
                    rest = rest.replace(e, " ")
                # A key with a row shown as it stands, unless it is also a
                # translation in this language: a lookup is missing.
                row = rows.get(text)
                missed = (row is not None and row.get(lang) not in (None, text) and text not in translations[lang]
                          and text not in data)
                if (japanese(rest, lang) or missed) and (lang, text) not in seen:
                    seen.add((lang, text))
                    note = " (it has a row: the lookup is missing)" if missed else ""
                    findings.append(f"{name} {lang} {page}: {json.dumps(text, ensure_ascii=False)}{note}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--pages", required=True)
    parser.add_argument("fixtures", nargs="+")
    a = parser.parse_args()

    rows = {}
    translations = {"en": set(), "zh": set()}
    with open(f"{a.root}/PimlaxDaily/l10n/text_table.jsonl", encoding="utf-8") as f:
        for line in f:
            if line.strip():
                row = json.loads(line)
                rows[row["key"]] = row
                for lang in translations:
                    if row.get(lang):
                        translations[lang].add(row[lang])

    findings = []
    shown = {}
    for item in a.fixtures:
        name, fixture_file = item.split("=", 1)
        runs = {lang: pages(f"{a.pages}/{name}/{lang}-light.txt") for lang in ("ja", "en", "zh")}
        for lang in runs:
            for page, texts in runs[lang].items():
                shown[page] = shown.get(page, False) or bool(texts)
        check(a.root, name, fixture_file, runs, rows, translations, findings)
    for page, any_text in shown.items():
        if not any_text:
            findings.append(f"{page}: shows no text from any fixture")
    for f in findings:
        print("FINDING " + f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
