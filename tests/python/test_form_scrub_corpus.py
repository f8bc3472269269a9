"""redact_page_streams on every corpus page and on small generated files,
with rectangles taken from PyMuPDF's line boxes: covered glyphs are gone,
everything else keeps its place, the rendering outside the erased areas is
unchanged and qpdf finds nothing new."""
import glob
import os
import re
import subprocess
import sys

import numpy as np
import pymupdf
import pytest

sys.path.insert(0, os.path.dirname(__file__))
from fixtures_scrub import pdfgen  # noqa: E402
from scrub_check import (RenderRefused, glyphs, grey, ink_boxes, line_rects, page_rects, pdfium_chars,  # noqa: E402
                         qpdf_problems, render, traced_glyphs, translated, whole_widths)

from pdf_backend import form_scrub  # noqa: E402

CORPUS = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "../../../shared/corpus/*.pdf")))
# Real files with what the main corpus lacks (vertical writing, negative
# sizes, fractional widths, right-to-left lines). The sanitized run, which
# reruns every test, leaves them to the normal one.
EXTRA = sorted(glob.glob(os.path.join(os.path.dirname(__file__), "../../../shared/corpus-extra/*.pdf")))
SANITIZED = bool(os.environ.get("PAGORA_SANITIZED"))
DPI = 36
# pdftoppm snaps each glyph to a quarter pixel. A kept glyph that sits within
# float noise of a snap boundary may land on the other side once the glyphs
# before it are replaced by one displacement; a copy of the original moved by
# this much (far below the 0.01 pt origin tolerance) shows the same pixels.
NUDGE = 0.001
# Files whose glyphs poppler does not draw as the file defines them; their
# render comparison uses MuPDF's rasteriser.
POPPLER_MISDRAWS = {
    "issue6127.pdf": "poppler (and PDFium) draw the embedded TrueType subsets (CIDToGIDMap /Identity) "
                     "through another glyph order: other, wider letters whose ink passes the advance boxes",
    "ThuluthFeatures.pdf": "TraditionalArabic is not embedded: poppler's substitute draws its glyphs past the "
                           "boxes of the face MuPDF substitutes",
}


