"""The PDFium backend's image, annotation, link and form-field inventories,
side by side with PyMuPDF."""

import re
import zlib

import pymupdf
import pytest

import pdf_backend
from conftest import CORPUS, corpus_files
from pdfgen import build_pdf


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def stream(dictionary, data):
    return b"<< %s /Length %d >>\nstream\n" % (dictionary, len(data)) + data + b"\nendstream"


W, H = 6, 4
COLOUR = bytes(v for y in range(H) for x in range(W) for v in (40 * x, 60 * y, 200))
MASK = bytes(255 if x < 3 else 40 * y for y in range(H) for x in range(W))

PLACEMENTS = {
    "upright": b"60 0 0 40 100 500 cm",
    "30 degrees": b"51.96 30 -20 34.64 100 500 cm",
    "90 degrees": b"0 60 -40 0 300 500 cm",
    "mirrored x": b"-60 0 0 40 300 500 cm",
    "mirrored y": b"60 0 0 -40 100 600 cm",
    "skewed": b"60 0 20 40 100 500 cm",
}


def masked_image_pdf(placements, stamp=False):
    """One page drawing a soft-masked image once per placement; with
    `stamp`, also a stamp annotation whose appearance draws the image."""
    content = b" ".join(b"q %s /Im1 Do Q" % p for p in placements)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R"
        + (b" /Annots [7 0 R]" if stamp else b"") + b" >>",
        stream(b"", content),
        stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
               b"/BitsPerComponent 8 /SMask 6 0 R /Filter /FlateDecode" % (W, H),
               zlib.compress(COLOUR)),
        stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray "
               b"/BitsPerComponent 8" % (W, H), MASK),
    ]
    if stamp:
        objects += [
            b"<< /Type /Annot /Subtype /Stamp /Rect [400 100 500 160] /AP << /N 8 0 R >> >>",
            stream(b"/Type /XObject /Subtype /Form /BBox [0 0 100 60] "
                   b"/Resources << /XObject << /Im1 5 0 R >> >>", b"q 50 0 0 30 10 10 cm /Im1 Do Q"),
        ]
    return build_pdf(objects)


def test_masked_image_reads_the_same_in_every_placement(bridge):
    data = masked_image_pdf(PLACEMENTS.values())
    with bridge.open(data) as doc:
        page = doc[0]
        before = re.sub(rb"/ID\s*\[[^\]]*\]", b"", doc.tobytes())
        pixmaps = [page.get_image_pixmap(i) for i in range(len(PLACEMENTS))]
        after = re.sub(rb"/ID\s*\[[^\]]*\]", b"", doc.tobytes())
    assert after == before  # reading an image changes nothing a save writes
    first = pixmaps[0]
    assert (first.width, first.height, first.n, first.alpha) == (W, H, 4, 1)
    for name, pix in zip(PLACEMENTS, pixmaps):
        assert pix.samples == first.samples, name
    # Against PyMuPDF's image with its mask composed (premultiplied).
    theirs = pymupdf.open(stream=data, filetype="pdf")
    them = pymupdf.Pixmap(pymupdf.Pixmap(theirs, 5), pymupdf.Pixmap(theirs, 6))
    assert max(abs(a - b) for a, b in zip(first.samples, them.samples)) <= 2


