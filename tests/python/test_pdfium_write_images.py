"""Image insertion of the PDFium backend: Pillow's decoding, the alpha
decision, placement in the box, side by side with PyMuPDF on real pages."""

import io

import pymupdf
import pytest
from PIL import Image

from pdfgen import make_pdf, text_page
from writecompare import bridge, mod  # noqa: F401 (fixtures)
from writecompare import image_boxes, page_variants, pixel_difference, render

VARIANTS = page_variants()


def encoded(image, fmt="PNG", **params):
    out = io.BytesIO()
    image.save(out, fmt, **params)
    return out.getvalue()


def quadrants(mode="RGB", size=(60, 30)):
    """An image whose orientation shows: a blue top-left quarter on red."""
    img = Image.new("RGB", size, (220, 30, 30))
    img.paste((20, 40, 230), (0, 0, size[0] // 2, size[1] // 2))
    return img.convert(mode)


def rgba():
    img = quadrants("RGBA")
    img.putalpha(Image.linear_gradient("L").resize(img.size))
    return img


def palette_keyed():
    img = quadrants().convert("P", palette=Image.Palette.ADAPTIVE, colors=4)
    return img, {"transparency": img.getpixel((0, 0))}


def rgb_keyed():
    return quadrants(), {"transparency": (20, 40, 230)}


def grey_keyed():
    img = quadrants("L")
    return img, {"transparency": img.getpixel((0, 0))}


IMAGES = {
    "png alpha": encoded(rgba()),
    "jpeg": encoded(quadrants(), "JPEG", quality=95),
    "palette key": encoded(palette_keyed()[0], **palette_keyed()[1]),
    "rgb key": encoded(rgb_keyed()[0], **rgb_keyed()[1]),
    "grey key": encoded(grey_keyed()[0], **grey_keyed()[1]),
}

CALLS = [
    ((60, 60, 260, 160), "png alpha", {}),
    ((300, 60, 400, 260), "jpeg", {"keep_proportion": False}),
    ((60, 300, 200, 440), "palette key", {"rotate": 90}),
    ((250, 300, 400, 440), "rgb key", {"rotate": -90}),
    ((60, 480, 300, 560), "grey key", {}),
    ((20, 20, 580, 760), "jpeg", {"overlay": False, "keep_proportion": False}),
]


@pytest.mark.parametrize("label,data", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_images_match_pymupdf(bridge, label, data):
    ours = bridge.open(data)
    theirs = pymupdf.open(stream=data, filetype="pdf")
    for rect, name, kwargs in CALLS:
        assert ours[0].insert_image(rect, stream=IMAGES[name], **kwargs) == 0
        theirs[0].insert_image(rect, stream=IMAGES[name], **kwargs)
    a, b = ours.tobytes(), theirs.tobytes()
    boxes_a, boxes_b = image_boxes(a), image_boxes(b)
    assert len(boxes_a) == len(boxes_b)
    for x, y in zip(boxes_a, boxes_b):
        assert max(abs(p - q) for p, q in zip(x, y)) <= 0.01, (label, x, y)
    assert pixel_difference(render(a), render(b)) <= 0.005, label


def test_alpha_decision(mod):
    # A colour key counts as alpha for every mode: Pillow's RGBA conversion
    # makes the keyed pixels transparent.
    table = [
        (encoded(rgba()), True),
        (encoded(quadrants("LA")), True),
        (encoded(quadrants(), "JPEG"), False),
        (encoded(quadrants().convert("P")), False),
        (IMAGES["palette key"], True),
        (IMAGES["rgb key"], True),
        (IMAGES["grey key"], True),
        (encoded(quadrants("L")), False),
    ]
    for data, alpha in table:
        image, has_alpha = mod._decode_image(data)
        assert image.mode == "RGBA" and has_alpha is alpha
    image, _ = mod._decode_image(IMAGES["jpeg"], rotate=90)
    assert image.size == (30, 60)
    # counter-clockwise, as MuPDF turns: the blue top-left quarter goes to the bottom-left
    assert image.getpixel((5, 50))[2] > 150 and image.getpixel((5, 10))[2] < 100


def test_placement(bridge, mod):
    assert tuple(mod._fit_aspect(pymupdf.Rect(0, 0, 100, 100), (200, 100))) == (0, 25, 100, 75)
    assert tuple(mod._fit_aspect(pymupdf.Rect(0, 0, 100, 100), (100, 200))) == (25, 0, 75, 100)
    doc = bridge.open(make_pdf([{"contents": text_page("Under")}]))
    wide = encoded(quadrants(size=(200, 100)))
    doc[0].insert_image((72, 72, 172, 122), stream=wide, keep_proportion=False)
    doc[0].insert_image((0, 0, 100, 100), stream=wide)
    doc[0].insert_image((0, 0, 100, 100), stream=wide, rotate=450)
    with pymupdf.open(stream=doc.tobytes(), filetype="pdf") as out:
        info = out[0].get_image_info()
    assert info[0]["transform"] == pytest.approx((100, 0, 0, 50, 72, 72))  # (100, 0, 0, 50, 72, 670) in PDF space
    assert tuple(info[1]["bbox"]) == pytest.approx((0, 25, 100, 75))
    assert tuple(info[2]["bbox"]) == pytest.approx((25, 0, 75, 100))
    assert len(doc._image_buffers) == 3
    buffer, bitmap = doc._image_buffers[0]
    assert len(buffer) == 200 * 100 * 4 and bitmap.raw
    doc.close()
    assert doc._image_buffers == []


def test_behind_the_content_keeps_call_order(bridge):
    doc = bridge.open(make_pdf([{"contents": b"0 0 1 rg 100 600 50 50 re f"}]))
    red = encoded(Image.new("RGB", (4, 4), (255, 0, 0)))
    green = encoded(Image.new("RGB", (4, 4), (0, 255, 0)))
    doc[0].insert_image((0, 0, 300, 300), stream=red, overlay=False)
    doc[0].insert_image((0, 0, 200, 200), stream=green, overlay=False)
    with pymupdf.open(stream=doc.tobytes(), filetype="pdf") as out:
        pix = out[0].get_pixmap()
        assert pix.pixel(250, 250) == (255, 0, 0)
        assert pix.pixel(20, 20) == (0, 255, 0)
        assert pix.pixel(120, 170) == (0, 0, 255)


def test_refusals_come_first(bridge, tmp_path):
    doc = bridge.open(make_pdf([{"contents": text_page("Under")}]))
    page = doc[0]
    missing = str(tmp_path / "missing.png")
    table = [
        ({"filename": missing, "xref": 3, "mask": None}, ValueError,
         r"unsupported insert_image\(\) arguments: \['mask', 'xref'\]\."),
        ({"filename": missing, "rotate": 45}, ValueError,
         r"insert_image\(rotate=\) must be a multiple of 90, got 45\."),
        ({"filename": missing, "rotate": "x"}, ValueError, "invalid literal"),
        ({}, ValueError, r"insert_image\(\) needs stream=, filename= or pixmap=\."),
        ({"filename": missing}, FileNotFoundError, None),
        ({"stream": b"not an image"}, Exception, None),
    ]
    for kwargs, error, message in table:
        with pytest.raises(error, match=message):
            page.insert_image((0, 0, 10, 10), **kwargs)
    png = encoded(quadrants())
    with pytest.raises(ValueError, match=r"needs a finite, non-empty rect \(got Rect\(10.0, 10.0, 10.0, 20.0\)\)"):
        page.insert_image((10, 10, 10, 20), stream=png)
    orphan = type(page)(page._native, None, 0)
    with pytest.raises(ValueError, match="writing needs the owning document"):
        orphan.insert_image((0, 0, 10, 10), stream=png)
    assert not page._dirty and doc._image_buffers == []
    # stream wins over filename and pixmap: the missing file is never read
    assert page.insert_image((0, 0, 10, 10), stream=png, filename=missing) == 0
    path = tmp_path / "img.png"
    path.write_bytes(png)
    assert page.insert_image((0, 0, 10, 10), filename=str(path)) == 0
    assert page.insert_image((0, 0, 10, 10), pixmap=pymupdf.Pixmap(png)) == 0
    assert len(image_boxes(doc.tobytes())) == 3
