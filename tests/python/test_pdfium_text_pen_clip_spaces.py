"""Text of documents that read differently from PyMuPDF until mended: the pen
after a kerned TJ, clips inside forms, letters taken for fake-bold copies,
lines of spaces. Side by side with PyMuPDF on the hand-written cases in
../shared/fidelity-cases and on small fixtures."""

import pathlib

import pymupdf
import pytest

import pdf_backend
import textcompare
from test_pdfium_text_fonts import build_pdf

pymupdf.TOOLS.mupdf_display_errors(False)

CASES = pathlib.Path(__file__).resolve().parents[3] / "shared" / "fidelity-cases"
HELV = {"F1": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}


def case(name: str) -> bytes:
    path = CASES / name
    if not path.exists():
        pytest.skip(f"{name} is not in the fidelity cases")
    return path.read_bytes()


def pages(data: bytes):
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    return ours, theirs


def lines(d: dict) -> list:
    """Each line's text, spaces kept."""
    return ["".join(s["text"] for s in l["spans"]) for b in d["blocks"] for l in b["lines"]]


def chars(d: dict) -> list:
    """The drawn characters of a rawdict, spaces left out."""
    return [c for b in d["blocks"] for l in b["lines"] for s in l["spans"] for c in s["chars"]
            if not c["c"].isspace()]


def assert_reads_as_mupdf(data: bytes):
    ours, theirs = pages(data)
    assert ours.get_text() == theirs.get_text(flags=textcompare.MUPDF_FLAGS)
    assert [w[4] for w in ours.get_text("words")] == [
        w[4] for w in theirs.get_text("words", flags=textcompare.MUPDF_FLAGS)]
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0
    assert fig.lines_ok == fig.lines


def form_pdf(bbox: bytes, form: bytes, page: bytes) -> bytes:
    """A page drawing form /X1 (Helvetica as /F1 inside) under `page`."""
    xobject = (b"<< /Type /XObject /Subtype /Form /BBox %s /Resources << /Font << /F1 "
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Length %d >>\n"
               b"stream\n%s\nendstream" % (bbox, len(form), form))
    data = build_pdf(HELV, page, [xobject])
    return data.replace(b"/Resources << /Font <<",
                        b"/Resources << /XObject << /X1 3 0 R >> /Font <<")


def nested_form_pdf(form: bytes) -> bytes:
    """Form /X1 (box 400 x 100) drawn at half size by form /X2, which the
    page draws clipped and moved."""
    inner = (b"<< /Type /XObject /Subtype /Form /BBox [0 0 400 100] /Resources << /Font << /F1 "
             b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Length %d >>\n"
             b"stream\n%s\nendstream" % (len(form), form))
    outer_content = b"q 2 0 0 2 0 0 cm /X1 Do Q"
    outer = (b"<< /Type /XObject /Subtype /Form /BBox [0 0 800 800] /Resources << /XObject "
             b"<< /X1 3 0 R >> >> /Length %d >>\nstream\n%s\nendstream"
             % (len(outer_content), outer_content))
    data = build_pdf(HELV, b"q 0 0 300 300 re W n q 0.4 0 0 0.4 30 30 cm /X2 Do Q Q", [inner, outer])
    return data.replace(b"/Resources << /Font <<",
                        b"/Resources << /XObject << /X2 4 0 R >> /Font <<")


FORM_TEXT = (b"BT /F1 12 Tf 20 250 Td (Outside the box) Tj ET "
             b"BT /F1 12 Tf 20 60 Td (Inside the box) Tj ET "
             b"q 0 0 100 50 re W n BT /F1 12 Tf 150 20 Td (Outside the clip) Tj ET "
             b"BT /F1 12 Tf 20 20 Td (Inside the clip) Tj ET Q")


@pytest.mark.parametrize("data", [
    pytest.param(lambda: case("02_form_bbox_clip.pdf"), id="case-02"),
    # The form's /BBox and a clip set inside it, the form drawn scaled.
    pytest.param(lambda: form_pdf(b"[0 0 400 100]", FORM_TEXT, b"q 0.8 0 0 0.8 30 30 cm /X1 Do Q"),
                 id="scaled"),
    # Turned a quarter and moved: the clip goes round with the form.
    pytest.param(lambda: form_pdf(b"[0 0 400 100]", FORM_TEXT, b"q 0 1 -1 0 400 100 cm /X1 Do Q"),
                 id="turned"),
    # A clip set on the page before the form is drawn, then scaled.
    pytest.param(lambda: form_pdf(b"[0 0 400 400]", FORM_TEXT,
                                  b"q 0 0 400 100 re W n q 0.8 0 0 0.8 30 30 cm /X1 Do Q Q"),
                 id="page-clip"),
    # Drawn by another form, each scaled, the outer one clipped.
    pytest.param(lambda: nested_form_pdf(FORM_TEXT), id="nested"),
])
def test_form_text_outside_its_box_or_clip_is_left_out(data):
    data = data()
    ours, theirs = pages(data)
    assert "Outside" not in theirs.get_text(flags=textcompare.MUPDF_FLAGS)
    assert_reads_as_mupdf(data)


