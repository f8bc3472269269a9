"""Text extraction side by side with PyMuPDF on real files whose features
the main corpus lacks (../shared/corpus-extra), and on small fixtures where
a file shows a feature only among others."""

import pathlib

import pymupdf
import pytest

import pdf_backend
import textcompare

pymupdf.TOOLS.mupdf_display_errors(False)

EXTRA = pathlib.Path(__file__).resolve().parents[3] / "shared" / "corpus-extra"


def extra(name: str) -> str:
    path = EXTRA / name
    if not path.exists():
        pytest.skip(f"{name} is not in the extra corpus")
    return str(path)


def both_pages(path: str, pno: int = 0):
    ours = pdf_backend.open_document(path, backend="pdfium")[pno]
    theirs = pymupdf.open(path)[pno]
    return ours, theirs


def spans(d: dict) -> list:
    return [s for b in d["blocks"] if b.get("type", 0) == 0 for l in b["lines"] for s in l["spans"]]


def font_metrics(d: dict) -> dict:
    """(ascender, descender) by font name, rounded to 0.001."""
    return {textcompare.base_font(s["font"]): (round(s["ascender"], 3), round(s["descender"], 3))
            for s in spans(d)}


@pytest.mark.parametrize("name", [
    # A descriptor without Ascent and Descent: the program's hhea values.
    "ThuluthFeatures.pdf",
    # An embedded program whose descriptor's FontBBox is empty: the
    # descriptor's Ascent and Descent.
    "issue4684.pdf",
])
def test_span_metrics_where_descriptor_and_program_disagree(name):
    ours, theirs = both_pages(extra(name))
    o = font_metrics(ours.get_text("dict"))
    t = font_metrics(theirs.get_text("dict", flags=textcompare.MUPDF_FLAGS))
    assert o and o == t


def test_fractional_widths_place_glyphs_as_mupdf_rounds_them():
    # Mozilla_Bullet's bullet is 560.5469 wide and Inter's letters carry
    # fractions throughout: the engine cuts them, MuPDF rounds them.
    ours, theirs = both_pages(extra("bug1868759.pdf"))
    fig = textcompare.compare_page(ours, theirs)
    assert fig.pct(fig.origin_ok, fig.chars) >= 79.0
    assert fig.pct(fig.box_x_ok, fig.chars) >= 90.0
    first = spans(ours.get_text("rawdict"))[0]["chars"]
    want = spans(theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS))[0]["chars"]
    assert [c["c"] for c in first] == [c["c"] for c in want]
    for o, t in zip(first, want):
        assert o["bbox"][2] == pytest.approx(t["bbox"][2], abs=textcompare.BOX_X_TOL)


def lines_of(d: dict) -> list:
    return [(textcompare.norm("".join(textcompare._span_text(s) for s in l["spans"])),
             tuple(round(v, 3) for v in l["dir"]),
             round(l["spans"][0]["size"], 3))
            for b in d["blocks"] if b.get("type", 0) == 0 for l in b["lines"]]


HELV = {"F1": b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}


@pytest.mark.parametrize("content", [
    # Mirrored: the glyphs advance to the left at size 15.
    b"BT /F1 -15 Tf 300 700 Td (Negative size) Tj ET",
    # Flipped page space, negative size and negative scaling: upright.
    b"1 0 0 -1 0 792 cm BT /F1 -15 Tf -100 Tz 1 0 0 1 72 100 Tm (Form field text) Tj ET",
    b"BT /F1 15 Tf 72 700 Td (Positive size) Tj ET",
])
def test_negative_font_size_reads_whole_lines(content):
    from test_pdfium_text_fonts import build_pdf
    data = build_pdf(HELV, content)
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    t = theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS)
    assert lines_of(ours.get_text("rawdict")) == lines_of(t)
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0


