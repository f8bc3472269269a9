"""Vector shapes, the drawing shortcuts and background covers of the PDFium
backend, side by side with PyMuPDF on real pages."""

import pymupdf
import pytest

from pdf_backend import form_scrub
from pdfgen import make_pdf, text_page
from writecompare import bridge, mod  # noqa: F401 (fixtures)
from writecompare import (close, dash_numbers, drawings, page_variants, pixel_difference,
                          render)

VARIANTS = page_variants()

SEPARATION = (b"/ColorSpace << /CS0 [/Separation /Spot /DeviceCMYK << /FunctionType 2 "
              b"/Domain [0 1] /C0 [0 0 0 0] /C1 [1 0 0 0] /N 1 >>] >>")


def fresh(bridge, contents=b"", resources=b"", attrs=b"/MediaBox [0 0 612 792]"):
    return bridge.open(make_pdf([{"contents": contents, "resources": resources, "attrs": attrs}]))


# ---- the same drawing on both engines ------------------------------------------------------

# The engine paints in RGB: a CMYK colour becomes ((1 - c)(1 - k), ...), where
# MuPDF writes it as DeviceCMYK and converts through its colour management.
CMYK = (0.1, 0.6, 0, 0.2)
CMYK_AS_RGB = {(0.7215686440467834, 0.32156863808631897, 0.800000011920929), (0.0, 0.0, 0.0)}


def shape_mix(page):
    shape = page.new_shape()
    shape.draw_quad(pymupdf.Quad((300, 300), (420, 320), (300, 400), (430, 410)))
    shape.draw_bezier((80, 420), (120, 350), (220, 500), (260, 420))
    shape.draw_line((260, 420), (80, 420))
    shape.finish(color=(0.2, 0.4, 0.6), fill=(1, 0.8, 0), width=2.5, even_odd=True,
                 closePath=False, lineJoin=1, lineCap=1)
    shape.draw_rect((60, 520, 200, 600))
    shape.draw_rect((90, 540, 170, 580))
    shape.finish(color=(0, 0, 0, 1), fill=(0.7,), fill_opacity=0.5, stroke_opacity=0.3,
                 dashes="[ 4 2 ] 1")
    shape.commit()


DRAWINGS = {
    "line": lambda p: p.draw_line((50, 60), (300, 90), color=(1, 0, 0), width=2),
    "dashed line": lambda p: p.draw_line((50, 100), (400, 100), color=(0,), width=1.5,
                                         dashes="[ 3 2 ] 0"),
    "filled rect": lambda p: p.draw_rect((100, 120, 260, 200), color=(0, 0, 1),
                                         fill=(1, 1, 0), width=1.5),
    "cmyk fill, no stroke": lambda p: p.draw_rect((300, 150, 320, 170), color=None,
                                                  fill=CMYK),
    "behind the content": lambda p: p.draw_rect((40, 40, 560, 700), color=None,
                                                fill=(0.8, 1, 0.8), overlay=False),
    "open rect path and curves": shape_mix,
}


