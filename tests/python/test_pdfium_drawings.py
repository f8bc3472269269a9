"""The PDFium backend's vector paths in MuPDF's drawing vocabulary, side by
side with PyMuPDF."""

import pymupdf
import pytest

import pdf_backend
from conftest import corpus_files
from drawcompare import pair_drawings, theirs_drawings
from pdfgen import make_pdf

# Files where the engine cannot see what MuPDF reports.
ENGINE_GAPS = {
    # MuPDF lists the paths of soft-mask groups; the engine keeps masks opaque.
    "test_3450.pdf": "soft-mask contents",
    # MuPDF bounds these fills by their clip, the engine by their points.
    "TAMReview.pdf": "clipped fill rectangles",
}


# Pages drawn with tiling patterns: MuPDF lists each cell's images and
# paths and drops the pattern fills; the engine gives the filled paths.
PATTERN_PAGES = {"tracemonkey.pdf": {12}}


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def corpus_cases():
    return [pytest.param(p, id=p.name, marks=[pytest.mark.skip(reason=ENGINE_GAPS[p.name])]
                         if p.name in ENGINE_GAPS else []) for p in corpus_files()]


@pytest.mark.parametrize("path", corpus_cases())
def test_corpus_drawings_match_pymupdf(bridge, path):
    theirs = pymupdf.open(str(path))
    good = total = 0
    with bridge.open(str(path)) as doc:
        for i, page in enumerate(doc):
            if i in PATTERN_PAGES.get(path.name, ()):
                continue
            ours = page.get_drawings()
            g, t, _ = pair_drawings(ours, theirs_drawings(theirs[i], len(ours)))
            good, total = good + g, total + t
    assert good >= 0.98 * total, (good, total)


def one_page(content, resources=b""):
    return make_pdf([{"contents": content, "resources": resources}])


def drawings_of(bridge, content, resources=b""):
    with bridge.open(one_page(content, resources)) as doc:
        return doc[0].get_drawings()


def side_by_side(bridge, content, resources=b""):
    data = one_page(content, resources)
    with bridge.open(data) as doc:
        ours = doc[0].get_drawings()
    return ours, pymupdf.open(stream=data, filetype="pdf")[0].get_drawings()


@pytest.mark.parametrize("content, kinds", [
    (b"0 782 10 10 re f", ["re"]),
    (b"0 0 m 10 0 l 10 10 l h S", ["l"] * 3),  # a triangle, closed by a line
    (b"0 782 m 10 782 l 10 792 l 0 792 l h S", ["re"]),  # three lines closed
    (b"0 792 m 10 792 l 10 782 l 0 782 l h f", ["re"]),  # the other winding
    (b"0 792 m 0 782 l 10 782 l 10 792 l h f", ["l"] * 4),  # vertical first edge
    (b"0 792 m 10 792 l 10 782 l 0 782 l 0 792 l f", ["l"] * 4),  # four lines, no close
    (b"0 792 m 10 792 l 10 782 l 0 782 l 0 792.5 l h S", ["l"] * 5),
    (b"0 792 m 5 797 10 772 10 792 c S", ["c"]),
    (b"0 792 m 5 797 10 772 v S", ["c"]),
    (b"0 792 m 10 792 l 10 792 l 10 792 10 792 20 792 c S", ["l", "l"]),
    (b"0 792 m f", []),
])
def test_path_items(bridge, content, kinds):
    """Items, rectangles with their orientation and closing lines as MuPDF
    gives them (page space, to 0.01)."""
    ours, theirs = side_by_side(bridge, content)
    assert [i[0] for d in ours for i in d["items"]] == kinds
    assert len(ours) == len(theirs)

    def plain(item):
        if item[0] == "re":
            return ("re", tuple(round(v, 2) for v in item[1]), item[2])
        return (item[0],) + tuple((round(p.x, 2), round(p.y, 2)) for p in item[1:])

    for o, t in zip(ours, theirs):
        assert [plain(i) for i in o["items"]] == [plain(i) for i in t["items"]]
        assert all(abs(x - y) <= 0.01 for x, y in zip(o["rect"], t["rect"]))
        if "s" in o["type"]:
            assert o["closePath"] == t["closePath"]