def _fake_bold(word: bytes, dx: float, dy: float) -> bytes:
    """Each glyph of `word` drawn four times at offsets of dx and dy."""
    out = b"BT /F1 16 Tf "
    x = 72.0
    for ch in word:
        for ox, oy in ((0, 0), (dx, 0), (0, dy), (dx, dy)):
            out += b"1 0 0 1 %.3f %.3f Tm (%c) Tj " % (x + ox, 700 + oy, ch)
        x += 10.0
    return out + b"ET"


@pytest.mark.parametrize("content", [
    _fake_bold(b"Test", 0.16, 0.32),
    _fake_bold(b"Test", 0.0, 0.0),
    # Letters repeated at their own advance are not repeats.
    b"BT /F1 16 Tf 72 700 Td (llama sees eel 111) Tj ET",
    # The same letter again at the same place in another size is kept.
    b"BT /F1 16 Tf 72 700 Td (A) Tj /F1 8 Tf (A) Tj ET",
])
def test_glyphs_drawn_repeatedly_in_place_read_once(content):
    from test_pdfium_text_fonts import build_pdf
    data = build_pdf(HELV, content)
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    assert ours.get_text() == theirs.get_text(flags=textcompare.MUPDF_FLAGS)
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0


@pytest.mark.parametrize("content", [
    # Only the last glyph kept counts: a letter back near its first copy
    # after another letter stays.
    b"BT /F1 20 Tf 1 0 0 1 100 500 Tm (A) Tj 1 0 0 1 200 500 Tm (B) Tj "
    b"1 0 0 1 100.5 500 Tm (A) Tj ET",
    # Measured from the last copy kept, not the last drawn: the third
    # copy is 3 pt from the first.
    b"BT /F1 20 Tf 1 0 0 1 100 500 Tm (A) Tj 1 0 0 1 101.5 500 Tm (A) Tj "
    b"1 0 0 1 103 500 Tm (A) Tj ET",
    # The reach is a tenth of the later glyph's size, straight-line: 3 pt
    # repeats at size 40 but not at size 20, (1.5, 1.5) does not at 20.
    b"BT /F1 20 Tf 1 0 0 1 100 500 Tm (A) Tj /F1 40 Tf 1 0 0 1 103 500 Tm (A) Tj ET",
    b"BT /F1 40 Tf 1 0 0 1 100 500 Tm (A) Tj /F1 20 Tf 1 0 0 1 103 500 Tm (A) Tj ET",
    b"BT /F1 20 Tf 1 0 0 1 100 500 Tm (A) Tj 1 0 0 1 101.5 501.5 Tm (A) Tj ET",
    # In another font it is a repeat all the same.
    b"BT /F1 20 Tf 1 0 0 1 100 500 Tm (A) Tj /F2 20 Tf 1 0 0 1 100.5 500 Tm (A) Tj ET",
    # Drawing order, not the engine's left-to-right order of a baseline's
    # objects: the copy drawn last, left of the first, follows a B.
    b"BT /F1 20 Tf 1 0 0 1 100.5 500 Tm (A) Tj 1 0 0 1 200 500 Tm (B) Tj "
    b"1 0 0 1 100 500 Tm (A) Tj ET",
])
def test_repeats_measured_from_the_last_glyph_kept_in_drawing_order(content):
    from test_pdfium_text_fonts import build_pdf
    data = build_pdf({**HELV, "F2": b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"},
                     content)
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0


@pytest.mark.parametrize("name", [
    # /ToUnicode /Identity-H (a name where a stream belongs) on an
    # Identity-H TrueType font: the codes read as themselves.
    "javauninstall-7r.pdf",
    # Bold faked by drawing each glyph several times.
    "bug900822.pdf",
    # Negative font size, mirrored lines.
    "issue14415.pdf",
])
def test_text_reads_as_mupdf_reads_it(name):
    ours, theirs = both_pages(extra(name))
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0


def test_right_to_left_lines_read_as_mupdf_reads_them():
    # Arabic words drawn from left to right, each glyph after the one to
    # its left, with the spaces in a font of their own: MuPDF reads each
    # line whole, in reading order, and splits words where presentation
    # forms meet base letters.
    ours, theirs = both_pages(extra("ArabicCIDTrueType.pdf"))
    assert lines_of(ours.get_text("dict")) == lines_of(
        theirs.get_text("dict", flags=textcompare.MUPDF_FLAGS))
    assert [w[4] for w in ours.get_text("words")] == [
        w[4] for w in theirs.get_text("words", flags=textcompare.MUPDF_FLAGS)]
    assert ours.get_text() == theirs.get_text(flags=textcompare.MUPDF_FLAGS)


def test_right_to_left_trace_follows_the_drawing():
    # The glyph trace reports glyphs as drawn, left to right here, where
    # the text shapes read them right to left.
    ours, theirs = both_pages(extra("ArabicCIDTrueType.pdf"))
    got, want = ours.get_texttrace(), theirs.get_texttrace()
    assert [[c[0] for c in t["chars"]] for t in got] == [[c[0] for c in t["chars"]] for t in want]
    assert [v for t in got for c in t["chars"] for v in c[2]] == pytest.approx(
        [v for t in want for c in t["chars"] for v in c[2]], abs=0.1)


def _to_unicode(first: int) -> bytes:
    """A ToUnicode map that reads the codes A to Z as the letters from `first` on."""
    from test_pdfium_text_fonts import stream
    return stream(b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap "
                  b"/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def "
                  b"/CMapName /RTL def /CMapType 2 def 1 begincodespacerange <00> <FF> "
                  b"endcodespacerange\n1 beginbfrange <41> <5A> <%04X> endbfrange\n"
                  b"endcmap CMapName currentdict /CMap defineresource pop end end" % first)


def _right_to_left_pdf(content: bytes) -> bytes:
    """Helvetica as /F1 whose codes A to Z read as Hebrew letters, and plain
    as /F2."""
    from test_pdfium_text_fonts import build_pdf
    helvetica = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica%s >>"
    fonts = {"F1": helvetica % b" /ToUnicode 3 0 R", "F2": helvetica % b""}
    return build_pdf(fonts, content, [_to_unicode(0x05D0)])


def _one_by_one(*glyphs) -> bytes:
    """Glyphs of /F1 at 20 pt, each placed by Td from the one before."""
    out = b"BT /F1 20 Tf 300 700 Td "
    for dx, text in glyphs:
        out += b"%.2f 0 Td (%s) Tj " % (dx, text)
    return out + b"ET"


@pytest.mark.parametrize("content", [
    # Drawn left to right in one string, as it looks: read turned round,
    # digits and a word of another script left as they run.
    b"BT /F1 20 Tf 100 700 Td (ABC DEF) Tj 0 -24 Td (GHI JK) Tj ET",
    b"BT /F1 20 Tf 100 700 Td (ABC 123 DEF) Tj ET",
    b"BT /F1 20 Tf 100 700 Td (ABC ) Tj /F2 20 Tf (word 12) Tj /F1 20 Tf ( DEF) Tj ET",
    # Brackets among right-to-left letters read as drawn (the engine
    # mirrors them).
    b"BT /F1 20 Tf 100 700 Td (\\(CBA\\) FED) Tj ET",
    b"BT /F1 20 Tf 100 700 Td (CBA \\(12\\) FED) Tj ET",
    b"BT /F1 20 Tf 100 700 Td (CBA ) Tj /F2 20 Tf (\\(def\\)) Tj ET",
    b"BT /F1 20 Tf 100 700 Td ([CBA] <FED>) Tj ET",
    # Drawn right to left glyph by glyph: read as drawn; a gap of 0.33 em
    # makes a space, one of 1.33 em a new line; narrow glyphs too.
    _one_by_one((0, b"A"), (-13.34, b"B"), (-20, b"C"), (-13.34, b"D")),
    _one_by_one((0, b"A"), (-13.34, b"B"), (-40, b"C")),
    _one_by_one((0, b"I"), (-5.56, b"J"), (-5.56, b"I"), (-5.56, b"J")),
    # Each glyph an object of its own, right to left.
    b"".join(b"BT /F1 20 Tf %d 700 Td (%c) Tj ET " % (300 - 14 * i, c) for i, c in enumerate(b"ABCD")),
    # Words as objects, half an em apart, drawn from the left (one line)
    # and from the right (two lines).
    b"BT /F1 20 Tf 100 700 Td (ABC) Tj ET BT /F1 20 Tf 150 700 Td (DEF) Tj ET",
    b"BT /F1 20 Tf 150 700 Td (DEF) Tj ET BT /F1 20 Tf 100 700 Td (ABC) Tj ET",
    # Drawn both ways in one line: turned round as a whole when any letter
    # was drawn after the one to its left.
    _one_by_one((0, b"A"), (-13.34, b"B"), (-26.68, b"CD")),
    b"BT /F1 20 Tf 100 700 Td (AB) Tj -13.34 0 Td (C) Tj ET",
    # Digits and Latin between right-to-left letters stay on the line
    # whatever the gap.
    _one_by_one((0, b"A"), (-13.34, b"B"), (-40, b"12"), (-20, b"C")),
    b"BT /F1 20 Tf 300 700 Td (A) Tj -13.34 0 Td (B) Tj /F2 20 Tf -40 0 Td (xy) Tj "
    b"/F1 20 Tf -50 0 Td (CD) Tj ET",
])
def test_right_to_left_fixtures_read_as_mupdf_reads_them(content):
    data = _right_to_left_pdf(content)
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    flags = textcompare.MUPDF_FLAGS
    assert lines_of(ours.get_text("dict")) == lines_of(theirs.get_text("dict", flags=flags))
    got, want = ours.get_text("words"), theirs.get_text("words", flags=flags)
    assert [w[4] for w in got] == [w[4] for w in want]
    assert [v for w in got for v in w[:4]] == pytest.approx(
        [v for w in want for v in w[:4]], abs=textcompare.WORD_TOL)
    assert [b[4] for b in ours.get_text("blocks")] == [
        b[4].rstrip("\n") for b in theirs.get_text("blocks", flags=flags)]
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0 and fig.lines_ok == fig.lines


def _form_pdf(form_bbox: bytes, content: bytes) -> bytes:
    """A page that draws form X1 (Helvetica text at 72 700) under `content`."""
    from test_pdfium_text_fonts import build_pdf, stream
    form = (b"<< /Type /XObject /Subtype /Form /BBox %s /Resources << /Font << /F1 "
            b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> /Length 40 >>\n"
            b"stream\nBT /F1 12 Tf 72 700 Td (In the form) Tj ET\nendstream" % form_bbox)
    data = build_pdf(HELV, content, [form])
    # The page's resources name the form as object 3.
    return data.replace(b"/Resources << /Font <<", b"/Resources << /XObject << /X1 3 0 R >> /Font <<")


@pytest.mark.parametrize("data", [
    # Text drawn wholly outside the clip rectangle set before it.
    pytest.param(lambda: __import__("test_pdfium_text_fonts").build_pdf(
        HELV, b"BT /F1 12 Tf 72 720 Td (Seen) Tj ET q 72 100 200 50 re W n "
              b"BT /F1 12 Tf 72 700 Td (Clipped away) Tj ET Q "
              b"q 72 690 30 30 re W n BT /F1 12 Tf 72 700 Td (Partly) Tj ET Q"), id="clip"),
    pytest.param(lambda: _form_pdf(b"[0 0 50 50]", b"q /X1 Do Q BT /F1 12 Tf 72 720 Td (Page) Tj ET"),
                 id="form-bbox"),
    pytest.param(lambda: _form_pdf(b"[0 0 612 792]", b"q /X1 Do Q"), id="form-inside"),
])
def test_glyphs_outside_the_clip_are_left_out(data):
    data = data()
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    assert ours.get_text() == theirs.get_text(flags=textcompare.MUPDF_FLAGS)
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0


def test_embedded_glyph_id_fonts_without_unicode_read_as_replacement():
    # Identity-H TrueType programs with neither ToUnicode nor a character
    # collection: the engine reads some glyph ids through the program's
    # own map (spaces, Arabic letters), MuPDF none.
    ours, theirs = both_pages(extra("ThuluthFeatures.pdf"))
    def letters(d):
        return sorted({c["c"] for s in spans(d) for c in s["chars"]
                       if textcompare.base_font(s["font"]).startswith("Diwan")})
    assert letters(ours.get_text("rawdict")) == ["\ufffd"]
    assert letters(theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS)) == ["\ufffd"]