@pytest.mark.parametrize("label,data", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_drawings_match_pymupdf(bridge, label, data):
    ours = bridge.open(data)
    theirs = pymupdf.open(stream=data, filetype="pdf")
    for name, draw in DRAWINGS.items():
        draw(ours[0])
        draw(theirs[0])
    a, b = ours.tobytes(), theirs.tobytes()
    da, db = drawings(a), drawings(b)
    assert len(da) == len(db), label
    for x, y in zip(da, db):
        where = (label, y["rect"])
        assert close(x["rect"], y["rect"], 0.05), where
        for key in ("color", "fill"):
            assert close(x.get(key), y.get(key), 0.003) or x.get(key) in CMYK_AS_RGB, (where, key)
        for key in ("even_odd", "lineJoin"):
            assert x.get(key) == y.get(key), (where, key)
        ours_dash, their_dash = dash_numbers(x.get("dashes")), dash_numbers(y.get("dashes"))
        assert (ours_dash is None) == (their_dash is None), where
        if ours_dash:
            assert close(ours_dash[0], their_dash[0], 1e-4), where
            assert abs(ours_dash[1] - their_dash[1]) < 1e-4, where
        if y.get("width") is not None and y.get("color") is not None:
            assert abs(x["width"] - y["width"]) < 1e-3, where
        for key in ("fill_opacity", "stroke_opacity"):
            if y.get(key) is not None:
                assert abs((x.get(key) or 1.0) - y[key]) < 0.005, (where, key)
    assert pixel_difference(render(a), render(b)) <= 0.005, label


# ---- the shape object ------------------------------------------------------------------------

def test_finish_builds_the_style(bridge):
    shape = fresh(bridge)[0].new_shape()
    table = [
        ({}, {"width": 1.0, "fill_alpha": 255, "stroke_alpha": 255, "closePath": True}),
        ({"opacity": 0.5}, {"fill_alpha": 128, "stroke_alpha": 128}),
        ({"opacity": 0.5, "fill_opacity": 1.0}, {"fill_alpha": 255, "stroke_alpha": 128}),
        ({"width": 2, "even_odd": 1, "closePath": 0}, {"width": 2.0, "even_odd": True,
                                                       "closePath": False}),
    ]
    for kwargs, want in table:
        shape.finish(**kwargs)
        assert list(shape._style) == ["color", "fill", "width", "dashes", "lineCap", "lineJoin",
                                      "even_odd", "closePath", "fill_alpha", "stroke_alpha"]
        for key, value in want.items():
            assert shape._style[key] == value and type(shape._style[key]) is type(value), kwargs


def test_refused_arguments_change_nothing(bridge):
    page = fresh(bridge)[0]
    shape = page.new_shape()
    with pytest.raises(ValueError, match=r"per-primitive draw_line\(\) styling is not implemented; "
                       r"set it in finish\(\) instead \(got \['color', 'width'\]\)\."):
        shape.draw_line((0, 0), (1, 1), width=2, color=(1, 0, 0))
    assert shape._items == []
    shape.draw_rect((10, 20, 110, 70))
    assert [tuple(p) for p in shape._items[0][1]] == [(10, 70), (110, 70), (110, 20), (10, 20)]
    with pytest.raises(ValueError, match=r"unsupported finish\(\) arguments: \['lineWidth', 'oc'\]"):
        shape.finish(oc=1, lineWidth=3)
    with pytest.raises(ValueError):
        shape.finish(width="wide")
    assert shape._style is None and len(shape._items) == 1
    with pytest.raises(ValueError, match=r"Shape.commit\(\) needs finish\(\) first\."):
        shape.commit()
    with pytest.raises(ValueError, match=r"unsupported finish\(\) arguments: \['lineWidth'\]"):
        page.draw_line((0, 0), (100, 0), lineWidth=2)
    with pytest.raises(ValueError, match=r"unsupported insert_font\(\) arguments: \['encoding'\]"):
        page.insert_font(fontname="helv", encoding=0)
    assert not page._dirty and page.parent._dirty == frozenset()
    with pytest.raises(ValueError, match="writing needs the owning document"):
        type(page)(page._native, None, 0).insert_font()


def test_batches_keep_their_order_and_commit_writes_once(bridge):
    doc = fresh(bridge)
    page = doc[0]
    shape = page.new_shape()
    shape.finish()  # nothing drawn: no batch
    assert shape._batches == []
    shape.draw_rect((10, 10, 50, 50)).draw_rect((60, 10, 90, 50))
    shape.finish(fill=(1, 0, 0))
    shape.draw_line((10, 100), (200, 100))
    shape.commit()  # pending primitives take the latest style
    shape.commit()  # nothing is written twice
    shape.draw_line((10, 200), (200, 200))
    shape.finish(color=(0, 0, 1))
    shape.commit()
    got = drawings(doc.tobytes())
    assert [d["fill"] for d in got] == [(1.0, 0.0, 0.0), (1.0, 0.0, 0.0), None]
    assert [round(d["rect"].y0) for d in got] == [10, 100, 200]
    assert got[2]["color"] == (0.0, 0.0, 1.0)


def test_background_objects_stay_below_in_call_order(bridge):
    doc = fresh(bridge, b"0 0 1 rg 100 600 50 50 re f")
    page = doc[0]
    page.draw_rect((0, 0, 300, 300), color=None, fill=(1, 0, 0), overlay=False)
    page.draw_rect((0, 0, 200, 200), color=None, fill=(0, 1, 0), overlay=False)
    page.draw_line((0, 10), (10, 10), color=(0,))
    fills = [d["fill"] for d in drawings(doc.tobytes())]
    assert fills == [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0), None]


def test_path_object_and_style_errors(bridge, mod):
    shape_cls = mod.PDFiumShape
    Point = mod.Point
    with pytest.raises(IndexError):
        shape_cls._path_object([], (0, 0), True)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        shape_cls._path_object([("bezier", [Point(0, 0), Point(1, 1), Point(2, 2)])], (0, 0), 1)
    with pytest.raises(AttributeError):
        shape_cls._path_object([("line", [Point(0, 0), (1, 1)])], (0, 0), 1)
    obj = shape_cls._path_object([("line", [Point(0, 0), Point(5, 5)])], (0, 0), False)
    style = {"color": (0,), "fill": None, "width": 1.0, "dashes": None, "lineCap": (1, 2, 3),
             "lineJoin": None, "even_odd": False, "closePath": False, "fill_alpha": 255,
             "stroke_alpha": 255}
    with pytest.raises(TypeError):
        shape_cls._apply_style(obj, style)
    for dashes, error in (("3 2 0", "dashes must look like '\\[ 3 2 \\] 0', got '3 2 0'\\."),
                          ("[3 2]", "got '\\[3 2\\]'"), ("[3,2 1] 0", "could not convert")):
        with pytest.raises(ValueError, match=error):
            mod._apply_dashes(obj, dashes)
    for dashes in ("[] 0", [3, 2], " [3 2]1.5 words"):
        mod._apply_dashes(obj, dashes)
    doc = fresh(bridge)
    shape = doc[0].new_shape()
    shape.draw_rect((0, 0, 10, 10))
    shape.finish(fill=(1, 0))
    with pytest.raises(ValueError, match="a colour needs 1, 3 or 4 components, got 2"):
        shape.commit()
    assert doc[0]._dirty is False


