"""insert_markupbox of the PDFium backend against PyMuPDF's insert_htmlbox
on the prose pages' line boxes, with the same font programs on both sides
through @font-face, and the box's rules, opacity and font choice."""

import html
import pathlib
import unicodedata

import pymupdf
import pytest

from conftest import CORPUS
from writecompare import bridge, mod  # noqa: F401 (fixtures)

DEJAVU = pathlib.Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
DROID = next((p for p in (pathlib.Path("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf"),
                          pathlib.Path("/usr/share/fonts/truetype/droid/DroidSansFallback.ttf"))
              if p.exists()), None)
needs_fonts = pytest.mark.skipif(not DEJAVU.exists() or DROID is None,
                                 reason="DejaVu Sans and Droid Sans Fallback are needed")


def faces_css(where):
    """The same two @font-face families: by path for us, by archive name for PyMuPDF."""
    def src(p):
        return str(p) if where == "ours" else p.name
    return (f"@font-face {{font-family: dv; src: url({src(DEJAVU)});}} "
            f"@font-face {{font-family: dr; src: url({src(DROID)});}} "
            "* {font-family: dv, dr; font-size: 11pt}")


def archive():
    arch = pymupdf.Archive()
    arch.add(str(DEJAVU.parent))
    arch.add(str(DROID.parent))
    return arch


def prose_boxes(name, limit):
    """Line boxes and their texts from a prose page, with inline markup on
    the second word. Bold and italic are left out: with one @font-face face
    per family the box keeps that face, where MuPDF picks a bold or italic
    face of its own."""
    out = []
    with pymupdf.open(CORPUS / name) as doc:
        for block in doc[0].get_text("dict")["blocks"]:
            for line in block.get("lines", []):
                text = "".join(s["text"] for s in line["spans"]).strip()
                if len(text) < 12 or line["dir"] != (1.0, 0.0):
                    continue
                words = html.escape(text).split(" ")
                if len(words) > 2:
                    words[1] = f'<span style="color: #c03000">{words[1]}</span>'
                out.append((tuple(line["bbox"]), " ".join(words)))
                if len(out) == limit:
                    return out
    return out


def line_texts(data):
    # NFC: the engine's generated ToUnicode may name a CJK compatibility
    # ideograph (U+F963) for a glyph the font also maps from the unified one
    # (U+5317); both read the same after canonical composition.
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        return [[unicodedata.normalize("NFC", "".join(s["text"] for s in ln["spans"]))
                 for ln in b.get("lines", [])]
                for b in doc[0].get_text("dict", flags=0)["blocks"]]


# No <p>: MuPDF gives a paragraph 1 em margins above and below, the box's
# tag defaults do not (the spare then differs by those margins).
MIXED = [
    "English paragraph with <u>inline</u> and <span style=\"color: blue\">coloured</span> "
    "words that wraps over a few lines of the box.",
    "中文段落，用于测试换行和字体。这里有更多的中文文字，看看换行是否相同。",
    "Mixed 中文 and English text, 混合排版 with punctuation：逗号，句号。Soft\u00adhyphen\u00ad"
    "ated words wrap as MuPDF wraps them.",
]


@needs_fonts
@pytest.mark.parametrize("name", ["tracemonkey.pdf", "chinese-tables.pdf"])
def test_prose_boxes_match_pymupdf(bridge, name):
    arch = archive()
    cases = [(box, text) for box, text in prose_boxes(name, 16)]
    for width in (140, 220, 360):
        cases += [((20, 20, 20 + width, 300), text) for text in MIXED]
    off = []
    for box, text in cases:
        ours = bridge.new()
        ours.new_page()
        theirs = pymupdf.open()
        theirs.new_page()
        got = ours[0].insert_markupbox(box, text, css=faces_css("ours"))
        want = theirs[0].insert_htmlbox(box, text, css=faces_css("theirs"), archive=arch)
        assert line_texts(ours.tobytes()) == line_texts(theirs.tobytes()), (box, text)
        # MuPDF shapes the text (kerning pairs), the box sums advances: a
        # line that only just fits may need a slightly different shrink.
        assert got[1] == pytest.approx(want[1], abs=0.005), (box, text)
        if abs(got[1] - want[1]) > 0.002:
            off.append((box, text, got, want))
        # A box that only just fits: the spare counts the body's bottom margin
        # (the layout's content_bottom), MuPDF's does not always.
        assert got[0] == pytest.approx(want[0], abs=1.05), (box, text)
    assert len(off) <= len(cases) // 10, off