def test_image_inventory_and_placements(bridge):
    data = masked_image_pdf([PLACEMENTS["upright"], PLACEMENTS["30 degrees"]], stamp=True)
    theirs = pymupdf.open(stream=data, filetype="pdf")[0].get_image_info(xrefs=True)
    with bridge.open(data) as doc:
        page = doc[0]
        ours = page.get_image_info()
        assert [i["xref"] for i in ours] == [0, 1, 2]
        assert list(ours[0]) == ["xref", "bbox", "width", "height", "colorspace", "cs-name",
                                 "filter", "digest"]
        assert ours[0]["filter"] == "FlateDecode" and ours[2]["filter"] == "FlateDecode"
        for o, t in zip(ours[:2], theirs):
            assert all(abs(a - b) <= 0.01 for a, b in zip(o["bbox"], t["bbox"]))
            assert (o["width"], o["height"]) == (t["width"], t["height"])
        # The stamp's appearance image comes last, with the stamp's rectangle.
        assert tuple(ours[2]["bbox"]) == (400, 632, 500, 692)
        assert page.get_image_rects(2, transform=True) == [ours[2]["bbox"]]
        rect, matrix = page.get_image_rects(0, transform=True)[0]
        assert tuple(rect) == (100, 252, 160, 292) and tuple(matrix) == (60, 0, 0, 40, 100, 252)
        assert page.get_image_rects((1, 0, 6, 4)) == page.get_image_rects(1) == \
            page.get_image_rects(-2)
        for bad in [(), None, "x", 3, -4]:
            assert page.get_image_rects(bad) == []
        assert [t[:4] for t in page.get_images(full=True)] == page.get_images()
        assert page.get_images(full=True)[1][7] == "PDFiumImage1"
        stamp = page.get_image_pixmap(2)
        assert (stamp.width, stamp.height, stamp.alpha) == (W, H, 1)
        for bad, shown in [(7, "7"), ((), "None"), ("x", "'x'"), (2.5, "2.5")]:
            if bad == 2.5:
                continue  # 2.5 truncates to a valid index
            with pytest.raises(ValueError, match=f"^PDFium backend: no image {re.escape(shown)} "
                                                 f"on page 0$"):
                page.get_image_pixmap(bad)


def corpus_pages(skip=None):
    skip = skip or {}
    for path in corpus_files():
        marks = [pytest.mark.skip(reason=skip[path.name])] if skip.get(path.name) else []
        yield pytest.param(path, id=path.name, marks=marks)


# MuPDF cannot decode this file's JPX images; tiling patterns repeat images
# MuPDF lists once per cell, which the engine draws inside one pattern fill.
IMAGE_GAPS = {"test_2904.pdf": "MuPDF fails to decode its JPX images and lists fewer",
              "tracemonkey.pdf": None}


@pytest.mark.parametrize("path", list(corpus_pages(IMAGE_GAPS)))
def test_corpus_images_match_pymupdf(bridge, path):
    theirs = pymupdf.open(str(path))
    with bridge.open(str(path)) as doc:
        for i, page in enumerate(doc):
            try:
                them = theirs[i].get_image_info(xrefs=True)
            except Exception:
                if path.name in IMAGE_GAPS:
                    continue
                raise
            ours = page.get_image_info()
            if path.name == "tracemonkey.pdf" and i == 12:
                continue  # tiling-pattern cells
            if len(ours) != len(them):
                # Images drawn by Type 3 glyphs (xref 0 there) are glyphs to
                # the engine.
                them = [t for t in them if t["xref"] > 0]
                ours = [o for o in ours
                        if any(pymupdf.Rect(tuple(o["bbox"])) in pymupdf.Rect(t["bbox"]) + (-1, -1, 1, 1)
                               for t in them)]
            assert len(ours) == len(them), i
            for o, t in zip(ours, them):
                assert all(abs(a - b) <= 0.01 for a, b in zip(o["bbox"], t["bbox"])), i
                assert (o["width"], o["height"]) == (t["width"], t["height"]), i
                if t["xref"] <= 0:
                    continue
                assert_pixmap_matches(theirs, t["xref"], page.get_image_pixmap(o["xref"]))


