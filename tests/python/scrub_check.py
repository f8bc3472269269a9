"""Checks shared by the stream-rewrite tests: rectangles from PyMuPDF's line
boxes, glyphs read back with PyMuPDF (and with PDFium where MuPDF rounds),
renders by poppler's pdftoppm and qpdf --check."""
import ctypes
import math
import os
import re
import subprocess
import tempfile

import numpy as np
import pymupdf
import pypdfium2 as pdfium
import pypdfium2.raw as pdfium_c

pymupdf.TOOLS.mupdf_display_errors(False)


def line_rects(page, every=2):
    """Every `every`-th line box of the page, in PDF default user space."""
    inverse = ~page.transformation_matrix
    rects = []
    n = 0
    for block in page.get_text("dict")["blocks"]:
        for line in block.get("lines", []):
            n += 1
            if n % every:
                continue
            r = pymupdf.Rect(line["bbox"]) * inverse
            rects.append((r.x0, r.y0, r.x1, r.y1))
    return rects


def glyphs(page):
    """(char, origin, bbox, font, outline) of every character PyMuPDF reads.
    `outline` is where the glyph may draw: its box, and for vertical writing
    also the em square before it along the line, since MuPDF reports a
    vertical glyph as the em square hanging below the glyph's origin while
    the outline is drawn around that origin."""
    out = []
    for block in page.get_text("rawdict")["blocks"]:
        for line in block.get("lines", []):
            dx, dy = line["dir"]
            for span in line["spans"]:
                for c in span["chars"]:
                    bbox = pymupdf.Rect(c["bbox"])
                    outline = pymupdf.Rect(bbox)
                    if line.get("wmode"):
                        h = span["size"]
                        outline |= pymupdf.Rect(bbox.x0 - dx * h, bbox.y0 - dy * h, bbox.x1 - dx * h, bbox.y1 - dy * h)
                    out.append((c["c"], c["origin"], bbox, span["font"], outline))
    return out


def ink_boxes(page):
    """{(char, x, y): box} of the outlines MuPDF draws, origins rounded to
    1/1000 pt. A glyph's ink can pass its font-metric box (an apostrophe set
    above the ascent, a tall delimiter, a Type3 glyph drawn outside its
    font's /FontBBox)."""
    pymupdf.TOOLS.unset_quad_corrections(True)
    try:
        flags = pymupdf.TEXTFLAGS_RAWDICT | pymupdf.TEXT_ACCURATE_BBOXES
        out = {}
        for block in page.get_text("rawdict", flags=flags)["blocks"]:
            for line in block.get("lines", []):
                for span in line["spans"]:
                    for c in span["chars"]:
                        key = c["c"], round(c["origin"][0], 3), round(c["origin"][1], 3)
                        out.setdefault(key, pymupdf.Rect(c["bbox"]))
        return out
    finally:
        pymupdf.TOOLS.unset_quad_corrections(False)


def traced_glyphs(page):
    """(glyph, origin, bbox) of every glyph MuPDF draws, including those its
    text extraction leaves out (glyphs under an /ActualText, for one)."""
    out = []
    for span in page.get_texttrace():
        for c in span["chars"]:
            out.append((c[1], c[2], pymupdf.Rect(c[3])))
    return out


def pdfium_chars(data, number):
    """(char, x, y) of every character PDFium reads on a page, origins in
    the page's default user space. PDFium keeps a Type3 font's fractional
    /Widths, which MuPDF cuts to whole thousandths of an em."""
    doc = pdfium.PdfDocument(data)
    try:
        page = doc[number]
        text = page.get_textpage()
        out = []
        x, y = ctypes.c_double(), ctypes.c_double()
        for i in range(text.count_chars()):
            if not pdfium_c.FPDFText_GetCharOrigin(text, i, x, y):
                continue
            out.append((chr(pdfium_c.FPDFText_GetUnicode(text, i)), x.value, y.value))
        text.close()
        page.close()
        return out
    finally:
        doc.close()


def page_rects(page, rects):
    """Rectangles given in PDF space, in PyMuPDF's page space."""
    m = page.transformation_matrix
    return [pymupdf.Rect(r) * m for r in rects]


class RenderRefused(Exception):
    """pdftoppm failed, or left text undrawn for want of a font."""


def render(data, dpi=36, page=None, engine="poppler"):
    """Every page (or the one numbered `page`) rendered as (width, height,
    grey bytes): by pdftoppm, or by MuPDF with `engine` "mupdf". Raises
    RenderRefused where pdftoppm cannot draw the file as it stands."""
    if engine == "mupdf":
        doc = pymupdf.open(stream=data)
        pages = []
        for p in doc if page is None else [doc[page]]:
            pix = p.get_pixmap(dpi=dpi, colorspace=pymupdf.csGRAY, alpha=False)
            pages.append((pix.width, pix.height, grey(pix.samples, pix.width, pix.height, pix.stride,
                                                      pix.n, pix.alpha)))
        return pages
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.pdf")
        with open(src, "wb") as f:
            f.write(data)
        only = [] if page is None else ["-f", str(page + 1), "-l", str(page + 1)]
        run = subprocess.run(["pdftoppm", "-cropbox", "-r", str(dpi), "-gray", *only, src, os.path.join(tmp, "p")],
                             capture_output=True)
        if run.returncode != 0 or b"No font in show" in run.stderr:
            raise RenderRefused(run.stderr.decode("latin-1")[-300:])
        pages = []
        for name in sorted(os.listdir(tmp), key=lambda n: (len(n), n)):
            if not name.endswith(".pgm"):
                continue
            with open(os.path.join(tmp, name), "rb") as f:
                pages.append(read_pnm(f.read()))
        return pages


