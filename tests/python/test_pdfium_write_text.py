"""Text writing of the PDFium backend: insert_text and insert_textbox side
by side with PyMuPDF on real pages with the same font program, the
inserted-run records, and the layout rules of the text box."""

import pathlib

import pymupdf
import pytest

from pdf_backend import form_scrub
from pdfgen import make_pdf, text_page
from writecompare import bridge, mod  # noqa: F401 (fixtures)
from writecompare import page_variants, pixel_difference, render

VARIANTS = page_variants()
DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
DROID = next((p for p in ("/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf",
                          "/usr/share/fonts/truetype/droid/DroidSansFallback.ttf")
              if pathlib.Path(p).exists()), None)
needs_fonts = pytest.mark.skipif(not pathlib.Path(DEJAVU).exists() or DROID is None,
                                 reason="DejaVu Sans and Droid Sans Fallback are needed")


def new_lines(data, before, index=0):
    """(text, [character origins]) of the lines PyMuPDF reads in the saved
    page beyond the `before` lines the page had."""
    with pymupdf.open(stream=data, filetype="pdf") as doc:
        lines = []
        for block in doc[index].get_text("rawdict", flags=0)["blocks"]:
            for line in block.get("lines", []):
                chars = [c for s in line["spans"] for c in s["chars"]]
                lines.append(("".join(c["c"] for c in chars), [c["origin"] for c in chars]))
    return [ln for ln in lines if ln not in before]


def page_lines(data, index=0):
    return new_lines(data, [], index)


TEXT_CALLS = [
    ("insert_text", (60, 120), "Plain line one\nline two\n\nafter a blank",
     {"fontsize": 11, "color": (0.3,)}),
    ("insert_text", (300, 200), "Rotated ninety\nsecond", {"rotate": 90, "lineheight": 2,
                                                          "color": (0, 0, 1)}),
    ("insert_text", (400, 500), "Upside down", {"rotate": 180, "color": (0.1, 0.2, 0.3, 0.1)}),
    ("insert_text", (100, 700), "Down the page", {"rotate": -90, "render_mode": 1}),
    ("insert_textbox", (50, 300, 250, 420), "A text box that wraps its words greedily across "
     "lines, the same way on both sides.", {"align": 0, "fontsize": 10}),
    ("insert_textbox", (300, 300, 520, 400), "Centred lines of a box\nwith two paragraphs",
     {"align": 1, "color": (1, 0, 0)}),
    ("insert_textbox", (50, 440, 250, 520), "Pushed to the right edge", {"align": 2}),
    ("insert_textbox", (300, 420, 400, 620), "Turned box text that wraps", {"rotate": 90}),
    ("insert_textbox", (420, 420, 520, 620), "Turned the other way", {"rotate": 270, "align": 1}),
    ("insert_textbox", (50, 540, 250, 560), "Too much text for a short box\nover two lines",
     {}),
]


@needs_fonts
@pytest.mark.parametrize("label,data", VARIANTS, ids=[v[0] for v in VARIANTS])
def test_text_matches_pymupdf(bridge, label, data):
    ours = bridge.open(data)
    theirs = pymupdf.open(stream=data, filetype="pdf")
    before = page_lines(data)
    for method, where, text, kwargs in TEXT_CALLS:
        kw = dict(kwargs, fontname="dejavu", fontfile=DEJAVU)
        got = getattr(ours[0], method)(where, text, **kw)
        want = getattr(theirs[0], method)(where, text, **kw)
        if method == "insert_text":
            assert got == want, (label, text)
        else:
            # The font record's ascender and descender are the engine's
            # thousandths of an em (0.928, -0.235 for DejaVu Sans), MuPDF's
            # the program's exact ones: the spare differs by a few hundredths.
            assert got == pytest.approx(want, abs=0.1), (label, text)
            assert (got < 0) == (want < 0), (label, text)
    cjk = "中文的文字，一行写在这里"
    ours[0].insert_text((60, 760), cjk, fontname="droid", fontfile=DROID)
    theirs[0].insert_text((60, 760), cjk, fontname="droid", fontfile=DROID)
    a, b = ours.tobytes(), theirs.tobytes()
    la, lb = new_lines(a, before), new_lines(b, before)
    assert [t for t, _ in la] == [t for t, _ in lb], label
    for (text, oa), (_, ob) in zip(la, lb):
        for p, q in zip(oa, ob):
            assert abs(p[0] - q[0]) <= 0.1 and abs(p[1] - q[1]) <= 0.1, (label, text, p, q)
    assert pixel_difference(render(a), render(b)) <= 0.005, label


