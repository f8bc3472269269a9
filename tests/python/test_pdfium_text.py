"""Text extraction of the PDFium backend: get_text in its five shapes and the
glyph trace, side by side with PyMuPDF on the corpus and on small fixtures
that show one rule each."""

import os
import pathlib

import pymupdf
import pytest

import pdf_backend
import textcompare
from conftest import CORPUS, corpus_files
from pdfgen import make_pdf

pymupdf.TOOLS.mupdf_display_errors(False)


@pytest.fixture(scope="module")
def mod():
    from pdf_backend import pdfium_bridge
    return pdfium_bridge


def page_of(data, pno=0):
    doc = pdf_backend.open_document(data, backend="pdfium")
    return doc[pno]


def mupdf_page(data, pno=0):
    return pymupdf.open(stream=data, filetype="pdf")[pno]


def text_pdf(content: bytes, **kw) -> bytes:
    return make_pdf([{"contents": content, **kw}])


# ---- the corpus, side by side ---------------------------------------------------------

# Lowest figures each file must keep (characters within tolerance, line
# texts, words), a little under what it reaches today, so that a regression
# shows. Why a file stays below the thresholds is in the report.
FLOORS = {
    "2201.00069.pdf": (99, 99, 99),
    "TAMReview.pdf": (99, 98, 99),
    "XiaoBiaoSong.pdf": (69, 1, 69),
    "annotation-highlight.pdf": (99, 99, 99),
    "annotation-text-widget.pdf": (25, 16, 19),
    "chinese-tables.pdf": (99, 99, 99),
    "cms-etc-filled.pdf": (99, 97, 99),
    "dotted-gridlines.pdf": (99, 99, 99),
    "issue16538.pdf": (99, 99, 99),
    "issue6127.pdf": (98, 96, 98),
    "issue918.pdf": (98, 99, 97),
    "prefilled_f1040.pdf": (99, 97, 98),
    "standard_fonts.pdf": (94, 93, 93),
    "test-2333.pdf": (99, 97, 99),
    "test_2634.pdf": (99, 99, 99),
    "test_2791_content.pdf": (99, 99, 99),
    "test_2904.pdf": (98, 98, 98),
    "test_3186.pdf": (97, 99, 98),
    "test_3362.pdf": (99, 98, 33),
    "test_3450.pdf": (99, 94, 98),
    "test_3780.pdf": (99, 75, 94),
    "test_3848.pdf": (99, 99, 99),
    "test_3994.pdf": (99, 99, 99),
    "test_4182.pdf": (99, 85, 87),
    "test_4435.pdf": (99, 87, 97),
    "test_4546.pdf": (76, 80, 81),
    "test_open2.pdf": (99, 99, 99),
    "tracemonkey.pdf": (99, 99, 99),
    "v110-changes.pdf": (99, 94, 99),
}


@pytest.mark.parametrize("path", [p for p in corpus_files() if p.name in FLOORS], ids=lambda p: p.name)
def test_corpus_matches_mupdf(path):
    total, _ = textcompare.compare_document(str(path))
    s = total.summary()
    chars, lines, words = FLOORS[path.name]
    assert s["chars %"] >= chars, s
    assert s["lines %"] >= lines, s
    assert s["words %"] >= words, s


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_every_corpus_page_reads_in_every_shape(path):
    # Whatever the content, every shape comes back (no crash, no exception).
    with pdf_backend.open_document(str(path), backend="pdfium") as doc:
        for pno in range(len(doc)):
            page = doc[pno]
            for option in ("text", "blocks", "words", "dict", "rawdict"):
                page.get_text(option)
            page.get_texttrace()


# ---- get_text arguments ------------------------------------------------------------------

def test_get_text_defaults_and_empty_page():
    page = page_of(make_pdf([{"contents": b""}]))
    assert page.get_text() == page.get_text("text") == ""
    assert page.get_text("blocks") == [] and page.get_text("words") == []
    d = page.get_text("dict")
    assert d == {"width": 612.0, "height": 792.0, "blocks": []}
    assert page.get_texttrace() == []