def fixtures():
    text = b"BT /F1 12 Tf 20 250 Td (First line of text) Tj 0 -20 Td (Second line here) Tj " \
           b"0 -20 Td [(Third) -250 (line)] TJ 0 -20 Td (Fourth line) Tj ET"
    helv = "<< /Font << /F1 %s >> >>" % pdfgen.HELV
    form_text = b"BT /F1 10 Tf 0 40 Td (Form line one) Tj 0 -14 Td (Form line two) Tj 0 -14 Td (Form three) Tj ET"
    out = {}
    out["form_once"] = pdfgen.build(
        [{"content": b"q 1 0 0 1 30 100 cm /Fm0 Do Q " + text, "resources": "<< /Font << /F1 {helv} >> /XObject << /Fm0 {fm} >> >>"}],
        {"helv": pdfgen.HELV, "fm": pdfgen.form(form_text, "<< /Font << /F1 {helv} >> >>", bbox=(0, 0, 200, 60))})
    out["form_twice"] = pdfgen.build(
        [{"content": b"q 1 0 0 1 30 40 cm /Fm0 Do Q q 1 0 0 1 30 120 cm /Fm0 Do Q",
          "resources": "<< /XObject << /Fm0 {fm} >> >>"}],
        {"helv": pdfgen.HELV, "fm": pdfgen.form(form_text, "<< /Font << /F1 {helv} >> >>", bbox=(0, 0, 200, 60))})
    # Forms nested five deep, each with its own line and drawing the next.
    objects = {"helv": pdfgen.HELV}
    for level in range(5, 0, -1):
        body = b"BT /F1 9 Tf 0 0 Td (Nested level %d text) Tj ET" % level
        res = "<< /Font << /F1 {helv} >>"
        if level < 5:
            body += b" q 1 0 0 1 10 16 cm /Fn Do Q"
            res += " /XObject << /Fn {n%d} >>" % (level + 1)
        objects["n%d" % level] = pdfgen.form(body, res + " >>", bbox=(-5, -5, 280, 200))
    out["nested"] = pdfgen.build([{"content": b"q 1 0 0 1 10 20 cm /Fn Do Q", "resources": "<< /XObject << /Fn {n1} >> >>"}], objects)
    spaces = ("<< /Font << /F1 {helv} >> /ColorSpace << /Sep [/Separation /Spot /DeviceCMYK {tint}] "
              "/DN [/DeviceN [/C /M] /DeviceCMYK {tint2}] /ICC [/ICCBased {icc}] >> >>")
    colour_text = (b"BT /F1 12 Tf /Sep cs 1 scn 20 250 Td (Separation colour line) Tj "
                   b"/DN cs 0.5 1 scn 0 -20 Td (DeviceN colour line) Tj /ICC cs 0.1 0.2 0.3 scn 0 -20 Td (ICC based line) Tj "
                   b"0 0 0 1 k 0 -20 Td (CMYK black line) Tj 0 1 1 0 K 2 Tr 0 -20 Td (CMYK stroked line) Tj ET "
                   b"/Sep CS 1 SCN 20 100 m 200 100 l S")
    out["colours"] = pdfgen.build(
        [{"content": colour_text, "resources": spaces}],
        {"helv": pdfgen.HELV, "tint": "<< /FunctionType 2 /Domain [0 1] /C0 [0 0 0 0] /C1 [0 1 0 0] /N 1 >>",
         "tint2": "<< /FunctionType 4 /Domain [0 1 0 1] /Range [0 1 0 1 0 1 0 1] /Length 17 >>",
         "icc": ("<< /N 3 /Alternate /DeviceRGB >>", b"not really a profile")})
    # The PostScript function needs its body as stream data.
    out["colours"] = out["colours"].replace(
        b"/Range [0 1 0 1 0 1 0 1] /Length 17 >>", b"/Range [0 1 0 1 0 1 0 1] /Length 17 >>\nstream\n{ 0 0 } \nendstream", 1)
    out["inline_image_shading"] = pdfgen.build(
        [{"content": b"q 100 0 0 40 20 200 cm BI /W 4 /H 2 /BPC 8 /CS /G ID \x00\x40\x80\xff\xff\x80\x40\x00 EI Q "
                     b"q 20 20 200 60 re W n /Sh0 sh Q " + text,
          "resources": "<< /Font << /F1 {helv} >> /Shading << /Sh0 {sh} >> >>"}],
        {"helv": pdfgen.HELV, "sh": "<< /ShadingType 2 /ColorSpace /DeviceRGB /Coords [20 0 220 0] "
                                    "/Function << /FunctionType 2 /Domain [0 1] /C0 [1 0 0] /C1 [0 0 1] /N 1 >> >>"})
    t3 = ("<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.001 0 0 0.001 0 0] "
          "/FirstChar 97 /LastChar 98 /Widths [800 600] /Encoding << /Type /Encoding /Differences [97 /a /b] >> "
          "/CharProcs << /a {ga} /b {gb} >> /Resources << >> >>")
    out["type3"] = pdfgen.build(
        [{"content": b"BT /T3 20 Tf 20 250 Td (abab ba) Tj 0 -30 Td (baab) Tj 0 -30 Td [(ab) 300 (ba)] TJ 0 -30 Td (aabb) Tj ET",
          "resources": "<< /Font << /T3 {t3} >> >>"}],
        {"t3": t3, "ga": ("<< >>", b"800 0 0 0 700 700 d1 50 0 600 700 re f"),
         "gb": ("<< >>", b"600 0 0 0 500 500 d1 50 0 400 500 re f")})
    out["split_unbalanced"] = pdfgen.build(
        [{"content": [b"q 1 0 0 1 5 5 cm BT /F1 12 Tf 20 250 Td (Split piece one) Tj", b"ET Q Q q BT /F1 12 Tf 20 220 Td (Piece two text) Tj ET",
                      b"BT /F1 12 Tf 20 190 Td (Piece three text) Tj ET q"], "resources": helv.replace("%s", pdfgen.HELV)},
         {"content": b"BT /F1 12 Tf 20 250 Td (Broken ( stream", "resources": "<< /Font << /F1 {helv} >> >>"},
         {"content": pdfgen.flate(text)[:-6], "resources": "<< /Font << /F1 {helv} >> >>"}],
        {"helv": pdfgen.HELV})
    out["inherited_resources"] = pdfgen.build(
        [{"content": text, "resources": None}, {"content": text, "resources": None}],
        {"helv": pdfgen.HELV}, parent_resources="<< /Font << /F1 {helv} >> >>")
    out["flipped_negative"] = pdfgen.build(
        [{"content": b"1 0 0 -1 0 300 cm " + FLIPPED + b" q 1 0 0 1 0 120 cm /Fm0 Do Q",
          "resources": "<< /Font << /F0 {helv} >> /XObject << /Fm0 {fm} >> >>"}],
        {"helv": pdfgen.HELV, "fm": pdfgen.form(FLIPPED, "<< /Font << /F0 {helv} >> >>", bbox=(0, 0, 300, 120))})
    out["fractional_widths"] = pdfgen.build(
        [{"content": TWO_COLUMNS, "resources": "<< /Font << /F1 {frac} >> >>"}], {"frac": FRACTIONAL_FONT},
        mediabox=(0, 0, 400, 300))
    cols = []
    for k in range(6):
        codes = [b"%04x" % (33 + k * 3 + i) for i in range(8)]
        show = b"[<%s> %d <%s>] TJ" % (b"".join(codes[:4]), 300 * (k % 2), b"".join(codes[4:]))
        cols.append((b"-30 0 Td " if k else b"250 280 Td ") + show)
    out["vertical"] = pdfgen.build(
        [{"content": b"BT /V1 12 Tf " + b" ".join(cols[:3]) + b" -1.5 Tc 2 Ts " + b" ".join(cols[3:]) + b" ET",
          "resources": "<< /Font << /V1 {font} >> >>"}], VERTICAL_FONT)
    return out