def test_runs_are_recorded(bridge):
    doc = bridge.open(make_pdf([{"contents": text_page("Under")}]))
    page = doc[0]
    assert page.insert_text((72, 100), "Hello", fontsize=10) == 1
    page.insert_text((72, 300), "Hello", fontsize=10, rotate=90)
    runs = doc._inserted_runs[0]
    name, size, x, y, advance, count, x0, y0, x1, y1 = runs[0]
    assert (size, x, y, count) == (10.0, 72.0, 692.0, 5)
    assert (x0, x1) == pytest.approx((72, 72 + advance))
    assert (y0, y1) == pytest.approx((692 - 2.99, 692 + 10.75))
    r = runs[1]
    assert (r[6], r[8]) == pytest.approx((72 - 10.75, 72 + 2.99))
    assert (r[7], r[9]) == pytest.approx((492, 492 + advance))
    with pymupdf.open(stream=doc.tobytes(), filetype="pdf") as out:
        fonts = {f[3].split("+")[-1]: f for f in out[0].get_fonts()}
        assert name in fonts and fonts[name][1] != "n/a"
        assert "Hello" in out[0].get_text()
    assert page.insert_text((72, 100), "") == 0 and page.insert_text((72, 100), []) == 0
    assert len(doc._inserted_runs[0]) == 2


def test_alias_text_reads_back_embedded(bridge):
    doc = bridge.open(make_pdf([{"contents": b""}], font=False))
    page = doc[0]
    y = 60
    aliases = ["helv", "heit", "hebo", "hebi", "tiro", "tiit", "tibo", "tibi", "cour", "coit",
               "cobo", "cobi"]
    for alias in aliases:
        page.insert_text((40, y), f"{alias}: well-known text - spaced out", fontname=alias)
        y += 20
    page.insert_text((40, y), "中文的文字", fontname="china-s")
    data = doc.tobytes()
    with pymupdf.open(stream=data, filetype="pdf") as out:
        for f in out[0].get_fonts():
            assert f[1] != "n/a", f  # every font program embedded
        text = out[0].get_text()
    for alias in aliases:
        assert f"{alias}: well-known text - spaced out" in text
    assert "中文的文字" in text


def test_one_program_is_embedded_once(bridge):
    # The same program under two names, and through both page writers, is
    # one font in the saved file; a second program is a font of its own.
    doc = bridge.open(make_pdf([{"contents": b""}], font=False))
    page = doc[0]
    page.insert_text((40, 60), "first name", fontname="one", fontfile=DEJAVU)
    page.insert_text((40, 90), "second name", fontname="two", fontfile=DEJAVU)
    page.insert_textbox((40, 100, 400, 140), "a text box", fontname="two", fontfile=DEJAVU)
    page.insert_markupbox((40, 150, 400, 200), "<p style='font-family:three'>markup</p>",
                          css="@font-face {font-family: three; src: url(%s);}" % DEJAVU)
    page.insert_text((40, 250), "中文", fontname="droid", fontfile=DROID)
    data = doc.tobytes()
    with pymupdf.open(stream=data, filetype="pdf") as out:
        programs = [x for x in range(1, out.xref_length())
                    if out.xref_get_key(x, "FontFile2")[0] == "xref"]
        text = out[0].get_text()
    assert len(programs) == 2
    for words in ("first name", "second name", "a text box", "markup", "中文"):
        assert words in text