@pytest.mark.parametrize("kwargs, kind, message", [
    ({"flags": 1}, NotImplementedError,
     "PDFium backend: Page.get_text(flags=...)() is not implemented yet. text flags 1 have no "
     "PDFium equivalent; only TEXT_MEDIABOX_CLIP and TEXT_CID_FOR_UNKNOWN_UNICODE are accepted."),
    ({"foo": 1, "bar": 2}, NotImplementedError,
     "PDFium backend: Page.get_text(**kwargs)() is not implemented yet. Unsupported arguments "
     "for the PDFium backend: ['bar', 'foo']."),
    # Bad flags are reported before an unknown option.
    ({"option": "html", "flags": 4}, NotImplementedError, "text flags 4 have no"),
    ({"option": "TEXT"}, ValueError,
     "PDFium backend: unsupported get_text option 'TEXT'; expected text, blocks, words, dict or "
     "rawdict."),
])
def test_get_text_refuses(kwargs, kind, message):
    page = page_of(text_pdf(b"BT /F1 12 Tf 72 700 Td (x) Tj ET"))
    with pytest.raises(kind) as err:
        page.get_text(**kwargs)
    assert message in str(err.value)


def test_get_text_accepts_mupdf_flags_and_none():
    page = page_of(text_pdf(b"BT /F1 12 Tf 72 700 Td (Hello) Tj ET"))
    expected = page.get_text()
    for flags in (None, 0, pymupdf.TEXT_MEDIABOX_CLIP, pymupdf.TEXT_CID_FOR_UNKNOWN_UNICODE):
        assert page.get_text("text", flags=flags) == expected == "Hello\n"


# ---- shapes built from the same lines -----------------------------------------------------

PARAGRAPHS = (b"BT /F1 10 Tf 72 700 Td (First line) Tj 0 -12 Td (second line) Tj ET "
              b"BT /F1 10 Tf 72 660 Td (Far below) Tj ET")


def test_shapes_agree_with_each_other_and_mupdf():
    data = text_pdf(PARAGRAPHS)
    page, theirs = page_of(data), mupdf_page(data)
    d, raw = page.get_text("dict"), page.get_text("rawdict")
    # 12 pt at size 10 joins one block; 28 pt (2.8 em) starts another.
    assert [len(b["lines"]) for b in d["blocks"]] == [2, 1]
    assert page.get_text("blocks") == [
        tuple(b["bbox"]) + ("\n".join("".join(s["text"] for s in l["spans"]) for l in b["lines"]),
                            b["number"], 0)
        for b in d["blocks"]]
    assert [b[4] for b in page.get_text("blocks")] == ["First line\nsecond line", "Far below"]
    assert page.get_text() == "First line\nsecond line\nFar below\n"
    for bd, br in zip(d["blocks"], raw["blocks"]):
        for ld, lr in zip(bd["lines"], br["lines"]):
            for sd, sr in zip(ld["spans"], lr["spans"]):
                assert "chars" not in sd and sr["text"] == sd["text"]
                assert "".join(c["c"] for c in sr["chars"]) == sr["text"]
    fig = textcompare.compare_page(page, theirs)
    assert fig.summary()["chars %"] == 100 and fig.summary()["blocks %"] == 100
    words = page.get_text("words")
    assert [(w[4], w[5], w[6], w[7]) for w in words] == [
        ("First", 0, 0, 0), ("line", 0, 1, 0), ("second", 1, 0, 0), ("line", 1, 1, 0),
        ("Far", 2, 0, 0), ("below", 2, 1, 0)]



def text_from_dict(d):
    """The plain text and the block tuples the dictionary's spans spell."""
    lines = [["".join(s["text"] for s in l["spans"]) for l in b["lines"]] for b in d["blocks"]]
    text = "".join(line + "\n" for block in lines for line in block)
    blocks = [tuple(b["bbox"]) + ("\n".join(block), b["number"], 0)
              for b, block in zip(d["blocks"], lines)]
    return text, blocks


@pytest.mark.parametrize("name, pno", [("tracemonkey.pdf", 0), ("TAMReview.pdf", 1),
                                       ("2201.00069.pdf", 0)])
