"""Text of documents that read differently from PyMuPDF until mended: the pen
after a kerned TJ, clips inside forms, letters taken for fake-bold copies,
lines of spaces, spaces ending lines. Side by side with PyMuPDF on the
hand-written cases in ../shared/fidelity-cases, on corpus files and on small
fixtures."""

import pathlib

import pymupdf
import pytest

import pdf_backend
import textcompare
from conftest import CORPUS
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


# ---- spaces at the end of a line ------------------------------------------------------

def assert_every_shape_as_mupdf(data: bytes):
    """Characters (spaces too: origin and box), lines, words, blocks, plain
    text and the glyph trace as PyMuPDF reads them."""
    ours, theirs = pages(data)
    flags = textcompare.MUPDF_FLAGS

    def raw(page, **kw):
        return [c for b in page.get_text("rawdict", **kw)["blocks"] for l in b["lines"]
                for s in l["spans"] for c in s["chars"]]
    mine, want = raw(ours), raw(theirs, flags=flags)
    assert [c["c"] for c in mine] == [c["c"] for c in want]
    for a, b in zip(mine, want):
        assert tuple(a["origin"]) == pytest.approx(
            tuple(b["origin"]), abs=textcompare.ORIGIN_TOL), a["c"]
        assert (a["bbox"][0], a["bbox"][2]) == pytest.approx(
            (b["bbox"][0], b["bbox"][2]), abs=textcompare.BOX_X_TOL), a["c"]
        assert (a["bbox"][1], a["bbox"][3]) == pytest.approx(
            (b["bbox"][1], b["bbox"][3]), abs=textcompare.BOX_Y_TOL), a["c"]

    def line_boxes(page, **kw):
        return [tuple(l["bbox"]) for b in page.get_text("dict", **kw)["blocks"] for l in b["lines"]]
    assert lines(ours.get_text("dict")) == lines(theirs.get_text("dict", flags=flags))
    for a, b in zip(line_boxes(ours), line_boxes(theirs, flags=flags)):
        assert a == pytest.approx(b, abs=textcompare.BOX_Y_TOL)

    words, their_words = ours.get_text("words"), theirs.get_text("words", flags=flags)
    assert [w[4] for w in words] == [w[4] for w in their_words]
    for a, b in zip(words, their_words):
        assert a[:4] == pytest.approx(b[:4], abs=textcompare.WORD_TOL)

    blocks, their_blocks = ours.get_text("blocks"), theirs.get_text("blocks", flags=flags)
    assert [b[4] for b in blocks] == [b[4].removesuffix("\n") for b in their_blocks]
    for a, b in zip(blocks, their_blocks):
        assert a[:4] == pytest.approx(b[:4], abs=textcompare.BOX_Y_TOL)

    assert ours.get_text() == theirs.get_text(flags=flags)

    def traced(page):
        return [(chr(c[0]), c[2]) for run in page.get_texttrace() for c in run["chars"]]
    mine, want = traced(ours), traced(theirs)
    assert [c for c, _ in mine] == [c for c, _ in want]
    for (c, a), (_, b) in zip(mine, want):
        assert a == pytest.approx(b, abs=textcompare.ORIGIN_TOL), c


# Helvetica 10 "DATA DE NASCIMENTO" from x 20 ends at 132.79, with -0.024 Tc
# at 132.358.
WORD = b"BT /F1 10 Tf 20 700 Td -0.024 Tc [(DATA DE NASCIMENTO)] TJ ET "
PEN = 132.358
PLAIN_WORD = b"BT /F1 10 Tf 20 700 Td [(DATA DE NASCIMENTO)] TJ ET "
PLAIN_PEN = 132.79


def shown_at(x: float, text: bytes = b"[( )] TJ", tc: bytes = b"") -> bytes:
    return b"BT /F1 10 Tf %s %.3f 700 Td %s ET " % (tc, x, text)


def far_text(x: float) -> bytes:
    return shown_at(x, b"(next) Tj")