# Helvetica with /Widths of 556.9: the engine cuts them to 556, MuPDF rounds
# them to 557.
FRACTIONAL = {
    "F1": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 97 /LastChar 98 "
          b"/Widths [556.9 556.9] >>",
    "F2": b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",
}
A20 = b"(aaaaaaaaaaaaaaaaaaaa)"


@pytest.mark.parametrize("data", [
    pytest.param(lambda: case("01_fractional_widths_next_TJ.pdf"), id="case-01"),
    # The next array starts with a kern, in another font.
    pytest.param(lambda: build_pdf(FRACTIONAL, b"BT /F1 10 Tf 20 200 Td [%s] TJ /F2 10 Tf "
                                               b"[-500 (b)] TJ ET" % A20), id="font-change"),
    # Two kerned arrays in a row carry the difference on.
    pytest.param(lambda: build_pdf(FRACTIONAL, b"BT /F1 10 Tf 20 200 Td %s Tj [-300 (b)] TJ "
                                               b"[-300 (bb)] TJ ET" % A20), id="kern-kern"),
    # Set by Td where the engine's pen plus a kern would stand: no carry.
    pytest.param(lambda: build_pdf(FRACTIONAL, b"BT /F1 10 Tf 20 200 Td %s Tj 116.2 0 Td "
                                               b"(b) Tj ET" % A20), id="td"),
    # Set by a new line: no carry.
    pytest.param(lambda: build_pdf(FRACTIONAL, b"BT /F1 10 Tf 14 TL 20 200 Td %s Tj (bab) ' ET" % A20),
                 id="quote"),
])
def test_fractional_widths_carry_along_the_pen(data):
    data = data()
    ours, theirs = pages(data)
    o = [(c["c"], tuple(c["origin"])) for c in chars(ours.get_text("rawdict"))]
    t = [(c["c"], tuple(c["origin"])) for c in chars(theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS))]
    assert [c for c, _ in o] == [c for c, _ in t]
    for (c, a), (_, b) in zip(o, t):
        assert a == pytest.approx(b, abs=textcompare.ORIGIN_TOL), c
    assert_reads_as_mupdf(data)


def blank_cells(count: int) -> bytes:
    """Rows of a form whose blank cells are each a lone space in a TJ array,
    clipped to the cell, in marked content."""
    out = b"BT /F1 10 Tf 20 700 Td (Name) Tj ET "
    for k in range(count):
        out += (b"/P <</MCID %d>> BDC q 100 %d 80 20 re W n BT /F1 9 Tf 102 %d Td [( )] TJ ET Q EMC "
                % (k, 690 - 30 * k, 695 - 30 * k))
    return out + b"BT /F1 10 Tf 20 500 Td (End) Tj ET"


@pytest.mark.parametrize("data", [
    pytest.param(lambda: case("05_whitespace_only_lines.pdf"), id="case-05"),
    pytest.param(lambda: build_pdf(HELV, b"BT /F1 12 Tf 20 700 Td (first) Tj 0 -14 Td "
                                         b"[( ) ( ) ( )] TJ 0 -14 Td (last) Tj ET"), id="array"),
    # Spaces ending a line after a word.
    pytest.param(lambda: build_pdf(HELV, b"BT /F1 12 Tf 20 700 Td (word   ) Tj 0 -14 Td "
                                         b"(next  ) Tj ET"), id="after-word"),
    # A form drawn scaled: its spaces too.
    pytest.param(lambda: form_pdf(b"[0 0 400 400]", b"BT /F1 12 Tf 20 60 Td (one) Tj 0 -14 Td "
                                                    b"(    ) Tj 0 -14 Td (two) Tj ET",
                                  b"q 0.8 0 0 0.8 30 30 cm /X1 Do Q"), id="form"),
    pytest.param(lambda: build_pdf(HELV, blank_cells(3)), id="blank-cells"),
])
def test_lines_of_spaces_keep_every_space(data):
    data = data()
    ours, theirs = pages(data)
    assert lines(ours.get_text("dict")) == lines(
        theirs.get_text("dict", flags=textcompare.MUPDF_FLAGS))
    assert_reads_as_mupdf(data)