def test_text_and_blocks_spell_the_dict_spans_on_real_pages(name, pno):
    # "text" and "blocks" are built without span records: on pages of
    # several fonts, sizes and blocks they must still read exactly as the
    # dictionary's spans, with a clip across the page and sorted.
    page = pdf_backend.open_document(str(CORPUS / name), backend="pdfium")[pno]
    r = page.rect
    clip = pymupdf.Rect(r.x0 + r.width * 0.1, r.y0 + r.height * 0.2, r.x1 - r.width * 0.3,
                        r.y1 - r.height * 0.2)
    for kw in ({}, {"clip": clip}, {"sort": True}, {"clip": clip, "sort": True}):
        text, blocks = text_from_dict(page.get_text("dict", **kw))
        assert text and page.get_text("text", **kw) == text
        assert page.get_text("blocks", **kw) == blocks

def test_span_attributes_match_mupdf():
    content = (b"BT /F1 1 Tf 10 0 0 10 72 700 Tm 1 0 0 rg (Red) Tj ET "
               b"BT /F1 14 Tf 72 650 Td 0 0 1 rg (Blue) Tj ET")
    data = text_pdf(content)
    ours = [s for b in page_of(data).get_text("dict")["blocks"] for l in b["lines"] for s in l["spans"]]
    theirs = [s for b in mupdf_page(data).get_text("dict", flags=textcompare.MUPDF_FLAGS)["blocks"]
              for l in b["lines"] for s in l["spans"]]
    assert len(ours) == len(theirs) == 2
    for o, t in zip(ours, theirs):
        assert o["text"] == t["text"] and o["font"] == t["font"] and o["color"] == t["color"]
        # Tf 1 with the scale in the text matrix: the drawn size.
        assert o["size"] == pytest.approx(t["size"], abs=1e-3)
        assert (o["ascender"], o["descender"]) == pytest.approx((t["ascender"], t["descender"]), abs=1e-3)
        for a, b in zip(o["bbox"], t["bbox"]):
            assert a == pytest.approx(b, abs=0.05)


def test_clip_keeps_touching_characters_and_sort_orders_blocks():
    content = (b"BT /F1 10 Tf 72 600 Td (Lower) Tj ET "
               b"BT /F1 10 Tf 300 700 Td (Upper) Tj ET")
    page = page_of(text_pdf(content))
    assert [b[4] for b in page.get_text("blocks")] == ["Lower", "Upper"]
    blocks = page.get_text("blocks", sort=True)
    assert [(b[4], b[5]) for b in blocks] == [("Upper", 0), ("Lower", 1)]
    # A clip that only grazes the first letters keeps exactly those.
    clip = pymupdf.Rect(0, 180, 80, 200)
    assert page.get_text("text", clip=clip) == "Lo\n"
    assert [w[4] for w in page.get_text("words", clip=clip)] == ["Lo"]
    # Characters wholly off the page are never reported.
    off = page_of(text_pdf(b"BT /F1 10 Tf 700 700 Td (gone) Tj ET"))
    assert off.get_text() == "" and off.get_text("words") == []


def test_table_row_opens_a_block_and_wide_gaps_split_words():
    # A row whose cells share a baseline, then the next row back at the
    # left edge, as tables are written.
    content = (b"BT /F1 10 Tf 72 700 Td (Name) Tj ET BT /F1 10 Tf 300 700 Td (Value) Tj ET "
               b"BT /F1 10 Tf 72 688 Td (Alpha) Tj ET BT /F1 10 Tf 300 688 Td (Beta) Tj ET")
    page = page_of(text_pdf(content))
    # Cells on one baseline more than 0.8 em apart are separate lines; the
    # second row, back at the block's left edge after a line that began past
    # its middle, opens a block.
    blocks = [[line.strip() for line in b[4].split("\n")] for b in page.get_text("blocks")]
    assert blocks == [["Name", "Value"], ["Alpha", "Beta"]]
    # Letters set 0.6 em apart without a space are two words.
    spaced = page_of(text_pdf(b"BT /F1 10 Tf 72 700 Td (a) Tj 11.56 0 Td (b) Tj ET"))
    assert [w[4] for w in spaced.get_text("words")] == ["a", "b"]


ALL_GAPS = (0.1, 0.3, 0.55, 0.7, 1.0, 3.0)