# Form text as some generators write it: a flipped page matrix, a negative
# size and a negative horizontal scaling that together draw upright glyphs.
FLIPPED = (b"BT /F0 -4.425 Tf -100 Tz 1 0 0 1 20 20 Tm (Applicant name and address) Tj "
           b"0 6 Td [(Date) -2000 (of birth)] TJ 0 6 Td 0.4 Tc (Signature line) Tj 0 6 Td 1 Tw 0 Tc "
           b"(Office use only) Tj 0 6 Td 0.5 Ts (Reference number) Tj 0 6 Td 0 Ts (Last form line) Tj ET")
# Book-typesetting metrics: every width a fraction, here one that rounds up
# by 0.2.
FRACTIONAL_FONT = ("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 32 /LastChar 126 /Widths [%s] >>"
                   % " ".join("%.1f" % (277.8 + 111 * (i % 5)) for i in range(32, 127)))
# One "TJ" per line whose two halves MuPDF reads as two lines: the checks
# remove the left halves and keep the right ones.
TWO_COLUMNS = b"BT /F1 11 Tf 10 290 Td (Heading) Tj 0 -18 Td " + b" 0 -14 Td ".join(
    b"[(Left words in column %d) -9000 (Right side text %d)] TJ" % (k, k) for k in range(6)) + b" ET"
VERTICAL_FONT = {
    "font": "<< /Type /Font /Subtype /Type0 /BaseFont /TestMincho /Encoding /Identity-V /DescendantFonts [{cid}] >>",
    "cid": ("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /TestMincho /CIDSystemInfo << /Registry (Adobe) "
            "/Ordering (Identity) /Supplement 0 >> /FontDescriptor {fd} /W [40 [700]] /DW2 [860 -1000] >>"),
    "fd": ("<< /Type /FontDescriptor /FontName /TestMincho /Flags 4 /FontBBox [0 -120 1000 880] /ItalicAngle 0 "
           "/Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>"),
}


def documents():
    for path in CORPUS:
        yield pytest.param(path, id=os.path.basename(path))
    for path in EXTRA:
        yield pytest.param(path, id="extra-" + os.path.basename(path),
                           marks=pytest.mark.skipif(SANITIZED, reason="the normal run covers the extra corpus"))
    for name in fixtures():
        yield pytest.param(name, id=name)


def load(source):
    if source in FIXTURES:
        return FIXTURES[source]
    with open(source, "rb") as f:
        return f.read()


FIXTURES = fixtures()


def strip_annotations(doc):
    # Annotation appearances are no part of the page's content. PyMuPDF
    # cannot delete some (a cycle in a field's parents); such a page loses
    # its /Annots entry instead.
    for number in range(len(doc)):
        page = doc[number]
        try:
            for annot in list(page.annots()):
                page.delete_annot(annot)
            for widget in list(page.widgets()):
                page.delete_widget(widget)
        except Exception:
            doc.xref_set_key(page.xref, "Annots", "null")


