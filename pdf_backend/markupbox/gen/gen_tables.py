#!/usr/bin/env python3
"""Generates the character tables of the markupbox module.

    python pdf_backend/markupbox/gen/gen_tables.py [--ucd DIR] [--check]

Sources:
  * the Unicode Character Database, version 15.0.0 (Debian's unicode-data
    package installs it in /usr/share/unicode): general category, numeric
    types, bidirectional class, simple and special lower-case mappings,
    Cased and Case_Ignorable, East Asian Width;
  * the HTML5 named character references and the numeric-reference repair
    tables, as the host interpreter's standard library carries them
    (html.entities.html5, the WHATWG list);
  * the characters that a case-insensitive regular expression matches for
    each letter of "script" and "style", as the host interpreter's regular
    expression engine decides them;
  * the layout engine's line-breaking classes: the characters drawn from the
    CJK font (fixed blocks, and above U+FFFF the East Asian Width F and W),
    and the punctuation that never starts a line, never ends one, or allows
    a break after it (lists below).

The properties reproduce what the host interpreter derives from the same
database: "whitespace" is bidirectional class WS, B or S or category Zs;
a word character is a letter, a character with a numeric value, or "_";
a decimal is Numeric_Type=Decimal; a digit is Numeric_Type Decimal or Digit.
When the running interpreter carries the same Unicode version, every table
is checked against it before anything is written.

--check compares the generated text with the committed files and exits
non-zero when they differ (nothing is written).
"""

import argparse
import html
import html.entities
import pathlib
import re
import sys
import unicodedata

UNICODE_VERSION = "15.0.0"
HERE = pathlib.Path(__file__).resolve().parent
OUT_DIR = HERE.parent
BLOCK = 128  # code points per second-stage block

F_SPACE = 0x01
F_WORD = 0x02
F_DECIMAL = 0x04
F_DIGIT = 0x08
F_CASED = 0x10
F_CASE_IGNORABLE = 0x20
F_WIDE = 0x40
F_LOWER_SPECIAL = 0x80

# Line-breaking classes (second flag byte).
B_CJK = 0x01
B_NO_START = 0x02
B_NO_END = 0x04
B_BREAK_AFTER = 0x08

CJK_BLOCKS = ((0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0xF900, 0xFAFF), (0x3000, 0x303F), (0xFF00, 0xFFEF),
              (0x2E80, 0x2FDF))
# Fullwidth and ideographic comma, full stop, enumeration comma, semicolon,
# colon, exclamation and question marks, closing brackets, right quotation
# marks, middle dot, ellipsis, two-dot leader and ASCII closing punctuation.
NO_START = [0xFF0C, 0x3002, 0x3001, 0xFF1B, 0xFF1A, 0xFF01, 0xFF1F, 0xFF09, 0x3015, 0xFF3D, 0xFF5D, 0x3009,
            0x300B, 0x300D, 0x300F, 0x3011, 0x201D, 0x2019, 0x00B7, 0x2026, 0x2025, 0x0025, 0x002C, 0x002E,
            0x003B, 0x003A, 0x0021, 0x003F, 0x0029, 0x005D, 0x007D, 0x003E]
# Opening brackets and quotation marks, and ASCII ( [ { < + $ % and backslash.
NO_END = [0xFF08, 0x3014, 0xFF3B, 0xFF5B, 0x3008, 0x300A, 0x300C, 0x300E, 0x3010, 0x201C, 0x2018, 0x0028,
          0x005B, 0x007B, 0x003C, 0x002B, 0x0024, 0x0025, 0x005C]
# Hyphens (hyphen-minus, hyphen, non-breaking and soft hyphen), / ? ! |.
BREAK_AFTER = [0x002D, 0x2010, 0x2011, 0x00AD, 0x002F, 0x003F, 0x0021, 0x007C]


def ucd_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_range(text):
    if ".." in text:
        a, b = text.split("..")
        return range(int(a, 16), int(b, 16) + 1)
    return range(int(text, 16), int(text, 16) + 1)


def check_version(path):
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    if UNICODE_VERSION not in first:
        sys.exit(f"{path}: expected Unicode {UNICODE_VERSION}, found {first.strip()!r}")