@pytest.mark.parametrize("matrix, gaps", [
    ((1, 0, 0, 1), ALL_GAPS),
    ((0, 1, -1, 0), ALL_GAPS),
    ((0, -1, 1, 0), ALL_GAPS),
    ((0.7071, 0.7071, -0.7071, 0.7071), ALL_GAPS),
    # Lines running leftwards: the engine hands the second object's glyphs
    # over first, and a gap under a space's width then splits the line
    # where MuPDF, reading in content order, joins it.
    ((-1, 0, 0, -1), ALL_GAPS[1:]),
    ((-1, 0, 0, 1), ALL_GAPS[1:]),
], ids=["upright", "90", "270", "45", "180", "mirrored"])
def test_words_end_at_spaces_and_lines_not_at_gaps(matrix, gaps):
    # "ABC" and "DEF" drawn apart along the line by a growing gap, in every
    # direction: MuPDF writes a space for a gap of a few tenths of an em
    # and starts a new line past about an em; a word ends only there.
    a, b, c, d = matrix
    pages = []
    for gap in gaps:
        advance = (2.056 + gap) * 12  # ABC in Helvetica is 2.056 em wide
        pages.append({"contents": b"BT /F1 12 Tf %g %g %g %g 300 400 Tm (ABC) Tj "
                                  b"%g %g %g %g %g %g Tm (DEF) Tj ET"
                                  % (a, b, c, d, a, b, c, d, 300 + a * advance, 400 + b * advance)})
    data = make_pdf(pages)
    ours = pdf_backend.open_document(data, backend="pdfium")
    theirs = pymupdf.open(stream=data, filetype="pdf")
    for pno, gap in enumerate(gaps):
        expected = [w[4] for w in theirs[pno].get_text("words", flags=textcompare.MUPDF_FLAGS)]
        assert [w[4] for w in ours[pno].get_text("words")] == expected, gap


# ---- characters ----------------------------------------------------------------------------

def test_entries_are_cached_per_text_page():
    page = page_of(text_pdf(b"BT /F1 12 Tf 72 700 Td (abc) Tj ET"))
    entries = page._char_entries()
    assert page._char_entries() is entries


def test_only_the_page_read_last_keeps_its_reading():
    data = make_pdf([{"contents": b"BT /F1 12 Tf 72 700 Td (page %d) Tj 0 -14 Td (more) Tj ET" % i}
                     for i in range(3)])
    with pdf_backend.open_document(data, backend="pdfium") as doc:
        first, second, held = doc[0], doc[1], doc[2]
        before = [first.get_text(s) for s in ("dict", "rawdict", "words")] + [first.get_texttrace()]
        text_page = held._text_page()  # a caller's: its page keeps what it read
        held_entries = held._char_entries()
        second.get_text("dict")
        # Still cached and loaded, but its entries and text page were given back.
        assert first._loaded and first._entries is None and first._textpage is None
        assert held._char_entries() is held_entries and held._textpage is not None
        assert second._entries is not None
        after = [first.get_text(s) for s in ("dict", "rawdict", "words")] + [first.get_texttrace()]
        assert after == before
        assert second._entries is None
        assert text_page.count_chars() > 0


def test_unmapped_glyphs_read_as_replacement_character():
    # An embedded-less TrueType font with a symbolic encoding and no
    # ToUnicode: the engine finds no Unicode and reports the raw codes.
    font = b"<< /Type /Font /Subtype /TrueType /BaseFont /NoSuchSymbols /FirstChar 65 /LastChar 70 " \
           b"/Widths [600 600 600 600 600 600] /FontDescriptor << /Type /FontDescriptor /FontName " \
           b"/NoSuchSymbols /Flags 4 /FontBBox [0 -200 1000 800] /ItalicAngle 0 /Ascent 800 " \
           b"/Descent -200 /CapHeight 700 /StemV 80 >> >>"
    data = make_pdf([{"contents": b"BT /F1 12 Tf 72 700 Td (ABC) Tj ET",
                      "attrs": b"/MediaBox [0 0 612 792] /Resources << /Font << /F1 " + font + b" >> >>"}],
                    font=False)
    page = page_of(data)
    ours = page.get_text().strip()
    theirs = mupdf_page(data).get_text("text", flags=textcompare.MUPDF_FLAGS & ~128).strip()
    assert ours in ("ABC", "\ufffd" * 3)
    if ours != "ABC":
        assert theirs == ours