@pytest.mark.parametrize("content", [
    b"<00020003> Tj <0001> Tj",
    b"<00020003> Tj <0001> Tj <00020002> Tj",
])
def test_left_off_glyph_of_an_unmapped_font_reads_its_code_and_width(content):
    # Identity-H without ToUnicode: the engine takes glyph 1 for a space
    # through the program's own map and leaves its object off; MuPDF reads
    # U+FFFD, as wide as /W says (5 units), not as wide as the engine's space.
    import fontfixtures
    from test_pdfium_text_fonts import build_pdf
    program = fontfixtures.truetype(units=1000, blank_space=True)
    extra_objects = [b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program))
                     + program + b"\nendstream"]
    desc = (b"<< /Type /FontDescriptor /FontName /Fixture /Flags 32 /FontBBox [0 -200 1000 800] "
            b"/ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 "
            b"/FontFile2 3 0 R >>")
    font = (b"<< /Type /Font /Subtype /Type0 /BaseFont /Fixture /Encoding /Identity-H "
            b"/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Fixture "
            b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
            b"/FontDescriptor " + desc + b" /CIDToGIDMap /Identity /DW 1000 "
            b"/W [1 [5 722 667]] >>] >>")
    data = build_pdf({"F1": font}, b"BT /F1 24 Tf 72 700 Td " + content + b" ET", extra_objects)
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    flat = lambda d: [(c["c"], c["origin"][0], c["bbox"][2] - c["bbox"][0])
                      for s in spans(d) for c in s["chars"]]
    got = flat(ours.get_text("rawdict"))
    want = flat(theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS))
    assert [c for c, _, _ in got] == [c for c, _, _ in want]
    assert "\ufffd" in {c for c, _, _ in want} and " " not in {c for c, _, _ in want}
    assert [x[1:] for x in got] == [pytest.approx(x[1:], abs=textcompare.ORIGIN_TOL) for x in want]
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars > 0 and fig.lines_ok == fig.lines


