"""What a page keeps when the engine regenerates its content after an erase:
the text and graphics state of what is kept on it, and the resource names
of the other pages. Side by side with PyMuPDF doing the same job."""

import re

import numpy as np
import pymupdf
import pytest

import pdf_backend
from conftest import CORPUS
from pdfgen import build_pdf, make_pdf

ROAD = CORPUS.parent / "corpus-road"


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def word_boxes(data, word, index=0):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [pymupdf.Rect(w[:4]) for w in doc[index].get_text("words") if w[4] == word]


def kept_words(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [(w[4], w[:4]) for w in doc[0].get_text("words")]


def drawings(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [(d["rect"], d.get("width"), d.get("dashes"), d.get("lineJoin"))
                for d in doc[0].get_drawings()]


def intents(data):
    """The rendering intents other than the default that the page's content
    sets, by operator or through a graphics state."""
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        page = doc[0]
        content = page.read_contents()
        out = re.findall(rb"/(\w+)\s+ri\b", content)
        for name in re.findall(rb"/([^\s/\[\]()<>]+)\s+gs\b", content):
            kind, value = doc.xref_get_key(page.xref, f"Resources/ExtGState/{name.decode()}/RI")
            if kind == "name":
                out.append(value[1:].encode())
        return [i for i in out if i != b"RelativeColorimetric"]


def render(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        pix = doc[0].get_pixmap(alpha=False, dpi=144)
        return np.frombuffer(pix.samples, np.uint8).reshape(pix.h, pix.w, pix.n).astype(int)


def off_outside(a, b, boxes):
    """Pixels off by over 16 levels outside the boxes (grown by 4 pixels)."""
    off = np.abs(a - b).max(axis=2) > 16
    for box in boxes:
        off[max(0, int(box.y0 * 2) - 4):int(box.y1 * 2) + 4,
            max(0, int(box.x0 * 2) - 4):int(box.x1 * 2) + 4] = False
    return int(off.sum())


def moved(words, expected, tolerance=0.05):
    """How many expected words are missing from `words` or stand elsewhere."""
    return sum(1 for w, box in expected
               if not any(v == w and max(abs(p - q) for p, q in zip(b, box)) <= tolerance
                          for v, b in words))


def erase(bridge, data, boxes):
    doc = bridge.open(data)
    for box in boxes:
        doc[0].add_redact_annot(box, fill=None)
    report = doc[0].apply_redactions(images=0, graphics=1, blank_ok=True)
    return doc.tobytes(), report


def mupdf_erase(data, boxes):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        for box in boxes:
            doc[0].add_redact_annot(box, fill=None)
        doc[0].apply_redactions(images=0, graphics=1)
        return doc.tobytes()


# ---- text and graphics state ------------------------------------------------------------------

GONE = b"BT /F1 20 Tf 72 750 Td (Gone) Tj ET\n"
# (label, content after the erased line, whether the page waits for the
# save-time rewrite because the engine would not write the state back)
STATES = [
    ("Tc", b"BT /F1 20 Tf 2 Tc 72 700 Td (Kept words here) Tj ET", True),
    ("Tw", b"BT /F1 20 Tf 4 Tw 72 700 Td (Kept words here) Tj ET", True),
    ("Tc and Tw in one BT with the erased line",
     b"BT /F1 20 Tf 2 Tc 3 Tw 72 650 Td (Gone) Tj 0 -50 Td (Kept words here) Tj ET", True),
    ('"', b"BT /F1 20 Tf 30 TL 72 700 Td 3 1.5 (Kept words here) \" ET", True),
    ("Tc restored before use", b"q 5 Tc Q BT /F1 20 Tf 72 700 Td (Kept words here) Tj ET", False),
    ("Tw without a space shown", b"BT /F1 20 Tf 4 Tw 72 700 Td (Kept) Tj ET", False),
    ("TL", b"BT /F1 20 Tf 30 TL 72 700 Td (Kept) Tj T* (words here) Tj ET", False),
    ("Tr", b"2 w BT /F1 30 Tf 1 Tr 72 700 Td (Kept words here) Tj ET", False),
    ("Ts", b"BT /F1 20 Tf 6 Ts 72 700 Td (Kept words here) Tj ET", False),
    ("Tz", b"BT /F1 20 Tf 60 Tz 72 700 Td (Kept words here) Tj ET", False),
    ("d", b"3 w [9 3] 2 d 72 700 m 400 700 l S", False),
    ("w", b"7 w 72 700 m 400 700 l S", False),
    ("ri", b"/Perceptual ri 0 0 1 rg 72 690 300 30 re f", True),
    ("ri left at its default", b"/RelativeColorimetric ri 0 0 1 rg 72 690 300 30 re f", False),
    ("gs /RI", b"/RI gs BT /F1 20 Tf 72 700 Td (Kept words here) Tj ET", True),
    # Flatness is not written back either, but neither engine draws with it.
    ("i", b"40 i 2 w 72 700 m 200 760 300 620 400 700 c S", False),
    ("M", b"12 w 1 M 72 650 m 200 720 l 215 640 l S", True),
    ("gs /ML", b"/ML gs 12 w 72 650 m 200 720 l 215 640 l S", True),
    ("M with round joins", b"12 w 1 j 1 M 72 650 m 200 720 l 215 640 l S", False),
    ("M on stroked text", b"2 w 1 M BT /F1 40 Tf 1 Tr 72 680 Td (AVW) Tj ET", True),
]


@pytest.mark.parametrize("label,kept,defers", STATES, ids=[s[0] for s in STATES])
def test_kept_text_and_drawings_stay_as_mupdf_keeps_them(bridge, label, kept, defers):
    data = make_pdf([{"contents": GONE + kept,
                      "resources": b"/ExtGState << /ML << /ML 1 >> /RI << /RI /Saturation >> >>"}])
    boxes = [box + (-2, -2, 2, 2) for box in word_boxes(data, "Gone")]
    ours, report = erase(bridge, data, boxes)
    theirs = mupdf_erase(data, boxes)
    assert ("stream_deferred" in report) is defers
    # Every kept word where it stood; PyMuPDF does no better (it loses the
    # text shown by '"' altogether).
    expected = [w for w in kept_words(data) if w[0] != "Gone"]
    assert moved(kept_words(ours), expected) == 0
    assert moved(kept_words(ours), expected) <= moved(kept_words(theirs), expected)
    assert drawings(ours) == drawings(theirs) == drawings(data)
    # Colour-managed output converts with the intent: it stays as written.
    assert intents(ours) == intents(theirs) == intents(data)
    source = render(data)
    assert off_outside(source, render(ours), boxes) <= off_outside(source, render(theirs), boxes)
    assert off_outside(source, render(ours), boxes) == 0


def test_partly_erased_spaced_line_keeps_its_survivors(bridge):
    # Partly covered: the rewrite removes the glyphs in place, the rest of
    # the line keeps its spacing.
    data = make_pdf([{"contents": b"BT /F1 18 Tf 2.5 Tc 1 Tw 72 650 Td (Spaced GONE tail end) Tj ET"}])
    box = word_boxes(data, "GONE")[0]
    boxes = [pymupdf.Rect(box.x0 + 1, box.y0 + 1, box.x1 - 1, box.y1 - 1)]
    ours, report = erase(bridge, data, boxes)
    assert report["stream_deferred"] == 1
    expected = [w for w in kept_words(data) if w[0] != "GONE"]
    assert [w for w, _ in kept_words(ours)] == ["Spaced", "tail", "end"]
    assert moved(kept_words(ours), expected) == 0
    assert moved(kept_words(mupdf_erase(data, boxes)), expected) == 0


# ---- resource dictionaries shared between pages -------------------------------------------------

def shared_resources(share):
    """Two pages, each drawing with names of its own (/F1 /GS1 /CS1 /Im1 /P1
    on the first, /F2 /GS2 /Sh1 on the second) out of dictionaries they
    share: the six kinds by reference ("kinds"), one /Resources object
    ("whole"), or a /Resources inherited from the page tree ("inherited").
    The catalog's open action names the first page of a nested tree: the
    engine then misses the sharing on its own. With ", refused tree" the
    nested node lists an empty node twice, a tree qpdf's page walk refuses."""
    share, refused = share.split(", ")[0], share.endswith("refused tree")
    objects = []

    def add(body):
        objects.append(body)
        return len(objects)

    catalog, root, mid, action = add(b""), add(b""), add(b""), add(b"")
    empty = add(b"<< /Type /Pages /Parent %d 0 R /Kids [] /Count 0 >>" % mid)
    empty_kids = b" %d 0 R %d 0 R" % (empty, empty) if refused else b""
    f1 = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    f2 = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>")
    image = add(b"<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                b"/BitsPerComponent 8 /Length 1 >>\nstream\n\x80\nendstream")
    shading = add(b"<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [300 500 350 500] "
                  b"/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>")
    tile = b"0 0 1 rg 0 0 5 5 re f"
    pattern = add(b"<< /Type /Pattern /PatternType 1 /PaintType 1 /TilingType 1 /BBox [0 0 10 10] "
                  b"/XStep 10 /YStep 10 /Resources << >> /Length %d >>\nstream\n%s\nendstream"
                  % (len(tile), tile))
    kinds = {
        b"/Font": b"<< /F1 %d 0 R /F2 %d 0 R >>" % (f1, f2),
        b"/ExtGState": b"<< /GS1 << /ca 0.9 >> /GS2 << /ca 0.8 >> >>",
        b"/XObject": b"<< /Im1 %d 0 R >>" % image,
        b"/ColorSpace": b"<< /CS1 /DeviceRGB >>",
        b"/Pattern": b"<< /P1 %d 0 R >>" % pattern,
        b"/Shading": b"<< /Sh1 %d 0 R >>" % shading,
    }
    refs = {k: add(v) for k, v in kinds.items()}
    table = b"<< " + b" ".join(b"%s %d 0 R" % (k, r) for k, r in refs.items()) + b" >>"
    whole = add(table)
    contents = [
        b"/GS1 gs /CS1 cs 0 0 0 sc q 20 0 0 20 300 700 cm /Im1 Do Q "
        b"q /Pattern cs /P1 scn 300 600 50 50 re f Q "
        b"BT /F1 20 Tf 72 700 Td (Alpha line) Tj ET BT /F1 20 Tf 72 600 Td (Alpha more) Tj ET",
        b"/GS2 gs q 300 500 50 50 re W n /Sh1 sh Q "
        b"BT /F2 20 Tf 72 700 Td (Beta line) Tj ET BT /F2 20 Tf 72 600 Td (Beta more) Tj ET",
    ]
    pages = []
    for content in contents:
        stream = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        resources = {"kinds": b"/Resources " + table, "whole": b"/Resources %d 0 R" % whole,
                     "inherited": b""}[share]
        pages.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [0 0 612 792] /Contents %d 0 R %s >>"
                         % (mid, stream, resources)))
    inherited = b" /Resources %d 0 R" % whole if share == "inherited" else b""
    objects[catalog - 1] = b"<< /Type /Catalog /Pages %d 0 R /OpenAction %d 0 R >>" % (root, action)
    objects[action - 1] = b"<< /S /GoTo /D [%d 0 R /Fit] >>" % pages[0]
    objects[root - 1] = b"<< /Type /Pages /Kids [%d 0 R] /Count 2%s >>" % (mid, inherited)
    objects[mid - 1] = b"<< /Type /Pages /Parent %d 0 R /Kids [%d 0 R %d 0 R%s] /Count 2 >>" % (
        root, pages[0], pages[1], empty_kids)
    return build_pdf(objects)


KIND_OF_OPERATOR = {b"gs": "ExtGState", b"Do": "XObject", b"cs": "ColorSpace", b"CS": "ColorSpace",
                    b"sh": "Shading", b"Tf": "Font", b"scn": "Pattern", b"SCN": "Pattern"}
FAMILIES = {"Pattern", "DeviceGray", "DeviceRGB", "DeviceCMYK"}


def missing_names(data):
    """(page, kind, name) of every name a page's content uses that its
    resources (inherited ones included) do not hold."""
    out = []
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        for page in doc:
            node = page.xref
            while doc.xref_get_key(node, "Resources")[0] == "null":
                node = int(doc.xref_get_key(node, "Parent")[1].split()[0])
            uses = re.findall(rb"/([^\s/\[\]()<>]+)\s+(?:[-\d.]+\s+)?(gs|Do|cs|CS|sh|Tf|scn|SCN)\b",
                              page.read_contents())
            for name, op in uses:
                kind, name = KIND_OF_OPERATOR[op], name.decode()
                if kind == "ColorSpace" and name in FAMILIES:
                    continue
                if doc.xref_get_key(node, f"Resources/{kind}/{name}")[0] == "null":
                    out.append((page.number, kind, name))
    return out


def warnings_reading(data):
    pymupdf.TOOLS.mupdf_warnings(reset=True)
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        for page in doc:
            page.get_text()
            page.get_pixmap(dpi=20)
    return pymupdf.TOOLS.mupdf_warnings(reset=True)


def erase_and_write(doc, order, lines=None):
    for number in order:
        page = doc[number]
        boxes = [b["bbox"] for b in page.get_text("dict")["blocks"] if b.get("lines")]
        for box in boxes[:lines]:
            page.add_redact_annot(box, fill=(1, 1, 1))
        page.apply_redactions(images=0, graphics=1, **({} if isinstance(doc, pymupdf.Document)
                                                         else {"blank_ok": True}))
        for box in boxes[:lines]:
            page.insert_textbox(box, "xyz", fontsize=8)
    return doc.tobytes()


@pytest.mark.parametrize("order", [[0, 1], [1, 0]])
@pytest.mark.parametrize("share", ["kinds", "whole", "inherited", "kinds, refused tree",
                                   "whole, refused tree"])
def test_editing_one_page_leaves_the_names_of_the_other(bridge, share, order):
    data = shared_resources(share)
    assert missing_names(data) == [] and warnings_reading(data) == ""
    # The first page keeps its first line, the second is erased whole.
    out = erase_and_write(bridge.open(data), order, lines=1)
    assert missing_names(out) == []
    assert warnings_reading(out) == ""
    words = [w[4] for w in pymupdf.open(stream=out, filetype="pdf")[0].get_text("words")]
    assert "more" in words and "line" not in words
    theirs = erase_and_write(pymupdf.open(stream=data, filetype="pdf"), order, lines=1)
    assert missing_names(theirs) == [] and warnings_reading(theirs) == ""


@pytest.mark.parametrize("order", [[0, 1, 2, 3, 4], [4, 3, 2, 1, 0]])
def test_road_file_whose_pages_share_graphics_states(bridge, order):
    data = (ROAD / "test_4751.pdf").read_bytes()
    out = erase_and_write(bridge.open(data), order)
    assert missing_names(out) == []
    assert "cannot find" not in warnings_reading(out)
    theirs = erase_and_write(pymupdf.open(stream=data, filetype="pdf"), order)
    assert "cannot find" not in warnings_reading(theirs)