ENCODED_FONTS = (b"/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> "
                 b"/F2 << /Type /Font /Subtype /Type1 /BaseFont /Courier /Encoding /WinAnsiEncoding >> >>")


def test_glyphs_drawn_alone_read_as_their_codes_say():
    # Objects of one glyph without width, which the engine leaves off its
    # text page: codes the encoding leaves unnamed read as U+FFFD, WinAnsi's
    # second space code as a space, and a lone space is as wide as the
    # font says, so that what follows a little further on starts a line of
    # its own (0.8 em past the space's end, though within 0.8 em of its start).
    content = (b"BT /F2 16 Tf 50 700 Td (\\000) Tj ET\n"
               b"BT /F2 16 Tf 100 700 Td (\\037) Tj ET\n"
               b"BT /F1 12 Tf 72 600 Td (Left) Tj ET\n"
               b"BT /F1 12 Tf 96 600 Td (\\240) Tj ET\n"
               b"BT /F1 12 Tf 112 600 Td (Right) Tj ET\n")
    data = make_pdf([{"contents": content, "resources": ENCODED_FONTS}], font=False)
    page, theirs = page_of(data), mupdf_page(data)

    def chars(d):
        return [(c["c"], tuple(round(v, 2) for v in c["origin"]), tuple(round(v, 2) for v in c["bbox"]))
                for b in d["blocks"] for l in b["lines"] for s in l["spans"] for c in s["chars"]]

    ours, mupdf = page.get_text("rawdict"), theirs.get_text("rawdict", flags=textcompare.MUPDF_FLAGS)
    assert [c for c in chars(ours) if c[0] != " "] == [c for c in chars(mupdf) if c[0] != " "]
    assert set(c for c in chars(mupdf) if c[0] == " ") <= set(chars(ours))
    assert [c for c, _, _ in chars(ours)][:2] == ["\ufffd", "\ufffd"]
    assert textcompare._lines(ours) == textcompare._lines(mupdf) == [
        "\ufffd", "\ufffd", "Left", "Right"]


def test_font_names_with_escapes_decode_with_replacement():
    # GBK bytes of a Chinese font name, written with #xx escapes.
    font = b"<< /Type /Font /Subtype /TrueType /BaseFont /#CB#CE#CC#E5 >>"
    data = make_pdf([{"contents": b"BT /F1 12 Tf 72 700 Td (Hi) Tj ET",
                      "attrs": b"/MediaBox [0 0 612 792] /Resources << /Font << /F1 " + font + b" >> >>"}],
                    font=False)
    span = page_of(data).get_text("dict")["blocks"][0]["lines"][0]["spans"][0]
    assert span["font"] == b"\xcb\xce\xcc\xe5".decode("utf-8", "replace")


# ---- glyph trace -----------------------------------------------------------------------------

def test_texttrace_reports_render_modes():
    content = (b"BT /F1 12 Tf 72 700 Td (fill) Tj 1 Tr 0 -20 Td (stroke) Tj "
               b"2 Tr 1.5 w 0 -20 Td (both) Tj 3 Tr 0 -20 Td (hidden) Tj 7 Tr 0 -20 Td (clip) Tj ET")
    data = text_pdf(content)
    trace = page_of(data).get_texttrace()
    got = [(t["type"], t["seqno"], "".join(chr(c[0]) for c in t["chars"])) for t in trace]
    assert got == [(0, 0, "fill"), (1, 1, "stroke"), (0, 2, "both"), (1, 3, "both"),
                   (3, 4, "hidden"), (7, 5, "clip")]
    assert trace[2]["linewidth"] == trace[3]["linewidth"] == 1.5
    # The same runs, types and glyph origins as MuPDF's trace, which leaves
    # clipping-only text out.
    theirs = mupdf_page(data).get_texttrace()
    assert [(t["type"], len(t["chars"])) for t in theirs] == [(g[0], len(g[2])) for g in got[:5]]
    for o, t in zip(trace, theirs):
        for co, ct in zip(o["chars"], t["chars"]):
            assert co[0] == ct[0]
            assert co[2] == pytest.approx(ct[2], abs=0.01)
    assert list(trace[0]) == ["dir", "wmode", "font", "size", "ascender", "descender",
                              "colorspace", "color", "flags", "layer", "linewidth", "opacity",
                              "bbox", "chars", "type", "seqno"]


