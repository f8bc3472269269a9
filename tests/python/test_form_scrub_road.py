"""The erase road through Form XObjects, side by side with PyMuPDF doing the
same job (line boxes, add_redact_annot, apply_redactions(images=0,
graphics=1), tobytes): text the save-time form rewrite keeps must stay kept,
including text drawn at a negative font size in a flipped form, where a
wrong reading of the kept glyphs once made the save empty the whole form."""

import pymupdf
import pytest

import pdf_backend
from conftest import CORPUS
from fixtures_scrub.pdfgen import HELV, build

ROAD = CORPUS.parent / "corpus-road"


@pytest.fixture(scope="module")
def bridge():
    return pdf_backend.get_backend("pdfium")


def line_boxes(data):
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [(pymupdf.Rect(line["bbox"]), "".join(s["text"] for s in line["spans"]))
                for block in doc[0].get_text("dict")["blocks"] for line in block.get("lines", [])
                if "".join(s["text"] for s in line["spans"]).strip()]


def erase(doc, boxes):
    page = doc[0]
    for box in boxes:
        page.add_redact_annot(box, fill=(1, 1, 1))
    page.apply_redactions(images=0, graphics=1)
    return doc.tobytes()


def lost_words(source, data, boxes):
    """Words of `source` away from the boxes (grown 1 pt) that `data` no
    longer has at their place."""
    grown = [pymupdf.Rect(b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1) for b in boxes]
    with pymupdf.open(stream=source, filetype="pdf") as doc:
        before = doc[0].get_text("words")
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        after = doc[0].get_text("words")
    return [w[4] for w in before
            if not any(pymupdf.Rect(w[:4]).intersects(g) for g in grown)
            and not any(a[4] == w[4] and all(abs(a[k] - w[k]) <= 0.05 for k in range(4))
                        for a in after)]


