"""Redaction on the PDFium backend: the apply driver's paths and reports,
which pages wait for the save-time stream rewrite, what survives the save,
and the save pipeline's own duties (information entries, saving over the
opened file). Read back by PyMuPDF."""

import numpy as np
import pymupdf
import pytest

import pdf_backend
from pdfgen import make_pdf

HELV = b"/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >>"


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


@pytest.fixture(scope="module")
def mod():
    from pdf_backend import pdfium_bridge
    return pdfium_bridge


def open_doc(bridge, data):
    return bridge.open(data)


def words(data, index=0):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [(w[4], w[:4]) for w in doc[index].get_text("words")]


def chars(data, index=0):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        out = []
        for block in doc[index].get_text("rawdict")["blocks"]:
            for line in block.get("lines", []):
                for span in line["spans"]:
                    out += [(c["c"], c["origin"]) for c in span["chars"]]
        return out


def pixel(data, x, y, index=0):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        pix = doc[index].get_pixmap(alpha=False)
        return pix.pixel(int(x), int(y))


TWO_LINES = make_pdf([{"contents": b"BT /F1 20 Tf 72 700 Td (Secret line) Tj ET\n"
                                   b"BT /F1 20 Tf 72 600 Td (Public line) Tj ET"}])


# ---- the driver ---------------------------------------------------------------------------

@pytest.mark.parametrize("fill,expected", [
    (None, None), (False, None), (True, (1.0, 1.0, 1.0)), ((0.5,), (0.5, 0.5, 0.5)),
    ((0, 0, 0, 1), (0.0, 0.0, 0.0)), ((0.1, 0.2, 0.3), (0.1, 0.2, 0.3)),
])
def test_fill_normalisation(mod, fill, expected):
    assert mod._redact_fill(fill) == expected


def test_fill_errors(mod):
    with pytest.raises(ValueError, match=r"redaction fill must be a colour or False, got \(1, 2\)\."):
        mod._redact_fill((1, 2))


def test_reports_and_argument_errors(bridge):
    doc = open_doc(bridge, TWO_LINES)
    page = doc[0]
    assert page.apply_redactions() == {"page": 1, "tag": "-", "rects": 0}
    assert page.apply_redactions(tag=7)["tag"] == "7"
    with pytest.raises(ValueError, match=r"unsupported apply_redactions\(\) arguments: \['bogus'\]"):
        page.apply_redactions(bogus=1)
    with pytest.raises(ValueError, match=r"unsupported add_redact_annot\(\) arguments: \['cross_out'\]"):
        page.add_redact_annot((0, 0, 10, 10), cross_out=True)
    # Empty boxes are dropped before the fill is even looked at.
    page.add_redact_annot((10, 10, 10, 50), fill=(1, 2))
    assert page.apply_redactions()["rects"] == 0
    assert doc._edit_generation == 0


def test_whole_object_removed_through_the_engine(bridge):
    doc = open_doc(bridge, TWO_LINES)
    page = doc[0]
    page.add_redact_annot((60, 60, 300, 100), fill=(0, 0, 1))  # over "Secret line"
    report = page.apply_redactions(tag="t")
    assert report == {"page": 1, "tag": "t", "rects": 1, "text_before": 23, "text_after": 11}
    assert doc._rebuilt_pages == {0}
    assert doc._stream_rects == {}
    data = doc.tobytes()
    assert [w for w, _ in words(data)] == ["Public", "line"]
    # The fill is painted on top: blue inside the box.
    assert pixel(data, 100, 85) == (0, 0, 255)


def test_blank_page_is_fatal_unless_allowed(bridge):
    doc = open_doc(bridge, TWO_LINES)
    page = doc[0]
    page.add_redact_annot((0, 0, 612, 792))
    with pytest.raises(RuntimeError, match=r"^\[SAFE-REDACT\]\[FATAL\] p1 tag=x: 本页文字 23→0"):
        page.apply_redactions(tag="x")
    page = doc[0]
    page.add_redact_annot((0, 0, 612, 792))
    assert page.apply_redactions(blank_ok=True)["rects"] == 1