def test_rules_opacity_and_overlay(bridge):
    doc = bridge.open(pymupdf.open().tobytes() if False else _white_page())
    page = doc[0]
    css = "* {font-family: sans-serif; font-size: 10pt}"
    page.insert_markupbox((50, 50, 400, 100), "<p><u>under</u> <s>struck</s></p>", css=css,
                          opacity=0.5)
    page.insert_markupbox((50, 200, 400, 250), "<p>Beneath the white</p>", css=css,
                          overlay=False)
    data = doc.tobytes()
    with pymupdf.open(stream=data, filetype="pdf") as out:
        p = out[0]
        bands = [d for d in p.get_drawings() if d["rect"].y0 > 40 and d["rect"].y1 < 110]
        assert len(bands) == 2
        for band in bands:
            assert band["fill"] == (0.0, 0.0, 0.0) and band.get("fill_opacity", 1) == 1
            assert band["rect"].height == pytest.approx(1.0, abs=0.01)
        under, struck = sorted(bands, key=lambda d: d["rect"].x0)
        assert under["rect"].y0 > struck["rect"].y0  # below the baseline / above it
        opac = [s["opacity"] for s in p.get_texttrace()
                if "".join(chr(c[0]) for c in s["chars"]).strip() in ("under", "struck")]
        assert opac and all(o == pytest.approx(128 / 255, abs=1e-3) for o in opac)
        assert "Beneath the white" in p.get_text()
        pix = p.get_pixmap(clip=(50, 200, 400, 250))
        assert set(pix.samples) == {255}  # drawn beneath the page's white fill
    runs = doc._inserted_runs[0]
    assert [r[5] for r in runs] == [5, 1, 6, 17]


def _white_page():
    src = pymupdf.open()
    page = src.new_page()
    page.draw_rect(page.rect, color=None, fill=(1, 1, 1))
    return src.tobytes()


def test_fit_and_arguments(bridge, capsys):
    doc = bridge.new()
    doc.new_page()
    page = doc[0]
    css = "* {font-family: sans-serif; font-size: 11pt}"
    text = "<p>" + "words " * 40 + "</p>"
    assert page.insert_markupbox((0, 0, 100, 20), text, css=css, scale_low=1) == (-1.0, 1.0)
    assert page.insert_markupbox((0, 0, 100, 20), text, css=css, scale_low=0.9) == (-1.0, 0.9)
    spare, scale = page.insert_markupbox((0, 0, 100, 20), text, css=css)
    assert spare == 0.0 and 0 < scale < 1
    assert page.insert_markupbox((0, 0, 100, 1.5), "", css=css) == (0.0, 1.0)
    spare, scale = page.insert_markupbox((0, 0, 100, 50), "<p>\ue000x</p>", css=css)
    assert scale == 1.0
    assert capsys.readouterr().out == "[PDFIUM-HTML] 字体缺字，按 .notdef 绘制: U+E000\n"
    # rotate 90: laid out 50 wide and 100 tall, lines running upwards
    before = len(doc._inserted_runs[0])
    page.insert_markupbox((200, 200, 300, 400), "<p>upwards text</p>", css=css, rotate=90)
    run = doc._inserted_runs[0][before]
    assert run[6] < run[8] and run[9] - run[7] > run[8] - run[6]  # taller than wide
    table = [
        ({"fontsize": 12}, ValueError, r"unsupported insert_markupbox\(\) arguments: \['fontsize'\]\."),
        ({"archive": object()}, NotImplementedError, r"insert_markupbox\(archive=\.\.\.\)\(\) is not"),
        ({"oc": 1}, NotImplementedError, r"insert_markupbox\(oc=\.\.\.\)\(\) is not"),
        ({"scale_low": 1.5}, ValueError, r"'scale_low' must be in \[0, 1\]"),
        ({"scale_low": float("nan")}, ValueError, r"'scale_low' must be in \[0, 1\]"),
        ({"rotate": 45}, ValueError, "rotate must be a multiple of 90 degrees, got 45"),
        ({"css": "p {font-size: 1.2.3pt}"}, ValueError, ""),
    ]
    for kwargs, error, message in table:
        with pytest.raises(error, match=message or None):
            page.insert_markupbox((0, 0, 100, 100), "<p>x</p>", **kwargs)
    with pytest.raises(ValueError, match=r"needs a finite, non-empty rect \(got Rect"):
        page.insert_markupbox((0, 0, 0, 100), "<p>x</p>")
    assert page.insert_markupbox((0, 0, 100, 100), "<p>x</p>", oc=0)[1] == 1.0