def read_ucd(ucd):
    for name in ("DerivedCoreProperties.txt", "EastAsianWidth.txt", "SpecialCasing.txt"):
        check_version(ucd / name)
    n = 0x110000
    category = ["Cn"] * n
    bidi = [""] * n
    decimal = [None] * n
    digit = [False] * n
    numeric = [False] * n
    lower = list(range(n))
    assigned = [False] * n
    first = None
    for f in ucd_lines(ucd / "UnicodeData.txt"):
        cp = int(f[0], 16)
        if f[1].endswith(", First>"):
            first = cp
            continue
        cps = range(first, cp + 1) if f[1].endswith(", Last>") else (cp,)
        first = None
        for c in cps:
            assigned[c] = True
            category[c] = f[2]
            bidi[c] = f[4]
            if f[6]:
                decimal[c] = int(f[6])
            digit[c] = bool(f[7])
            numeric[c] = bool(f[8])
            if f[13]:
                lower[c] = int(f[13], 16)
    special = {}
    for f in ucd_lines(ucd / "SpecialCasing.txt"):
        if len(f) > 4 and f[4]:
            continue  # conditional mappings (final sigma is handled in code)
        special[int(f[0], 16)] = [int(x, 16) for x in f[1].split()]
    cased = [False] * n
    ignorable = [False] * n
    for f in ucd_lines(ucd / "DerivedCoreProperties.txt"):
        if f[1] == "Cased":
            for c in code_range(f[0]):
                cased[c] = True
        elif f[1] == "Case_Ignorable":
            for c in code_range(f[0]):
                ignorable[c] = True
    # Unlisted code points are N, except the unassigned ones that the file's
    # header gives W (the CJK ideograph blocks and planes 2 and 3).
    wide = [False] * n
    for lo, hi in ((0x3400, 0x4DBF), (0x4E00, 0x9FFF), (0xF900, 0xFAFF),
                   (0x20000, 0x2FFFD), (0x30000, 0x3FFFD)):
        for c in range(lo, hi + 1):
            wide[c] = True
    for f in ucd_lines(ucd / "EastAsianWidth.txt"):
        for c in code_range(f[0]):
            wide[c] = f[1] in ("F", "W")
    return category, bidi, decimal, digit, numeric, lower, special, cased, ignorable, wide


def build_records(ucd):
    (category, bidi, decimal, digit, numeric, lower, special, cased, ignorable,
     wide) = read_ucd(ucd)
    specials = []  # lists of code points, referenced by index
    records = []
    record_index = {}
    per_cp = [0] * 0x110000
    for c in range(0x110000):
        flags = 0
        if bidi[c] in ("WS", "B", "S") or category[c] == "Zs":
            flags |= F_SPACE
        if (category[c] in ("Lu", "Ll", "Lt", "Lm", "Lo") or decimal[c] is not None
                or digit[c] or numeric[c] or c == 0x5F):
            flags |= F_WORD
        if decimal[c] is not None:
            flags |= F_DECIMAL
        if digit[c] or decimal[c] is not None:
            flags |= F_DIGIT
        if cased[c]:
            flags |= F_CASED
        if ignorable[c]:
            flags |= F_CASE_IGNORABLE
        if wide[c]:
            flags |= F_WIDE
        if c in special and len(special[c]) == 1:
            lower[c] = special[c][0]
        if c in special and len(special[c]) > 1:
            flags |= F_LOWER_SPECIAL
            seq = special[c]
            if seq not in specials:
                specials.append(seq)
            mapping = specials.index(seq)
        else:
            mapping = lower[c] - c
        breaks = 0
        if any(lo <= c <= hi for lo, hi in CJK_BLOCKS) or (c > 0xFFFF and wide[c]):
            breaks |= B_CJK
        if c in NO_START:
            breaks |= B_NO_START
        if c in NO_END:
            breaks |= B_NO_END
        if c in BREAK_AFTER:
            breaks |= B_BREAK_AFTER
        key = (flags, breaks, -1 if decimal[c] is None else decimal[c], mapping)
        if key not in record_index:
            record_index[key] = len(records)
            records.append(key)
        per_cp[c] = record_index[key]
    return records, per_cp, specials