# One line each: TJ kerning, plain, horizontal scaling, fill and stroke
# (render mode 2), and a turned text matrix under a cm. (Character spacing
# makes the page wait for the save-time rewrite: test_pdfium_regenerate.py.)
PARTLY_ERASED = (
    b"BT /F1 18 Tf 72 700 Td [(Kerned) -250 (GONE) -200 (W) 80 (AVE) 40 (tail)] TJ ET\n"
    b"BT /F1 18 Tf 72 650 Td (Plain GONE tail) Tj ET\n"
    b"BT /F1 18 Tf 80 Tz 72 600 Td (Squeezed GONE tail) Tj ET\n"
    b"BT 1 0 0 RG 0 0 1 rg 2 Tr 0.7 w /F1 18 Tf 72 550 Td (Stroked GONE tail) Tj ET\n"
    b"q 1 0 0 1 20 -10 cm BT /F1 18 Tf 0.94 0.34 -0.34 0.94 72 420 Tm (Turned   GONE   tail) Tj ET Q")


def spans_of(data, word):
    """Boxes of every `word` drawn on page 0, shrunk by 1 pt, from PyMuPDF's characters."""
    out = []
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        for block in doc[0].get_text("rawdict")["blocks"]:
            for line in block.get("lines", []):
                cs = [c for span in line["spans"] for c in span["chars"]]
                text = "".join(c["c"] for c in cs)
                at = text.find(word)
                while at >= 0:
                    r = pymupdf.Rect()
                    for c in cs[at:at + len(word)]:
                        r |= c["bbox"]
                    out.append((r.x0 + 1, r.y0 + 1, r.x1 - 1, r.y1 - 1))
                    at = text.find(word, at + 1)
    return out


def renders(data, dpi=144):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        pix = doc[0].get_pixmap(alpha=False, dpi=dpi)
        return pix.samples, pix.width, pix.height


def pixels_off_outside(a, b, boxes, scale=2, grow=4):
    """Pixels off by over 16 levels outside the boxes (grown by `grow` pixels)."""
    (sa, w, h), (sb, _, _) = a, b
    diff = np.abs(np.frombuffer(sa, np.uint8).astype(int) - np.frombuffer(sb, np.uint8))
    off = diff.reshape(h, w, 3).max(axis=2) > 16
    for x0, y0, x1, y1 in boxes:
        off[max(0, int(y0 * scale) - grow):int(y1 * scale) + grow,
            max(0, int(x0 * scale) - grow):int(x1 * scale) + grow] = False
    return int(off.sum())


def mupdf_redacted(data, boxes):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        for box in boxes:
            doc[0].add_redact_annot(box, fill=None)
        doc[0].apply_redactions()
        return doc.tobytes()


def test_partly_erased_lines_are_rebuilt_in_place(bridge):
    data = make_pdf([{"contents": PARTLY_ERASED}])
    boxes = spans_of(data, "GONE")
    assert len(boxes) == 5
    doc = open_doc(bridge, data)
    page = doc[0]
    for box in boxes:
        page.add_redact_annot(box, fill=None)
    report = page.apply_redactions()
    # The engine took the survivors over: nothing is left for the save.
    assert "stream_deferred" not in report and doc._stream_rects == {}
    assert doc._rebuilt_pages == {0}
    assert "GONE" not in page.get_text("text")
    out = doc.tobytes()
    expected = [(c, o) for c, o in chars(data) if c != " "]
    kept = [(c, o) for c, o in chars(out) if c != " "]
    theirs = [(c, o) for c, o in chars(mupdf_redacted(data, boxes)) if c != " "]
    # MuPDF keeps the same glyphs; both keep every survivor on its origin.
    assert [c for c, _ in kept] == [c for c, _ in theirs]
    assert "".join(c for c, _ in kept) == "KernedWAVEtailPlaintailSqueezedtailStrokedtailTurnedtail"
    for c, (x, y) in kept:
        assert min(abs(x - sx) + abs(y - sy) for sc, (sx, sy) in expected if sc == c) <= 0.05


