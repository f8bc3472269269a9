"""The PDFium backend's page rendering and the render source of hidden
renders, side by side with PyMuPDF."""

import re

import pymupdf
import pytest

import pdf_backend
from conftest import CORPUS
from pdfgen import make_pdf, text_page


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def labelled_pdf(n):
    return make_pdf([{"contents": text_page(f"P{i}")} for i in range(n)])


def red_rect(doc):
    return doc.native.new_rect(50, 50, 100, 100, (255, 0, 0))


# ---- the edit generation and the render source ---------------------------------------------


EDITS = {
    "insert": lambda b, doc: doc[0]._insert_object(red_rect(doc), True),
    "rotation": lambda b, doc: doc[1].set_rotation(90),
    "cropbox": lambda b, doc: doc[1].set_cropbox(pymupdf.Rect(0, 0, 300, 300)),
    "metadata": lambda b, doc: doc.set_metadata({"title": "T"}),
    "record": lambda b, doc: setattr(doc, "_rebuilt_pages", {1}),
    "new_page": lambda b, doc: doc.new_page(),
    "insert_pdf": lambda b, doc: doc.insert_pdf(b.open(labelled_pdf(1))),
    "select": lambda b, doc: doc.select([1, 0]),
    "delete_page": lambda b, doc: doc.delete_page(0),
}


@pytest.mark.parametrize("edit", EDITS, ids=list(EDITS))
def test_every_edit_raises_the_generation(bridge, edit):
    data = labelled_pdf(3)
    doc = bridge.open(data)
    assert doc._edit_generation == 0 and doc._render_source() is doc._source
    EDITS[edit](bridge, doc)
    after = doc._edit_generation
    assert after > 0
    source = doc._render_source()
    assert isinstance(source, bytes) and source != data
    doc.flush()
    doc.tobytes()
    assert doc._edit_generation == after  # compiling and saving are no edits
    doc.close()


def test_render_source_keeps_edits_after_save_and_serialises_once(bridge):
    doc = bridge.open(labelled_pdf(2))
    doc[0]._insert_object(red_rect(doc), True)
    doc.tobytes()  # empties _dirty: the edit must still show
    doc[1].set_rotation(90)
    calls = []
    real = doc.tobytes

    def counting(**kw):
        calls.append(1)
        return real(**kw)

    doc.tobytes = counting
    renders = [doc[0].get_pixmap(hide_text=True) for _ in range(10)]
    assert len(calls) == 1
    # new_rect(50, 50, 100, 100) covers y 642 to 742 from the top.
    at = (700 * renders[0].width + 75) * 3
    assert renders[0].samples[at:at + 3] == b"\xff\x00\x00"
    sources = [doc._render_source() for _ in range(10)]
    assert len(calls) == 1 and all(s is sources[0] for s in sources)
    with pymupdf.open(stream=sources[0], filetype="pdf") as theirs:
        assert theirs[1].rotation == 90
        assert any(d.get("fill") == (1.0, 0.0, 0.0) for d in theirs[0].get_drawings())
    doc.set_metadata({"title": "again"})
    doc._render_source()
    assert len(calls) == 2
    doc.close()


# ---- rendering against PyMuPDF ---------------------------------------------------------------

CASES = {
    "72 dpi": dict(dpi=72),
    "144 dpi": dict(dpi=144),
    "2x3": dict(matrix=pymupdf.Matrix(2, 0, 0, 3, 0, 0)),
    "quarter turn": dict(matrix=pymupdf.Matrix(0, 1, -1, 0, 0, 0)),
    "gray": dict(colorspace="gray"),
    "gray alpha": dict(colorspace="gray", alpha=True),
    "cmyk": dict(colorspace="cmyk"),
    "cmyk alpha": dict(colorspace="cmyk", alpha=True),
    "rgb alpha": dict(alpha=True),
}
THEIR_CS = {"gray": pymupdf.csGRAY, "cmyk": pymupdf.csCMYK}


def image_of(pix, bands=None):
    """The pixmap as a Pillow image of the given bands (all by default)."""
    from PIL import Image
    modes = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA", 5: None}
    if pix.n == 4 and not pix.alpha:
        img = Image.frombytes("CMYK", (pix.width, pix.height), pix.samples)
    elif pix.n == 5:
        img = Image.frombytes("L", (pix.width, pix.height), pix.samples[4::5])
        return img
    else:
        img = Image.frombytes(modes[pix.n], (pix.width, pix.height), pix.samples)
    return img


