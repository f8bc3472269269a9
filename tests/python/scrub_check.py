"""Checks shared by the stream-rewrite tests: rectangles from PyMuPDF's line
boxes, glyphs read back with PyMuPDF, renders by poppler's pdftoppm and
qpdf --check."""
import os
import subprocess
import tempfile

import pymupdf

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
    """(char, origin, bbox, font) of every character PyMuPDF reads."""
    out = []
    for block in page.get_text("rawdict")["blocks"]:
        for line in block.get("lines", []):
            for span in line["spans"]:
                for c in span["chars"]:
                    out.append((c["c"], c["origin"], pymupdf.Rect(c["bbox"]), span["font"]))
    return out


def page_rects(page, rects):
    """Rectangles given in PDF space, in PyMuPDF's page space."""
    m = page.transformation_matrix
    return [pymupdf.Rect(r) * m for r in rects]


def render(data, dpi=36):
    """Every page rendered by pdftoppm as (width, height, grey bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.pdf")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["pdftoppm", "-cropbox", "-r", str(dpi), "-gray", src, os.path.join(tmp, "p")],
                       check=True, capture_output=True)
        pages = []
        for name in sorted(os.listdir(tmp), key=lambda n: (len(n), n)):
            if not name.endswith(".pgm"):
                continue
            raw = open(os.path.join(tmp, name), "rb").read()
            # P5 header: magic, width, height, maxval, one white-space byte
            parts = raw.split(maxsplit=4)
            width, height = int(parts[1]), int(parts[2])
            pages.append((width, height, parts[4][-width * height:]))
        return pages


def qpdf_problems(data):
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(data)
        f.flush()
        run = subprocess.run(["qpdf", "--check", f.name], capture_output=True, text=True)
    text = run.stdout + run.stderr
    return run.returncode, sum(1 for line in text.splitlines() if "WARNING" in line or "ERROR" in line)