def test_rebuilt_survivors_render_as_before(bridge):
    data = make_pdf([{"contents": PARTLY_ERASED}])
    boxes = spans_of(data, "GONE")
    doc = open_doc(bridge, data)
    for box in boxes:
        doc[0].add_redact_annot(box, fill=None)
    doc[0].apply_redactions()
    source, ours = renders(data), renders(doc.tobytes())
    theirs = renders(mupdf_redacted(data, boxes))
    assert pixels_off_outside(source, ours, boxes) <= pixels_off_outside(source, theirs, boxes)
    assert pixels_off_outside(source, ours, boxes) == 0


def with_to_unicode(content, mapping):
    """One page in Helvetica whose /ToUnicode maps code 0x41 to `mapping` (hex)."""
    def stream(data):
        return b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
    cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def "
            b"1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <41> <"
            + mapping + b"> endbfchar endcmap CMapName currentdict /CMap defineresource pop end end")
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
               b"/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>",
               stream(content), stream(cmap)]
    out, offsets = bytearray(b"%PDF-1.7\n"), []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 7\n0000000000 65535 f \n" + b"".join(b"%010d 00000 n \n" % o for o in offsets)
    out += b"trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return bytes(out)


def test_refused_rebuilds_defer_and_leave_the_page_as_it_was(bridge, mod):
    unknown_glyph = (b"/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                     b"/Encoding << /Differences [65 /zzz] >> >> >>")
    line = b"BT /F1 20 Tf 72 700 Td (XXXX Keep this) Tj ET"
    cases = [
        # A survivor the font cannot draw again from its character, on a
        # page written on before (its content no longer gives the codes).
        (make_pdf([{"contents": b"BT /F1 20 Tf 72 700 Td (XXXXAB) Tj ET",
                    "resources": unknown_glyph}], font=False), 0, True),
        # A clip cuts into a survivor; new objects would carry none.
        (make_pdf([{"contents": b"q 50 50 140 700 re W n " + line + b" Q"}]), 0, False),
        # Text that clips what follows it (render mode 7).
        (make_pdf([{"contents": b"BT 7 Tr /F1 20 Tf 72 700 Td (XXXX Keep this) Tj ET "
                                b"0 0 1 rg 0 0 612 792 re f"}]), 0, False),
        # The engine refuses the second replacement (test seam).
        (make_pdf([{"contents": line}]), 2, False),
        # A lone surrogate and the engine's hyphen placeholders.
        (with_to_unicode(b"BT /F1 20 Tf 72 700 Td (XXXXXAX) Tj ET", b"D800"), 0, False),
        (with_to_unicode(b"BT /F1 20 Tf 72 700 Td (XXXXXAX) Tj ET", b"FFFE"), 0, False),
        (with_to_unicode(b"BT /F1 20 Tf 72 700 Td (XXXXXAX) Tj ET", b"0002"), 0, False),
    ]
    for data, refuse, written in cases:
        doc = open_doc(bridge, data)
        page = doc[0]
        if written:
            page.insert_text((72, 400), "Note", fontsize=11)
        before = page.get_pixmap(alpha=False).samples, page.get_text("words")
        page.add_redact_annot((60, 80, 98, 100), fill=None)
        mod._refuse_insertion_for_tests(refuse)
        try:
            report = page.apply_redactions()
        finally:
            mod._refuse_insertion_for_tests(0)
        assert report["stream_deferred"] == 1, data
        assert doc._rebuilt_pages == set()
        # Nothing changed on the engine's page until the save.
        assert page.get_text("words") == before[1]
        assert page.get_pixmap(alpha=False).samples == before[0]
        # The save erases in place what the engine could not.
        kept = [(c, o) for c, o in chars(doc.tobytes()) if c != " " and o[1] < 200]
        expected = [(c, o) for c, o in chars(data) if c != " " and o[0] > 98]
        assert [c for c, _ in kept] == [c for c, _ in expected] and len(kept) >= 3
        for (_, a), (_, b) in zip(kept, expected):
            assert abs(a[0] - b[0]) <= 0.05 and abs(a[1] - b[1]) <= 0.05


def test_no_unicode_survivor_is_refused_before_any_change(bridge):
    font = (b"/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
            b"/Encoding << /Differences [65 /g001 /g002] >> >> >>")
    data = make_pdf([{"contents": b"BT /F1 20 Tf 72 700 Td (ABAB) Tj ET",
                      "resources": font}], font=False)
    doc = open_doc(bridge, data)
    page = doc[0]
    page.add_redact_annot((60, 80, 85, 100))
    try:
        page.apply_redactions()
    except NotImplementedError as e:
        assert "a surviving glyph has no Unicode mapping" in str(e)
        assert doc._rebuilt_pages == set() and doc._stream_rects == {}
    else:  # the engine mapped the glyphs after all: the page took a path
        assert doc._rebuilt_pages or doc._stream_rects


# ---- survivors keep their own glyphs ----------------------------------------------------------

def glyph_font_pdf(kind):
    """One line "Erase Prefixes" whose "fi" is one ligature glyph read as
    "fi" through /ToUnicode, in a font of `kind`: a symbolic TrueType (the
    ligature at code 2), a TrueType whose /Differences give every letter a
    code of its own (1 to 8), or a two-byte Identity-H font. Returns the
    file and the codes of "Prefixes" as shown."""
    import io
    from fontTools.ttLib import TTFont
    from fontfixtures import LIGATURE_GLYPHS as GLYPHS, LIGATURE_UNICODE as UNI, \
        ligature_truetype
    from pdfgen import build_pdf

    word = ["E", "r", "a", "s", "e", "space", "P", "r", "e", "f_i", "x", "e", "s"]
    wide = kind == "cid"
    if kind == "symbolic":
        codes = {n: 2 if n == "f_i" else ord(UNI[n]) for n in GLYPHS[1:]}
        font = TTFont(io.BytesIO(ligature_truetype({0xF000 + c: n for n, c in codes.items()})))
        font["cmap"].tables = [t for t in font["cmap"].tables if t.platformID == 3]
        for t in font["cmap"].tables:
            t.platEncID = 0
        buf = io.BytesIO()
        font.save(buf)
        program, flags, encoding = buf.getvalue(), 4, b""
    elif kind == "differences":
        names = ["P", "r", "e", "fi", "x", "s", "E", "a"]
        codes = {("f_i" if n == "fi" else n): k for k, n in enumerate(names, 1)}
        codes["space"] = 32
        program, flags = ligature_truetype(), 32
        encoding = (b"/Encoding << /BaseEncoding /WinAnsiEncoding /Differences [1 "
                    + b" ".join(b"/" + n.encode() for n in names) + b"] >> ")
    else:
        program, flags, encoding = ligature_truetype(), 4, b""
        codes = {n: GLYPHS.index(n) for n in GLYPHS[1:]}
    font = TTFont(io.BytesIO(program))
    widths = {n: font["hmtx"][n][0] for n in GLYPHS}  # 1000 units per em
    size = 2 if wide else 1
    shown = b"".join(codes[n].to_bytes(size, "big") for n in word)
    pairs = b"".join(b"<%s> <%s>\n" % (c.to_bytes(size, "big").hex().encode(),
                                        UNI[n].encode("utf-16-be").hex().encode())
                     for n, c in sorted(codes.items(), key=lambda i: i[1]))
    span = b"<00> <FF>" if not wide else b"<0000> <FFFF>"
    cmap = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T def "
            b"1 begincodespacerange " + span + b" endcodespacerange %d beginbfchar\n"
            % len(codes) + pairs + b"endbfchar endcmap CMapName currentdict /CMap "
            b"defineresource pop end end")

    def stream(data, extra=b""):
        return b"<< /Length %d " % len(data) + extra + b">>\nstream\n" + data + b"\nendstream"

    content = b"BT /F1 20 Tf 72 700 Td <" + shown.hex().encode() + b"> Tj ET"
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
               b"/Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
               None, stream(content), stream(cmap),
               stream(program, b"/Length1 %d " % len(program)),
               b"<< /Type /FontDescriptor /FontName /Ligature /Flags %d /FontBBox [0 -200 1000 "
               b"800] /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 "
               b"/FontFile2 7 0 R >>" % flags]
    if wide:
        objects[3] = (b"<< /Type /Font /Subtype /Type0 /BaseFont /Ligature /Encoding /Identity-H "
                      b"/DescendantFonts [9 0 R] /ToUnicode 6 0 R >>")
        objects.append(b"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Ligature "
                       b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> "
                       b"/FontDescriptor 8 0 R /CIDToGIDMap /Identity /W [0 ["
                       + b" ".join(b"%d" % widths[n] for n in GLYPHS) + b"]] >>")
    else:
        by_code = {c: n for n, c in codes.items()}
        first, last = min(by_code), max(by_code)
        objects[3] = (b"<< /Type /Font /Subtype /TrueType /BaseFont /Ligature " + encoding
                      + b"/FirstChar %d /LastChar %d /Widths [" % (first, last)
                      + b" ".join(b"%d" % widths.get(by_code.get(c), 0)
                                  for c in range(first, last + 1))
                      + b"] /FontDescriptor 8 0 R /ToUnicode 6 0 R >>")
    return build_pdf(objects), [codes[n] for n in word[6:]]