def test_embedded_cmaps_of_mixed_code_lengths_read_through_tounicode():
    # Two Type 0 fonts over one program, one encoded by an embedded UTF-8
    # CMap (codes of one to four bytes), the other by a UTF-16 one: each
    # code reads as its ToUnicode map gives it, in the font that drew it.
    ours, theirs = both_pages(extra("issue20232.pdf"))
    o = lines_of(ours.get_text("dict"))
    t = lines_of(theirs.get_text("dict", flags=textcompare.MUPDF_FLAGS))
    assert [line[:2] for line in o] == [line[:2] for line in t]
    assert [line[2] for line in o] == pytest.approx([line[2] for line in t], abs=0.002)
    assert any("\u2116" in line[0] for line in o)
    fig = textcompare.compare_page(ours, theirs)
    assert fig.pct(fig.origin_ok, fig.chars) == 100.0


# Every file of the extra corpus, side by side over all its pages: the
# share of characters that agree in origin and box, at least what it is
# with the differences that remain (named in the comments).
@pytest.mark.parametrize("name, chars", [
    ("issue14415.pdf", 100.0),
    ("bug1755507.pdf", 100.0),
    ("issue4684.pdf", 100.0),
    ("javauninstall-7r.pdf", 100.0),
    ("bug900822.pdf", 100.0),
    # Widths MuPDF rounds, with no-break spaces the engine leaves off.
    ("bug1868759.pdf", 100.0),
    # Marks stacked at one place whose drawing order neither the pen nor
    # the engine shows (another copy is kept); widths of glyphs the engine
    # maps itself or leaves off; glyphs a non-embedded font's stand-in maps
    # differently from the Macintosh order.
    ("ThuluthFeatures.pdf", 95.0),
    # Presentation forms of the ToUnicode map, which the engine folds.
    ("ArabicCIDTrueType.pdf", 100.0),
    # Type 3 fonts with a ToUnicode map and FontBBoxes without area: the
    # glyph a flipped font matrix draws stays apart.
    ("issue6605.pdf", 99.5),
    # Italic by a sheared matrix in a font whose band is under one em.
    ("issue20232.pdf", 100.0),
])
def test_extra_corpus_side_by_side(name, chars):
    total, _pages = textcompare.compare_document(extra(name))
    assert total.chars > 0
    assert total.summary()["chars %"] >= chars
    lines, words = LINES_AND_WORDS.get(name, (0.0, 0.0))
    assert total.summary()["lines %"] >= lines
    assert total.summary()["words %"] >= words