def two_objects(first: bytes, second: bytes, dx: float, size2: int = 10) -> bytes:
    return build_pdf(HELV, b"BT /F1 10 Tf 20 700 Td (%s) Tj ET BT /F1 %d Tf %.2f 700 Td (%s) Tj ET"
                     % (first, size2, 20 + dx, second))


@pytest.mark.parametrize("data", [
    pytest.param(lambda: case("04_duplicate_glyph_removal.pdf"), id="case-04"),
    # MuPDF takes a glyph for a copy only of the glyph drawn right before
    # it: a space or a letter between keeps it.
    pytest.param(lambda: two_objects(b"e ", b"et", 0.25), id="space-between"),
    pytest.param(lambda: two_objects(b"e x", b"et", 0.25), id="letter-between"),
    pytest.param(lambda: two_objects(b"Test", b"Test", 0.25), id="word-again"),
    # Right after it, within a tenth of the later glyph's size: a copy.
    pytest.param(lambda: two_objects(b"e", b"et", 0.25), id="copy"),
    pytest.param(lambda: two_objects(b"e", b"et", 1.05, 11), id="copy-larger"),
    pytest.param(lambda: two_objects(b"e", b"et", 1.05), id="no-copy"),
])
def test_fake_bold_copies_are_told_as_mupdf_tells_them(data):
    assert_reads_as_mupdf(data())


def overhanging_f() -> bytes:
    """An embedded TrueType italic whose "f" inks from -100 to 450 units on
    an advance of 300."""
    import io

    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen

    advances = {".notdef": 500, "space": 250, "f": 300, "o": 500, "t": 300}
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(list(advances))
    fb.setupCharacterMap({0x20: "space", 0x66: "f", 0x6F: "o", 0x74: "t"})
    glyphs = {}
    for name, width in advances.items():
        pen = TTGlyphPen(None)
        if name != "space":
            left, right, low = (-100, 450, -200) if name == "f" else (50, width - 50, 0)
            pen.moveTo((left, low))
            pen.lineTo((left + 50, 700))
            pen.lineTo((right, 700))
            pen.lineTo((right - 50, low))
            pen.closePath()
        glyphs[name] = pen.glyph()
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics({n: (w, 0) for n, w in advances.items()})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Overhang", "styleName": "Italic"})
    fb.setupOS2()
    fb.setupPost()
    program = io.BytesIO()
    fb.save(program)
    program = program.getvalue()
    widths = b" ".join(b"%d" % {0x20: 250, 0x66: 300, 0x6F: 500, 0x74: 300}.get(c, 0)
                       for c in range(32, 117))
    font = (b"<< /Type /Font /Subtype /TrueType /BaseFont /Overhang /FirstChar 32 /LastChar 116 "
            b"/Widths [%s] /FontDescriptor 4 0 R /Encoding /WinAnsiEncoding >>" % widths)
    descriptor = (b"<< /Type /FontDescriptor /FontName /Overhang /Flags 96 /FontBBox "
                  b"[-100 -200 450 800] /ItalicAngle -12 /Ascent 800 /Descent -200 /CapHeight 700 "
                  b"/StemV 80 /FontFile2 3 0 R >>")
    stream = b"<< /Length %d /Length1 %d >>\nstream\n%s\nendstream" % (
        len(program), len(program), program)
    return build_pdf({"F2": font}, b"BT /F2 10 Tf 20 700 Td [(of) -200 (tot)] TJ "
                                   b"0 -14 Td (of) Tj ET BT /F2 10 Tf 29.6 686 Td (tot) Tj ET",
                     [stream, descriptor])


@pytest.mark.parametrize("data", [
    pytest.param(overhanging_f, id="embedded"),
    pytest.param(lambda: build_pdf(
        {"F2": b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Italic >>"},
        b"BT /F2 10 Tf 20 700 Td [(of) -170 (the)] TJ 0 -14 Td (of) Tj ET "
        b"BT /F2 10 Tf 29.6 686 Td (the) Tj ET"), id="standard"),
])
def test_word_gap_after_ink_past_the_advance_makes_a_space(data):
    # The gap is measured from the advance, not from the ink of the "f".
    data = data()
    ours, theirs = pages(data)
    assert [w[4] for w in ours.get_text("words")] == ["of", "tot" if b"tot" in data else "the"] * 2
    assert_reads_as_mupdf(data)