def glyph_trace(data):
    """(character, glyph id, origin) of every glyph drawn on page 0 but spaces."""
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [(chr(c[0]), c[1], c[2]) for span in doc[0].get_texttrace()
                for c in span["chars"] if c[0] != 32]


def shown_codes(data, wide):
    """The codes the page's text shows, in order (hex strings only)."""
    import re
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        hexes = re.findall(rb"<([0-9A-Fa-f]+)>", doc[0].read_contents())
    step = 4 if wide else 2
    return [int(h[k:k + step], 16) for h in hexes for k in range(0, len(h), step)]


@pytest.mark.parametrize("kind", ["symbolic", "differences", "cid"])
def test_rebuilt_survivors_keep_their_glyphs(bridge, kind):
    data, kept_codes = glyph_font_pdf(kind)
    box = (70, 75, 120, 100)  # over "Erase"
    theirs = mupdf_redacted(data, [box])
    for written in (False, True):
        doc = open_doc(bridge, data)
        page = doc[0]
        if written:
            # The content no longer says what the page draws: a ligature
            # cannot be drawn again from its letters, and the page waits.
            page.insert_text((72, 300), "Note", fontsize=11)
        page.add_redact_annot(box, fill=None)
        report = page.apply_redactions()
        assert ("stream_deferred" in report) is written
        out = doc.tobytes()
        ours = [g for g in glyph_trace(out) if g[2][1] < 200]
        # The same glyphs as MuPDF keeps, on the same origins: the ligature
        # once (its "i" has no glyph of its own), read as "Prefixes".
        expected = glyph_trace(theirs)
        assert "".join(c for c, _, _ in ours) == "Prefixes"
        assert [(c, g) for c, g, _ in ours] == [(c, g) for c, g, _ in expected]
        for (_, _, a), (_, _, b) in zip(ours, expected):
            assert abs(a[0] - b[0]) <= 0.05 and abs(a[1] - b[1]) <= 0.05
        if not written:
            # Drawn with the very codes the file showed.
            assert shown_codes(out, kind == "cid") == kept_codes
            assert pixels_off_outside(renders(theirs), renders(out), [box]) == 0