def test_texttrace_splits_runs_at_colour_changes():
    trace = page_of(text_pdf(b"BT /F1 12 Tf 72 700 Td (ab) Tj 1 0.5 0 rg (cd) Tj ET")).get_texttrace()
    assert [(len(t["chars"]), t["color"]) for t in trace] == [
        (2, (0.0, 0.0, 0.0)), (2, (1.0, 128 / 255, 0.0))]


def _trace_runs(trace):
    return [("".join(chr(c[0]) for c in t["chars"]), round(t["size"], 3), t["type"],
             tuple(round(v, 2) for v in t["color"])) for t in trace]


@pytest.mark.parametrize("content", [
    # A stretched text matrix: the size is the advance's scale (7.72), not
    # the square root of the matrix's area (10.13); so under Tz.
    b"BT /F1 1 Tf 7.72 0 0 13.3 72 700 Tm (Stretched) Tj ET",
    b"BT /F1 12 Tf 50 Tz 72 700 Td (Condensed) Tj ET",
    # Runs positioned along one line in one font join; a colour change
    # still splits them, and so does another size.
    b"BT /F1 12 Tf 72 700 Td (One) Tj 30 0 Td (Two) Tj 1 0 0 1 130 700 Tm (Three) Tj ET",
    b"BT /F1 12 Tf 72 700 Td [(Kern) -300 (ed)] TJ (on) Tj 1 0 0 rg (red) Tj "
    b"/F1 9 Tf (small) Tj ET",
])
def test_texttrace_sizes_and_runs_follow_mupdf(content):
    data = text_pdf(content)
    ours = _trace_runs(page_of(data).get_texttrace())
    assert ours == _trace_runs(mupdf_page(data).get_texttrace())


# ---- malformed pages ---------------------------------------------------------------------------

@pytest.mark.parametrize("content", [
    b"BT /F1 12 Tf 72 700 Td (unterminated",
    b"BT /F9 12 Tf 72 700 Td (no such font) Tj ET",
    b"BT /F1 1e38 Tf 1e38 0 0 1e38 0 0 Tm (huge) Tj ET",
    b"BT /F1 12 Tf 0 0 0 0 72 700 Tm (degenerate matrix) Tj ET",
    b"BT /F1 12 Tf 72 700 Td [(a) -1e30 (b)] TJ ET",
    b"q q q BT /F1 -12 Tf -1 0 0 -1 300 300 Tm (mirrored) Tj ET",
    bytes(range(256)) * 4,
])
def test_malformed_pages_never_crash(content):
    page = page_of(text_pdf(content))
    for option in ("text", "blocks", "words", "dict", "rawdict"):
        page.get_text(option)
    page.get_texttrace()


# ---- font metrics and programs ---------------------------------------------------------------

@pytest.mark.parametrize("name, alias", [
    ("Arial-BoldMT", "hebo"), ("TimesNewRomanPSMT", "tiro"), ("CourierNew", "cour"),
    ("ABCDEF+Helvetica-BoldOblique", "hebi"), ("Times-Italic", "tiit"), ("Courier-Oblique", "coit"),
    ("Arial,BoldItalic", "hebi"), ("Helvetica-SemiBold", "hebo"), ("Arial Black", "helv"),
    ("SymbolMT", "symb"), ("Symbol-Bold", "symb"), ("ZapfDingbats", "zadb"), ("Dingbats", "zadb"),
    ("Garamond", None), ("TimesArial", "tiro"),
])
def test_base14_alias(mod, name, alias):
    assert mod._base14_alias(name) == alias