# The shares of lines and words that agree, where right-to-left text or
# rotated lines set them. ThuluthFeatures: glyphs the engine gives other
# widths or places than MuPDF (Arabic marks) still end lines and words early.
LINES_AND_WORDS = {
    "ArabicCIDTrueType.pdf": (100.0, 100.0),
    "ThuluthFeatures.pdf": (73.0, 69.0),
    "issue20232.pdf": (100.0, 100.0),
}


def _cells(*rows: list) -> bytes:
    """One text object per cell, each row's cells in the given order."""
    out = b""
    for y, row in zip((700, 680, 660), rows):
        for x, text in row:
            out += b"BT /F1 10 Tf %d %d Td (%s) Tj ET " % (x, y, text)
    return out


@pytest.mark.parametrize("content", [
    # Cells drawn right to left, one object each: read as drawn.
    _cells([(300, b"Gamma"), (200, b"Beta"), (100, b"Alpha")]),
    _cells([(300, b"Gamma"), (200, b"Beta"), (100, b"Alpha")], [(300, b"3"), (200, b"2"), (100, b"1")]),
    # Moved back by Td inside one text object.
    b"BT /F1 10 Tf 300 700 Td (Gamma) Tj -100 0 Td (Beta) Tj -100 0 Td (Alpha) Tj ET",
    # Drawn left to right, or in no order along the row: as drawn too.
    _cells([(100, b"Alpha"), (200, b"Beta"), (300, b"Gamma")]),
    _cells([(200, b"Beta"), (300, b"Gamma"), (100, b"Alpha")], [(100, b"1"), (300, b"3")]),
])
def test_cells_read_in_drawing_order(content):
    from test_pdfium_text_fonts import build_pdf
    data = build_pdf(HELV, content)
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    assert lines_of(ours.get_text("dict")) == lines_of(
        theirs.get_text("dict", flags=textcompare.MUPDF_FLAGS))
    assert [w[4] for w in ours.get_text("words")] == [
        w[4] for w in theirs.get_text("words", flags=textcompare.MUPDF_FLAGS)]
    fig = textcompare.compare_page(ours, theirs)
    assert fig.blocks_ok == fig.blocks and fig.lines_ok == fig.lines


