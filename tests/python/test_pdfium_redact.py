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
        # A survivor the font cannot draw again from its character.
        (make_pdf([{"contents": b"BT /F1 20 Tf 72 700 Td (XXXXAB) Tj ET",
                    "resources": unknown_glyph}], font=False), 0),
        # A clip cuts into a survivor; new objects would carry none.
        (make_pdf([{"contents": b"q 50 50 140 700 re W n " + line + b" Q"}]), 0),
        # Text that clips what follows it (render mode 7).
        (make_pdf([{"contents": b"BT 7 Tr /F1 20 Tf 72 700 Td (XXXX Keep this) Tj ET "
                                b"0 0 1 rg 0 0 612 792 re f"}]), 0),
        # The engine refuses the second replacement (test seam).
        (make_pdf([{"contents": line}]), 2),
        # A lone surrogate and the engine's hyphen placeholders.
        (with_to_unicode(b"BT /F1 20 Tf 72 700 Td (XXXXXAX) Tj ET", b"D800"), 0),
        (with_to_unicode(b"BT /F1 20 Tf 72 700 Td (XXXXXAX) Tj ET", b"FFFE"), 0),
        (with_to_unicode(b"BT /F1 20 Tf 72 700 Td (XXXXXAX) Tj ET", b"0002"), 0),
    ]
    for data, refuse in cases:
        doc = open_doc(bridge, data)
        page = doc[0]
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
        kept = [(c, o) for c, o in chars(doc.tobytes()) if c != " "]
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