@pytest.mark.parametrize("content", [
    # A space object at the pen after the word, then text past a gap that
    # ends the line: one space, the object's own.
    pytest.param(WORD + shown_at(PEN) + far_text(PEN + 15), id="space-object"),
    pytest.param(WORD + shown_at(PEN), id="space-object-last"),
    pytest.param(WORD + shown_at(PEN, tc=b"-0.024 Tc") + far_text(PEN + 15), id="space-object-tc"),
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN) + far_text(PLAIN_PEN + 15), id="no-tc"),
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN - 0.02) + far_text(PLAIN_PEN + 15),
                 id="space-before-pen"),
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN + 0.3) + far_text(PLAIN_PEN + 15),
                 id="space-after-pen"),
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN + 5) + far_text(PLAIN_PEN + 20),
                 id="space-past-a-gap"),
    # So far on that the space makes a line of its own.
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN + 9) + far_text(PLAIN_PEN + 25),
                 id="space-own-line"),
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN) + shown_at(PLAIN_PEN + 2.78)
                 + far_text(PLAIN_PEN + 15), id="two-space-objects"),
    # Text going on along the line after the space object.
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN) + far_text(PLAIN_PEN + 2.78), id="text-after"),
    pytest.param(PLAIN_WORD + shown_at(PLAIN_PEN) + far_text(PLAIN_PEN + 6), id="text-after-gap"),
    # No space shown: the gap alone ends the line, with no space.
    pytest.param(PLAIN_WORD + far_text(PLAIN_PEN + 15), id="gap-alone"),
    # A list bullet, the space after it in another font, the item's text
    # past a gap.
    pytest.param(b"BT /F2 9.96 Tf 70.8 700 Td (\\267) Tj ET BT /F1 9.96 Tf 75.363 700 Td ( ) Tj ET "
                 b"BT /F3 9.96 Tf 88.8 700 Td (The size) Tj ET", id="bullet"),
    # A TJ number wide enough for a space before a shown space: the
    # engine's own space stands in for the glyph.
    pytest.param(b"BT /F1 10 Tf 20 700 Td [(DATA DE NASCIMENTO) -1200 ( next)] TJ ET",
                 id="kern-space-new-line"),
    pytest.param(b"BT /F1 10 Tf 20 700 Td [(DATA DE NASCIMENTO) -400 ( next)] TJ ET",
                 id="kern-space"),
    pytest.param(b"BT /F1 10 Tf 20 Tw 20 700 Td [(abc) -400 ( def)] TJ ET",
                 id="kern-space-word-spacing"),
    pytest.param(b"BT /F1 10 Tf 20 700 Td [(abc) -1200 ( )] TJ ET "
                 b"BT /F1 10 Tf 20 680 Td (next) Tj ET", id="kern-space-ends-object"),
    pytest.param(b"BT /F1 10 Tf 20 700 Td [(abc) -1200 (def)] TJ ET", id="kern-alone"),
    pytest.param(b"BT /F1 10 Tf 20 700 Td [(abc) -1200 -278 (def)] TJ ET", id="kern-kern"),
])
def test_lines_end_with_the_spaces_mupdf_reads(content):
    fonts = dict(HELV, F2=b"<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>",
                 F3=b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>")
    assert_every_shape_as_mupdf(build_pdf(fonts, content))


def longer_lines(path) -> list:
    """Lines of ours that read as the MuPDF line starting at the same place
    (within half a point) plus one space."""
    def starts(page, **kw):
        return [(tuple(l["spans"][0]["origin"]), "".join(s["text"] for s in l["spans"]))
                for b in page.get_text("dict", **kw)["blocks"] for l in b["lines"]]
    found = []
    with pymupdf.open(path) as theirs, \
            pdf_backend.open_document(str(path), backend="pdfium") as ours:
        for pno in range(len(theirs)):
            want = starts(theirs[pno], flags=textcompare.MUPDF_FLAGS)
            for (x, y), text in starts(ours[pno]):
                there = {t for (tx, ty), t in want if abs(tx - x) <= 0.5 and abs(ty - y) <= 0.5}
                if text.endswith(" ") and text[:-1] in there and text not in there:
                    found.append((pno, text))
    return found


@pytest.mark.parametrize("name", ["v110-changes.pdf", "issue6127.pdf"])
def test_no_line_reads_a_space_longer_than_mupdf(name):
    # List bullets and form labels followed by a space object, a wide gap
    # or a kerned space.
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"{name} is not in the corpus")
    assert longer_lines(path) == []