@pytest.mark.parametrize("content", [
    # More characters than glyphs: the rest sit without width at the end.
    b"/Span <</ActualText (ABCDE)>> BDC (mmmm) Tj EMC ( next) Tj",
    b"(su) Tj /Span <</ActualText <FEFF00660069>>> BDC (X) Tj EMC (perb) Tj",
    # Fewer: the glyphs left over are dropped, what follows keeps its place.
    b"/Span <</ActualText (ABC)>> BDC (mmmmm) Tj EMC (z) Tj",
    # One span over two objects; two spans one after the other.
    b"/Span <</ActualText (AB)>> BDC (m) Tj (m) Tj EMC",
    b"/Span <</ActualText (fi)>> BDC (X) Tj EMC /Span <</ActualText (fi)>> BDC (X) Tj EMC",
    # Kerning, character and word spacing place the glyphs.
    b"/Span <</ActualText (ABCDEF)>> BDC [(H) 200 (i) -300 (xyz)] TJ EMC",
    b"2 Tc 3 Tw /Span <</ActualText (a b c)>> BDC (x y z) Tj EMC",
    # Text beyond ASCII, in UTF-16 and in single bytes.
    b"/Span <</ActualText <FEFF00E9FB01>>> BDC (xx) Tj EMC",
    b"/Span <</ActualText <66E9>>> BDC (xx) Tj EMC",
    # Little-endian UTF-16; UTF-8 with its mark and without; PDFDocEncoding
    # where it is no Latin-1 (bullet, euro, breve, fi); a letter past U+FFFF.
    b"(M) Tj /Span <</ActualText <FFFE4100E900>>> BDC (xx) Tj EMC (x) Tj",
    b"(M) Tj /Span <</ActualText <EFBBBFC3A9E282AC>>> BDC (xx) Tj EMC (x) Tj",
    b"(M) Tj /Span <</ActualText <C3A9E282AC>>> BDC (xx) Tj EMC (x) Tj",
    b"(M) Tj /Span <</ActualText <80A01893>>> BDC (xxxx) Tj EMC (x) Tj",
    b"(M) Tj /Span <</ActualText <FEFFD83DDE00>>> BDC (xx) Tj EMC (x) Tj",
    # A UTF-16 letter whose two bytes are both ASCII (U+2008).
    b"(SAE) Tj /Span <</ActualText <FEFF2008>>> BDC ( ) Tj EMC (J1995) Tj",
    # An empty text: the glyphs say nothing (a line-end hyphen).
    b"(hy) Tj /Span <</ActualText ()>> BDC (-) Tj EMC 0 -14 Td (phen) Tj",
    b"/Span <</ActualText ()>> BDC (gone) Tj ( too) Tj EMC (kept) Tj",
])
def test_actual_text_replaces_the_glyphs(content):
    from test_pdfium_text_fonts import build_pdf
    data = build_pdf(HELV, b"BT /F1 10 Tf 100 700 Td " + content + b" ET")
    ours = pdf_backend.open_document(data, backend="pdfium")[0]
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    assert ours.get_text() == theirs.get_text(flags=textcompare.MUPDF_FLAGS)
    # The zero-width characters sit where MuPDF puts them. (Spaces between
    # words are placed apart from the text replaced, so left out here.)
    got = ours.get_text("rawdict")
    want = theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS)
    flat = lambda d: [(c["c"], tuple(c["origin"]), c["bbox"][0], c["bbox"][2])
                      for s in spans(d) for c in s["chars"] if c["c"] != " "]
    assert len(flat(got)) == len(flat(want))
    for o, t in zip(flat(got), flat(want)):
        assert o[0] == t[0]
        assert list(o[1]) == pytest.approx(list(t[1]), abs=textcompare.ORIGIN_TOL)
        assert list(o[2:]) == pytest.approx(list(t[2:]), abs=textcompare.BOX_X_TOL)