def read_pnm(raw):
    """(width, height, grey bytes) of a binary grey or colour map (P5, P6),
    8 or 16 bits a sample."""
    tokens, pos = [], 2
    magic = raw[:2]
    if magic not in (b"P5", b"P6"):
        raise ValueError("not a binary grey or colour map: %r" % magic)
    while len(tokens) < 3:
        while raw[pos:pos + 1].isspace():
            pos += 1
        if raw[pos:pos + 1] == b"#":
            pos = raw.index(b"\n", pos) + 1
            continue
        end = pos
        while end < len(raw) and not raw[end:end + 1].isspace() and raw[end:end + 1] != b"#":
            end += 1
        tokens.append(int(raw[pos:end]))
        pos = end
    # Exactly one white-space byte ends the header: the samples that follow
    # may themselves be white-space values (a dark band at the top).
    width, height, maxval = tokens
    n = 1 if magic == b"P5" else 3
    stride = width * n * (2 if maxval > 255 else 1)
    data = raw[pos + 1:pos + 1 + stride * height]
    if len(data) != stride * height:
        raise ValueError("map cut short: %d of %d bytes" % (len(data), stride * height))
    return width, height, grey(data, width, height, stride, n, False, maxval)


def grey(samples, width, height, stride, n, alpha=False, maxval=255):
    """One byte a pixel, rows packed, from samples of any row stride with `n`
    components a pixel (grey, RGB or CMYK, then alpha when `alpha`), 8 bits,
    or 16 big-endian bits when `maxval` exceeds 255. Colour with alpha is
    premultiplied, as MuPDF keeps it, and is composed over white; colour goes
    to grey by MuPDF's weights."""
    size = 2 if maxval > 255 else 1
    rows = np.frombuffer(samples, np.uint8)[:stride * height].reshape(height, stride)
    rows = rows[:, :width * n * size].astype(np.float64)
    if size == 2:
        rows = rows[:, 0::2] * 256 + rows[:, 1::2]
    px = rows.reshape(height, width, n) * (255.0 / maxval)
    colours = n - 1 if alpha else n
    if alpha:
        a = px[:, :, colours:] / 255.0
        paper = 0.0 if colours == 4 else 255.0  # no ink, in CMYK
        px = px[:, :, :colours] + paper * (1 - a)
    if colours == 1:
        g = px[:, :, 0]
    elif colours == 3:
        g = px[:, :, 0] * 0.3 + px[:, :, 1] * 0.59 + px[:, :, 2] * 0.11
    elif colours == 4:
        g = 255 - np.minimum(255, px[:, :, 0] * 0.3 + px[:, :, 1] * 0.59 + px[:, :, 2] * 0.11 + px[:, :, 3])
    else:
        raise ValueError("%d colour components" % colours)
    return np.rint(g).clip(0, 255).astype(np.uint8).tobytes()


def translated(data, number, dx, dy):
    """A copy of the file whose page `number` draws its content moved by
    (dx, dy) in default user space."""
    doc = pymupdf.open(stream=data)
    page = doc[number]
    pieces = []
    for text in (b"q 1 0 0 1 %.6f %.6f cm" % (dx, dy), b"Q"):
        xref = doc.get_new_xref()
        doc.update_object(xref, "<< >>")
        doc.update_stream(xref, text)
        pieces.append(xref)
    refs = [pieces[0], *page.get_contents(), pieces[1]]
    doc.xref_set_key(page.xref, "Contents", "[%s]" % " ".join("%d 0 R" % x for x in refs))
    return doc.tobytes()


def qpdf_problems(data):
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        run = subprocess.run(["qpdf", "--check", f.name], capture_output=True, text=True)
    text = run.stdout + run.stderr
    return run.returncode, sum(1 for line in text.splitlines() if "WARNING" in line or "ERROR" in line)


# A real written with a point: /Widths and /W hold these where a font's
# metrics are not whole thousandths of an em.
_REAL = re.compile(rb"(?<![\w.])-?(?:\d+\.\d*|\.\d+)")


def whole_widths(data):
    """A copy of the file whose simple and CID fonts carry whole /Widths and
    /W values, rounded half up as MuPDF reads them (Type3 fonts aside); the
    data itself when there is nothing to round. MuPDF places glyphs with the
    rounded widths while other viewers use them as written, so its reading
    of a kept glyph after replaced ones moves by the rounding of the glyphs
    replaced."""
    doc = pymupdf.open(stream=data)
    whole = lambda m: b"%d" % math.floor(float(m.group()) + 0.5)
    changed = False
    for xref in range(1, doc.xref_length()):
        try:
            kind, subtype = doc.xref_get_key(xref, "Subtype")
        except Exception:
            continue
        key = {"/Type1": "Widths", "/MMType1": "Widths", "/TrueType": "Widths",
               "/CIDFontType0": "W", "/CIDFontType2": "W"}.get(subtype)
        if key is None:
            continue
        kind, value = doc.xref_get_key(xref, key)
        if kind == "array":
            rounded = _REAL.sub(whole, value.encode("latin-1")).decode("latin-1")
            if rounded != value:
                doc.xref_set_key(xref, key, rounded)
                changed = True
        elif kind == "xref":
            target = int(value.split()[0])
            text = doc.xref_object(target, compressed=False)
            if text.lstrip().startswith("["):
                rounded = _REAL.sub(whole, text.encode("latin-1")).decode("latin-1")
                if rounded != text:
                    doc.update_object(target, rounded)
                    changed = True
    return doc.tobytes() if changed else data
