"""Erasing lines that run at an angle, side by side with PyMuPDF doing the
same job: every second line's box from get_text("dict") (for a turned line
the upright bounds of the whole line, which reach into the lines beside
it), add_redact_annot and apply_redactions(images=0, graphics=1), saved and
read back by PyMuPDF. The glyphs MuPDF keeps and erases must be ours too,
the kept ones where they stood: on a page the engine regenerates, on one
whose rewrite waits for the save (character spacing), and in a Form
XObject turned by the text matrix or by its own /Matrix."""

import math
import os
from collections import Counter

import numpy as np
import pymupdf
import pytest

import pdf_backend
from conftest import CORPUS, EXTRA, ROAD
from pdfgen import _stream, build_pdf

LINES = ["We hold that all agencies", "go into the town", "and come back with all news",
         "about the river", "while many go into the hills", "agencies run all day",
         "long into the night", "all is well"]
HELV = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
# One line's baseline from the next, across the lines' direction: lines at
# 30 or 45 degrees keep part of their glyphs beside an erased line.
LEAD = 30


def turned_lines(angle, variant):
    """The lines at `angle` degrees, stacked across their direction.
    variant: "page" (own text objects), "spaced" (0.4 Tc, which the engine
    cannot regenerate), "form" (the same text in a Form XObject) or
    "form-matrix" (upright text in a form turned by its /Matrix)."""
    a = math.radians(angle)
    c, s = math.cos(a), math.sin(a)
    turn = b"%.6f %.6f %.6f %.6f" % (c, s, -s, c)
    spacing = b"0.4 Tc " if variant == "spaced" else b""
    shows = []
    for i, line in enumerate(LINES):
        if variant == "form-matrix":
            shows.append(b"BT /F1 10 Tf 0 %d Td (%s) Tj ET" % (-LEAD * i, line.encode()))
        else:
            x, y = 220 + s * LEAD * i, 450 - c * LEAD * i
            shows.append(b"BT /F1 10 Tf %s%s %.4f %.4f Tm (%s) Tj ET"
                         % (spacing, turn, x, y, line.encode()))
    content = b"\n".join(shows)
    catalog = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"]
    if variant.startswith("form"):
        matrix = b" /Matrix [%s 220 450]" % turn if variant == "form-matrix" else b""
        form = (b"<< /Type /XObject /Subtype /Form /BBox [-1000 -1000 1000 1000]%s"
                b" /Resources << /Font << /F1 4 0 R >> >> /Length %d >>\nstream\n"
                % (matrix, len(content)) + content + b"\nendstream")
        return build_pdf(catalog + [
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
            b" /Resources << /XObject << /X1 5 0 R >> >> /Contents 6 0 R >>",
            HELV, form, _stream(b"q /X1 Do Q")])
    return build_pdf(catalog + [
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]"
        b" /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
        HELV, _stream(content)])


def glyphs(data):
    """(character, origin, box) of every glyph that is not a space."""
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [(c["c"], c["origin"], pymupdf.Rect(c["bbox"]))
                for block in doc[0].get_text("rawdict")["blocks"]
                for line in block.get("lines", []) for span in line["spans"]
                for c in span["chars"] if not c["c"].isspace()]