def left_in_boxes(data, boxes):
    """Characters whose centre still lies inside a box."""
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        blocks = doc[0].get_text("rawdict")["blocks"]
    count = 0
    for block in blocks:
        for line in block.get("lines", []):
            for span in line["spans"]:
                for c in span["chars"]:
                    r = pymupdf.Rect(c["bbox"])
                    x, y = (r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2
                    if not c["c"].isspace() and any(b.x0 < x < b.x1 and b.y0 < y < b.y1
                                                    for b in boxes):
                        count += 1
    return count


def side_by_side(bridge, source, boxes):
    ours = erase(bridge.open(source), boxes)
    with pymupdf.open(stream=source, filetype="pdf") as doc:
        theirs = erase(doc, boxes)
    return ours, theirs


def negative_size_form(flip, gap):
    """Three lines in a page-size form drawn at -5.175 Tf: the middle one is
    erased; the line above sits close enough that the engine's ink box of
    its descenders reaches the erased box's top within the hit slack."""
    form = (f"q {flip} cm BT -100 Tz /F1 -5.175 Tf 27.34 65.18 Td (Department of the Treasury) Tj"
            f" 0 {gap} Td (Internal Revenue Service) Tj 0 40 Td (Kept words elsewhere) Tj ET Q")
    return build(
        [{"content": b"q 1.3333 0 0 1.3333 0 0 cm /Fm1 Do Q",
          "resources": "<< /XObject << /Fm1 {fm} >> >>"}],
        {"fm": ("<< /Type /XObject /Subtype /Form /BBox [0 0 459 594]"
                " /Resources << /Font << /F1 {helv} >> >> >>", form.encode()),
         "helv": HELV},
        mediabox=(0, 0, 612, 792))


@pytest.mark.parametrize("flip,gap", [
    ("1 0 0 -1 0 594", 6.6),   # flipped form, upright text (the real file's way)
    ("1 0 0 -1 0 594", 7.2),
    ("1 0 0 1 0 0", 6.6),      # the same text mirrored on the page
], ids=["flipped", "flipped-wider", "mirrored"])
def test_negative_font_size_in_form_keeps_other_lines(bridge, flip, gap):
    source = negative_size_form(flip, gap)
    boxes = [r for r, text in line_boxes(source) if text.startswith("Internal")]
    assert len(boxes) == 1
    ours, theirs = side_by_side(bridge, source, boxes)
    assert lost_words(source, theirs, boxes) == []
    assert lost_words(source, ours, boxes) == []
    assert left_in_boxes(ours, boxes) == left_in_boxes(theirs, boxes) == 0


@pytest.mark.parametrize("which", ["one line", "every second line"])
def test_road_file_with_negative_sizes_in_flipped_forms(bridge, which):
    # All text in two flipped page-size forms, -100 Tz, negative sizes,
    # two-byte fonts.
    source = (ROAD / "test_2957_1.pdf").read_bytes()
    lines = line_boxes(source)
    if which == "one line":
        boxes = [r for r, text in lines if text.startswith("Internal Revenue Service")][:1]
    else:
        boxes = [r for r, _ in lines][::2]
    assert boxes
    ours, theirs = side_by_side(bridge, source, boxes)
    assert lost_words(source, ours, boxes) == []
    assert left_in_boxes(ours, boxes) == left_in_boxes(theirs, boxes) == 0


# A font whose descriptor says its glyphs stand on the baseline (/Descent 0),
# as the road file's fonts do.
ON_BASELINE = {
    "f": "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 72 /LastChar 72"
         " /Widths [722] /FontDescriptor {fd} >>",
    "fd": "<< /Type /FontDescriptor /FontName /Helvetica /Flags 32 /FontBBox [-166 -225 1000 931]"
          " /ItalicAngle 0 /CapHeight 718 /StemV 88 /Ascent 1048 /Descent 0 >>"}


def one_glyph(where):
    """One "H" at 20 pt, baseline y 100 on a 300 pt page: drawn by a page
    that defers (DeviceCMYK), or by a flipped form at a negative size under
    -100 Tz, the road file's way."""
    objects = dict(ON_BASELINE)
    if where == "page":
        return build([{"content": b"0 0 0 1 k BT /F1 20 Tf 100 100 Td (H) Tj ET",
                       "resources": "<< /Font << /F1 {f} >> >>"}], objects)
    objects["fm"] = ("<< /Type /XObject /Subtype /Form /BBox [0 0 300 300]"
                     " /Resources << /Font << /F1 {f} >> >> >>",
                     b"q 1 0 0 -1 0 300 cm BT -100 Tz /F1 -20 Tf 100 200 Td (H) Tj ET Q")
    return build([{"content": b"q /Fm1 Do Q", "resources": "<< /XObject << /Fm1 {fm} >> >>"}],
                 objects)


@pytest.mark.parametrize("where", ["page", "flipped form"])
def test_glyph_grazed_at_its_top_or_bottom_matches_mupdf(bridge, where):
    # Boxes reaching into the glyph from below or from above by a share of
    # its height (MuPDF's box: the font's ascent down to its zero descent).
    # A thin slice leaves the glyph, a deep one takes it.
    source = one_glyph(where)
    with pymupdf.open(stream=source, filetype="pdf") as doc:
        span = doc[0].get_text("rawdict")["blocks"][0]["lines"][0]["spans"][0]
        assert span["descender"] == 0
        top, bottom = span["bbox"][1], span["bbox"][3]  # PyMuPDF's y runs down
    height = bottom - top

    def kept(doc, box):
        doc[0].add_redact_annot(box)
        doc[0].apply_redactions(images=0, graphics=1)
        with pymupdf.open(stream=doc.tobytes(), filetype="pdf") as out:
            return bool(out[0].get_text().strip())

    got, want = {}, {}
    for side in ("below", "above"):
        for share in (0.05, 0.09, 0.15, 0.3):
            if side == "below":
                box = pymupdf.Rect(50, bottom - share * height, 250, bottom + 40)
            else:
                box = pymupdf.Rect(50, top - 40, 250, top + share * height)
            got[side, share] = kept(bridge.open(source), box)
            with pymupdf.open(stream=source, filetype="pdf") as doc:
                want[side, share] = kept(doc, box)
    assert want[("below", 0.05)] and not want[("below", 0.3)]
    assert got == want


def test_descenders_grazed_in_a_form_on_the_baseline_stay(bridge):
    # The road file's layout: lines 0.94 em apart in a font with a zero
    # descent, the box over the lower line reaching a tenth of an em above
    # the upper baseline, whose "p", "g" and "y" hang into it.
    advances = " ".join(str(round(pymupdf.Font("helv").glyph_advance(c) * 1000))
                        for c in range(32, 127))
    objects = dict(ON_BASELINE)
    objects["f"] = objects["f"].replace("/FirstChar 72 /LastChar 72 /Widths [722]",
                                        f"/FirstChar 32 /LastChar 126 /Widths [{advances}]")
    objects["fm"] = ("<< /Type /XObject /Subtype /Form /BBox [0 0 300 300]"
                     " /Resources << /Font << /F1 {f} >> >> >>",
                     b"q 1 0 0 -1 0 300 cm BT -100 Tz /F1 -8.9 Tf 40 100 Td (Shipping yearly) Tj"
                     b" 0 8.4 Td (Form 1065 here) Tj 0 30 Td (Other words kept) Tj ET Q")
    source = build([{"content": b"q /Fm1 Do Q", "resources": "<< /XObject << /Fm1 {fm} >> >>"}],
                   objects)
    boxes = [r for r, text in line_boxes(source) if text.startswith("Form")]
    ours, theirs = side_by_side(bridge, source, boxes)

    def words(data):
        with pymupdf.open(stream=data, filetype="pdf") as doc:
            return [w[4] for w in doc[0].get_text("words")]
    assert words(theirs) == ["Shipping", "yearly", "Other", "words", "kept"]
    assert words(ours) == words(theirs)
