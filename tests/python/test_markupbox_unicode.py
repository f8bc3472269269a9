"""The engine's Unicode properties against the interpreter's, on every code point.

The engine's tables are generated from the Unicode Character Database
15.0.0, the version this interpreter carries (unicodedata.unidata_version);
on another interpreter version only the code points whose properties agree
between the two versions could be compared, so the exhaustive tests are
skipped there.
"""

import pathlib
import random
import subprocess
import sys
import unicodedata

import pytest

from pdf_backend import markupbox as m
import test_markupbox_reference as ref

SAME_VERSION = unicodedata.unidata_version == "15.0.0"
needs_same_version = pytest.mark.skipif(not SAME_VERSION, reason="the interpreter carries another Unicode version")

ALL = range(0x110000)


def chunks(size=0x8000):
    for start in range(0, 0x110000, size):
        yield range(start, min(start + size, 0x110000))


@needs_same_version
def test_is_cjk_on_every_code_point():
    wrong = [c for c in ALL if m.is_cjk(chr(c)) != ref.is_cjk(chr(c))]
    assert wrong == []


@needs_same_version
def test_word_space_strip_and_lower_classes_in_declarations():
    # Each code point c stands inside a name ("\w"), before the colon ("\s"),
    # and around a value (stripping); keys are lower-cased.
    for block in chunks():
        text = "".join(f"a{chr(c)}b{chr(c)}:{chr(c)}v{chr(c)};" for c in block)
        assert m.parse_declarations(text) == ref.parse_declarations(text), f"block at U+{block.start:04X}"


@needs_same_version
def test_full_lower_casing_with_final_sigma():
    # A capital sigma after each code point: final or not depends on whether
    # the code point is cased or case-ignorable.
    for block in chunks():
        text = ",".join(f"A{chr(c)}\u03a3" for c in block if chr(c) not in ",'\"")
        assert m.parse_families(text) == ref.parse_families(text), f"block at U+{block.start:04X}"


@needs_same_version
def test_decimal_digits_in_lengths_and_colours():
    # Every character that is a decimal digit, digit, numeric or blank to the
    # interpreter, and a sample of the rest.
    rng = random.Random(8)
    chosen = [c for c in ALL if chr(c).isnumeric() or chr(c).isspace()]
    chosen += rng.sample(range(0x110000), 20000)
    for c in chosen:
        ch = chr(c)
        for value in (f"1{ch}pt", f"{ch}5em"):
            try:
                expected = ref.parse_length(value, 10.0)
            except ValueError as e:
                expected = str(e)
            try:
                got = m.parse_length(value, 10.0)
            except ValueError as e:
                got = str(e)
            assert got == expected, f"U+{c:04X}"
        colour = f"rgb({ch}1, 2{ch}, 3)"
        assert m.parse_color(colour) == ref.parse_color(colour), f"U+{c:04X}"
        assert m.parse_color(f"#{ch}{ch}{ch}") == ref.parse_color(f"#{ch}{ch}{ch}"), f"U+{c:04X}"


@needs_same_version
def test_digit_rule_of_hyphenated_numbers():
    # "1-x" splits after the hyphen unless x is a digit (Numeric_Type Decimal
    # or Digit); checked for every such character and a sample of others.
    rng = random.Random(3)
    chosen = [c for c in ALL if chr(c).isdigit() or chr(c).isnumeric()] + rng.sample(range(0x110000), 3000)
    chars = [chr(c) for c in chosen if not ref.is_space(chr(c)) and not ref.is_cjk(chr(c))]
    face = m.Face("f")
    text = " ".join(f"1-{ch}" for ch in chars)
    got = [t.text for t in m._tokens(m._Block({}, [m._Text(text, {})]), lambda s, c: face, lambda f, t, z: 1.0)]
    rface = ref.Face("f")
    expected = [t.text for t in ref.tokens(ref.Block({}, [ref.Text(text, {})]), lambda s, c: rface,
                                           lambda f, t, z: 1.0)]
    assert got == expected


def test_generated_tables_are_current():
    ucd = pathlib.Path("/usr/share/unicode/UnicodeData.txt")
    if not ucd.exists() or "15.0.0" not in pathlib.Path("/usr/share/unicode/EastAsianWidth.txt").read_text()[:200]:
        pytest.skip("the Unicode 15.0.0 data files are not installed")
    generator = pathlib.Path(__file__).resolve().parents[2] / "pdf_backend/markupbox/gen/gen_tables.py"
    result = subprocess.run([sys.executable, str(generator), "--check"], capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