# ---- background covers on pages whose redaction waits for the save ------------------------

def deferring(bridge, crop=b""):
    return bridge.open(make_pdf([
        {"contents": text_page("Other")},
        {"contents": b"/CS0 cs 1 scn 300 300 100 100 re f " + text_page("Spot", 500),
         "resources": SEPARATION, "attrs": b"/MediaBox [0 0 612 792]" + crop},
    ]))


def test_covers_recorded_instead_of_objects(bridge):
    doc = deferring(bridge)
    page = doc[1]
    assert page.draw_rect((10, 20, 110, 70), fill=(0.5, 0.5, 0.5), overlay=False) == (10, 20)
    shape = page.new_shape()
    shape.draw_rect((0, 0, 10, 10))
    shape.finish(fill=(0.2,), color=None)
    shape.draw_rect((20, 0, 30, 10))
    shape.finish(fill=(0, 0, 0, 1))
    shape.commit(overlay=False)
    assert shape._batches == []
    grey = 128 / 255.0
    assert doc._stream_backgrounds == {1: [
        (10.0, 722.0, 110.0, 772.0, (grey, grey, grey)),
        (0.0, 782.0, 10.0, 792.0, (0.2, 0.2, 0.2)),
        (20.0, 782.0, 30.0, 792.0, (0.0, 0.0, 0.0)),
    ]}
    assert not page._dirty and doc._dirty == frozenset() and page._background_count == 0


@pytest.mark.parametrize("second", [
    {"fill": (1, 1, 1), "color": (0,), "width": 0},  # a stroke colour refuses, even unstroked
    {"fill": None, "color": (0,)},
    {"fill": (1, 1, 1), "line": True},
])
def test_covers_all_or_nothing(bridge, second):
    doc = deferring(bridge)
    page = doc[1]
    shape = page.new_shape()
    shape.draw_rect((0, 0, 10, 10))
    shape.finish(fill=(1, 1, 1))
    if second.pop("line", False):
        shape.draw_rect((20, 20, 30, 30))
        shape.draw_line((0, 0), (5, 5))
    else:
        shape.draw_rect((20, 20, 30, 30))
    shape.finish(**second)
    shape.commit(overlay=False)
    assert doc._stream_backgrounds == {}
    assert page._background_count == 2 and page._dirty


def test_covers_on_offset_cropbox_and_other_pages(bridge):
    doc = deferring(bridge, b" /CropBox [36 36 576 756]")
    doc[1].draw_rect((0, 0, 100, 50), fill=(1, 1, 1), overlay=False)
    doc[1].draw_rect((0, 0, 100, 50), fill=(1, 1, 1), overlay=False)
    doc[0].draw_rect((0, 0, 100, 50), fill=(1, 1, 1), overlay=False)  # defers nothing
    doc[1].draw_rect((0, 0, 5, 5), fill=(1, 1, 1))  # on top: an object
    covers = doc._stream_backgrounds
    assert list(covers) == [1] and [c[:4] for c in covers[1]] == [(36.0, 706.0, 136.0, 756.0)] * 2
    assert doc[0]._background_count == 1 and doc[1]._background_count == 0


def test_cover_renders_beneath_the_content(bridge):
    doc = deferring(bridge)
    doc[1].draw_rect((250, 442, 450, 542), color=None, fill=(0, 1, 0), overlay=False)
    data = doc.tobytes()
    rewritten = form_scrub.redact_page_streams(data, {1: []},
                                               backgrounds=doc._stream_backgrounds)
    assert rewritten is not None
    with pymupdf.open(stream=rewritten, filetype="pdf") as out:
        page = out[1]
        pix = page.get_pixmap()
        assert pix.pixel(270, 470) == (0, 255, 0)  # the cover alone
        spot = pix.pixel(350, 450)  # the spot square paints over the cover
        assert spot != (0, 255, 0) and spot != (255, 255, 255)
        assert "Spot" in page.get_text()
        # the named colour survives: no content rebuild happened
        assert b"/CS0 cs" in page.read_contents()
