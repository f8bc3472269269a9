"""STANDARD_14 as Python sees it, cross-checked with PyMuPDF's widths of the
base-14 fonts."""
import pymupdf
import pytest

from pdf_backend import types
from pdf_backend.base14_advances import STANDARD_14

PYMUPDF_NAMES = {
    "Helvetica": "helv", "Helvetica-Bold": "hebo", "Helvetica-Oblique": "heit", "Helvetica-BoldOblique": "hebi",
    "Courier": "cour", "Courier-Bold": "cobo", "Courier-Oblique": "coit", "Courier-BoldOblique": "cobi",
    "Times-Roman": "tiro", "Times-Bold": "tibo", "Times-Italic": "tiit", "Times-BoldItalic": "tibi",
}


def test_shape():
    assert list(STANDARD_14) == list(PYMUPDF_NAMES)
    for name, (ascent, descent, advances) in STANDARD_14.items():
        assert isinstance(ascent, int) and ascent > 0 and isinstance(descent, int) and descent < 0
        assert list(advances) == list(range(32, 256))
        # DEL and the codes cp1252 leaves undefined are drawn as bullets.
        assert [advances[c] for c in (127, 129, 141, 143, 144, 157)] == [advances[149]] * 6


@pytest.mark.parametrize("name", list(PYMUPDF_NAMES))
def test_widths_match_pymupdf(name):
    advances = STANDARD_14[name][2]
    for code, width in advances.items():
        try:
            char = bytes([code]).decode("cp1252")
        except UnicodeDecodeError:
            continue  # no character to measure; the file test below covers it
        # PyMuPDF measures these fonts through Latin-1 only (codes 128..159
        # are other characters there), and DEL has no glyph of its own.
        if ord(char) > 255 or code == 127:
            continue
        measured = pymupdf.get_text_length(char, fontname=PYMUPDF_NAMES[name], fontsize=1000)
        assert measured == pytest.approx(width, abs=0.5), (name, code)


def test_modes_match_shared_constants():
    # The walker compares modes with these numbers.
    assert (types.REDACT_LINE_ART_NONE, types.REDACT_LINE_ART_REMOVE_IF_COVERED,
            types.REDACT_LINE_ART_REMOVE_IF_TOUCHED) == (0, 1, 2)
    assert (types.REDACT_IMAGE_NONE, types.REDACT_IMAGE_REMOVE, types.REDACT_IMAGE_PIXELS) == (0, 1, 2)


def test_widths_match_pymupdf_layout():
    # Every code laid out by PyMuPDF in a WinAnsi font without /Widths: the
    # glyph after it starts where the table says (DEL and the undefined codes
    # included, which PyMuPDF draws as bullets).
    import os
    import sys
    sys.path.insert(0, os.path.dirname(__file__))
    from fixtures_scrub import pdfgen

    codes = list(range(32, 256))
    pages, objects = [], {}
    for index, name in enumerate(PYMUPDF_NAMES):
        objects["f%d" % index] = "<< /Type /Font /Subtype /Type1 /BaseFont /%s /Encoding /WinAnsiEncoding >>" % name
        lines = b"".join(b"1 0 0 1 10 %d Tm <%02x7c> Tj " % (5 + 10 * row, code) for row, code in enumerate(codes))
        pages.append({"content": b"BT /F1 10 Tf " + lines + b"ET", "resources": "<< /Font << /F1 {f%d} >> >>" % index})
    doc = pymupdf.open(stream=pdfgen.build(pages, objects, mediabox=(0, 0, 100, 10 * len(codes) + 10)))
    for page, name in zip(doc, PYMUPDF_NAMES):
        advances = STANDARD_14[name][2]
        bars = {}
        for block in page.get_text("rawdict", flags=pymupdf.TEXT_PRESERVE_WHITESPACE)["blocks"]:
            for line in block.get("lines", []):
                for span in line["spans"]:
                    for c in span["chars"]:
                        if c["c"] == "|":
                            row = round((page.rect.height - c["origin"][1] - 5) / 10)
                            bars[codes[row]] = c["origin"][0] - 10
        assert sorted(bars) == codes, name
        for code in codes:
            assert bars[code] == pytest.approx(advances[code] / 100, abs=0.005), (name, code)