def words(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [(w[4], w[:4]) for w in doc[0].get_text("words")]


def render(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        pix = doc[0].get_pixmap(matrix=pymupdf.Matrix(2, 2), alpha=False)
        return np.frombuffer(pix.samples, np.uint8).reshape(pix.height, pix.width, pix.n)


def unmatched(mine, theirs, near):
    """Items of `mine` with no partner of `theirs` (each partner used once)."""
    left = list(theirs)
    out = []
    for item in mine:
        partner = next((k for k, other in enumerate(left) if near(item, other)), None)
        if partner is None:
            out.append(item)
        else:
            del left[partner]
    return out


def same_glyph(a, b):
    return a[0] == b[0] and abs(a[1][0] - b[1][0]) <= 0.05 and abs(a[1][1] - b[1][1]) <= 0.05


def same_word(a, b):
    return a[0] == b[0] and all(abs(p - q) <= 0.05 for p, q in zip(a[1], b[1]))


def erase_every_second_line(doc, source):
    with pymupdf.open(stream=source, filetype="pdf") as src:
        boxes = [pymupdf.Rect(line["bbox"]) for block in src[0].get_text("dict")["blocks"]
                 for line in block.get("lines", [])][::2]
    for box in boxes:
        doc[0].add_redact_annot(box)
    return boxes


@pytest.mark.parametrize("variant", ["page", "spaced", "form", "form-matrix"])
@pytest.mark.parametrize("angle", [30, 45, 90, 180])
def test_turned_lines_keep_and_lose_the_glyphs_mupdf_does(angle, variant):
    source = turned_lines(angle, variant)
    theirs = pymupdf.open(stream=source, filetype="pdf")
    boxes = erase_every_second_line(theirs, source)
    assert len(boxes) == 4
    theirs[0].apply_redactions(images=0, graphics=1)
    reference = theirs.tobytes()
    ours = pdf_backend.get_backend("pdfium").open(source)
    erase_every_second_line(ours, source)
    report = ours[0].apply_redactions(images=0, graphics=1)
    data = ours.tobytes()

    # Each variant takes the path it stands for.
    assert bool(report.get("stream_deferred")) == (variant == "spaced"), report
    assert bool(report.get("form_objects_deferred")) == variant.startswith("form"), report
    want, got = glyphs(reference), glyphs(data)
    kept_lines = sum(len(line.replace(" ", "")) for line in LINES[1::2])
    if angle in (30, 45):
        # The fixture shows the fault: the boxes reach into the kept lines,
        # which MuPDF keeps only in part.
        assert 0 < len(want) < kept_lines
    else:
        assert len(want) == kept_lines
    assert unmatched(want, got, same_glyph) == []
    assert unmatched(got, want, same_glyph) == []
    # A kept word stays where it stood, rebuilt or not.
    assert unmatched(words(reference), words(data), same_word) == []
    assert unmatched(words(data), words(reference), same_word) == []
    off = np.abs(render(reference).astype(int) - render(data).astype(int)).max(axis=2) > 16
    assert off.sum() <= 10


# A whole page drawn through one turned form: test_2645_2 (its form turned
# 30 degrees by /Matrix) and corpus pages placed turned by PyMuPDF's
# show_pdf_page, which draws the source page as one Form XObject. Erasing
# every second line box, a single glyph that MuPDF's rule keeps but the
# save's check counted as left used to send the form to the aggressive
# retry, and the saved page lost every word; on a page whose erasing waits
# for the save, the same glyph was announced as left behind.

def turned_form(source, angle):
    """test_2645_2 with its page form turned `angle` degrees, scale kept."""
    with pymupdf.open(stream=source, filetype="pdf") as doc:
        xref = next(x[0] for x in doc[0].get_xobjects() if x[1] == "fzFrm0")
        kind, value = doc.xref_get_key(xref, "Matrix")
        assert kind == "array", (kind, value)
        m = [float(v) for v in value.strip("[]").split()]
        scale, a = math.hypot(m[0], m[1]), math.radians(angle)
        m[:4] = [scale * math.cos(a), scale * math.sin(a), -scale * math.sin(a),
                 scale * math.cos(a)]
        doc.xref_set_key(xref, "Matrix", "[%s]" % " ".join("%.6f" % v for v in m))
        return doc.tobytes()


def placed_turned(path, angle):
    """The first page of `path` drawn turned `angle` degrees on a new page."""
    with pymupdf.open(path) as src, pymupdf.open() as out:
        page = out.new_page(width=src[0].rect.width, height=src[0].rect.height)
        page.show_pdf_page(page.rect, src, 0, rotate=angle)
        return out.tobytes()


def flattened(source, angle):
    """test_2645_2 with its two forms drawn straight into the page content
    (the outer one's /Matrix turned `angle` degrees as a cm) and a CMYK
    fill the engine cannot regenerate, so the page's erasing waits for the
    save's page-stream rewrite."""
    with pymupdf.open(stream=source, filetype="pdf") as doc:
        page = doc[0]
        outer = next(x[0] for x in page.get_xobjects() if x[1] == "fzFrm0")
        inner = next(x[0] for x in page.get_xobjects() if x[1] == "fullpage")
        m = [float(v) for v in doc.xref_get_key(outer, "Matrix")[1].strip("[]").split()]
        scale, a = math.hypot(m[0], m[1]), math.radians(angle)
        m[:4] = [scale * math.cos(a), scale * math.sin(a), -scale * math.sin(a),
                 scale * math.cos(a)]
        turn = b" ".join(b"%.6f" % v for v in m)
        doc.update_stream(page.get_contents()[0],
                          b"q 0 0 0 1 k 0 0 0.1 0.1 re f Q\nq %s cm\n" % turn
                          + doc.xref_stream(inner) + b"\nQ")
        doc.xref_set_key(page.xref, "Resources", doc.xref_get_key(inner, "Resources")[1])
        return doc.tobytes()


def erase_and_save(doc, boxes):
    for box in boxes:
        doc[0].add_redact_annot(box)
    report = doc[0].apply_redactions(images=0, graphics=1)
    return report, doc.tobytes()


def saved(source, parity, capsys):
    """The page saved after erasing lines parity, parity + 2, ...: PyMuPDF's
    bytes and ours, what ours printed and its apply_redactions report."""
    with pymupdf.open(stream=source, filetype="pdf") as doc:
        boxes = [pymupdf.Rect(line["bbox"]) for block in doc[0].get_text("dict")["blocks"]
                 for line in block.get("lines", [])][parity::2]
    assert boxes
    _, reference = erase_and_save(pymupdf.open(stream=source, filetype="pdf"), boxes)
    capsys.readouterr()
    report, data = erase_and_save(pdf_backend.get_backend("pdfium").open(source), boxes)
    return reference, data, capsys.readouterr().out, report


def saved_words(source, parity, capsys):
    """saved(), with the two pages read as multisets of words."""
    reference, data, said, report = saved(source, parity, capsys)

    def read(d):
        with pymupdf.open(stream=d, filetype="pdf") as doc:
            return Counter(w[4] for w in doc[0].get_text("words"))

    return read(reference), read(data), said, report


# Under the sanitizers a few angles that failed stand for all; the normal
# run covers every whole degree and every placed page.
SANITIZED = bool(os.environ.get("PAGORA_SANITIZED"))


@pytest.mark.parametrize("angle", (29, 30, 59, 74) if SANITIZED else range(1, 90))
def test_turned_drawing_keeps_the_words_mupdf_keeps(angle, capsys):
    original = (ROAD / "test_2645_2.pdf").read_bytes()
    # Drawn through the turned form, and the same drawing straight on a page
    # whose erasing waits for the save: the residual line speaks of no
    # glyph the rule keeps.
    for source, deferred in ((turned_form(original, angle), False),
                             (flattened(original, angle), True)):
        for parity in (0, 1):
            want, got, said, report = saved_words(source, parity, capsys)
            assert want, (angle, parity)
            assert bool(report.get("stream_deferred")) == deferred, report
            assert got == want, (angle, parity, deferred, want - got, got - want)
            assert "个字符落在擦除矩形内" not in said, (angle, parity, deferred)


# Pages that lost every word when placed turned (Type 3 fonts, forms, CJK,
# thousands of paths), and one whose font gives its descent as a positive
# number, which MuPDF turns downwards.
PLACED = ["2201.00069.pdf", "dotted-gridlines.pdf", "test_3362.pdf", "test_3450.pdf",
          "test_4546.pdf", "test_2791_content.pdf", "tracemonkey.pdf"]


@pytest.mark.parametrize(
    "name", ("test_3362.pdf", "test_2791_content.pdf") if SANITIZED else PLACED)
def test_page_placed_turned_keeps_the_words_mupdf_keeps(name, capsys):
    for angle in (13, 30, 45):
        source = placed_turned(CORPUS / name, angle)
        for parity in (0, 1):
            want, got, said, _ = saved_words(source, parity, capsys)
            assert got == want, (angle, parity, want - got, got - want)
            assert "个字符落在擦除矩形内" not in said


def test_gbk_read_page_placed_turned_keeps_the_glyphs_mupdf_keeps(capsys):
    # XiaoBiaoSong's text is in a simple font named SimSun in GBK bytes, which
    # MuPDF reads by GB CIDs: its leader dots (U+22EF, two bytes each)
    # measure half an em by their CID, though the engine draws them over both
    # bytes' widths. Words are grouped by the spaces MuPDF reads between
    # them, which follow each engine's pen: glyphs are compared instead.
    def glyphs(data):
        with pymupdf.open(stream=data, filetype="pdf") as doc:
            return Counter((c["c"], tuple(round(v, 1) for v in c["origin"]))
                           for block in doc[0].get_text("rawdict")["blocks"]
                           for line in block.get("lines", []) for span in line["spans"]
                           for c in span["chars"] if not c["c"].isspace())

    more = 0
    for angle in (13, 30, 45, 77):
        source = placed_turned(CORPUS / "XiaoBiaoSong.pdf", angle)
        for parity in (0, 1):
            reference, data, said, _ = saved(source, parity, capsys)
            want, got = glyphs(reference), glyphs(data)
            assert not want - got, (angle, parity, want - got)
            assert "个字符落在擦除矩形内" not in said
            more += sum((got - want).values())
    assert more <= 2


# A page turned by /Rotate that draws its text through a form (as OCR
# layers, stamped and imposed pages do): its boxes and the form's glyphs
# are both in the page's unrotated space, so the save erases the form's
# glyphs under the boxes and keeps the rest. It used to drop every glyph of
# the page's forms.

def placed_on_rotated_page(path, rotation):
    """The first page of `path` drawn as one form on a new page, which is
    then given /Rotate `rotation`."""
    with pymupdf.open(path) as src, pymupdf.open() as out:
        page = out.new_page(width=src[0].rect.width, height=src[0].rect.height)
        page.show_pdf_page(page.rect, src, 0)
        page.set_rotation(rotation)
        return out.tobytes()


@pytest.mark.parametrize("rotation", (90,) if SANITIZED else (90, 180, 270))
@pytest.mark.parametrize(
    "name", ("tracemonkey.pdf",) if SANITIZED else
    ("tracemonkey.pdf", "2201.00069.pdf", "chinese-tables.pdf", "test_3450.pdf"))
def test_rotated_page_keeps_the_form_words_mupdf_keeps(name, rotation, capsys):
    source = placed_on_rotated_page(CORPUS / name, rotation)
    for parity in (0, 1):
        want, got, said, report = saved_words(source, parity, capsys)
        assert report.get("form_objects_deferred"), report
        assert want and got == want, (parity, want - got, got - want)
        assert "[pdfium]" not in said, said


# Pages of a TeX-made manual (Type 1 fonts whose /Widths are fractional,
# long dotted leaders) placed turned. MuPDF rounds such widths, the engine
# cuts them: the rewrite's pen follows MuPDF's, or it erased page numbers at
# the ends of leaders that MuPDF keeps, and the check takes the engine's
# reading of a kept glyph down a leader at the place the rewrite kept it, or
# it sent the form to the whole-form pass, which lost every word.
#
# Where these cases part, MuPDF measures the glyph it tests by its font
# program's advance (the period: 0.277 em) and the rewrite by /Widths (277.8,
# which MuPDF rounds to 278): a period or a "d" whose pulled-in box comes
# within that difference of a neighbouring line's box.
TOC_PARTED = {(0, 1, 0): 2, (0, 1, 1): 2, (0, 81, 0): 1, (1, 3, 0): 1, (2, 88, 0): 2}
TOC_SANITIZED = ((0, 13), (1, 16), (2, 7))


def toc_turned(page, angle):
    with pymupdf.open(ROAD / "mupdf_explored-toc.pdf") as src, pymupdf.open() as out:
        target = out.new_page(width=src[page].rect.width, height=src[page].rect.height)
        target.show_pdf_page(target.rect, src, page, rotate=angle)
        return out.tobytes()


@pytest.mark.parametrize(
    "page,angle", TOC_SANITIZED if SANITIZED else [(p, a) for p in range(3) for a in range(1, 90)])
def test_toc_page_turned_keeps_the_words_mupdf_keeps(page, angle, capsys):
    source = toc_turned(page, angle)
    for parity in (0, 1):
        want, got, said, _ = saved_words(source, parity, capsys)
        assert "[pdfium]" not in said, (parity, said)
        apart = sum(((want - got) + (got - want)).values())
        assert apart == TOC_PARTED.get((page, angle, parity), 0), (
            parity, want - got, got - want)


# Right-to-left lines (Arabic in a Type0 Identity-H TrueType font, a
# ToUnicode map to presentation forms, which the engine reorders) inside the
# page's own form, placed turned.
def arabic_in_own_form():
    with pymupdf.open(EXTRA / "ArabicCIDTrueType.pdf") as doc:
        page = doc[0]
        page.wrap_contents()
        box = page.mediabox
        form = doc.get_new_xref()
        doc.update_object(form, "<< /Type /XObject /Subtype /Form /BBox [%g %g %g %g]"
                          " /Resources %s >>" % (box.x0, box.y0, box.x1, box.y1,
                                                 doc.xref_get_key(page.xref, "Resources")[1]))
        doc.update_stream(form, page.read_contents())
        contents = doc.get_new_xref()
        doc.update_object(contents, "<< >>")
        doc.update_stream(contents, b"q /Fm0 Do Q")
        doc.xref_set_key(page.xref, "Resources", "<< /XObject << /Fm0 %d 0 R >> >>" % form)
        doc.xref_set_key(page.xref, "Contents", "%d 0 R" % contents)
        return doc.tobytes()


@pytest.mark.parametrize("angle", (7,) if SANITIZED else range(2, 41, 2))
def test_right_to_left_form_turned_keeps_the_words_mupdf_keeps(angle, capsys):
    with pymupdf.open(stream=arabic_in_own_form(), filetype="pdf") as src, \
            pymupdf.open() as out:
        page = out.new_page(width=src[0].rect.width, height=src[0].rect.height)
        page.show_pdf_page(page.rect, src, 0, rotate=angle)
        source = out.tobytes()
    for parity in (0, 1):
        want, got, said, _ = saved_words(source, parity, capsys)
        assert want and got == want, (parity, want - got, got - want)
        assert "[pdfium]" not in said, (parity, said)
