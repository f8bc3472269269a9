"""Pages the engine has not loaded: boxes read from the page tree, and engine
pages given back by idle cached wrappers and loaded again on demand."""

import gc

import pymupdf
import pytest

import pdf_backend
from conftest import corpus_files
from pdfgen import make_pdf, text_page

GEOMETRY = ("rect", "mediabox", "cropbox", "rotation", "transformation_matrix",
            "rotation_matrix", "derotation_matrix")


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def geometry(page):
    return {a: getattr(page, a) if a == "rotation" else tuple(getattr(page, a)) for a in GEOMETRY}


def loaded_geometry(page):
    page.native.raw  # makes the engine load the page
    assert page._loaded
    return geometry(page)


def drawn(label):
    # Text and a filled path, so that drawings and text both have something.
    return text_page(label) + b" 1 0 0 rg 50 50 80 40 re f"


# Page dictionary entries and the tree's, and whether the page tree alone
# answers (else the engine loads the page for its boxes). MuPDF reads a
# CropBox reaching past the MediaBox, or one without area, otherwise than the
# engine: those are compared with the engine only.
AS_MUPDF_NOT = {"crop past media", "crop outside media", "zero-area crop"}
ODD_BOXES = [
    ("inherited", b"", b"/MediaBox [0 0 300 400]", True),
    ("own beats inherited", b"/MediaBox [0 0 200 100]", b"/MediaBox [0 0 300 400]", True),
    ("inherited crop and turn", b"", b"/MediaBox [0 0 300 400] /CropBox [10 20 250 380] /Rotate 90",
     True),
    ("fractional", b"/MediaBox [0 0 595.276 841.89] /CropBox [0.5 0.25 590.1 840.7]", b"", True),
    ("inverted", b"/MediaBox [612 792 0 0] /CropBox [500 700 100 50]", b"", True),
    ("crop past media", b"/MediaBox [0 0 300 300] /CropBox [-50 100 400 500]", b"", True),
    ("crop outside media", b"/MediaBox [0 0 300 300] /CropBox [400 400 500 500]", b"", True),
    ("zero-area crop", b"/MediaBox [0 0 300 300] /CropBox [10 10 10 200]", b"", True),
    ("negative turn", b"/MediaBox [0 0 300 400] /Rotate -90", b"", True),
    ("turn past 360", b"/MediaBox [0 0 300 400] /Rotate 450", b"", True),
    ("indirect-free origin", b"/MediaBox [-100 -200 200 200] /Rotate 180", b"", True),
    ("turn not a quarter", b"/MediaBox [0 0 300 400] /Rotate 45", b"", False),
    ("real turn", b"/MediaBox [0 0 300 400] /Rotate 90.0", b"", False),
    ("zero-area media", b"/MediaBox [0 0 0 400]", b"", False),
    ("no media", b"", b"", False),
    ("short media", b"/MediaBox [0 0 300]", b"", False),
    ("name in media", b"/MediaBox [0 0 /W 400]", b"", False),
    ("crop not an array", b"/MediaBox [0 0 300 400] /CropBox 5", b"", False),
]


@pytest.mark.parametrize("name, attrs, tree, plain", ODD_BOXES, ids=[c[0] for c in ODD_BOXES])
def test_unloaded_boxes_are_the_engines(bridge, name, attrs, tree, plain):
    data = make_pdf([{"contents": text_page("A"), "attrs": attrs}], tree_attrs=tree)
    theirs = pymupdf.open(stream=data, filetype="pdf")[0]
    with bridge.open(data) as doc:
        page = doc[0]
        lazy = geometry(page)
        assert page._loaded is not plain
        assert lazy == loaded_geometry(page)
    if plain and name not in AS_MUPDF_NOT:
        assert lazy["rotation"] == theirs.rotation
        for attr in GEOMETRY[:3]:
            assert lazy[attr] == pytest.approx(tuple(getattr(theirs, attr)), abs=0.01), attr


@pytest.mark.parametrize("path", corpus_files()[:12], ids=lambda p: p.name)
def test_corpus_unloaded_boxes_are_the_engines(bridge, path):
    with bridge.open(str(path)) as doc:
        for page in doc:
            lazy = geometry(page)
            assert not page._loaded, page.number
            assert lazy == loaded_geometry(page), page.number


def test_edits_make_the_engine_answer(bridge):
    data = make_pdf([{"contents": text_page(f"P{i}"),
                      "attrs": b"/MediaBox [0 0 %d 500] /Rotate 90" % (300 + i)}
                     for i in range(4)])
    with bridge.open(data) as doc:
        doc[0].set_rotation(180)
        assert doc[0].rotation == 180
        assert doc[1].rotation == 90  # read after another page's edit
        doc[2].set_cropbox(pymupdf.Rect(10, 10, 200, 300))
        assert tuple(doc[2].cropbox) == (10, 10, 200, 300)
        assert doc[3].rect.width == 500 and doc[3].rect.height == 303


def test_held_page_survives_deletions(bridge):
    # A wrapper never loaded before the deletion must not load the page that
    # later sits at its old index.
    data = make_pdf([{"contents": text_page(f"P{i}", 100),
                      "attrs": b"/MediaBox [0 0 %d 500]" % (300 + i)} for i in range(6)])
    with bridge.open(data) as doc:
        held = [doc[4], doc[5]]
        assert not held[0]._loaded
        doc.delete_page(0)
        doc.select([0, 2, 3, 4])
        # The widths tell the pages apart.
        assert [page.rect.width for page in held] == [304, 305]
        assert [page.get_text().strip() for page in held] == ["P4", "P5"]
        assert [page.rect.width for page in doc] == [301, 303, 304, 305]
        assert [p.get_text().strip() for p in doc] == ["P1", "P3", "P4", "P5"]


def page_readings(page):
    return (page.get_text("dict"), page.get_text("words"), geometry(page), page.get_drawings())


def test_idle_pages_give_back_the_engine_page(bridge):
    data = make_pdf([{"contents": drawn(f"Page {i}"),
                      "attrs": b"/MediaBox [0 0 400 %d] /Rotate %d" % (500 + i, 90 * (i % 4))}
                     for i in range(40)])
    with bridge.open(data) as doc:
        first = doc[0]
        before = page_readings(first)
        assert first._loaded
        for page in doc:
            page.get_text("dict")
        del page
        assert first._loaded is False  # idle in the cache, given back
        assert page_readings(first) == before
        # Nothing else looks at the engine page than its wrapper's own state.
        assert doc[39]._loaded and doc[38]._loaded


def test_pages_with_engine_state_stay_loaded(bridge):
    data = make_pdf([{"contents": drawn(f"Page {i}")} for i in range(40)])
    with bridge.open(data) as doc:
        inserted, text_held, native_held = doc[0], doc[1], doc[2]
        inserted._insert_object(doc.native.new_rect(10, 10, 20, 20, (0, 0, 255)), True)
        doc.flush()  # compiled: nothing pending, but the engine page changed
        textpage = text_held._text_page()
        native = native_held.native
        for page in doc:
            page.rect
            page.get_text("words")
        del page
        gc.collect()
        assert inserted._loaded and text_held._loaded and native_held._loaded
        assert textpage is not None and native.raw
        assert text_held.get_text().strip() == "Page 1"
        assert any(d.get("fill") == (0.0, 0.0, 1.0) for d in inserted.get_drawings())