# ---- which pages wait for the save -----------------------------------------------------------

SHADING = (b"/Shading << /Sh0 << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [0 0 200 0] "
           b"/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >> >>")
HAZARDS = [
    ("plain", b"", b"", False),
    ("cmyk", b"0 0 1 0 k 50 50 100 100 re f", b"", True),
    ("separation", b"/CS0 cs 1 scn 50 50 100 100 re f",
     b"/ColorSpace << /CS0 [/Separation /Spot /DeviceRGB << /FunctionType 2 /Domain [0 1] "
     b"/C0 [1 1 1] /C1 [1 0 0] /N 1 >>] >>", True),
    ("shading", b"q 50 50 200 100 re W n /Sh0 sh Q", SHADING, True),
    ("inline image", b"q 50 0 0 50 50 50 cm BI /W 2 /H 1 /CS /G /BPC 8 ID \x00\xff EI Q", b"",
     True),
    ("soft mask", b"/GS0 gs 50 50 100 100 re f",
     b"/ExtGState << /GS0 << /SMask /Dummy >> >>", True),
    ("overprint", b"/GS0 gs 50 50 100 100 re f", b"/ExtGState << /GS0 << /OP true >> >>", True),
    ("plain gs", b"/GS0 gs 50 50 100 100 re f", b"/ExtGState << /GS0 << /CA 1 >> >>", False),
]