def mean_difference(ours, theirs):
    """Mean absolute difference per sample after a 4x4 box reduction."""
    from PIL import ImageChops, ImageStat
    a, b = image_of(ours).reduce(4), image_of(theirs).reduce(4)
    return sum(ImageStat.Stat(ImageChops.difference(a, b)).mean) / len(a.getbands())


RENDER_FILES = ["tracemonkey.pdf", "annotation-text-widget.pdf", "TAMReview.pdf",
                "cms-etc-filled.pdf", "test_2634.pdf"]


@pytest.mark.parametrize("name", RENDER_FILES)
def test_renders_match_pymupdf(bridge, name):
    path = CORPUS / name
    theirs = pymupdf.open(str(path))
    with bridge.open(str(path)) as doc:
        page, their_page = doc[0], theirs[0]
        for case, kw in CASES.items():
            their_kw = dict(kw)
            if "colorspace" in kw:
                their_kw["colorspace"] = THEIR_CS[kw["colorspace"]]
            ours, them = page.get_pixmap(**kw), their_page.get_pixmap(**their_kw)
            assert (ours.width, ours.height, ours.n, bool(ours.alpha)) == \
                (them.width, them.height, them.n, bool(them.alpha)), case
            if kw.get("colorspace") == "cmyk" and not kw.get("alpha"):
                continue  # engines convert to CMYK differently; the shape is the contract
            assert mean_difference(ours, them) <= 4, case


def test_size_and_clip_round_as_mupdf(bridge):
    data = make_pdf([{"contents": b"", "attrs": b"/MediaBox [0 0 100.0004 50.6]"},
                     {"contents": text_page("A")}])
    theirs = pymupdf.open(stream=data, filetype="pdf")
    with bridge.open(data) as doc:
        pix = doc[0].get_pixmap(matrix=pymupdf.Matrix(3, 3))
        assert (pix.width, pix.height) == (301, 152)
        clip = pymupdf.Rect(10.6, 10.6, 20.5, 21.5)
        pix = doc[1].get_pixmap(clip=clip)
        them = theirs[1].get_pixmap(clip=clip)
        assert (pix.width, pix.height) == (them.width, them.height) == (11, 12)
        # dpi wins over the matrix; translation moves only the origin.
        assert doc[1].get_pixmap(dpi=144, matrix=pymupdf.Matrix(3, 3)).width == 1224
        moved = doc[1].get_pixmap(matrix=pymupdf.Matrix(1, 0, 0, 1, 30, 40))
        assert moved.samples == doc[1].get_pixmap().samples


def test_matrices_turn_and_mirror_as_pymupdf(bridge):
    data = make_pdf([{"contents": b"0 0 1 rg 0 0 200 100 re f 1 0 0 rg 0 600 100 192 re f "
                      + text_page("Mirror"), "attrs": b"/MediaBox [0 0 612 792] /Rotate 90"}])
    theirs = pymupdf.open(stream=data, filetype="pdf")
    with bridge.open(data) as doc:
        for m in [pymupdf.Matrix(-1, 0, 0, 1, 0, 0), pymupdf.Matrix(1, 0, 0, -1, 0, 0),
                  pymupdf.Matrix(0, -1, 1, 0, 0, 0), pymupdf.Matrix(0.5, 0.3, -0.2, 0.6, 0, 0),
                  pymupdf.Matrix(1, 2)]:
            ours, them = doc[0].get_pixmap(matrix=m), theirs[0].get_pixmap(matrix=m)
            assert (ours.width, ours.height) == (them.width, them.height), m
            assert mean_difference(ours, them) <= 4, m


def test_pixel_conversions_follow_pillow(bridge):
    from PIL import Image
    with bridge.open(str(CORPUS / "tracemonkey.pdf")) as doc:
        page = doc[0]
        rgb = page.get_pixmap()
        img = Image.frombytes("RGB", (rgb.width, rgb.height), rgb.samples)
        assert page.get_pixmap(colorspace="gray").samples == img.convert("L").tobytes()
        assert page.get_pixmap(colorspace="cmyk").samples == img.convert("CMYK").tobytes()
        rgba = page.get_pixmap(alpha=True)
        la = page.get_pixmap(colorspace="gray", alpha=True)
        cmyka = page.get_pixmap(colorspace="cmyk", alpha=True)
        assert (la.n, la.alpha, cmyka.n, cmyka.alpha) == (2, 1, 5, 1)
        assert la.samples[1::2] == rgba.samples[3::4] == cmyka.samples[4::5]
        # The CMYK with alpha is that of the colour on white.
        plain = page.get_pixmap(colorspace="cmyk").samples
        body = bytes(b for i, b in enumerate(cmyka.samples) if i % 5 != 4)
        assert sum(abs(x - y) for x, y in zip(body, plain)) / len(plain) < 1