def verify_with_interpreter(records, per_cp, specials):
    """Every table against the running interpreter, when it has our version."""
    if unicodedata.unidata_version != UNICODE_VERSION:
        print(f"note: interpreter carries Unicode {unicodedata.unidata_version}; "
              "tables not cross-checked", file=sys.stderr)
        return
    word = re.compile(r"\w")
    space = re.compile(r"\s")
    digit_re = re.compile(r"\d")
    bad = []
    for c in range(0x110000):
        ch = chr(c)
        flags, _, dec, mapping = records[per_cp[c]]
        if ((flags & F_SPACE) != 0) != ch.isspace() or ((flags & F_SPACE) != 0) != bool(space.match(ch)):
            bad.append((c, "space"))
        if ((flags & F_WORD) != 0) != bool(word.match(ch)):
            bad.append((c, "word"))
        if ((flags & F_DECIMAL) != 0) != bool(digit_re.match(ch)) or ((flags & F_DECIMAL) != 0) != ch.isdecimal():
            bad.append((c, "decimal"))
        if ((flags & F_DIGIT) != 0) != ch.isdigit():
            bad.append((c, "digit"))
        if dec >= 0 and unicodedata.decimal(ch) != dec:
            bad.append((c, "decimal value"))
        if 0xD800 <= c <= 0xDFFF:
            continue
        if ((flags & F_WIDE) != 0) != (unicodedata.east_asian_width(ch) in ("F", "W")):
            bad.append((c, "east asian width"))
        if c != 0x3A3:
            low = "".join(map(chr, specials[mapping])) if flags & F_LOWER_SPECIAL else chr(c + mapping)
            if low != ch.lower():
                bad.append((c, "lower"))
    # Final sigma: cased and case-ignorable decide the context.
    for c in range(0x110000):
        if 0xD800 <= c <= 0xDFFF:
            continue
        flags = records[per_cp[c]][0]
        probe = ("A" + chr(c) + "\u03a3").lower()[-1]  # sigma after c: final unless c breaks the word
        expect = "\u03c2" if (flags & (F_CASED | F_CASE_IGNORABLE)) else "\u03c3"
        if probe != expect:
            bad.append((c, "sigma context"))
    if bad:
        sys.exit(f"tables disagree with the interpreter: {bad[:20]} ({len(bad)} in all)")


def two_stage(per_cp):
    blocks = []
    block_index = {}
    stage1 = []
    for start in range(0, 0x110000, BLOCK):
        block = tuple(per_cp[start:start + BLOCK])
        if block not in block_index:
            block_index[block] = len(blocks)
            blocks.append(block)
        stage1.append(block_index[block])
    return stage1, blocks


def wrap(values, per_line=16):
    items = [str(v) for v in values]
    return "\n".join("    " + ", ".join(items[i:i + per_line]) + "," for i in range(0, len(items), per_line))


def ucd_source(records, per_cp, specials):
    stage1, blocks = two_stage(per_cp)
    assert len(records) < 256 and len(blocks) < 65536
    stage2 = [v for block in blocks for v in block]
    out = [
        "// Generated by pdf_backend/markupbox/gen/gen_tables.py from the Unicode",
        f"// Character Database {UNICODE_VERSION}. Do not edit.",
        '#include "ucd.h"',
        "",
        "namespace pagora::markupbox::ucd::data {",
        "",
        f"const Record kRecords[{len(records)}] = {{",
    ]
    out += [f"    {{{flags}, {breaks}, {dec}, {mapping}}}," for flags, breaks, dec, mapping in records]
    out += ["};", ""]
    out.append(f"const uint16_t kStage1[{len(stage1)}] = {{")
    out.append(wrap(stage1))
    out += ["};", ""]
    out.append(f"const uint8_t kStage2[{len(stage2)}] = {{")
    out.append(wrap(stage2))
    out += ["};", ""]
    longest = max(len(s) for s in specials)
    for name, chars in (("kNoStart", NO_START), ("kNoEnd", NO_END), ("kBreakAfter", BREAK_AFTER)):
        out.append(f"const char32_t {name}[{len(chars)}] = {{")
        out.append(wrap([f"0x{c:04X}" for c in sorted(chars)], 8))
        out += ["};", ""]
    out.append(f"const char32_t kLowerSpecial[{len(specials)}][{longest + 1}] = {{")
    for seq in specials:
        out.append("    {" + ", ".join(f"0x{c:04X}" for c in seq) + ", 0},")
    out += ["};", ""]
    out.append("}  // namespace pagora::markupbox::ucd::data")
    out.append("")
    header_consts = (len(records), len(stage1), len(stage2), len(specials), longest + 1)
    return "\n".join(out), header_consts


def cstr32(s):
    return "U\"" + "".join(f"\\U{ord(c):08X}" for c in s) + "\""