@pytest.mark.parametrize("source", list(documents()))
def test_redact_page_streams(source):
    data = whole_widths(load(source))
    before_doc = pymupdf.open(stream=data)
    rects = {page.number: line_rects(page) for page in before_doc}
    out = form_scrub.redact_page_streams(data, rects)
    if out is None:
        out = data
    after_doc = pymupdf.open(stream=out)
    assert len(after_doc) == len(before_doc)
    strip_annotations(before_doc)
    strip_annotations(after_doc)
    masks = {}
    for page in before_doc:
        after = after_doc[page.number]
        boxes = page_rects(page, rects[page.number])
        old = glyphs(page)
        new = glyphs(after)
        # No glyph wholly inside a rectangle survives.
        for c, origin, bbox, font, reach in new:
            if c.isspace() or bbox.is_empty:
                continue
            assert not any(r.contains(bbox) for r in boxes), (page.number, c, origin)
        # Every glyph the rectangles do not touch keeps its origin. (White
        # space is MuPDF's own guess and may come or go.)
        removed = []
        type3 = []
        by_char = {}
        for c, origin, bbox, font, reach in new:
            by_char.setdefault(c, []).append(origin)
        ink = ink_boxes(page)
        # Where MuPDF draws each character: its extraction may report a
        # zero-width mark that opens a show at the end of the line before.
        drawn = {}
        for span in page.get_texttrace():
            for t in span["chars"]:
                drawn.setdefault(chr(t[0]), []).append(t[2])
        for c, origin, bbox, font, reach in old:
            best = nearest(by_char.get(c, []), origin)
            touched = any(touch(r, reach) for r in boxes)
            vertical = reach != bbox
            if not vertical and not bbox.width:
                place = nearest(drawn.get(c, []), origin)
                touched = touched or place is None or place > 0.01
            if best is None or best > 0.01:
                removed.append(bbox)
                outline = ink.get((c, round(origin[0], 3), round(origin[1], 3)))
                if outline is not None and not outline.is_empty:
                    removed.append(outline)
            if touched or c.isspace():
                continue
            if "Type3" in fonts_of(page).get(font, ""):
                type3.append((c, origin))
                continue
            assert best is not None and best <= 0.01, (page.number, c, origin, best)
        check_type3_origins(page, data, out, type3)
        # Glyphs MuPDF draws but does not extract count when they go too.
        kept = {}
        for glyph, origin, bbox in traced_glyphs(after):
            kept.setdefault(glyph, []).append(origin)
        for glyph, origin, bbox in traced_glyphs(page):
            best = nearest(kept.get(glyph, []), origin)
            if best is None or best > 0.01:
                removed.append(bbox)
        # Renders show the page turned by its /Rotate.
        masks[page.number] = [r * page.rotation_matrix for r in boxes + removed]
    # The rendering changes only inside the rectangles and removed glyphs
    # (their ink included), each grown by one pixel.
    # Where pdftoppm cannot draw the file, MuPDF's renders are compared.
    engine = "mupdf" if os.path.basename(str(source)) in POPPLER_MISDRAWS else "poppler"
    try:
        before_px = render(data, DPI, engine=engine)
        after_px = render(out, DPI, engine=engine)
    except RenderRefused:
        engine = "mupdf"
        before_px = render(data, DPI, engine=engine)
        after_px = render(out, DPI, engine=engine)
    assert len(before_px) == len(after_px)
    scale = 72.0 / DPI
    for number, ((w, h, a), (w2, h2, b)) in enumerate(zip(before_px, after_px)):
        if a == b:
            continue
        # A page size that is no whole number of pixels may round either
        # way: the two renders are compared over their common part.
        assert abs(w - w2) <= 1 and abs(h - h2) <= 1, (number, (w, h), (w2, h2))
        before = np.frombuffer(a, np.uint8).reshape(h, w)
        after = np.frombuffer(b, np.uint8).reshape(h2, w2)
        h, w = min(h, h2), min(w, w2)
        before, after = before[:h, :w], after[:h, :w]
        allowed = np.zeros((h, w), bool)
        for r in masks.get(number, []):
            x0 = max(0, int(np.floor(r.x0 / scale)) - 1)
            y0 = max(0, int(np.floor(r.y0 / scale)) - 1)
            x1 = min(w, int(np.ceil(r.x1 / scale)) + 1)
            y1 = min(h, int(np.ceil(r.y1 / scale)) + 1)
            allowed[y0:y1, x0:x1] = True
        outside = (before != after) & ~allowed
        if outside.any():
            for dx, dy in ((NUDGE, 0), (-NUDGE, 0), (0, NUDGE), (0, -NUDGE)):
                (w3, h3, c), = render(translated(data, number, dx, dy), DPI, page=number, engine=engine)
                outside &= np.frombuffer(c, np.uint8).reshape(h3, w3)[:h, :w] != after
        spots = np.argwhere(outside)
        assert len(spots) == 0, (number, len(spots), [(int(x) * scale, int(y) * scale) for y, x in spots[:5]])
    # qpdf finds nothing new.
    code_before, problems_before = qpdf_problems(data)
    code_after, problems_after = qpdf_problems(out)
    assert problems_after <= problems_before
    assert code_after <= max(code_before, 0) or code_after == 3 and code_before == 3