def test_actual_text_beyond_ascii_keeps_its_letters():
    # UTF-16 replacement text inside words: "M\u00e9decins", "12:00\u202fAM".
    path = pathlib.Path(__file__).resolve().parents[3] / "shared" / "fidelity-cases"
    path = path / "03_actualtext_non_ascii.pdf"
    if not path.exists():
        pytest.skip("fidelity cases not present")
    ours = pdf_backend.open_document(str(path), backend="pdfium")[0]
    theirs = pymupdf.open(str(path))[0]
    texts = lambda d: ["".join(s["text"] for s in l["spans"]) for b in d["blocks"] for l in b["lines"]]
    assert texts(ours.get_text("dict")) == texts(
        theirs.get_text("dict", flags=textcompare.MUPDF_FLAGS)) == ["Médecins", "12:00\u202fAM"]
    # Words end at any white space here (U+202F too), where MuPDF's end at
    # ASCII white space and the no-break space only.
    assert [w[4] for w in ours.get_text("words")] == ["Médecins", "12:00", "AM"]
    fig = textcompare.compare_page(ours, theirs)
    assert fig.chars_ok == fig.chars and fig.lines_ok == fig.lines


def _tj_pdf(content: bytes) -> bytes:
    from test_pdfium_text_fonts import build_pdf
    return build_pdf(HELV, b"BT /F1 10 Tf 12 TL 100 700 Td " + content + b" ET")


