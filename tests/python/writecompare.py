"""Side-by-side helpers for page writing: the same calls on our copy and on
PyMuPDF's, both saved and read back by PyMuPDF."""

from __future__ import annotations

import pymupdf
import pytest

import pdf_backend
from conftest import CORPUS


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


@pytest.fixture(scope="module")
def mod():
    from pdf_backend import pdfium_bridge
    return pdfium_bridge


def page_variants():
    """Real corpus pages as one-page files: plain, turned a quarter both ways
    and with an offset CropBox."""
    out = []
    for label, name, index, edit in (
        ("plain", "tracemonkey.pdf", 0, None),
        ("rotated90", "2201.00069.pdf", 0, lambda p: p.set_rotation(90)),
        ("rotated270", "v110-changes.pdf", 1, lambda p: p.set_rotation(270)),
        ("cropped", "tracemonkey.pdf", 2, lambda p: p.set_cropbox(pymupdf.Rect(30, 40, 520, 760))),
    ):
        doc = pymupdf.open(CORPUS / name)
        doc.select([index])
        if edit:
            edit(doc[0])
        out.append((label, doc.tobytes()))
        doc.close()
    return out


def drawings(data, index=0):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return doc[index].get_drawings()


def image_boxes(data, index=0):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [pymupdf.Rect(i["bbox"]) for i in doc[index].get_image_info()]


def render(data, index=0, zoom=2):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        pix = doc[index].get_pixmap(matrix=pymupdf.Matrix(zoom, zoom), alpha=False)
        return pix.width, pix.height, bytes(pix.samples)


def pixel_difference(a, b, threshold=40):
    """Share of pixels whose channels differ by more than `threshold`."""
    (wa, ha, sa), (wb, hb, sb) = a, b
    assert (wa, ha) == (wb, hb)
    differ = 0
    stride = wa * 3
    for y in range(ha):
        ra, rb = sa[y * stride:(y + 1) * stride], sb[y * stride:(y + 1) * stride]
        if ra == rb:
            continue
        for i in range(0, stride, 3):
            if (abs(ra[i] - rb[i]) > threshold or abs(ra[i + 1] - rb[i + 1]) > threshold
                    or abs(ra[i + 2] - rb[i + 2]) > threshold):
                differ += 1
    return differ / (wa * ha)


def close(a, b, tol):
    if a is None or b is None:
        return a is b
    return all(abs(x - y) <= tol for x, y in zip(a, b)) and len(a) == len(b)


def dash_numbers(dashes):
    """MuPDF's "[ 3 2 ] 0" text as numbers: (lengths, phase)."""
    if dashes is None:
        return None
    inner, phase = dashes.strip().lstrip("[").split("]")
    return [float(v) for v in inner.split()], float(phase)
