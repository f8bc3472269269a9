"""What a page keeps when the engine regenerates its content after an erase:
the text and graphics state of what is kept on it. Side by side with
PyMuPDF doing the same job."""

import numpy as np
import pymupdf
import pytest

import pdf_backend
from pdfgen import make_pdf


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
    ("ri", b"/Perceptual ri 0 0 1 rg 72 690 300 30 re f", False),
    ("i", b"40 i 2 w 72 700 m 200 760 300 620 400 700 c S", False),
    ("M", b"12 w 1 M 72 650 m 200 720 l 215 640 l S", True),
    ("gs /ML", b"/ML gs 12 w 72 650 m 200 720 l 215 640 l S", True),
    ("M with round joins", b"12 w 1 j 1 M 72 650 m 200 720 l 215 640 l S", False),
    ("M on stroked text", b"2 w 1 M BT /F1 40 Tf 1 Tr 72 680 Td (AVW) Tj ET", True),
]


@pytest.mark.parametrize("label,kept,defers", STATES, ids=[s[0] for s in STATES])
def test_kept_text_and_drawings_stay_as_mupdf_keeps_them(bridge, label, kept, defers):
    data = make_pdf([{"contents": GONE + kept,
                      "resources": b"/ExtGState << /ML << /ML 1 >> >>"}])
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