@pytest.mark.parametrize("label,drawing,resources,defers", HAZARDS, ids=[h[0] for h in HAZARDS])
def test_pages_the_engine_cannot_regenerate_defer(bridge, label, drawing, resources, defers):
    content = drawing + (b"\nBT /F1 20 Tf 72 700 Td (Hello there) Tj ET"
                         b"\nBT /F1 20 Tf 72 600 Td (Stays) Tj ET")
    data = make_pdf([{"contents": content, "resources": resources}])
    doc = open_doc(bridge, data)
    page = doc[0]
    assert page._defers_redaction() is defers
    page.add_redact_annot((60, 80, 300, 100))
    report = page.apply_redactions()
    assert ("stream_deferred" in report) is defers
    out = doc.tobytes()
    unedited = open_doc(bridge, data).tobytes()
    assert "Hello" not in [w for w, _ in words(out)]
    if defers:
        # Outside the box the page renders as it did.
        with pymupdf.open(stream=unedited, filetype="pdf") as a, \
                pymupdf.open(stream=out, filetype="pdf") as b:
            pa = a[0].get_pixmap(clip=(0, 450, 612, 792), alpha=False)
            pb = b[0].get_pixmap(clip=(0, 450, 612, 792), alpha=False)
            assert pa.samples == pb.samples


def test_two_fonts_of_one_base_name_defer(bridge):
    fonts = (b"/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
             b"/F2 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
             b"/Encoding << /Differences [97 /x /y /z] >> >> >>")
    data = make_pdf([{"contents": b"BT /F1 20 Tf 72 700 Td (abc) Tj /F2 20 Tf 0 -40 Td (abc) Tj ET",
                      "resources": fonts}], font=False)
    assert open_doc(bridge, data)[0]._defers_redaction() is True


def test_deferred_fill_and_shape_survive_the_save(bridge):
    data = make_pdf([{"contents": b"0 0 1 0 k BT /F1 20 Tf 72 700 Td (Secret) Tj ET"}])
    doc = open_doc(bridge, data)
    page = doc[0]
    box = (60, 80, 200, 100)
    page.add_redact_annot(box, fill=(1, 0, 0))
    page.apply_redactions()
    # A shape drawn inside the box after the erase is the caller's own.
    shape = page.new_shape()
    shape.draw_rect((100, 85, 120, 95))
    shape.finish(fill=(0, 1, 0), color=None)
    shape.commit()
    out = doc.tobytes()
    assert pixel(out, 70, 90) == (255, 0, 0)      # the fill, exactly on its box
    assert pixel(out, 110, 90) == (0, 255, 0)     # the shape
    assert "Secret" not in [w for w, _ in words(out)]
    # A save never consumes the records: a second one gives the same page.
    again = doc.tobytes()
    assert words(again) == words(out) and pixel(again, 70, 90) == (255, 0, 0)


# ---- the save pipeline ------------------------------------------------------------------------

def test_information_entries_are_written(bridge, mod):
    doc = open_doc(bridge, TWO_LINES)
    doc.set_metadata({"title": "Übersetzt", "author": "", "keywords": None})
    for data in (doc.tobytes(), doc.tobytes()):
        with pymupdf.open(stream=data, filetype="pdf") as check:
            assert check.metadata["title"] == "Übersetzt"
    assert mod._write_info(TWO_LINES, {"bogus": "x", "author": ""}) is TWO_LINES
    out = mod._write_info(TWO_LINES, {"Title": "a", "TITLE": "b", "moddate": "whenever"})
    with pymupdf.open(stream=out, filetype="pdf") as check:
        assert check.metadata["title"] == "b"
        assert check.metadata["modDate"] == "whenever"