def test_paint_attributes_match_pymupdf(bridge):
    content = (b"/GS1 gs 1 0.5 0 rg 0 0 1 RG 3 w 1 J 2 j [3 2] 1.5 d "
               b"100 100 200 50 re B "
               b"q 2 0 0 2 10 20 cm 0 w [] 0 d 50 50 m 80 60 l S Q "
               b"0.2 g 300 300 m 350 350 l 300 350 l h f* "
               b"0 0 m 10 10 l W n")
    resources = b"/ExtGState << /GS1 << /ca 0.5 /CA 0.25 >> >>"
    ours, theirs = side_by_side(bridge, content, resources)
    assert len(ours) == len(theirs) == 3  # the clipping path paints nothing
    keys = ["type", "even_odd", "fill", "color", "width", "lineCap", "lineJoin", "dashes",
            "closePath", "fill_opacity", "stroke_opacity"]
    for o, t in zip(ours, theirs):
        assert list(o) == ["items", "type", "even_odd", "fill", "color", "width", "lineCap",
                           "lineJoin", "dashes", "closePath", "rect", "fill_opacity",
                           "stroke_opacity"]
        for key in keys:
            a, b = o[key], t.get(key)
            if key == "closePath" and "s" not in o["type"]:
                continue  # MuPDF leaves it unset for fills
            if isinstance(a, tuple) and a and isinstance(a[0], float):
                assert all(abs(x - y) <= 1 / 255 for x, y in zip(a, b)), key
            elif isinstance(a, float):
                assert abs(a - b) <= 0.01, key
            else:
                assert a == b, (key, a, b)
        assert all(abs(x - y) <= 0.01 for x, y in zip(o["rect"], t["rect"]))


def test_form_paths_flattened_in_painting_order(bridge):
    form = (b"/XObject << /Fm1 << /Type /XObject /Subtype /Form /BBox [0 0 100 100] "
            b"/Length 19 >> >>")
    # The writer has no stream objects for resources: draw the form inline
    # through a small one-page file of our own instead.
    del form
    body = b"0 0 10 10 re f"
    data = (b"%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
            b"2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
            b"3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
            b"/Resources << /XObject << /Fm1 5 0 R >> >> /Contents 4 0 R >> endobj\n")
    page = b"1 0 0 rg 0 0 5 5 re f q 2 0 0 2 100 200 cm /Fm1 Do Q 0 0 1 rg 500 500 5 5 re f"
    data += b"4 0 obj << /Length %d >> stream\n%s\nendstream endobj\n" % (len(page), page)
    data += (b"5 0 obj << /Type /XObject /Subtype /Form /BBox [0 0 100 100] /Length %d >> "
             b"stream\n%s\nendstream endobj\ntrailer << /Root 1 0 R >>\n%%%%EOF\n"
             % (len(body), body))
    with bridge.open(data) as doc:
        ours = doc[0].get_drawings()
    theirs = pymupdf.open(stream=data, filetype="pdf")[0].get_drawings()
    assert [tuple(round(v, 3) for v in d["rect"]) for d in ours] == \
        [tuple(round(v, 3) for v in d["rect"]) for d in theirs]
    assert tuple(ours[1]["rect"]) == (100.0, 572.0, 120.0, 592.0)


def test_keywords(bridge):
    with bridge.open(one_page(b"0 0 10 10 re f")) as doc:
        page = doc[0]
        assert page.get_drawings(extended=True) == page.get_drawings() == \
            page.get_cdrawings(extended=True)
        with pytest.raises(NotImplementedError,
                           match=r"Page\.get_drawings\(\*\*kwargs\).*\['clip', 'z'\]\."):
            page.get_drawings(z=None, clip=None)
        assert drawings_of(bridge, b"BT /F1 12 Tf (x) Tj ET") == []


def test_inserted_paths_are_seen(bridge):
    with bridge.open(one_page(b"")) as doc:
        page = doc[0]
        page._insert_object(doc.native.new_rect(50, 50, 100, 100, (255, 0, 0)), True)
        (d,) = page.get_drawings()
        assert d["fill"] == (1.0, 0.0, 0.0) and tuple(d["rect"]) == (50, 642, 150, 742)