@pytest.mark.parametrize("program, ext", [
    (b"", "n/a"), (b"\x00\x01\x00\x00rest", "ttf"), (b"true....", "ttf"), (b"ttcf....", "ttf"),
    (b"OTTO....", "otf"), (b"\x80\x01abc", "pfa"), (b"%!PS-AdobeFont", "pfa"), (b"\x01\x00\x04\x01", "cff"),
])
def test_font_ext(mod, program, ext):
    assert mod._font_ext(program) == ext


def _cff(bbox, matrix=None):
    """A bare CFF program built by fontTools, with the given FontBBox and
    FontMatrix in its top dictionary."""
    import io

    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.t2CharStringPen import T2CharStringPen

    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder([".notdef", "A"])
    fb.setupCharacterMap({65: "A"})
    pen = T2CharStringPen(500, None)
    pen.moveTo((0, 0)); pen.lineTo((500, 700)); pen.lineTo((500, 0)); pen.closePath()
    fb.setupCFF("Probe", {"FullName": "Probe"}, {".notdef": pen.getCharString(), "A": pen.getCharString()}, {})
    top = fb.font["CFF "].cff.topDictIndex[0]
    top.FontBBox = list(bbox)
    if matrix is not None:
        top.FontMatrix = list(matrix)
    out = io.BytesIO()
    fb.font["CFF "].cff.compile(out, fb.font)
    return out.getvalue()


def _fonttools_vertical(data):
    from fontTools.cffLib import CFFFontSet
    import io
    cff = CFFFontSet()
    cff.decompile(io.BytesIO(data), None)
    top = cff[cff.fontNames[0]]
    matrix = getattr(top, "FontMatrix", None) or []
    scale = matrix[0] if matrix and matrix[0] > 0 else 0.001
    asc, desc = scale * top.FontBBox[3], scale * top.FontBBox[1]
    return None if asc <= desc else (asc, desc)


@pytest.mark.parametrize("bbox, matrix", [
    ([0, -100, 500, 400], [0.002, 0, 0, 0.002, 0, 0]),
    ([-170, -305, 1010, 941], None),
    ([0, -100, 500, 400], [-0.001, 0, 0, 0.001, 0, 0]),
    ([0, 0, 0, 0], None),
    ([10.5, -250.25, 900, 880.75], None),
])
def test_cff_vertical_agrees_with_fonttools(mod, bbox, matrix):
    data = _cff(bbox, matrix)
    ours = mod._cff_vertical(data)
    theirs = _fonttools_vertical(data)
    if theirs is None:
        assert ours is None
    else:
        assert ours == pytest.approx(theirs, abs=1e-12)
    assert mod._cff_vertical(data) == ours  # the cached answer


def test_cff_vertical_refuses_what_it_cannot_read(mod):
    assert mod._cff_vertical(b"") is None
    assert mod._cff_vertical(b"\x01\x00\x04\x01\x00") is None
    good = _cff([0, -100, 500, 400])
    for cut in (6, len(good) // 2):
        mod._cff_vertical(good[:cut])  # truncated: an answer, never a crash


@pytest.mark.parametrize("text, expected", [
    (b"/FontBBox {-170 -305 1010 941} readonly def", (0.941, -0.305)),
    (b"/FontBBox [-170 -305 1010 941] readonly def", (0.941, -0.305)),
    (b"/FontBBox{ -166 -225 1000 931 }", (0.931, -0.225)),
    (b"/FontBBox {0 0 0 0} def", (0.0, 0.0)),
    # A number that is not a number counts as no FontBBox.
    (b"/FontBBox {-170 -305.1.2 1010 941} def", None),
    (b"/FontBBox {-170 -305 1010} def", None),
])
def test_type1_fontbbox(mod, text, expected):
    program = b"%!PS-AdobeFont-1.0: Probe\n/FontName /Probe def\n" + text + b"\n"
    got = mod._type1_bbox_vertical(program)
    if expected is None:
        assert got is None
    else:
        assert got == pytest.approx(expected)


def test_type1_fontbbox_beyond_the_window_is_not_read(mod):
    program = b"%!PS-AdobeFont-1.0\n" + b"%" * 8000 + b"\n/FontBBox {-170 -305 1010 941} def\n"
    assert mod._type1_bbox_vertical(program) is None
