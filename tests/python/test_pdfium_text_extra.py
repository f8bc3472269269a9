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


def test_right_to_left_words_hold_together():
    # Each Arabic glyph begins before the one drawn before it: the line
    # rule must not take that for a new line.
    ours, theirs = both_pages(extra("ArabicCIDTrueType.pdf"))
    lines = [t for t, _d, _s in lines_of(ours.get_text("dict"))]
    arabic = [t for t in lines if any(0x0600 <= ord(c) <= 0x06FF for c in t)]
    assert arabic and all(len(t.replace(" ", "")) > 1 for t in arabic)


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
    # Objects that go on after a trailing space the engine leaves off its
    # own object still drift by the rounding before it (0.02 pt).
    ("bug1868759.pdf", 87.5),
    # Arabic glyph placement; glyphs a non-embedded font's stand-in maps
    # differently from the Macintosh order.
    ("ThuluthFeatures.pdf", 77.5),
    # Presentation forms of the ToUnicode map, which the engine folds.
    ("ArabicCIDTrueType.pdf", 100.0),
    # Type 3 fonts with a ToUnicode map and FontBBoxes without area: the
    # glyph a flipped font matrix draws stays apart.
    ("issue6605.pdf", 99.0),
    # Glyphs under a sheared matrix whose font band is under one em: MuPDF
    # shears the box across the line, we do not.
    ("issue20232.pdf", 0.0),
])
def test_extra_corpus_side_by_side(name, chars):
    total, _pages = textcompare.compare_document(extra(name))
    assert total.chars > 0
    assert total.summary()["chars %"] >= chars