def encrypted(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return doc.xref_get_key(-1, "Encrypt")[0] != "null"


PROTECTION = [
    # What MuPDF writes encrypted: never written plain.
    (dict(encryption=pymupdf.PDF_ENCRYPT_AES_256, owner_pw="o", user_pw="u"), "encryption"),
    (dict(encryption=pymupdf.PDF_ENCRYPT_RC4_40, owner_pw="o"), "encryption"),
    # Half a request is still one: a method, a password or restricted rights alone.
    (dict(encryption=pymupdf.PDF_ENCRYPT_AES_128), "encryption"),
    (dict(user_pw="u"), "user_pw"),
    (dict(encryption=pymupdf.PDF_ENCRYPT_NONE, owner_pw="o"), "owner_pw"),
    (dict(permissions=pymupdf.PDF_PERM_PRINT), "permissions"),
    # Asking for no protection is harmless and ignored, like every other option.
    (dict(encryption=pymupdf.PDF_ENCRYPT_NONE, owner_pw="", user_pw=None, permissions=-1,
          garbage=4, deflate=True), None),
    (dict(encryption=pymupdf.PDF_ENCRYPT_KEEP, permissions=4095), None),
    (dict(encryption=None, permissions=None), None),
]


@pytest.mark.parametrize("options,refused", PROTECTION)
def test_protection_is_refused_never_written_plain(bridge, tmp_path, options, refused):
    if "encryption" not in options or options["encryption"] is not None:
        with pymupdf.open(stream=TWO_LINES, filetype="pdf") as theirs:
            if refused == "encryption" and options.get("owner_pw"):
                assert encrypted(theirs.tobytes(**options))
            if refused is None:
                assert not encrypted(theirs.tobytes(**options))
    doc = open_doc(bridge, TWO_LINES)
    path, sink = tmp_path / "out.pdf", __import__("io").BytesIO()

    def to_path():
        doc.save(str(path), **options)
        return path.read_bytes()

    def to_sink():
        doc.save(sink, **options)
        return sink.getvalue()

    for method, call in [("tobytes", lambda: doc.tobytes(**options)), ("save", to_path),
                         ("save", to_sink)]:
        if refused:
            with pytest.raises(NotImplementedError) as err:
                call()
            assert str(err.value) == (
                f"PDFium backend: Document.{method}({refused}=...)() is not implemented yet. "
                "Encrypted output is not supported yet; the document would be written "
                "without protection.")
        else:
            out = call()
            assert not encrypted(out) and words(out) == words(TWO_LINES)
    if refused:  # nothing was written anywhere
        assert not path.exists() and sink.getvalue() == b""


def test_save_over_the_opened_file(bridge, tmp_path):
    path = tmp_path / "doc.pdf"
    path.write_bytes(TWO_LINES)
    doc = bridge.open(str(path))
    page = doc[0]
    page.add_redact_annot((60, 60, 300, 100))
    page.apply_redactions()
    doc.save(str(path))
    assert doc.name == str(path)
    expected = doc.tobytes()
    assert words(path.read_bytes()) == words(expected)
    doc.save(str(path))  # again, over the file it just wrote
    assert words(path.read_bytes()) == words(expected)
    assert [p.name for p in tmp_path.iterdir()] == ["doc.pdf"]


def test_deleting_a_page_keeps_later_pages_records(bridge):
    data = make_pdf([{"contents": b"0 0 1 0 k BT /F1 20 Tf 72 700 Td (First page) Tj ET"},
                     {"contents": b"0 0 1 0 k BT /F1 20 Tf 72 700 Td (Second page) Tj ET"}])
    doc = open_doc(bridge, data)
    for i in range(2):
        doc[i].add_redact_annot((60, 80, 300, 100))
        doc[i].apply_redactions(blank_ok=True)
    doc.delete_page(0)
    out = doc.tobytes()
    assert words(out) == []


# ---- glyphs the engine's text page leaves out -------------------------------------------

def inkless_font_pdf(content):
    """A page whose /F1 is an embedded TrueType font with no outlines at all
    (every glyph is drawn without ink; 'A' is 1024 units of 2048 wide, 'B'
    1228); /F2 is Helvetica."""
    from fontfixtures import truetype
    from pdfgen import build_pdf

    program = truetype(inkless=True)
    return build_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R /F2 7 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+Inkless /FirstChar 65 /LastChar 66"
        b" /Widths [500 600] /Encoding /WinAnsiEncoding /FontDescriptor 6 0 R >>",
        b"<< /Type /FontDescriptor /FontName /ABCDEF+Inkless /Flags 32 /FontBBox [0 -200 1000 800]"
        b" /ItalicAngle 0 /Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 /FontFile2 8 0 R >>",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        b"<< /Length %d /Length1 %d >>\nstream\n" % (len(program), len(program)) + program
        + b"\nendstream",
    ])