def nearest(origins, origin):
    return min((abs(origin[0] - x) + abs(origin[1] - y) for x, y in origins), default=None)


def check_type3_origins(page, data, out, chars):
    """Type3 glyphs the rectangles do not touch keep their origins as PDFium
    reads them: MuPDF cuts Type3 advances to whole thousandths of an em, so
    its reading of a glyph after removed ones drifts by the cut fractions."""
    if not chars:
        return
    to_pdf = ~page.transformation_matrix
    before = pdfium_chars(data, page.number)
    after = {}
    for c, x, y in pdfium_chars(out, page.number):
        after.setdefault(c, []).append((x, y))
    # PDFium names a hyphen that ends a line otherwise than one that no
    # longer does: any glyph (not the spaces and breaks it adds) will do.
    drawn = [place for c, places in after.items() if c not in " \r\n" for place in places]
    for c, origin in chars:
        point = pymupdf.Point(origin) * to_pdf
        # The character as PDFium places it before the rewrite: MuPDF's cut
        # widths put it up to a few points away along the line, and PDFium
        # may name a glyph of a font without /ToUnicode otherwise.
        near = [(abs(point.x - x) + abs(point.y - y), ch, (x, y)) for ch, x, y in before
                if abs(point.y - y) <= 0.5 and abs(point.x - x) <= 2.0]
        same = [n for n in near if n[1] == c]
        assert near, (page.number, c, origin)
        _, c, place = min(same or near)
        best = nearest(after.get(c, []) or drawn, place)
        if best is None or best > 0.01:
            best = nearest(drawn, place)
        assert best is not None and best <= 0.01, (page.number, c, origin, best)


def test_poppler_draws_standard_fonts_with_metric_faces():
    # Other substitutes (DejaVu) draw glyphs wider than the advances the file
    # defines, and the render comparison would see their ink outside the
    # boxes of removed glyphs; scripts/setup installs URW's faces.
    family = subprocess.run(["fc-match", "-f", "%{family}", "Helvetica"], capture_output=True, text=True).stdout
    assert "Nimbus Sans" in family, family


_FONTS = {}


def touch(r, b, eps=0.01):
    # Edge-inclusive (zero-width ligature parts count too), with room for
    # the float noise between the two engines' boxes.
    return b.x0 <= r.x1 + eps and b.x1 >= r.x0 - eps and b.y0 <= r.y1 + eps and b.y1 >= r.y0 - eps


def fonts_of(page):
    key = id(page.parent), page.number
    if key not in _FONTS:
        _FONTS[key] = {f[3]: f[2] for f in page.get_fonts()}
        _FONTS[key].update({f[4]: f[2] for f in page.get_fonts()})
    return _FONTS[key]


def poppler_words(data):
    """{word: [xMin, ...]} as pdftotext -bbox reads the first page; poppler
    places glyphs with the widths as the file writes them."""
    run = subprocess.run(["pdftotext", "-bbox", "-f", "1", "-l", "1", "-", "-"], input=data,
                         capture_output=True, check=True)
    words = {}
    for m in re.finditer(rb'<word xMin="([\d.]+)" yMin="([\d.]+)"[^>]*>([^<]*)</word>', run.stdout):
        words.setdefault(m.group(3).decode(), []).append((float(m.group(1)), float(m.group(2))))
    return words


