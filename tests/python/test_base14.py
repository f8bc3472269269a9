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
    keys = [c for c in range(32, 256) if c not in (129, 141, 143, 144, 157)]
    for name, (ascent, descent, advances) in STANDARD_14.items():
        assert isinstance(ascent, int) and ascent > 0 and isinstance(descent, int) and descent < 0
        assert list(advances) == keys
        assert advances[127] == 0


@pytest.mark.parametrize("name", list(PYMUPDF_NAMES))
def test_widths_match_pymupdf(name):
    advances = STANDARD_14[name][2]
    for code, width in advances.items():
        char = bytes([code]).decode("cp1252")
        # PyMuPDF measures these fonts through Latin-1 only (codes 128..159
        # are other characters there), and DEL has no glyph.
        if ord(char) > 255 or code == 127:
            continue
        measured = pymupdf.get_text_length(char, fontname=PYMUPDF_NAMES[name], fontsize=1000)
        assert measured == pytest.approx(width, abs=0.5), (name, code)


def test_modes_match_shared_constants():
    # The walker compares modes with these numbers.
    assert (types.REDACT_LINE_ART_NONE, types.REDACT_LINE_ART_REMOVE_IF_COVERED,
            types.REDACT_LINE_ART_REMOVE_IF_TOUCHED) == (0, 1, 2)
    assert (types.REDACT_IMAGE_NONE, types.REDACT_IMAGE_REMOVE, types.REDACT_IMAGE_PIXELS) == (0, 1, 2)
