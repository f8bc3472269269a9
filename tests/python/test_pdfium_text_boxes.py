"""Character boxes under slanted, mirrored and turned text matrices, side by
side with PyMuPDF: a font whose ascender-to-descender band is under one em
is measured differently from one whose band is an em or more."""

import io
import math

import pymupdf
import pytest
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen

import pdf_backend
import textcompare
from test_pdfium_text_extra import extra
from test_pdfium_text_fonts import build_pdf

pymupdf.TOOLS.mupdf_display_errors(False)


def _program(ascent: float, descent: float) -> bytes:
    """A TrueType program with 'A' and 'B' whose hhea and OS/2 give the band."""
    fb = FontBuilder(1000, isTTF=True)
    names = [".notdef", "space", "A", "B"]
    advances = {".notdef": 500, "space": 250, "A": 600, "B": 700}
    fb.setupGlyphOrder(names)
    fb.setupCharacterMap({0x20: "space", 0x41: "A", 0x42: "B"})
    glyphs = {}
    for name in names:
        pen = TTGlyphPen(None)
        pen.moveTo((50, 0))
        pen.lineTo((50, 500))
        pen.lineTo((advances[name] - 50, 500))
        pen.lineTo((advances[name] - 50, 0))
        pen.closePath()
        glyphs[name] = pen.glyph()
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (advances[n], 50) for n in names})
    asc, desc = round(ascent * 1000), round(descent * 1000)
    fb.setupHorizontalHeader(ascent=asc, descent=desc)
    fb.setupNameTable({"familyName": "Band", "styleName": "Regular"})
    fb.setupOS2(sTypoAscender=asc, sTypoDescender=desc, usWinAscent=asc, usWinDescent=-desc)
    fb.setupPost()
    out = io.BytesIO()
    fb.save(out)
    return out.getvalue()


def _embedded(ascent: float, descent: float):
    program = _program(ascent, descent)
    asc, desc = round(ascent * 1000), round(descent * 1000)
    font = (b"<< /Type /Font /Subtype /TrueType /BaseFont /Band /FirstChar 65 /LastChar 66 "
            b"/Widths [600 700] /Encoding /WinAnsiEncoding /FontDescriptor 4 0 R >>")
    extra = [
        b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program))
        + program + b"\nendstream",
        b"<< /Type /FontDescriptor /FontName /Band /Flags 32 /FontBBox [0 %d 1000 %d] "
        b"/ItalicAngle 0 /Ascent %d /Descent %d /CapHeight 500 /StemV 80 /FontFile2 3 0 R >>"
        % (desc, asc, asc, desc),
    ]
    return {"F1": font}, extra


FONTS = {
    # Band 0.8 em: stretched to one em across the line.
    "embedded, band under one em": _embedded(0.6, -0.2),
    # Band 1.2 em: the drawn quad as it is.
    "embedded, band over one em": _embedded(0.9, -0.3),
    "standard 14": ({"F1": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}, []),
}


def _matrices() -> list:
    """Glyph matrices: upright, sheared either way, flipped and mirrored,
    each turned by several angles, and a few uneven ones."""
    out = []
    for turn in (0, 30, 90, 135, 180, 270):
        cos, sin = math.cos(math.radians(turn)), math.sin(math.radians(turn))
        for shear in (0.0, 0.5, -0.5):
            for flip in (1, -1):
                for mirror in (1, -1):
                    a, b, c, d = mirror, 0.0, shear, flip
                    out.append(tuple(round(v, 4) for v in
                                     (a * cos - b * sin, a * sin + b * cos,
                                      c * cos - d * sin, c * sin + d * cos)))
    # Skewed along the line, and scaled unevenly with a shear.
    out += [(1, 0.5, 0, 1), (1, -0.3, 0.2, 1), (2, 0, 0.4, 0.5), (0.5, 0, -0.4, 2),
            (41, 0, 14.924, -41)]
    return out


def _content(matrices: list) -> bytes:
    """Each matrix draws "AB" at its own place on a grid (size 20 against
    a unit matrix, scaled down for the large one)."""
    out = b""
    for i, m in enumerate(matrices):
        x, y = 60 + (i % 8) * 70, 60 + (i // 8) * 60
        scale = 1 / 41 if abs(m[0]) > 10 else 1
        out += b"BT /F1 %.4f Tf %.4f %.4f %.4f %.4f %d %d Tm (AB) Tj ET\n" % (
            20 * scale, *m, x, y)
    return out


def _glyphs(d: dict) -> list:
    return [(c["c"], c["origin"], c["bbox"]) for b in d["blocks"] if b.get("type", 0) == 0
            for l in b["lines"] for s in l["spans"] for c in s["chars"] if not c["c"].isspace()]


@pytest.mark.parametrize("font", FONTS, ids=list(FONTS))
def test_char_boxes_under_every_matrix_match_mupdf(font):
    fonts, extra = FONTS[font]
    matrices = _matrices()
    data = build_pdf(fonts, _content(matrices), extra)
    ours = _glyphs(pdf_backend.open_document(data, backend="pdfium")[0].get_text("rawdict"))
    theirs = _glyphs(pymupdf.open(stream=data, filetype="pdf")[0].get_text(
        "rawdict", flags=textcompare.MUPDF_FLAGS))
    assert len(ours) == len(theirs) == 2 * len(matrices)
    wrong = []
    for c, origin, box in ours:
        twin = [t for t in theirs if t[0] == c and max(abs(origin[0] - t[1][0]),
                                                        abs(origin[1] - t[1][1])) <= 0.01]
        assert twin, (c, origin)
        tbox = twin[0][2]
        if max(abs(box[0] - tbox[0]), abs(box[2] - tbox[2])) > textcompare.BOX_X_TOL or \
                max(abs(box[1] - tbox[1]), abs(box[3] - tbox[3])) > 0.05:
            wrong.append((c, origin, box, tbox))
    assert not wrong


def test_sheared_text_of_a_short_band_font_on_a_real_file():
    # Italic set by a sheared matrix (41 0 14.924 -41) in a font whose band
    # is 0.915 em: boxes lean forward by the ascender's slant.
    path = extra("issue20232.pdf")
    ours = pdf_backend.open_document(path, backend="pdfium")[0]
    theirs = pymupdf.open(path)[0]
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0


def test_trace_boxes_follow_the_text_records_under_a_shear():
    # Callers match trace runs and rawdict spans by position: the slanted
    # boxes must be the same in both.
    path = extra("issue20232.pdf")
    page = pdf_backend.open_document(path, backend="pdfium")[0]
    boxes = {(c["c"], tuple(round(v, 3) for v in c["origin"])): c["bbox"]
             for c in (x for b in page.get_text("rawdict")["blocks"] for l in b["lines"]
                       for s in l["spans"] for x in s["chars"])}
    traced = [(chr(ch[0]), tuple(round(v, 3) for v in ch[2]), ch[3])
              for run in page.get_texttrace() for ch in run["chars"]]
    sheared = 0
    for c, origin, box in traced:
        if (c, origin) not in boxes:
            continue
        assert box == pytest.approx(boxes[(c, origin)], abs=1e-3)
        sheared += box[2] - box[0] > 0 and not c.isspace()
    assert sheared > 100