def test_fractional_widths_keep_exact_places():
    # The displacement that replaces removed glyphs is their widths as
    # written: poppler finds every kept word where it was, to its six
    # decimals, while MuPDF, which rounds the widths, reads the kept halves
    # moved (so the corpus check runs on whole widths).
    data = FIXTURES["fractional_widths"]
    doc = pymupdf.open(stream=data)
    out = form_scrub.redact_page_streams(data, {0: line_rects(doc[0])})
    before, after = poppler_words(data), poppler_words(out)
    assert set(after) == {"Heading", "Right", "side", "text", "0", "1", "2", "3", "4", "5"}
    for word, places in after.items():
        assert len(places) == len(before[word]) or word in "012345"
        for x, y in places:
            assert min(abs(x - x0) + abs(y - y0) for x0, y0 in before[word]) < 1e-5, (word, x, y)
    drift = max(nearest([o for c, o, *_ in glyphs(pymupdf.open(stream=out)[0]) if c == "R"], origin)
                for c, origin, *_ in glyphs(doc[0]) if c == "R")
    assert drift > 0.01


@pytest.mark.parametrize("cm, size, tz", [(cm, size, tz) for cm in (b"", b"1 0 0 -1 0 300 cm") for size in (-9, 9)
                                          for tz in (-100, 100)])
def test_glyph_boxes_follow_signs(cm, size, tz):
    # A rectangle at the middle of one glyph's box as PyMuPDF reads it takes
    # exactly that glyph, under every sign of the matrix, the size and the
    # horizontal scaling; the others keep their places.
    y = 120 if (size < 0) != bool(cm) else 180
    content = (cm + b" BT /F0 %d Tf %d Tz 0.5 Tc 1 0 0 1 100 %d Tm [(Wave) -300 (Ax)] TJ ET" % (size, tz, y))
    data = pdfgen.build([{"content": content, "resources": "<< /Font << /F0 {helv} >> >>"}], {"helv": pdfgen.HELV})
    page = pymupdf.open(stream=data)[0]
    old = [g for g in glyphs(page) if not g[0].isspace()]
    assert len(old) == 6
    inverse = ~page.transformation_matrix
    for c, origin, bbox, font, reach in old:
        centre = pymupdf.Point((bbox.x0 + bbox.x1) / 2, (bbox.y0 + bbox.y1) / 2) * inverse
        out = form_scrub.redact_page_streams(data, {0: [(centre.x - 0.05, centre.y - 0.05,
                                                         centre.x + 0.05, centre.y + 0.05)]})
        new = glyphs(pymupdf.open(stream=out)[0])
        gone = [g[:2] for g in old if not any(n[0] == g[0] and nearest([n[1]], g[1]) <= 0.01 for n in new)]
        assert gone == [(c, origin)], (c, origin, gone)


# A dark band at the top: its samples (32, a blank byte) open the render.
DARK_TOP = pdfgen.build(
    [{"content": b"0.1255 g 0 250 300 50 re f 0.6 g 30 30 100 80 re f 0 g BT /F1 18 Tf 20 150 Td (Text here) Tj ET",
      "resources": "<< /Font << /F1 {helv} >> >>"}], {"helv": pdfgen.HELV})


@pytest.mark.parametrize("engine", ["poppler", "mupdf"])
def test_renders_are_read_whole(engine):
    (w, h, samples), = render(DARK_TOP, DPI, engine=engine)
    assert len(samples) == w * h
    px = np.frombuffer(samples, np.uint8).reshape(h, w)
    assert abs(int(px[0, 0]) - 32) <= 1 and px[-1, -1] == 255


@pytest.mark.parametrize("colorspace", ["GRAY", "RGB", "CMYK"])
@pytest.mark.parametrize("alpha", [False, True])
def test_any_samples_read_as_grey(colorspace, alpha):
    # Rows padded past their width, any colour space, alpha or not: read as
    # PyMuPDF's own grey render of the page.
    page = pymupdf.open(stream=DARK_TOP)[0]
    expected = page.get_pixmap(dpi=DPI, colorspace=pymupdf.csGRAY, alpha=False)
    pix = page.get_pixmap(dpi=DPI, colorspace=getattr(pymupdf, "cs" + colorspace), alpha=alpha)
    pad = 5
    rows = b"".join(pix.samples[i * pix.stride:(i + 1) * pix.stride] + b"\x07" * pad for i in range(pix.height))
    got = np.frombuffer(grey(rows, pix.width, pix.height, pix.stride + pad, pix.n, pix.alpha), np.uint8)
    want = np.frombuffer(expected.samples, np.uint8)
    assert got.size == want.size
    assert np.abs(got.astype(int) - want).max() <= 1