def test_keep_runs_survive_the_stream_rewrite(bridge):
    data = make_pdf([{"contents": text_page("Erase me please", 700)}])
    doc = bridge.open(data)
    page = doc[0]
    page.insert_text((72, 92), "Kept text", fontname="helv", fontsize=24)
    page.insert_text((72, 130), "Also kept", fontname="dejavu",
                     fontfile="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fontsize=20)
    page.insert_text((300, 92), "中文", fontname="china-s", fontsize=20)
    saved = doc.tobytes()
    keep = {0: [tuple(r[:6]) for r in doc._inserted_runs[0]]}
    box = (60, 60, 560, 760)  # everything: the source text and the inserted runs
    out = form_scrub.redact_page_streams(saved, {0: [box]}, keep_runs=keep)
    assert out is not None
    with pymupdf.open(stream=out, filetype="pdf") as result:
        text = result[0].get_text()
    assert "Erase me" not in text
    for kept in ("Kept text", "Also kept", "中文"):
        assert kept in text


def test_textbox_rules(bridge, mod):
    doc = bridge.open(make_pdf([{"contents": b""}]))
    page = doc[0]
    assert page.insert_textbox((0, 0, 200, 100), "") == 100.0
    assert page.insert_textbox((0, 0, 200, 100), None, rotate=90) == 200.0
    assert page.insert_textbox((0, 0, 200, 100), "Hello") == pytest.approx(81.597)
    assert page.insert_textbox((0, 0, 200, 10), "Hello") == pytest.approx(-8.403)
    assert page.insert_textbox((0, 0, 200, 100), " ") == pytest.approx(100 - 15.114 - 3.289)
    with pytest.raises(NotImplementedError, match=r"insert_textbox\(align=3\)\(\) is not"):
        page.insert_textbox((0, 0, 200, 100), "x", align=3)
    assert page.insert_textbox((0, 0, 200, 100), "", align=3) == 100.0
    with pytest.raises(ValueError, match=r"unsupported insert_textbox\(\) arguments: \['fill_opacity', 'oc'\]"):
        page.insert_textbox((0, 0, 200, 100), "", oc=1, fill_opacity=0.5)
    with pytest.raises(ValueError, match=r"unsupported insert_text\(\) arguments: \['fill_opacity'\]"):
        page.insert_text((0, 0), "", fill_opacity=0.5)
    with pytest.raises(ValueError, match="needs a finite, non-empty rect"):
        page.insert_textbox((0, 0, 0, 100), "x")
    assert page.insert_text((72, 790), "one\ntwo") == 1  # the second baseline is off the page
    assert page.insert_text((72, 5000), "one\ntwo") == 1
    font = doc._writable_font("helv", codes=frozenset(map(ord, "abcdefghij ")))
    table = [
        ("aaa bbb ccc", 1000, ["aaa bbb ccc"]),
        ("  aaa", 1000, ["  aaa"]),
        ("aaa bbb", font.advance("aaa", 10) + 0.01, ["aaa", "bbb"]),
        ("aaaaaaaaaa", font.advance("aaa", 10) + 0.01, ["aaa", "aaa", "aaa", "a"]),
        ("", 100, [""]),
        ("   ", 100, [""]),
    ]
    for line, width, want in table:
        assert mod._line_break(font, line, 10, width) == want, line


def test_rotation_and_wide(mod):
    for value, want in ((0, 0), (360, 0), (-90, 270), (450, 90), (90.5, 90), ("180", 180)):
        assert mod._rotation(value) == want
    for value, shown in ((45, "45"), (-45, "-45"), ("45", "'45'")):
        with pytest.raises(ValueError, match=f"rotate must be a multiple of 90 degrees, got {shown}\\."):
            mod._rotation(value)
    assert list(mod._wide("A")) == [0x41, 0]
    assert list(mod._wide("\U0001F600")) == [0xD83D, 0xDE00, 0]


def test_place_text_failures_leave_the_page(bridge):
    doc = bridge.open(make_pdf([{"contents": text_page("Under")}]))
    page = doc[0]
    font = doc._writable_font("helv")
    with pytest.raises(ValueError, match=r"font 'helv' cannot encode '中" + "x" * 39 + r"'; the font"):
        page.insert_text((72, 72), "中" + "x" * 60)
    table = [
        ({"render_mode": 8}, ValueError, "render_mode must be 0-7, got 8"),
        ({"render_mode": -1}, ValueError, "render_mode must be 0-7, got -1"),
        ({"color": (1, 0)}, ValueError, "a colour needs 1, 3 or 4 components, got 2"),
        ({"rotation": 45}, KeyError, "45"),
    ]
    for change, error, message in table:
        args = dict(text="abc", origin=pymupdf.Point(72, 72), font=font, fontsize=11,
                    color=None, rotation=0, render_mode=0, overlay=True)
        args.update(change)
        with pytest.raises(error, match=message):
            page._place_text(**args)
    assert not page._dirty and doc._inserted_runs == {}
    page._place_text("abc", pymupdf.Point(72, 72), font, 11, None, 0, 7, True)
    assert len(doc._inserted_runs[0]) == 1