def shows(parts):
    return b" ".join(b"BT /%s %g Tf %.2f %.2f Td (%s) Tj ET" % p for p in parts)


PUBLIC = (b"F2", 20, 72, 600, b"Public")
LEFT_OUT = [
    # Glyphs without ink, each drawn alone: the engine's text page drops
    # them, MuPDF reads them.
    ("inkless glyphs", inkless_font_pdf(shows([(b"F1", 20, 72 + 14 * i, 700, c) for i, c in
                                               enumerate([b"A", b"B", b"B", b"A", b"B", b"A"])]
                                              + [PUBLIC])),
     (60, 72, 170, 100), "Public"),
    # One glyph drawn twenty times, each copy a little right of the last:
    # the engine keeps some, and the others came back at save.
    ("overlapping copies", make_pdf([{"contents": shows([(b"F1", 14, 100 + 3.88 * i, 700, b"H")
                                                          for i in range(20)] + [PUBLIC])}]),
     (90, 75, 200, 100), "Public"),
    # Fake bold: each line drawn four times 0.25 pt apart; the engine keeps
    # one copy.
    ("fake bold", make_pdf([{"contents": shows([(b"F1", 20, 72 + dx, 700 + dy, b"Secret")
                                                 for dx in (0, 0.25) for dy in (0, 0.25)]
                                                + [PUBLIC])}]),
     (60, 72, 150, 100), "Public"),
    # The same with the box over one word of each copy: the page's stream
    # loses that word of every copy at save and keeps the other.
    ("fake bold, partly covered", make_pdf([{"contents": shows(
        [(b"F1", 20, 72 + dx, 700 + dy, b"Secret line") for dx in (0, 0.25) for dy in (0, 0.25)]
        + [PUBLIC])}]),
     (60, 72, 134, 100), "line line line line Public"),
]


@pytest.mark.parametrize("label,data,box,kept", LEFT_OUT, ids=[c[0] for c in LEFT_OUT])
def test_glyphs_the_text_page_leaves_out_are_erased(bridge, label, data, box, kept, capsys):
    def inside(data):
        return [c for c, (x, y) in chars(data) if c.strip() and box[0] < x < box[2]
                and box[1] < y < box[3] + 5]

    assert inside(data), "the fixture draws nothing under the box"
    doc = open_doc(bridge, data)
    doc[0].add_redact_annot(box, fill=None)
    deferred = "stream_deferred" in doc[0].apply_redactions()
    assert deferred == label.endswith("partly covered")
    in_memory = " ".join(doc[0].get_text("text").split())
    capsys.readouterr()
    out = doc.tobytes()
    assert "仍有" not in capsys.readouterr().out
    # Nothing under the box, in memory or saved, as MuPDF's own erase.
    assert inside(out) == inside(mupdf_redacted(data, [box])) == []
    assert " ".join(w for w, _ in words(out)) == kept
    if not deferred:
        assert in_memory == kept
