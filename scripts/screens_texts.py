#!/usr/bin/env python3
"""Checks the texts the page harness's English and Chinese runs show.

    screens_texts.py --root REPO --fixture F.json JA.txt EN.txt ZH.txt

Each FILE is `pimlax_pages --all-pages DIR --dump` output ("PAGE name" and
the page's widget dump beneath). A Japanese text in the English or Chinese
run is fine when it is data of the fixture (names, paths, tool and service
output) or a key of PimlaxDaily/l10n/untranslated_keys.json (shown in
Japanese in every language by design); any other is printed as a finding. A
page whose dump shows no text at all in any run is a finding too. Exit code 1
when there is a finding.
"""
import argparse
import json
import re
import sys

QUOTED = re.compile(r'"(?:[^"\\]|\\.)*"')
KANA = re.compile(r"[\u3040-\u30ff\u31f0-\u31ff\uff66-\uff9f]")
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
            if head in ("CALL", "TRACE", "CLIPBOARD", "DIALOG", "OPEN", "REVEAL", "START", "CHOOSE",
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


def key_pattern(key):
    # "%@", "%d", "%lld" ... stand for any text.
    parts = re.split(r"%(?:\d+\$)?(?:@|l{0,2}d|s|\.?\d*f)", key)
    return re.compile(".*?".join(re.escape(p) for p in parts), re.S)


def japanese(text, lang):
    if KANA.search(text):
        return True
    return lang == "en" and bool(HAN.search(text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("ja")
    parser.add_argument("en")
    parser.add_argument("zh")
    a = parser.parse_args()

    with open(a.fixture, encoding="utf-8") as f:
        data = sorted({s for s in strings(json.load(f)) if KANA.search(s) or HAN.search(s)}, key=len, reverse=True)
    with open(f"{a.root}/PimlaxDaily/l10n/untranslated_keys.json", encoding="utf-8") as f:
        untranslated = [key_pattern(k) for k in sorted(json.load(f), key=len, reverse=True)]
    rows = {}
    with open(f"{a.root}/PimlaxDaily/l10n/text_table.jsonl", encoding="utf-8") as f:
        for line in f:
            if line.strip():
                row = json.loads(line)
                rows[row["key"]] = row

    runs = {lang: pages(path) for lang, path in (("ja", a.ja), ("en", a.en), ("zh", a.zh))}
    fixture = a.fixture.rsplit("/", 1)[-1]
    findings = []
    for page in runs["ja"]:
        if not any(runs[lang].get(page) for lang in runs):
            findings.append(f"{fixture} {page}: shows no text")
    seen = set()
    for lang in ("en", "zh"):
        for page, texts in runs[lang].items():
            for text in texts:
                rest = text
                for d in data:
                    rest = rest.replace(d, " ")
                for p in untranslated:
                    rest = p.sub(" ", rest)
                # A key with a row of its own shown as it stands: a lookup is missing.
                unlooked = rows.get(text)
                missed = unlooked is not None and unlooked.get(lang) not in (None, text)
                if (japanese(rest, lang) or missed) and (lang, text) not in seen:
                    seen.add((lang, text))
                    row = " (has a row: the lookup is missing)" if missed or rows.get(rest.strip()) else ""
                    findings.append(f"{fixture} {lang} {page}: {json.dumps(text, ensure_ascii=False)}{row}")
    for f in findings:
        print("FINDING " + f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