@pytest.mark.parametrize("content", [
    # An operator inside the array: an unknown one, known ones.
    b"[(Hel) foo (lo)] TJ (After) Tj",
    b"[(Hel) 0 Tw (lo)] TJ (After) Tj",
    b"[(Hel) q (lo)] TJ (After) Tj",
    # Other objects: true, null, a name, a dictionary, a nested array.
    b"[(Hel) true (lo)] TJ (After) Tj",
    b"[(Hel) -20 null] TJ (After) Tj",
    b"[(Hel) /N (lo)] TJ (After) Tj",
    b"[(Hel) <</A 1>> (lo)] TJ (After) Tj",
    b"[(Hel) [(x)] (lo)] TJ (After) Tj",
    # The engine makes no object of an array holding an array: the objects
    # after it still pair with the content's.
    b"[(Hel) [(x)] (lo)] TJ [(a) null] TJ (After) Tj",
    # The pen does not move over the array: text after it on the line
    # starts where the array did (leading numbers, spacing and scaling
    # included), up to the next setting of the position.
    b"(Pre) Tj [-500 (Hel) null] TJ [-300 (A) 20] TJ [(B) true] TJ (After) Tj ( more) Tj",
    b"3 Tc 2 Tw 50 Tz [(Hel lo) null -500] TJ (After) Tj",
    b"[(Hel) null] TJ 0 -20 Td (Next) Tj [(x) null] TJ (x) ' (After) Tj",
    b"0 1 -1 0 300 400 Tm [-400 (Hel) null (lo)] TJ (After) Tj",
    # Sound arrays beside one that is not.
    b"[(Sound) -200 (one)] TJ 0 -20 Td [(Hel) null (lo)] TJ 0 -20 Td [(kept) 100 (too)] TJ",
    # A Tc or Tw inside the array still sets the spacing of the text after
    # it (from the number just before), on the line and past it, until set
    # again or restored; a Tz met first there does not. The engine ignores
    # them all, but for an array holding an array.
    b"[(Hel) 2 Tc (lo)] TJ (After) Tj ( more) Tj 0 -20 Td (Next) Tj",
    b"[(Hel) 20 Tw (lo)] TJ (A f) Tj [(b) -200 ( c)] TJ",
    b"50 Tz [(Hel) 2 3 Tc] TJ (After) Tj",
    b"[(Hel) 40 Tz 2 Tc (lo)] TJ (After) Tj 0 Tc (Plain) Tj",
    b"q [(Hel) 2 Tc (lo)] TJ Q (After) Tj",
    b"[(Hel) [(x)] 2 Tc (lo)] TJ (After) Tj",
    b"0 1 -1 0 300 400 Tm [(Hel) 2 Tc null] TJ (After) Tj",
])
def test_tj_arrays_holding_other_items_show_nothing(content, tmp_path):
    data = _tj_pdf(content)
    path = tmp_path / "tj.pdf"
    path.write_bytes(data)
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    want = theirs.get_text(flags=textcompare.MUPDF_FLAGS)
    # Opened from bytes and from a path (the second time from the cached
    # pre-pass answer).
    for source in (data, str(path), str(path)):
        ours = pdf_backend.open_document(source, backend="pdfium")[0]
        assert ours.get_text() == want
        fig = textcompare.compare_page(ours, theirs)
        assert fig.chars_ok == fig.chars > 0 and fig.lines_ok == fig.lines