def entity_source():
    table = sorted(html.entities.html5.items())
    assert all(n.isascii() and len(n) <= 32 for n, _ in table)
    out = [
        "// Generated by pdf_backend/markupbox/gen/gen_tables.py from the HTML5",
        "// named character references and the numeric-reference repair tables of",
        "// the host interpreter's standard library. Do not edit.",
        '#include "html_data.h"',
        "",
        "namespace pagora::markupbox::html_data {",
        "",
        f"const NamedReference kNamedReferences[{len(table)}] = {{",
    ]
    for name, value in table:
        out.append(f'    {{"{name}", {cstr32(value)}}},')
    out += ["};", ""]
    repl = sorted(html._invalid_charrefs.items())
    out.append(f"const NumericRepair kNumericRepairs[{len(repl)}] = {{")
    for num, value in repl:
        assert len(value) == 1
        out.append(f"    {{0x{num:X}, 0x{ord(value):X}}},")
    out += ["};", ""]
    dropped = sorted(html._invalid_codepoints)
    out.append(f"const uint32_t kDroppedCodePoints[{len(dropped)}] = {{")
    out.append(wrap([f"0x{c:X}" for c in dropped], 12))
    out += ["};", ""]
    # Case-insensitive letter classes of the script/style end-tag search.
    out.append("const char32_t kFoldScript[6][5] = {")
    for letter in "script":
        chars = [c for c in range(0x110000) if re.fullmatch(letter, chr(c), re.I)]
        assert len(chars) <= 4
        out.append("    {" + ", ".join(f"0x{c:X}" for c in chars) + ", 0},")
    out += ["};", ""]
    out.append("const char32_t kFoldStyle[5][5] = {")
    for letter in "style":
        chars = [c for c in range(0x110000) if re.fullmatch(letter, chr(c), re.I)]
        assert len(chars) <= 4
        out.append("    {" + ", ".join(f"0x{c:X}" for c in chars) + ", 0},")
    out += ["};", ""]
    out.append("}  // namespace pagora::markupbox::html_data")
    out.append("")
    counts = (len(table), len(repl), len(dropped))
    return "\n".join(out), counts


def sizes_header(ucd_consts, entity_counts):
    records, stage1, stage2, specials, longest = ucd_consts
    names, repairs, dropped = entity_counts
    return "\n".join([
        "// Generated by pdf_backend/markupbox/gen/gen_tables.py. Do not edit.",
        "#pragma once",
        "",
        "namespace pagora::markupbox::generated {",
        f'inline constexpr const char *kUnicodeVersion = "{UNICODE_VERSION}";',
        f"inline constexpr int kBlockShift = {BLOCK.bit_length() - 1};",
        f"inline constexpr int kRecordCount = {records};",
        f"inline constexpr int kStage1Size = {stage1};",
        f"inline constexpr int kStage2Size = {stage2};",
        f"inline constexpr int kLowerSpecialCount = {specials};",
        f"inline constexpr int kLowerSpecialWidth = {longest};",
        f"inline constexpr int kNoStartCount = {len(NO_START)};",
        f"inline constexpr int kNoEndCount = {len(NO_END)};",
        f"inline constexpr int kBreakAfterCount = {len(BREAK_AFTER)};",
        f"inline constexpr int kNamedReferenceCount = {names};",
        f"inline constexpr int kNumericRepairCount = {repairs};",
        f"inline constexpr int kDroppedCodePointCount = {dropped};",
        "}  // namespace pagora::markupbox::generated",
        "",
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ucd", default="/usr/share/unicode", type=pathlib.Path)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    records, per_cp, specials = build_records(args.ucd)
    verify_with_interpreter(records, per_cp, specials)
    ucd_text, ucd_consts = ucd_source(records, per_cp, specials)
    ent_text, ent_counts = entity_source()
    files = {
        OUT_DIR / "ucd_data.cpp": ucd_text,
        OUT_DIR / "html_data.cpp": ent_text,
        OUT_DIR / "generated_sizes.h": sizes_header(ucd_consts, ent_counts),
    }
    if args.check:
        stale = [p.name for p, text in files.items()
                 if not p.exists() or p.read_text(encoding="utf-8") != text]
        if stale:
            sys.exit("out of date: " + ", ".join(stale))
        return
    for path, text in files.items():
        path.write_text(text, encoding="utf-8")
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