def assert_pixmap_matches(doc, xref, ours):
    source = doc.xref_object(xref)
    if "/JPXDecode" in source:
        return  # the engines read JPX colour and its alpha channel each their own way
    if re.search(r"/Mask\s*\[", source):
        return  # a colour-key mask: MuPDF keys it out, the engine's render does not
    info = doc.extract_image(xref)
    them = pymupdf.Pixmap(doc, xref)
    if them.colorspace is None:
        return  # a stencil mask: the engine paints it in the fill colour
    if them.colorspace.n != 3:
        them = pymupdf.Pixmap(pymupdf.csRGB, them)
    if info.get("smask", 0) > 0:
        them = pymupdf.Pixmap(them, pymupdf.Pixmap(doc, info["smask"]))
    assert (ours.width, ours.height, bool(ours.alpha)) == \
        (them.width, them.height, bool(them.alpha)), xref
    step = max(1, ours.width * ours.height // 5000)
    a, b, n1, n2 = ours.samples, them.samples, ours.n, them.n
    diffs = [abs(a[p * n1 + k] - b[p * n2 + k])
             for p in range(0, ours.width * ours.height, step) for k in range(3)]
    limit = 8 if info.get("ext") in ("jpeg", "jpx") else 2
    assert sum(diffs) / len(diffs) <= limit, xref


# ---- annotations, links, form fields ---------------------------------------------------------


@pytest.mark.parametrize("path", list(corpus_pages()))
def test_corpus_annotations_and_fields_match_pymupdf(bridge, path):
    theirs = pymupdf.open(str(path))
    with bridge.open(str(path)) as doc:
        for i, page in enumerate(doc):
            ours = page.annots()
            their_page = theirs[i]
            them = []
            for xref, number, _ in their_page.annot_xrefs():
                box = [float(v) for v in theirs.xref_get_key(xref, "Rect")[1].strip("[]").split()]
                rect = pymupdf.Rect(box) * their_page.transformation_matrix
                them.append((number, tuple(round(v, 1) for v in rect.normalize())))
            assert [(a.number, tuple(round(v, 1) for v in a.rect)) for a in ours] == them, i
            assert page.get_links() == [] and page.first_link is None
            fields = page.get_form_fields()
            widgets = list(theirs[i].widgets())
            assert len(fields) == len(widgets), i
            for f, w in zip(fields, widgets):
                assert f["type"] == w.field_type_string, i
                # Where MuPDF reads no value the engine may still read the
                # field's own (seen: an XFA-filled text field).
                if w.field_value not in (None, ""):
                    assert f["value"] == w.field_value or \
                        f["type"] in ("CheckBox", "RadioButton") and f["value"] in ("Off", "Yes"), \
                        (i, f, w.field_value)
                labels = [c[1] if isinstance(c, (list, tuple)) else c
                          for c in (w.choice_values or [])]
                if f["type"] in ("ComboBox", "ListBox"):
                    assert f["choices"] == labels, i
                else:
                    assert f["choices"] == [], i
                assert f["label"] == (w.field_label or ""), i
                assert all(abs(a - b) <= 0.01 for a, b in zip(f["rect"], w.rect)), i
                if f["font"]:
                    assert f["font_size"] == pytest.approx(w.text_fontsize, abs=0.01), i


def test_annotation_values_and_keywords(bridge):
    with bridge.open(str(CORPUS / "annotation-highlight.pdf")) as doc:
        page = doc[0]
        (annot,) = [a for a in page.annots() if a.type[1] == "Highlight"]
        assert annot.type == (8, "Highlight") and annot.number == 8
        assert repr(annot).startswith("PDFiumAnnot('Highlight', ")
        with pytest.raises(NotImplementedError,
                           match=r"Page\.annots\(\*\*kwargs\).*\['types'\]\."):
            page.annots(types=None)
    mod = pdf_backend.pdfium_bridge
    a = mod.PDFiumAnnot(3.0, (3, "Line"), pymupdf.Rect(0, 0, 1, 1))
    assert a.number == 3 and a.type == (3, "Line")
    with pytest.raises(AttributeError):
        a.other = 1


def test_form_fields_need_the_document(bridge):
    with bridge.open(str(CORPUS / "prefilled_f1040.pdf")) as doc:
        page = doc[0]
        first = page.get_form_fields()
        assert first == page.get_form_fields() and first
        bare = pdf_backend.pdfium_bridge.PDFiumPage(page.native)
        with pytest.raises(NotImplementedError, match="Document.load_page"):
            bare.get_form_fields()


def test_huge_image_is_refused_before_allocating(bridge):
    data = build_pdf([
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
        b"/Resources << /XObject << /Im1 5 0 R >> >> /Contents 4 0 R >>",
        stream(b"", b"q 100 0 0 100 0 0 cm /Im1 Do Q"),
        stream(b"/Type /XObject /Subtype /Image /Width 50000 /Height 50000 "
               b"/ColorSpace /DeviceGray /BitsPerComponent 8", b"\0" * 16),
    ])
    with bridge.open(data) as doc:
        (info,) = doc[0].get_image_info()
        assert (info["width"], info["height"]) == (50000, 50000)
        with pytest.raises(ValueError, match="50000 x 50000 pixels needs 2 GiB"):
            doc[0].get_image_pixmap(0)