@needs_fonts
def test_one_key_two_fonts_measure_apart(bridge):
    # An @font-face family named like a standard alias ("helv", here DejaVu
    # Sans) and the standard Helvetica that sans-serif gives: one face key,
    # two fonts. Each paragraph must be measured in its own font: eight W
    # are 87 pt in DejaVu Sans and 83.2 pt in Helvetica at 11 pt.
    css = (f"@font-face {{font-family: helv; src: url({DEJAVU});}} "
           ".a {font-family: helv} .b {font-family: sans-serif} * {font-size: 11pt}")
    doc = bridge.new()
    doc.new_page()
    # 86 pt wide, 84 pt inside the body's margins
    doc[0].insert_markupbox((0, 0, 86, 200), '<p class="a">WWWWWWWW</p><p class="b">WWWWWWWW</p>',
                            css=css)
    lines = [t for block in line_texts(doc.tobytes()) for t in block]
    assert lines == ["WWWWWWW", "W", "WWWWWWWW"]


def test_no_start_mark_after_a_space(bridge):
    # A word that starts with a mark that never starts a line (".") stays
    # with the word before it even across a space: the layout rule of the
    # box, where MuPDF would break at the space.
    doc = bridge.new()
    doc.new_page()
    text = ("CyMM8 8B8Hcosoro nn8Te}f{8 K ynn8Te no cpoKy He no3.QHee .QB8AL\\8Tb mnoro "
            "1-110ns:~ OT4eTHoro ro.Q8")
    doc[0].insert_markupbox((20, 20, 220, 400), text, css="* {font-family: sans-serif; font-size: 11pt}")
    lines = [t for block in line_texts(doc.tobytes()) for t in block]
    assert not any(line.startswith(".") for line in lines)
    assert "no3.QHee .QB8AL\\8Tb mnoro" in lines


def test_rule_bands(bridge):
    from types import SimpleNamespace

    doc = bridge.new()
    doc.new_page()
    page = doc[0]
    font = doc._writable_font("helv", codes=frozenset(map(ord, "Rule")))
    adv = font.advance("Rule", 10)
    table = [
        # rotation, scale, strike: band (x0, y0, x1, y1) for origin (100, 200)
        (0, 1.0, False, (100, 201.5, 100 + adv, 202.5)),
        (0, 1.0, True, (100, 197, 100 + adv, 198)),
        (0, 0.5, False, (100, 200.75, 100 + adv / 2, 201.55)),
        (0, 0.5, True, (100, 198.5, 100 + adv / 2, 199.3)),
        (90, 1.0, False, (100.5, 200 - adv, 101.5, 200)),
        (180, 1.0, False, (100 - adv, 198.5, 100, 199.5)),
        (270, 1.0, False, (97.5, 200, 98.5, 200 + adv)),
    ]
    for rotation, scale, strike, want in table:
        before = len(pymupdf.open(stream=doc.tobytes(), filetype="pdf")[0].get_drawings())
        run = SimpleNamespace(text="Rule", size=10, strike=strike, underline=not strike,
                              face=SimpleNamespace(font=font))
        page._html_rule(run, pymupdf.Point(100, 200), rotation, scale * 1.0, None, 255)
        with pymupdf.open(stream=doc.tobytes(), filetype="pdf") as out:
            drawn = out[0].get_drawings()
        assert len(drawn) == before + 1
        assert tuple(drawn[-1]["rect"]) == pytest.approx(want, abs=0.01), (rotation, scale, strike)
        assert drawn[-1]["fill"] == (0.0, 0.0, 0.0)
    with pytest.raises(KeyError):
        page._html_rule(run, pymupdf.Point(0, 0), 45, 1.0, None, 255)


def test_weight_and_slant_choose_the_face(bridge):
    doc = bridge.new()
    doc.new_page()
    table = [("normal", ""), ("600", "b"), ("599", ""), ("600.0", ""), (" BOLD ", "b"),
             ("0500", ""), ("700; font-style: Oblique", "bi"), ("400; font-style: italic", "i")]
    for weight, _ in table:
        doc[0].insert_markupbox((0, 0, 200, 50), f'<span style="font-family: sans-serif; '
                                f'font-weight: {weight}">x</span>')
    names = [r[0] for r in doc._inserted_runs[0]]
    assert len(names) == len(table)
    for (weight, style), name in zip(table, names):
        assert ("Bold" in name) == ("b" in style), (weight, name)
        assert ("Italic" in name or "Oblique" in name) == ("i" in style), (weight, name)