@pytest.mark.parametrize("kw, message", [
    (dict(dpi=-72), "dpi must not be negative"),
    (dict(matrix=pymupdf.Matrix(0, 0, 0, 0, 0, 0)), "under one pixel"),
    (dict(clip=pymupdf.Rect(700, 900, 800, 1000)), "clip leaves no pixel"),
    (dict(matrix=pymupdf.Matrix(2000, 2000)), "2 GiB"),
    (dict(colorspace="hsv"), "unsupported colorspace 'hsv'; expected rgb, gray or cmyk."),
])
def test_bad_requests_raise_before_allocating(bridge, kw, message):
    with bridge.open(labelled_pdf(1)) as doc:
        with pytest.raises(ValueError, match=message):
            doc[0].get_pixmap(**kw)


def test_widgets_under_matrices(bridge):
    path = CORPUS / "annotation-text-widget.pdf"
    theirs = pymupdf.open(str(path))
    with bridge.open(str(path)) as doc:
        page = doc[0]
        turned = page.get_pixmap(matrix=pymupdf.Matrix(0, 1, -1, 0, 0, 0))
        assert mean_difference(turned, theirs[0].get_pixmap(
            matrix=pymupdf.Matrix(0, 1, -1, 0, 0, 0))) <= 4
        with pytest.raises(NotImplementedError, match=r"Page\.get_pixmap\(matrix\)"):
            page.get_pixmap(matrix=pymupdf.Matrix(-1, 0, 0, 1, 0, 0))
        page.get_pixmap(matrix=pymupdf.Matrix(-1, 0, 0, 1, 0, 0), annots=False)


def test_malformed_pages_render(bridge):
    data = make_pdf([{"contents": b"q q 1 0 0 rg 0 0 m 10 l f BT /F9 12 Tf (x) Tj"},
                     {"contents": None, "attrs": b"/MediaBox [0 0 0 0]"}])
    with bridge.open(data) as doc:
        for page in doc:
            page.get_pixmap()  # the engine gives an empty box a default size
            page.get_pixmap(hide_text=True, hide_images=True)
            page.get_drawings(), page.get_image_info(), page.annots(), page.get_form_fields()
        bare = pdf_backend.pdfium_bridge.PDFiumPage(doc[0].native)
        assert bare.get_pixmap().width == 612
        assert bare.get_pixmap(alpha=1, annots=0).n == 4  # truth values, as PyMuPDF takes them
        with pytest.raises(RuntimeError, match="^PDFium backend: page has no owning document$"):
            bare.get_pixmap(hide_text=True)


# ---- hidden renders --------------------------------------------------------------------------

def without_id(data):
    """A serialisation without the trailer's /ID, which differs per save."""
    return re.sub(rb"/ID\s*\[[^\]]*\]", b"", data)


def boxes_mask(size, boxes, grow):
    from PIL import Image, ImageDraw
    mask = Image.new("L", size, 0)
    draw = ImageDraw.Draw(mask)
    for x0, y0, x1, y1 in boxes:
        draw.rectangle([x0 - grow, y0 - grow, x1 + grow, y1 + grow], fill=255)
    return mask


def test_hide_text_and_images(bridge):
    from PIL import Image, ImageChops
    path = CORPUS / "test_2791_content.pdf"
    theirs = pymupdf.open(str(path))
    with bridge.open(str(path)) as doc:
        page = doc[0]
        before = without_id(doc.tobytes())
        plain = image_of(page.get_pixmap())
        for hide, boxes in [
            ("hide_text", [c["bbox"] for b in theirs[0].get_text("rawdict")["blocks"]
                           for l in b.get("lines", []) for s in l["spans"] for c in s["chars"]
                           if c["c"].strip()]),
            ("hide_images", [i["bbox"] for i in theirs[0].get_image_info()]),
        ]:
            hidden = image_of(page.get_pixmap(**{hide: True}))
            assert hidden.size == plain.size
            outside = boxes_mask(plain.size, boxes, 1)
            diff = ImageChops.difference(hidden, plain).convert("L")
            assert ImageChops.multiply(diff, ImageChops.invert(outside)).getbbox() is None, hide
            assert ImageChops.multiply(diff, outside).getbbox() is not None, hide
        assert without_id(doc.tobytes()) == before  # the live page is untouched

